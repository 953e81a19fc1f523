/*
 * Holds connections to endpoints open: a manager maps each endpoint to a keeper, and the keeper
 * asks the transport for a connection and tries again after failures. Control runs from Attempt to
 * OnConnected, then through ScheduleRetry after a failure, or through OnClosed after a loss, and
 * back to Attempt. Transport, timer and close callbacks hold weak pointers, so a pending one does
 * not keep its keeper alive. User callbacks run with neither the manager's nor the keeper's lock
 * held.
 */
#include "platform/rpc/ConnectionManager.h"

#include <boost/make_shared.hpp>

#include "base/Logger.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/Internal.h"
#include "platform/rpc/LibraryLog.h"

namespace pyr::rpc {

// reconnectRetry_ is a copy the keeper can advance and reset, since ReconnectPolicy gives only
// const access to its own. Dialling waits for Connect because shared_from_this needs a shared_ptr
// that already owns the keeper.
ConnectionKeeper::ConnectionKeeper(AsioPyrRpcProvider& rpc, const net::Endpoint& endpoint,
                                   const ConnectionParams& params)
    : rpc_(rpc), endpoint_(endpoint), params_(params), reconnectRetry_(params.reconnectPolicy.retryPolicy()) {}

ConnectionKeeper::~ConnectionKeeper() = default;

void ConnectionKeeper::Connect() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // connecting_ stays true through the waits between retries, so a second call meanwhile
        // starts no parallel attempt. When the retries run out it is false again, and Connect can
        // start afresh.
        if (stopped_ || connecting_ || connection_) return;
        connecting_ = true;
    }
    Attempt();
}

void ConnectionKeeper::Attempt() {
    boost::weak_ptr<ConnectionKeeper> weak = shared_from_this();
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        generation = generation_;
    }
    RpcConnectionOptions options = params_.rpcConnectionOptions.value_or(RpcConnectionOptions());
    rpc_.transport().impl().GetConnection(
        endpoint_, options,
        [weak, generation](const boost::system::error_code& error, const boost::shared_ptr<Connection>& connection) {
            boost::shared_ptr<ConnectionKeeper> self = weak.lock();
            if (!self) return;  // a connection made meanwhile stays with the transport; nobody keeps it now
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                // Teardown raises generation_, so the result of an attempt begun at 0 meets 1 here
                // and is dropped.
                if (generation != self->generation_) return;
            }
            self->OnConnected(error, connection);
        },
        params_.connectionOptions.connectTimeoutMs);
}

void ConnectionKeeper::OnConnected(const boost::system::error_code& error,
                                   const boost::shared_ptr<Connection>& connection) {
    if (error) {
        PYR_RPC_LOG(5).put("Connection keeper for %s: attempt failed: %s", endpoint_.ToString().c_str(),
                           error.message().c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        // Before the first success the retry policy paces the attempts, after a loss the reconnect policy's.
        ScheduleRetry(everConnected_ ? reconnectRetry_ : params_.retryPolicy);
        return;
    }
    boost::function<void(const ConnectionInfo&)> up;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            return;
        }
        connection_ = connection;
        connecting_ = false;
        everConnected_ = true;
        // Both policies start over, so failures before this success do not count against a later
        // loss.
        params_.retryPolicy.Reset();
        reconnectRetry_.Reset();
        up = params_.onConnectionUp;
    }
    boost::weak_ptr<ConnectionKeeper> weak = shared_from_this();
    // Registered after connection_ is set: OnClosed ignores a close while connection_ is empty, so
    // an earlier listener could miss the loss and leave a dead connection stored.
    detail::AddCloseListener(connection, [weak](CloseReason reason) {
        if (boost::shared_ptr<ConnectionKeeper> self = weak.lock()) self->OnClosed(reason);
    });
    if (up) up(connection->Info());
}

void ConnectionKeeper::OnClosed(CloseReason reason) {
    boost::function<void(const net::Endpoint&, CloseReason)> closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Teardown sets stopped_ before it closes the connection, so the close it causes ends
        // here, with neither callback nor reconnect.
        if (stopped_ || !connection_) return;
        connection_.reset();
        closed = params_.onConnectionClosed;
        if (params_.reconnectPolicy.behaviour() == ReconnectPolicy::RECONNECT) {
            // Set before ScheduleRetry, which puts it back to false when the policy has no attempt
            // left.
            connecting_ = true;
            ScheduleRetry(reconnectRetry_);
        }
    }
    if (closed) closed(endpoint_, reason);
}

