/*
 * Opens, accepts and closes TCP connections between peers, and decides where each stream that a
 * peer opens should go: to a local service, on to another connection, or back with a refusal.
 * Outgoing requests pass from GetConnection through Dial to DialDone, while incoming sockets pass
 * from a listener to OnAccepted; both paths end with a started connection in one shared list. That
 * list, the dials in progress, the services and the local ids are guarded by one non-recursive
 * mutex. Methods therefore copy what they need under the lock and call connections and handlers
 * after releasing it. Shutdown sets a flag under the same lock, so a late dial or accept can't
 * slip in.
 */
#include "platform/rpc/Transport.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <condition_variable>

#include "core/Logger.h"
#include "core/RecordRateLimit.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/LibraryLog.h"
#include "platform/rpc/Streams.h"

namespace pyr::rpc {

namespace detail {

// The end that passes a call's frames to it; OnIncomingOpen registers it on the connection before
// the call is opened.
boost::shared_ptr<StreamEnd> MakeServerCallEnd(ServerCallImpl* call);

namespace {

namespace errc = boost::system::errc;

// Used when GetConnection is given a timeout of zero or less.
constexpr int64_t kConnectTimeoutMs = 2000;
// An accept that fails for want of descriptors or memory fails again at once: wait before the next one.
constexpr std::chrono::milliseconds kAcceptBackOff(100);

// Namespace-scope objects, so all transports and listeners in the process share the same two
// limits.
RecordRateLimit acceptFailureRecords(std::chrono::seconds(10));
RecordRateLimit streamLimitRecords(std::chrono::seconds(10));

// The errno values mean what they say only within the system category, so an error from another
// category is never matched by number. EMFILE gives true and leads to BackOff, while ECONNABORTED
// gives false and the listener accepts again at once.
bool IsResourceShortage(const boost::system::error_code& error) {
    if (error.category() != boost::system::system_category()) return false;
    switch (error.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

// The serving end of a client's channel: it only has to exist (and go away) for the service.
class ServerChannelEnd : public StreamEnd {
public:
    // The connection is held weakly because it holds this end as one of its streams; a strong
    // pointer would keep both alive.
    ServerChannelEnd(const boost::weak_ptr<ConnectionImpl>& connection, uint64_t id, const std::string& service)
        : connection_(connection), id_(id), service_(service) {}
    // A close from the client frees the stream id; frames of other types are ignored.
    void OnFrame(Frame& frame) override {
        if (frame.type() == Frame::CHANNEL_CLOSE)
            if (boost::shared_ptr<ConnectionImpl> c = connection_.lock()) c->RemoveStream(id_);
    }
    // Nothing to undo: the end owns no call and no service, and has nobody to inform.
    void OnDown(CloseReason) override {}
    const std::string& service() const { return service_; }
    uint64_t id() const { return id_; }

private:
    boost::weak_ptr<ConnectionImpl> connection_;
    uint64_t id_;
    std::string service_;
};

// A call or channel forwarded between two connections of a routing transport.
struct Route {
    // Held while an end tests and sets done, and released before frames are sent, so no connection
    // is called under it.
    std::mutex mutex;
    // Weak on both sides, so a route does not keep a closed connection alive.
    boost::weak_ptr<ConnectionImpl> caller;  // side A
    boost::weak_ptr<ConnectionImpl> callee;  // side B
    uint64_t callerId = 0;
    uint64_t calleeId = 0;
    bool isCall = true;
    // Set once, by the end that first sees the route finish. After that, frames and downs from
    // either side are dropped.
    bool done = false;
};

// Two of these share one Route, one registered on each connection. Stream ids belong to a
// connection, so forwarding renumbers the frame: with callerId 7 and calleeId 12, a frame from the
// caller leaves with id 12 and the answer goes back with id 7.
class RouteEnd : public StreamEnd {
public:
    RouteEnd(const std::shared_ptr<Route>& route, bool callerSide) : route_(route), callerSide_(callerSide) {}

    void OnFrame(Frame& frame) override {
        boost::shared_ptr<ConnectionImpl> other;
        uint64_t otherId;
        bool ends = false;
        {
            std::lock_guard<std::mutex> lock(route_->mutex);
            if (route_->done) return;
            other = (callerSide_ ? route_->callee : route_->caller).lock();
            otherId = callerSide_ ? route_->calleeId : route_->callerId;
            // A call ends when the callee half-closes or the caller cancels. A half-close from the
            // caller is merely forwarded, because the response is still to come. A channel ends on
            // a close from either side, or when the callee answers the opening with an
            // acknowledgement other than OK.
            if (route_->isCall)
                ends = (!callerSide_ && frame.type() == Frame::HALF_CLOSE) ||
                       (callerSide_ && frame.type() == Frame::CANCEL);
            else
                ends = frame.type() == Frame::CHANNEL_CLOSE ||
                       (!callerSide_ && frame.type() == Frame::CHANNEL_ACK && frame.code() != StatusCode::OK);
            if (ends) route_->done = true;
        }
        // The closing frame goes out before Finish removes the streams. If the other connection is
        // already gone the frame is dropped, but the route still ends.
        if (other) {
            frame.set_stream_id(otherId);
            other->Send(frame);
        }
        if (ends) Finish();
    }

    // Runs when this side's stream is lost, and turns the loss into a frame the other side
    // understands. Setting done under the lock means that if both connections fail together, just
    // one end reports it, and a route that ended normally reports nothing.
    void OnDown(CloseReason reason) override {
        boost::shared_ptr<ConnectionImpl> other;
        uint64_t otherId;
        {
            std::lock_guard<std::mutex> lock(route_->mutex);
            if (route_->done) return;
            route_->done = true;
            other = (callerSide_ ? route_->callee : route_->caller).lock();
            otherId = callerSide_ ? route_->calleeId : route_->callerId;
        }
        if (!other) return;
        Frame frame;
        frame.set_stream_id(otherId);
        if (!route_->isCall) {
            // A channel has one closing frame for both directions, so the original reason can be
            // passed on as it is.
            frame.set_type(Frame::CHANNEL_CLOSE);
            frame.set_close_reason(static_cast<int32_t>(reason));
        } else if (callerSide_) {
            // The caller did not cancel: its route went away, and the callee must not take it for a cancel.
            frame.set_type(Frame::CANCEL);
            frame.set_code(StatusCode::CONNECTION_LOST);
            frame.set_message(std::string("route lost: ") + CloseReasonToCStr(reason));
        } else {
            // The callee is gone, so the caller gets the frame that normally ends a call, with an
            // error status in place of the callee's answer.
            frame.set_type(Frame::HALF_CLOSE);
            frame.set_code(StatusCode::CONNECTION_LOST);
            frame.set_message(std::string("route lost: ") + CloseReasonToCStr(reason));
        }
        other->Send(frame);
        other->RemoveStream(otherId);
    }

private:
    // Called by the end that set done, so it runs at most once per route. Either connection may be
    // gone already, hence the separate locks of the weak pointers.
    void Finish() {
        if (boost::shared_ptr<ConnectionImpl> a = route_->caller.lock()) a->RemoveStream(route_->callerId);
        if (boost::shared_ptr<ConnectionImpl> b = route_->callee.lock()) b->RemoveStream(route_->calleeId);
    }

    std::shared_ptr<Route> route_;
    bool callerSide_;
};

// Accepts sockets one at a time for a transport. Pending handlers hold weak pointers, so dropping
// the listener ends the loop. mutex_ guards closed_ and the two optional I/O objects, which Close
// empties; code that uses them after Open must check closed_ under the lock first.
class ListenerImpl : public Listener, public std::enable_shared_from_this<ListenerImpl> {
public:
    ListenerImpl(TransportImpl& transport, boost::asio::io_context& io)
        : transport_(transport), acceptor_(io), backOff_(io) {}

    // Once a step fails the rest are skipped, and error keeps the first failure. The address reuse
    // option must be set before bind to have effect. The port is read back from the socket because
    // binding to port 0 lets the system choose: port() then returns the chosen number, not 0.
    bool Open(const boost::asio::ip::tcp::endpoint& endpoint, boost::system::error_code& error) {
        acceptor_->open(endpoint.protocol(), error);
        if (!error) acceptor_->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
        if (!error) acceptor_->bind(endpoint, error);
        if (!error) acceptor_->listen(boost::asio::socket_base::max_listen_connections, error);
        if (!error) port_ = acceptor_->local_endpoint(error).port();
        return !error;
    }

    // Starts a single accept; its handler starts the next one. The lock is held across
    // async_accept because Close may empty acceptor_ from another thread.
    void Accept() {
        std::weak_ptr<ListenerImpl> weak = shared_from_this();
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        acceptor_->async_accept([weak](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
            std::shared_ptr<ListenerImpl> self = weak.lock();
            if (!self) return;
            {
                // Close may have run between the completion and this handler, so the flag is
                // checked again before the socket is handed over.
                std::lock_guard<std::mutex> lock(self->mutex_);
                if (self->closed_) return;
            }
            // An aborted accept means the acceptor was closed, so the loop stops. A shortage waits
            // first. Other errors, such as a peer that gave up while queued, concern one
            // connection, and the next accept starts at once.
            if (!error)
                self->transport_.OnAccepted(std::move(socket));
            else if (error == boost::asio::error::operation_aborted)
                return;
            else if (IsResourceShortage(error))
                return self->BackOff(error);
            self->Accept();
        });
    }

    // The pending connection stays in the backlog and is taken once descriptors are free again.
    void BackOff(const boost::system::error_code& error) {
        WriteRateLimited(acceptFailureRecords, [&](unsigned long long more) {
            PYR_RPC_LOG(2)
                .tag("errorCode:RPC407")
                .put("Accepting on port %u failed: %s; retrying in %lld ms (%llu more failures since the last record)",
                     port_, error.message().c_str(), static_cast<long long>(kAcceptBackOff.count()), more);
        });
        std::weak_ptr<ListenerImpl> weak = shared_from_this();
        std::lock_guard<std::mutex> lock(mutex_);
        // The record above is written without the lock; from here on backOff_ is used, and Close
        // may have emptied it meanwhile.
        if (closed_) return;
        backOff_->expires_after(kAcceptBackOff);
        backOff_->async_wait([weak](const boost::system::error_code& e) {
            // Destroying the timer in Close completes the wait with an error, so no accept is
            // started then.
            if (std::shared_ptr<ListenerImpl> self = weak.lock(); self && !e) self->Accept();
        });
    }

    // May be called again without effect. closed_ is set before the objects are destroyed, so
    // handlers already queued return without touching the empty optionals.
    void Close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ec;
        acceptor_->close(ec);
        acceptor_.reset();  // before the provider's io_context, whoever holds the listener
        backOff_.reset();
    }
    // Keeps its value after Close.
    uint16_t port() const override { return port_; }

private:
    TransportImpl& transport_;
    std::mutex mutex_;
    boost::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    boost::optional<boost::asio::steady_timer> backOff_;
    bool closed_ = false;
    uint16_t port_ = 0;
};

bool ParseTcp(const net::Endpoint& endpoint, boost::asio::ip::tcp::endpoint& out) {
    std::string host = endpoint.host() == "localhost" ? "127.0.0.1" : endpoint.host();
    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
    if (ec) return false;
    out = boost::asio::ip::tcp::endpoint(address, endpoint.port());
    return true;
}

std::string PeerId(const std::string& target) {
    static const std::string kPeer = "pyr://";
    if (target.compare(0, kPeer.size(), kPeer) == 0) return target.substr(kPeer.size());
    return std::string();
}

}  // namespace

TransportImpl::TransportImpl(AsioPyrProvider& provider) : provider_(provider) {}

// After Shutdown, connections may still be held elsewhere. They are reached through all_, which,
// unlike connections_, also has those that were refused or have already closed. ReleaseIo is
// called without the lock.
TransportImpl::~TransportImpl() {
    Shutdown();
    std::vector<boost::weak_ptr<ConnectionImpl>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(all_);
    }
    for (auto& weak : all)
        if (boost::shared_ptr<ConnectionImpl> c = weak.lock()) c->ReleaseIo();
}

// The caller must hold mutex_. Expired entries are removed only when the list reaches pruneAt_,
// which then becomes twice the survivors but at least 64: with 100 left the next pass comes at
// 200, with 10 left at 64. The cost of pruning thus stays small per connection.
void TransportImpl::Track(const boost::shared_ptr<ConnectionImpl>& connection) {
    if (all_.size() >= pruneAt_) {
        all_.erase(std::remove_if(all_.begin(), all_.end(),
                                  [](const boost::weak_ptr<ConnectionImpl>& w) { return w.expired(); }),
                   all_.end());
        pruneAt_ = std::max<size_t>(64, all_.size() * 2);
    }
    all_.push_back(connection);
}

boost::asio::io_context& TransportImpl::io() { return provider_.io(); }

// Queues a copy of the handler on the io_context, so it runs outside the caller's stack and
// without the transport's lock.
void TransportImpl::PostHandler(const TransportInterface::ConnectHandler& handler,
                                const boost::system::error_code& error,
                                const boost::shared_ptr<Connection>& connection) {
    boost::asio::post(io(), [handler, error, connection]() { handler(error, connection); });
}

// Chooses one of four outcomes under the lock: reuse an open connection, join a dial in progress,
// start a dial, or fail. The handlers and the dial itself are started after the lock is released,
// since DialDone takes the same mutex.
void TransportImpl::GetConnection(const net::Endpoint& endpoint, const RpcConnectionOptions& options,
                                  const TransportInterface::ConnectHandler& handler, int64_t connectTimeoutMs) {
    // When a caller joins a pending dial its own timeout is not used; the dial keeps the limit of
    // the caller that started it.
    const int64_t timeoutMs = connectTimeoutMs > 0 ? connectTimeoutMs : kConnectTimeoutMs;
    boost::shared_ptr<ConnectionImpl> found;
    boost::system::error_code error;
    bool dial = false;
    int64_t delay = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutdown_) {
            error = boost::asio::error::shut_down;
        } else if (!endpoint.valid()) {
            error = errc::make_error_code(errc::invalid_argument);
        } else if (endpoint.IsPeerId()) {
            // A peer id is never dialled. A connection whose peer announced the id comes first;
            // failing that, the first open dialled connection with the route option serves as the
            // way there. With neither, the result is host_unreachable.
            found = FindByRemoteIdLocked(endpoint.id(), nullptr);
            if (!found) {
                for (const auto& c : connections_) {
                    if (c->dialled() && c->options().gateway().route && c->IsOpen()) {
                        found = c;
                        break;
                    }
                }
            }
            if (!found) error = errc::make_error_code(errc::host_unreachable);
        } else {
            auto it = dialled_.find(endpoint);
            // An open connection is preferred even while refusals are injected, so refuseConnects
            // is used up only by requests that no open connection can serve.
            if (it != dialled_.end() && it->second->IsOpen()) {
                found = it->second;
            } else if (faults_.refuseConnects > 0) {
                --faults_.refuseConnects;
                error = errc::make_error_code(errc::connection_refused);
            } else {
                auto p = pending_.find(endpoint);
                if (p != pending_.end()) {
                    p->second.handlers.push_back(handler);
                    // The gateway flags are combined: if the first caller asked for announce and
                    // this one for route, the connection gets both. The other options stay those
                    // of the first caller.
                    RpcConnectionOptions::GatewayOption gw = p->second.options.gateway();
                    gw.announce = gw.announce || options.gateway().announce;
                    gw.route = gw.route || options.gateway().route;
                    p->second.options.set_gateway(gw);
                    return;
                }
                // The entry must exist before the lock is released; it is what makes later callers
                // for this endpoint join instead of dialling again.
                PendingDial& pending = pending_[endpoint];
                pending.handlers.push_back(handler);
                pending.options = options;
                pending.connectTimeoutMs = timeoutMs;
                dial = true;
                delay = faults_.connectDelayNs;
            }
        }
    }
    if (found) {
        // A connection found by peer id is borrowed from another endpoint, so its options are left
        // alone.
        if (!endpoint.IsPeerId()) found->MergeOptions(options);
        PostHandler(handler, boost::system::error_code(), found);
        return;
    }
    if (!dial) {
        PostHandler(handler, error, boost::shared_ptr<Connection>());
        return;
    }
    if (delay > 0) {
        // Kept alive by the transport's own list of timers until it fires or the provider stops.
        auto holder = std::make_shared<TimerPtr>();
        *holder = provider_.timers().Schedule(delay, [this, endpoint, holder, timeoutMs]() {
            // The function holds the holder and the holder holds the timer; letting go here breaks
            // that cycle. Until then the reference is needed, since dropping the last one would
            // cancel the timer.
            holder->reset();
            Dial(endpoint, timeoutMs);
        });
        return;
    }
    Dial(endpoint, timeoutMs);
}

// Races a connect against a timer. If time runs out first, the timer closes the socket, which
// makes the connect finish with an error; either way the connect handler is the one place that
// reports the result.
void TransportImpl::Dial(const net::Endpoint& endpoint, int64_t connectTimeoutMs) {
    boost::asio::ip::tcp::endpoint address;
    if (!ParseTcp(endpoint, address)) {
        // Goes through DialDone so that the pending entry is removed and everyone waiting on it
        // hears of the error.
        DialDone(endpoint, errc::make_error_code(errc::invalid_argument), boost::shared_ptr<ConnectionImpl>());
        return;
    }
    // The attempt and its time limit share a strand: the socket is never touched from two threads at once.
    auto strand = boost::asio::make_strand(io());
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(strand);
    auto timer = std::make_shared<boost::asio::steady_timer>(strand);
    // Read and written only on the strand, so a plain bool is enough.
    auto finished = std::make_shared<bool>(false);
    timer->expires_after(std::chrono::milliseconds(connectTimeoutMs));
    timer->async_wait([socket, finished](const boost::system::error_code& error) {
        if (!error && !*finished) {
            boost::system::error_code ec;
            socket->close(ec);
        }
    });
    socket->async_connect(address, [this, endpoint, socket, timer, finished](const boost::system::error_code& error) {
        *finished = true;
        // Up to this point only the timer closes the socket, so a closed socket means the limit
        // was reached.
        bool timedOut = !socket->is_open();
        // Cancelling can't stop a wait that has expired and has its handler queued with success.
        // That handler then finds finished set and leaves the socket alone.
        timer->cancel();
        if (error) {
            // With a limit of 2000 ms and no answer, the connect ends as operation_aborted and
            // callers are given timed_out. An error that arose by itself, such as a refusal, is
            // passed on unchanged.
            DialDone(endpoint,
                     timedOut && error == boost::asio::error::operation_aborted ? errc::make_error_code(errc::timed_out)
                                                                                : error,
                     boost::shared_ptr<ConnectionImpl>());
            return;
        }
        // The options are read now, not when the dial began, so flags added by callers who joined
        // meanwhile count. If Shutdown took the entry, the defaults serve, as DialDone will refuse
        // the connection anyway.
        RpcConnectionOptions options;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto p = pending_.find(endpoint);
            if (p != pending_.end()) options = p->second.options;
        }
        auto connection = boost::make_shared<ConnectionImpl>(*this, std::move(*socket), endpoint, true, options);
        DialDone(endpoint, boost::system::error_code(), connection);
    });
}