// Call with mutex_ held, as connecting_ and retryTimer_ change here. A negative delay ends the
// retries; any other is multiplied for the timer, so 250 is passed as 250000000.
void ConnectionKeeper::ScheduleRetry(RetryPolicy& policy) {
    int64_t delay = policy.NextDelay();
    if (delay < 0) {
        connecting_ = false;
        PYR_RPC_LOG(3).put("Connection keeper for %s: no attempt left", endpoint_.ToString().c_str());
        return;
    }
    boost::weak_ptr<ConnectionKeeper> weak = shared_from_this();
    retryTimer_ = rpc_.provider().timers().Schedule(delay * 1000000, [weak]() {
        if (boost::shared_ptr<ConnectionKeeper> self = weak.lock()) self->Attempt();
    });
}

void ConnectionKeeper::Teardown() {
    boost::shared_ptr<Connection> connection;
    TimerPtr timer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        ++generation_;
        connection.swap(connection_);
        timer.swap(retryTimer_);
        params_.onConnectionUp.clear();
        params_.onConnectionClosed.clear();
    }
    // Closed after the lock is released: a listener run from within Close would enter OnClosed,
    // which takes the same non-recursive mutex.
    if (connection) connection->Close(CloseReason::CLOSED_LOCALLY);
}

boost::shared_ptr<Connection> ConnectionKeeper::connection() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_;
}

bool ConnectionKeeper::IsConnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_ && connection_->IsOpen();
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setRpcConnectionOptions(const RpcConnectionOptions& options) {
    params_.rpcConnectionOptions = options;
    return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setRetryPolicy(const RetryPolicy& policy) {
    params_.retryPolicy = policy;
    return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setReconnectPolicy(const ReconnectPolicy& policy) {
    params_.reconnectPolicy = policy;
    return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setConnectionUp(
    const boost::function<void(const ConnectionInfo&)>& callback) {
    params_.onConnectionUp = callback;
    return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setConnectionClosed(
    const boost::function<void(const net::Endpoint&, CloseReason)>& callback) {
    params_.onConnectionClosed = callback;
    return *this;
}

// The keeper comes back idle and in no manager's map; the caller holds it and calls Connect.
boost::shared_ptr<ConnectionKeeper> ConnectionKeeperBuilder::build() {
    return boost::make_shared<ConnectionKeeper>(rpc_, endpoint_, params_);
}

ConnectionManager::ConnectionManager(AsioPyrRpcProvider& rpc) : rpc_(rpc) {}

ConnectionManager::~ConnectionManager() {
    std::map<net::Endpoint, boost::shared_ptr<ConnectionKeeper>> keepers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keepers.swap(keepers_);
    }
    for (auto& entry : keepers) entry.second->Teardown();
}

// A keeper stays in the map even after its retries run out or its connection closes without a
// reconnect, so TeardownConnection must come before a new request for that endpoint.
bool ConnectionManager::RequestConnection(const net::Endpoint& endpoint, const ConnectionParams& params) {
    boost::shared_ptr<ConnectionKeeper> keeper;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (keepers_.count(endpoint) != 0) return false;
        keeper = boost::make_shared<ConnectionKeeper>(rpc_, endpoint, params);
        keepers_[endpoint] = keeper;
    }
    // If another thread tears the keeper down first, Connect sees stopped_ and does nothing.
    keeper->Connect();
    return true;
}

bool ConnectionManager::TeardownConnection(const net::Endpoint& endpoint) {
    boost::shared_ptr<ConnectionKeeper> keeper;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = keepers_.find(endpoint);
        if (it == keepers_.end()) return false;
        keeper = it->second;
        keepers_.erase(it);
    }
    keeper->Teardown();
    return true;
}

// Null also when the keeper exists but has no connection at the moment. The keeper's lock is taken
// inside the manager's, so never call the manager with a keeper's lock held.
boost::shared_ptr<Connection> ConnectionManager::GetConnection(const net::Endpoint& endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = keepers_.find(endpoint);
    return it == keepers_.end() ? boost::shared_ptr<Connection>() : it->second->connection();
}

}  // namespace pyr::rpc