// Ends a dial, successful or not. Removing the pending entry and publishing the connection happen
// under one lock, so a concurrent GetConnection sees one or the other and doesn't dial twice. If
// Shutdown has taken the entry there are no handlers left here, because Shutdown answers them
// itself.
void TransportImpl::DialDone(const net::Endpoint& endpoint, const boost::system::error_code& error,
                             const boost::shared_ptr<ConnectionImpl>& connection) {
    std::vector<TransportInterface::ConnectHandler> handlers;
    boost::system::error_code result = error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto p = pending_.find(endpoint);
        if (p != pending_.end()) {
            handlers.swap(p->second.handlers);
            pending_.erase(p);
        }
        // The transport may have shut down while the connect was under way; the new connection is
        // then failed below and never published.
        if (!result && shutdown_) result = boost::asio::error::shut_down;
        // Tracked even when refused, so that the destructor can still reach it.
        if (connection) Track(connection);
        if (!result) {
            connections_.push_back(connection);
            dialled_[endpoint] = connection;
        }
    }
    // Started before the handlers run, so they receive a connection that is already under way.
    if (!result)
        connection->Start();
    else if (connection)
        connection->Fail(CloseReason::CLOSED_LOCALLY);
    if (result) {
        PYR_RPC_LOG(5).put("Connection to %s failed: %s", endpoint.ToString().c_str(), result.message().c_str());
    }
    for (auto& handler : handlers)
        handler(result, result ? boost::shared_ptr<Connection>() : boost::shared_ptr<Connection>(connection));
}

// Wraps an accepted socket in a connection. It is not entered in dialled_, so GetConnection
// doesn't return it for a TCP address, though it can be found by the id its peer announces.
void TransportImpl::OnAccepted(boost::asio::ip::tcp::socket socket) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
    // Asking for the remote address fails if the peer has already gone; a placeholder address
    // keeps the endpoint well formed.
    net::Endpoint endpoint(ec ? std::string("tcp://0.0.0.0:0")
                              : "tcp://" + remote.address().to_string() + ":" + std::to_string(remote.port()));
    auto connection =
        boost::make_shared<ConnectionImpl>(*this, std::move(socket), endpoint, false, RpcConnectionOptions());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Track(connection);
        // The connection is dropped without having been started.
        if (shutdown_) return;
        connections_.push_back(connection);
    }
    connection->Start();
}

void TransportImpl::OnConnectionClosed(ConnectionImpl* connection) {
    // Declared before the lock, so it is destroyed after the lock is released. If this was the
    // last reference, the connection's destructor runs without mutex_ held.
    boost::shared_ptr<ConnectionImpl> removed;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->get() == connection) {
            removed = *it;
            connections_.erase(it);
            break;
        }
    }
    for (auto it = dialled_.begin(); it != dialled_.end(); ++it) {
        if (it->second.get() == connection) {
            dialled_.erase(it);
            break;
        }
    }
}

bool TransportImpl::IsShutdown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shutdown_;
}

// Closes the transport for good; nothing here clears the flag. A second call finds no pending
// dials or listeners left and closes whatever is still in connections_.
void TransportImpl::Shutdown() {
    std::vector<boost::shared_ptr<ConnectionImpl>> connections;
    std::map<net::Endpoint, PendingDial> pending;
    std::vector<std::weak_ptr<Listener>> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shutdown_ = true;
        // Copied and not swapped: entries leave connections_ through OnConnectionClosed, which
        // takes the mutex itself.
        connections = connections_;
        pending.swap(pending_);
        listeners.swap(listeners_);
    }
    for (auto& weak : listeners)
        if (std::shared_ptr<Listener> listener = weak.lock()) listener->Close();
    for (auto& connection : connections) connection->Close(CloseReason::CLOSED_LOCALLY);
    // Attempts still on the network run on, but their callers are answered now.
    for (auto& entry : pending)
        for (auto& handler : entry.second.handlers)
            PostHandler(handler, boost::asio::error::shut_down, boost::shared_ptr<Connection>());
}

// Blocks the calling thread until each live connection's strand has run what was queued on it, and
// returns false if the limit passes first. With no live connections it returns true at once.
bool TransportImpl::DrainStrands(std::chrono::milliseconds limit) {
    std::vector<boost::shared_ptr<ConnectionImpl>> live;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& weak : all_)
            if (boost::shared_ptr<ConnectionImpl> c = weak.lock()) live.push_back(c);
    }
    struct Latch {
        std::mutex mutex;
        std::condition_variable done;
        size_t left = 0;
    };
    // Shared with the markers, because after a timeout they may still run when this function has
    // returned.
    auto latch = std::make_shared<Latch>();
    // Set before the first marker is posted; otherwise an early one would count down from zero.
    latch->left = live.size();
    auto countDown = [latch]() {
        std::lock_guard<std::mutex> lock(latch->mutex);
        if (--latch->left == 0) latch->done.notify_all();
    };
    // A strand runs in order, so each marker runs only once everything queued before it on that strand ran.
    for (auto& c : live)
        if (!c->Post(countDown)) countDown();
    std::unique_lock<std::mutex> lock(latch->mutex);
    return latch->done.wait_for(lock, limit, [&latch]() { return latch->left == 0; });
}

// Adds the ids that are new and sends a hello only if there were some. With "a" known, the list
// "a", "", "b", "b" adds "b" once and sends a single hello on each announcing connection.
// SendHello runs without the lock, so it is free to read the ids back from the transport.
void TransportImpl::AddLocalEndpointIds(const std::vector<std::string>& ids) {
    std::vector<boost::shared_ptr<ConnectionImpl>> announce;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool changed = false;
        for (const auto& id : ids) {
            if (!id.empty() && std::find(localIds_.begin(), localIds_.end(), id) == localIds_.end()) {
                localIds_.push_back(id);
                changed = true;
            }
        }
        if (!changed) return;
        for (const auto& c : connections_)
            if (c->options().gateway().announce) announce.push_back(c);
    }
    for (auto& c : announce) c->SendHello();
}

std::vector<std::string> TransportImpl::LocalEndpointIds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return localIds_;
}

// Empty while no id has been added.
std::string TransportImpl::FirstLocalId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return localIds_.empty() ? std::string() : localIds_.front();
}

// Consulted when a stream is opened, so routes already set up carry on after routing is turned
// off.
void TransportImpl::SetRouting(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    routing_ = enabled;
}

// Replaces the whole set, including counters that were partly used up.
void TransportImpl::InjectFaults(const FaultInjection& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
}

bool TransportImpl::RejectStreams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.rejectStreams;
}

// Uses up one injected failure per call: with failChannelStarts at 2, the calls return true, true,
// then false.
bool TransportImpl::TakeChannelFailure() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (faults_.failChannelStarts <= 0) return false;
    --faults_.failChannelStarts;
    return true;
}

// Takes down client channels, of all services if the name is empty; calls and server ends fail the
// cast and are skipped. GoDown is posted to the connection, and the captured pointer keeps the
// channel alive until then.
void TransportImpl::DropChannels(const std::string& service, CloseReason reason) {
    std::vector<boost::shared_ptr<ConnectionImpl>> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections = connections_;
    }
    for (auto& c : connections) {
        for (auto& stream : c->Streams()) {
            boost::shared_ptr<ClientChannelImpl> channel = boost::dynamic_pointer_cast<ClientChannelImpl>(stream);
            if (channel && (service.empty() || channel->service() == service))
                c->Post([channel, reason]() { channel->GoDown(reason, true); });
        }
    }
}

// An invalid endpoint matches all connections. They are collected first and failed without the
// lock, because OnConnectionClosed needs it.
void TransportImpl::DropConnections(const net::Endpoint& endpoint, CloseReason reason) {
    std::vector<boost::shared_ptr<ConnectionImpl>> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& c : connections_)
            if (!endpoint.valid() || c->endpoint() == endpoint) connections.push_back(c);
    }
    for (auto& c : connections) c->Fail(reason);
}

size_t TransportImpl::OpenConnectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

bool TransportImpl::HasPeerWithId(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(FindByRemoteIdLocked(id, nullptr));
}

// An id appears twice if two open connections announced it.
std::vector<std::string> TransportImpl::PeerIds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& c : connections_) {
        if (!c->IsOpen()) continue;
        for (auto& id : c->Info().remoteEndpointIds) ids.push_back(std::move(id));
    }
    return ids;
}

// The first service under a name stays; a second one gets false and is not stored. The pointer is
// not owned, so the service must be unregistered before it is destroyed.
bool TransportImpl::RegisterService(ServiceBase* service) {
    std::lock_guard<std::mutex> lock(mutex_);
    return services_.emplace(service->service(), service).second;
}

void TransportImpl::UnregisterService(ServiceBase* service) {
    std::vector<boost::shared_ptr<ConnectionImpl>> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = services_.find(service->service());
        // Comparing the pointer protects the registered service when another of the same name,
        // whose registration failed, is unregistered.
        if (it == services_.end() || it->second != service) return;
        services_.erase(it);
        connections = connections_;
    }
    // The callers' stubs see their stream go down: the service is gone here.
    for (auto& c : connections) {
        for (auto& stream : c->Streams()) {
            boost::shared_ptr<ServerChannelEnd> end = boost::dynamic_pointer_cast<ServerChannelEnd>(stream);
            if (!end || end->service() != service->service()) continue;
            Frame frame;
            frame.set_type(Frame::CHANNEL_CLOSE);
            frame.set_stream_id(end->id());
            frame.set_close_reason(static_cast<int32_t>(CloseReason::CLOSED_BY_PEER));
            c->Send(frame);
            c->RemoveStream(end->id());
        }
    }
}

ServiceBase* TransportImpl::FindService(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = services_.find(name);
    return it == services_.end() ? nullptr : it->second;
}

// Listens on loopback addresses only. The caller owns the result: the transport keeps a weak
// pointer, so dropping the listener stops accepting.
std::shared_ptr<Listener> TransportImpl::Listen(const net::Endpoint& endpoint, boost::system::error_code& error) {
    boost::asio::ip::tcp::endpoint address;
    if (!endpoint.IsTcp() || !endpoint.IsLoopback() || !ParseTcp(endpoint, address)) {
        error = errc::make_error_code(errc::address_not_available);
        return nullptr;
    }
    auto listener = std::make_shared<ListenerImpl>(*this, io());
    if (!listener->Open(address, error)) return nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested in the same locked section that adds the listener, so Shutdown either finds it in
        // the list or it is refused here.
        if (shutdown_) {
            error = boost::asio::error::shut_down;
            return nullptr;
        }
        listeners_.push_back(listener);
    }
    listener->Accept();
    return listener;
}

// The caller must hold mutex_. The first match in list order wins. except keeps a routed stream
// from going back to the connection it came from.
boost::shared_ptr<ConnectionImpl> TransportImpl::FindByRemoteIdLocked(const std::string& id,
                                                                      const ConnectionImpl* except) const {
    for (const auto& c : connections_)
        if (c.get() != except && c->IsOpen() && c->HasRemoteId(id)) return c;
    return boost::shared_ptr<ConnectionImpl>();
}

// Handles the first frame of a stream. The checks run in order: the stream limit, then routing,
// then the local service. A refusal uses the frame that ends such an opening, HALF_CLOSE for a
// call and CHANNEL_ACK with an error code for a channel, and leaves no stream behind.
void TransportImpl::OnIncomingOpen(const boost::shared_ptr<ConnectionImpl>& connection, Frame& frame) {
    const bool isCall = frame.type() == Frame::CALL_OPEN;
    const uint64_t id = frame.stream_id();
    if (connection->PeerStreamsAtLimit()) {
        WriteRateLimited(streamLimitRecords, [&](unsigned long long more) {
            PYR_RPC_LOG(3)
                .tag("errorCode:RPC406")
                .put(
                    "Peer %s has %u streams open on one connection, the most it may; refusing %s (%llu more refused "
                    "since the last record)",
                    connection->remoteAddress().c_str(), provider_.options().maxStreamsPerConnection,
                    frame.service().c_str(), more);
        });
        Frame reply;
        reply.set_stream_id(id);
        reply.set_type(isCall ? Frame::HALF_CLOSE : Frame::CHANNEL_ACK);
        reply.set_code(StatusCode::RESOURCE_EXHAUSTED);
        reply.set_message("too many streams on one connection");
        connection->Send(reply);
        return;
    }
    const std::string peer = PeerId(frame.target());

    // A routing transport forwards what is addressed to an id another connection announced.
    boost::shared_ptr<ConnectionImpl> next;
    bool local = true;
    if (!peer.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (routing_ && std::find(localIds_.begin(), localIds_.end(), peer) == localIds_.end()) {
            next = FindByRemoteIdLocked(peer, connection.get());
            local = false;
        }
    }
    if (!local) {
        auto route = std::make_shared<Route>();
        route->isCall = isCall;
        route->caller = connection;
        route->callerId = id;
        route->callee = next;
        // The callee's side is added first because its connection assigns the new id; 0 means
        // there is no callee or it took no stream.
        uint64_t nextId = next ? next->AddStream(boost::make_shared<RouteEnd>(route, false)) : 0;
        if (nextId == 0 || !connection->AddStreamWithId(id, boost::make_shared<RouteEnd>(route, true))) {
            // The caller's side could not be added, so the half already made is taken back.
            if (nextId != 0) next->RemoveStream(nextId);
            PYR_RPC_LOG(3).put("No route to %s for %s", frame.target().c_str(), frame.service().c_str());
            Frame reply;
            reply.set_stream_id(id);
            reply.set_type(isCall ? Frame::HALF_CLOSE : Frame::CHANNEL_ACK);
            reply.set_code(StatusCode::NOT_FOUND);
            reply.set_message("no route to " + frame.target());
            connection->Send(reply);
            return;
        }
        route->calleeId = nextId;
        frame.set_stream_id(nextId);
        // The callee would otherwise see the router's id as the caller, since OnIncomingOpen falls
        // back to the id of the connection when source is empty.
        if (frame.source().empty()) frame.set_source(connection->FirstRemoteId());
        next->Send(frame);
        return;
    }

    ServiceBase* service = FindService(frame.service());
    std::shared_ptr<const ServiceBase::Method> method =
        service && isCall ? service->FindMethod(frame.method()) : nullptr;
    if (!service || (isCall && !method)) {
        PYR_RPC_LOG(3).put("Unknown %s %s%s%s from %s", isCall ? "method" : "service", frame.service().c_str(),
                           isCall ? "/" : "", isCall ? frame.method().c_str() : "",
                           connection->remoteAddress().c_str());
        Frame reply;
        reply.set_stream_id(id);
        reply.set_type(isCall ? Frame::HALF_CLOSE : Frame::CHANNEL_ACK);
        reply.set_code(StatusCode::UNIMPLEMENTED);
        // Names what was missing: "unknown method S/M" if the service exists, "unknown service S"
        // if it doesn't.
        reply.set_message(std::string("unknown ") + (isCall && service ? "method " : "service ") + frame.service() +
                          (isCall && service ? "/" + frame.method() : std::string()));
        connection->Send(reply);
        return;
    }
    if (!isCall) {
        // The stream is added before the OK goes out, so the client can't send on a channel that
        // isn't registered yet. If it can't be added, no acknowledgement is sent.
        if (connection->AddStreamWithId(id, boost::make_shared<ServerChannelEnd>(connection, id, frame.service()))) {
            Frame ack;
            ack.set_type(Frame::CHANNEL_ACK);
            ack.set_stream_id(id);
            ack.set_code(StatusCode::OK);
            connection->Send(ack);
        }
        return;
    }
    ServerContext context;
    context.peerEndpointId_ = frame.source().empty() ? connection->FirstRemoteId() : frame.source();
    context.clientId_ = frame.client_id();
    // A key that occurs twice keeps its last value.
    for (const auto& m : frame.metadata()) context.metadata_[m.key()] = m.value();
    context.service_ = frame.service();
    context.method_ = frame.method();
    context.peerAddress_ = connection->remoteAddress();
    pyr::intrusive_ptr<ServerCallImpl> call(new ServerCallImpl(connection, id, std::move(method), std::move(context)));
    // Registered before Open, so that a cancel arriving during the call finds it. If the id can't
    // be added the call is dropped unopened.
    if (!connection->AddStreamWithId(id, MakeServerCallEnd(call.get()))) return;
    call->Open();
}

}  // namespace detail

// From here on the public class forwards to impl_, adding no locking or checks of its own.
Transport::Transport(detail::TransportImpl* impl) : impl_(impl) {}
Transport::~Transport() = default;

void Transport::GetConnection(const net::Endpoint& endpoint, const ConnectHandler& handler) {
    impl_->GetConnection(endpoint, RpcConnectionOptions(), handler);
}

void Transport::GetConnection(const net::Endpoint& endpoint, const RpcConnectionOptions& options,
                              const ConnectHandler& handler) {
    impl_->GetConnection(endpoint, options, handler);
}

bool Transport::IsShutdown() const { return impl_->IsShutdown(); }

void Transport::Shutdown() { impl_->Shutdown(); }

void Transport::AddLocalEndpointId(const std::string& id) { impl_->AddLocalEndpointIds({id}); }

void Transport::AddLocalEndpointIds(const std::vector<std::string>& ids) { impl_->AddLocalEndpointIds(ids); }

std::vector<std::string> Transport::LocalEndpointIds() const { return impl_->LocalEndpointIds(); }

void Transport::SetRouting(bool enabled) { impl_->SetRouting(enabled); }

void Transport::InjectFaults(const FaultInjection& faults) { impl_->InjectFaults(faults); }

void Transport::DropChannels(const std::string& service, CloseReason reason) { impl_->DropChannels(service, reason); }

void Transport::DropConnections(const net::Endpoint& endpoint, CloseReason reason) {
    impl_->DropConnections(endpoint, reason);
}

size_t Transport::OpenConnectionCount() const { return impl_->OpenConnectionCount(); }

bool Transport::HasPeerWithId(const std::string& id) const { return impl_->HasPeerWithId(id); }

std::vector<std::string> Transport::PeerIds() const { return impl_->PeerIds(); }

}  // namespace pyr::rpc
