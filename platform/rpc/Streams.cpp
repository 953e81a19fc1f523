/*
 * Runs both ends of RPC calls, and the client channels they belong to, as streams sharing one
 * connection. A client channel sends CHANNEL_OPEN and takes calls once the peer has acknowledged
 * it; each call then gets its own stream id and writes its frames in batches. Incoming frames
 * reach a call or channel through its entry in the connection's stream table, on the connection's
 * strand. State changes are made under the object's own mutex, application callbacks run after it
 * is released, and the first end to arrive settles a call.
 */
#include "platform/rpc/Streams.h"

#include <google/protobuf/message_lite.h>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "base/Logger.h"
#include "platform/base/Check.h"
#include "platform/rpc/LibraryLog.h"

namespace pyr::rpc::detail {

namespace {

const char* const kOutputFull = "the connection's output queue is full: the peer does not read";

// Holds a call in a connection's stream table.
template <class C>
class CallEnd : public StreamEnd {
public:
    explicit CallEnd(C* call) : call_(call) {}
    void OnFrame(Frame& frame) override { call_->OnFrame(frame); }
    void OnMessage(uint64_t, const array_view<unsigned char>& payload) override { call_->OnMessage(payload); }
    void OnDown(CloseReason reason) override { Down(call_.get(), reason); }

private:
    static void Down(ClientCallImpl* call, CloseReason reason) {
        call->End(Status(StatusCode::CONNECTION_LOST, std::string("connection lost: ") + CloseReasonToCStr(reason)));
    }
    static void Down(ServerCallImpl* call, CloseReason reason) { call->OnDown(reason); }

    // The counted reference keeps the call alive while the connection's stream table has this
    // entry, even when the application has dropped its own. RemoveStream gives it up, which is why
    // End and EndHere hold one of their own.
    pyr::intrusive_ptr<C> call_;
};

// Turns the code of a refused CHANNEL_ACK into the error the start callback gets. Codes without a
// case become connection_refused, so INTERNAL (13) and UNKNOWN (2) look alike to the application.
boost::system::error_code ChannelError(int32_t code) {
    using boost::system::errc::make_error_code;
    namespace errc = boost::system::errc;
    switch (code) {
        case StatusCode::UNIMPLEMENTED:
            return make_error_code(errc::function_not_supported);
        case StatusCode::NOT_FOUND:
            return make_error_code(errc::host_unreachable);
        case StatusCode::CONNECTION_LOST:
            return make_error_code(errc::connection_reset);
        default:
            return make_error_code(errc::connection_refused);
    }
}

}  // namespace

// ---- client call ------------------------------------------------------------------------------------------

ClientCallImpl::ClientCallImpl(const boost::shared_ptr<ClientChannelImpl>& channel,
                               const boost::shared_ptr<ConnectionImpl>& connection, const RpcMethod& method)
    : channel_(channel), connection_(connection), method_(method) {}

// Works only once: a second Start, or one after Cancel, leaves at the state check and its consumer
// hears nothing. Other failures arrive through the consumer's CallStatus, since Start returns no
// result.
void ClientCallImpl::Start(const BaseContext& context, const boost::shared_ptr<MessageConsumer>& consumer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::NEW) return;
        state_ = State::STARTED;
        consumer_ = consumer;
        if (const ClientContext* client = dynamic_cast<const ClientContext*>(&context)) context_ = *client;
    }
    uint64_t id = 0;
    boost::shared_ptr<ClientChannelImpl> channel = channel_.lock();
    // The connection hands out the id, so the stream is added before the channel can list the call
    // under it; a refusal by the channel takes the stream out again. An id of 0 means that no
    // stream was added.
    if (channel) id = connection_->AddStream(boost::make_shared<CallEnd<ClientCallImpl>>(this));
    // A channel that is down takes no call: AddCall refuses it.
    if (id != 0 && !channel->AddCall(id, this)) {
        connection_->RemoveStream(id);
        id = 0;
    }
    if (id == 0) {
        EndLater(Status(StatusCode::CONNECTION_LOST, "channel is down"));
        return;
    }
    {
        // TakeWrite refuses writes while id_ is 0, so publishing the id last means that no write
        // leaves before both tables know the call. From here on the opening is owed to the peer
        // and goes out with the first write.
        std::lock_guard<std::mutex> lock(mutex_);
        id_ = id;
        openDue_ = true;
    }
    // The server's handler of a streamed call begins at its opening; a single request's opening goes with it.
    if (!method_.single_request()) WriteFrames(nullptr, nullptr);
}

// Hands the opening to at most one write, as openDue_ is cleared under the same lock that reads
// it. A closing write bars all later ones: after Finish, Write gives false.
bool ClientCallImpl::TakeWrite(bool close, uint64_t& id, bool& open) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::STARTED || writeClosed_ || id_ == 0) return false;
    writeClosed_ = close;
    id = id_;
    open = openDue_;
    openDue_ = false;
    return true;
}

namespace {
// False (logged) when too large for a frame.
bool AppendHalfClose(uint64_t id, const AppStatus& status, std::string& out) {
    Frame frame;
    frame.set_type(Frame::HALF_CLOSE);
    frame.set_stream_id(id);
    frame.set_code(status.code());
    if (!status.message().empty()) frame.set_message(status.message());
    return ConnectionImpl::AppendFrame(frame, out);
}
}  // namespace

bool ClientCallImpl::AppendOpen(const ClientChannelImpl& channel, uint64_t id, std::string& out) const {
    Frame& open = ConnectionImpl::ScratchFrame();
    open.set_type(Frame::CALL_OPEN);
    open.set_stream_id(id);
    open.set_service(channel.service());
    open.set_method(method_.name());
    open.set_single_request(method_.single_request());
    const std::string target = channel.target();
    if (!target.empty()) open.set_target(target);
    std::string source = connection_->transport().FirstLocalId();
    if (!source.empty()) open.set_source(source);
    open.set_client_id(context_.client_id());
    for (const auto& entry : context_.metadata()) {
        Frame::Metadata* m = open.add_metadata();
        m->set_key(entry.first);
        m->set_value(entry.second);
    }
    return ConnectionImpl::AppendFrame(open, out);
}

// Up to three frames share a batch: the opening if still owed, the message, and the half-close
// when finish is given. A single-request call made with WriteLast therefore goes out whole in one
// batch. With neither message nor finish only the opening is written, which is how Start uses it
// for streamed calls.
bool ClientCallImpl::WriteFrames(const google::protobuf::MessageLite* message, const AppStatus* finish) {
    using SendResult = ConnectionImpl::SendResult;
    uint64_t id;
    bool open;
    if (!TakeWrite(finish != nullptr, id, open)) return false;
    boost::shared_ptr<ClientChannelImpl> channel;
    if (open && !(channel = channel_.lock()))
        return false;  // the channel is gone, and the call's end with it is on its way
    std::string& bytes = ConnectionImpl::BatchBuffer();
    if (open && !AppendOpen(*channel, id, bytes)) {
        EndLater(Status(StatusCode::CONNECTION_LOST, "connection closed"));
        return false;
    }
    // If the queue refuses the batch, it is cut back to this size, which drops the message but
    // keeps the opening: a 40-byte opening with a 200-byte message shrinks to 40 bytes, and the
    // cancel that follows names a call the peer has seen opened.
    const size_t opening = bytes.size();
    SendResult written = message ? ConnectionImpl::AppendMessage(id, *message, bytes) : SendResult::SENT;
    const bool finished = finish == nullptr || AppendHalfClose(id, *finish, bytes);
    SendResult queued = connection_->QueueBatch(bytes, message != nullptr && written == SendResult::SENT);
    if (queued == SendResult::FULL) {
        // The peer does not take what was written: the call ends rather than lose a message or grow memory.
        bytes.resize(opening);
        Frame cancel;
        cancel.set_type(Frame::CANCEL);
        cancel.set_stream_id(id);
        cancel.set_code(StatusCode::RESOURCE_EXHAUSTED);
        cancel.set_message(kOutputFull);
        ConnectionImpl::AppendFrame(cancel, bytes);
        if (finish != nullptr) AppendHalfClose(id, *finish, bytes);
        connection_->QueueBatch(bytes, false);
        EndLater(Status(StatusCode::RESOURCE_EXHAUSTED, kOutputFull));
    } else if (queued == SendResult::CLOSED && open) {
        EndLater(Status(StatusCode::CONNECTION_LOST, "connection closed"));
    }
    // True means that each part asked for was queued, not that the peer has received it.
    return written == SendResult::SENT && finished && queued == SendResult::SENT;
}

bool ClientCallImpl::Write(const google::protobuf::MessageLite& message) { return WriteFrames(&message, nullptr); }

bool ClientCallImpl::WriteLast(const google::protobuf::MessageLite& message, const AppStatus& status) {
    return WriteFrames(&message, &status);
}

bool ClientCallImpl::Finish(const AppStatus& status) { return WriteFrames(nullptr, &status); }

// A call not yet started ends on the spot without a callback, as no consumer is known. A started
// one ends on the strand, so status() may still give OPEN right after Cancel returns.
void ClientCallImpl::Cancel() {
    uint64_t id;
    bool opened;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::NEW) {
            state_ = State::ENDED;
            final_ = Status(StatusCode::CANCELLED, "cancelled");
            return;
        }
        if (state_ != State::STARTED) return;
        id = id_;
        opened = !openDue_;
        openDue_ = false;  // a call the peer never heard of is not opened any more
    }
    // opened is also true while Start has no id yet, hence the test of both. A single-request call
    // cancelled before its first write sends nothing.
    if (id != 0 && opened) {
        Frame frame;
        frame.set_type(Frame::CANCEL);
        frame.set_stream_id(id);
        connection_->Send(frame);
    }
    EndLater(Status(StatusCode::CANCELLED, "cancelled"));
}

AppStatus ClientCallImpl::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::ENDED) return AppStatus(final_.code(), final_.message());
    return AppStatus(StatusCode::OPEN);
}

namespace {
// The view points into the frame's own payload, so it lasts only while the frame is neither
// changed nor freed; a consumer that wants the bytes later must copy them. For an empty payload,
// &payload[0] is the string's terminator and the size is 0.
array_view<unsigned char> PayloadOf(Frame& frame) {
    std::string& payload = *frame.mutable_payload();
    return array_view<unsigned char>(reinterpret_cast<unsigned char*>(&payload[0]), payload.size());
}
}  // namespace

// Calls Prepare once, ahead of the first event, so a consumer sees it before Next, RemoteStatus or
// CallStatus. No lock is taken: Start sets consumer_ before the stream exists, and after that it
// is used on the strand. Null when Start got no consumer or End has taken it away.
MessageConsumer* ClientCallImpl::PreparedConsumer() {
    PYR_DCHECK(connection_->OnStrand());
    if (consumer_ && !prepared_) {
        prepared_ = true;
        consumer_->Prepare(context_);
    }
    return consumer_.get();
}

void ClientCallImpl::OnMessage(const array_view<unsigned char>& payload) {
    PYR_DCHECK(connection_->OnStrand());
    if (MessageConsumer* consumer = PreparedConsumer()) consumer->Next(payload);
}

void ClientCallImpl::OnFrame(Frame& frame) {
    PYR_DCHECK(connection_->OnStrand());
    if (frame.type() == Frame::MESSAGE) {
        OnMessage(PayloadOf(frame));
        return;
    }
    // Other frame types are ignored. A half-close from the server ends the whole call, even if
    // this side is still writing.
    if (frame.type() != Frame::HALF_CLOSE) return;
    Status status(frame.code(), frame.message());
    // A failure sent by the server reaches the consumer twice, first as RemoteStatus and then as
    // CallStatus; statuses made on this side, such as a lost connection, come as CallStatus only.
    if (!status.ok())
        if (MessageConsumer* consumer = PreparedConsumer()) consumer->RemoteStatus(status);
    End(status);
}

// The first end wins: a half-close, a lost connection and a cancel may all arrive here, and the
// later ones leave at the state check. Must run on the strand; other threads go through EndLater.
void ClientCallImpl::End(const Status& status) {
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::ENDED) return;
        state_ = State::ENDED;
        final_ = status;
        id = id_;
    }
    // RemoveStream and RemoveCall drop the references of both tables, which may be the last ones.
    pyr::intrusive_ptr<ClientCallImpl> keep(this);
    if (id != 0) {
        connection_->RemoveStream(id);
        if (boost::shared_ptr<ClientChannelImpl> channel = channel_.lock()) channel->RemoveCall(id);
    }
    if (PreparedConsumer()) {
        // Taken out of the call before the last callback, so nothing reaches the consumer after
        // CallStatus and a consumer that refers back to its call does not keep it alive.
        boost::shared_ptr<MessageConsumer> consumer;
        consumer.swap(consumer_);
        consumer->CallStatus(status);
    }
}

// Holds a reference until End has run, because the caller may drop the call in the meantime.
// Posting also keeps the consumer from being called inside the write or cancel that caused the
// end.
void ClientCallImpl::EndLater(const Status& status) {
    pyr::intrusive_ptr<ClientCallImpl> self(this);
    connection_->Post([self, status]() { self->End(status); });
}

// ---- client channel ---------------------------------------------------------------------------------------

ClientChannelImpl::ClientChannelImpl(const net::Endpoint& endpoint, const std::string& service,
                                     const boost::shared_ptr<ConnectionImpl>& connection,
                                     const RpcChannelOptions& options)
    : endpoint_(endpoint), service_(service), connection_(connection), options_(options) {}

ClientChannelImpl::~ClientChannelImpl() = default;

void ClientChannelImpl::Start(const StartCallback& callback) {
    boost::shared_ptr<ClientChannelImpl> self = Self();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::IDLE) {
            StartCallback cb = callback;
            connection_->Post([cb]() {
                cb(boost::system::errc::make_error_code(boost::system::errc::operation_in_progress),
                   boost::shared_ptr<RpcChannel>());
            });
            return;
        }
        state_ = State::STARTING;
        startCallback_ = callback;
    }
    if (connection_->transport().TakeChannelFailure()) {
        FailStart(boost::system::errc::make_error_code(boost::system::errc::connection_aborted));
        return;
    }
    uint64_t id = connection_->AddStream(self);
    if (id == 0) {
        FailStart(boost::system::errc::make_error_code(boost::system::errc::not_connected));
        return;
    }
    {
        // Stored before CHANNEL_OPEN is sent, since the answer may be handled on the strand at
        // once and OnFrame needs id_ to remove a refused channel.
        std::lock_guard<std::mutex> lock(mutex_);
        id_ = id;
    }
    Frame open;
    open.set_type(Frame::CHANNEL_OPEN);
    open.set_stream_id(id);
    open.set_service(service_);
    std::string t = target();
    if (!t.empty()) open.set_target(t);
    std::string source = connection_->transport().FirstLocalId();
    if (!source.empty()) open.set_source(source);
    if (!connection_->Send(open)) {
        connection_->RemoveStream(id);
        FailStart(boost::system::errc::make_error_code(boost::system::errc::not_connected));
    }
}

// Swapping the callback out under the lock makes it run at most once: an ack, a close and a failed
// send may compete for it, and the losers find it empty.
void ClientChannelImpl::FailStart(const boost::system::error_code& error) {
    StartCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = State::DOWN;
        callback.swap(startCallback_);
    }
    if (callback) connection_->Post([callback, error]() { callback(error, boost::shared_ptr<RpcChannel>()); });
}

// Calls end as CANCELLED and a start still under way gets operation_canceled, but unlike in GoDown
// the stream-down callback is not run. The peer is told only if the channel was open or starting.
void ClientChannelImpl::Close(CloseReason reason) {
    std::map<uint64_t, pyr::intrusive_ptr<ClientCallImpl>> calls;
    uint64_t id;
    bool tell;
    StartCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tell = state_ == State::OPEN || state_ == State::STARTING;
        if (state_ == State::CLOSED) return;
        state_ = State::CLOSED;
        calls.swap(calls_);
        id = id_;
        callback.swap(startCallback_);
    }
    if (tell && id != 0) {
        Frame frame;
        frame.set_type(Frame::CHANNEL_CLOSE);
        frame.set_stream_id(id);
        frame.set_close_reason(static_cast<int32_t>(reason));
        connection_->Send(frame);
        connection_->RemoveStream(id);
    }
    if (callback) {
        connection_->Post([callback]() {
            callback(boost::system::errc::make_error_code(boost::system::errc::operation_canceled),
                     boost::shared_ptr<RpcChannel>());
        });
    }
    // The swapped-out map holds the references now, so a call's own RemoveCall finds nothing to
    // erase. EndLater is used because End belongs on the strand.
    for (auto& entry : calls) entry.second->EndLater(Status(StatusCode::CANCELLED, "channel closed"));
}

RpcCallPtr ClientChannelImpl::NewCall(const RpcMethod& method) {
    return RpcCallPtr(new ClientCallImpl(Self(), connection_, method));
}

void ClientChannelImpl::SetOnStreamDown(const StreamDownCallback& callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    streamDown_ = callback;
}

bool ClientChannelImpl::IsOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::OPEN && connection_->IsOpen();
}

// The state is tested under the lock with which Close and GoDown take the table, so a call is
// either in the table they end or refused here; none is left behind on a dead channel.
bool ClientChannelImpl::AddCall(uint64_t id, ClientCallImpl* call) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::OPEN) return false;
    return keptNodes_.Insert(calls_, id, pyr::intrusive_ptr<ClientCallImpl>(call));
}

void ClientChannelImpl::RemoveCall(uint64_t id) {
    // Declared ahead of the lock, and so destroyed after it is released: if this is the last
    // reference, the call's destructor does not run under the channel's mutex.
    pyr::intrusive_ptr<ClientCallImpl> removed;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = calls_.find(id);
    if (it != calls_.end()) keptNodes_.Erase(calls_, it, removed);
}

void ClientChannelImpl::OnFrame(Frame& frame) {
    if (frame.type() == Frame::CHANNEL_ACK) {
        StartCallback callback;
        bool ok = frame.code() == StatusCode::OK;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // An ack that comes after Close finds the state changed and is dropped.
            if (state_ != State::STARTING) return;
            state_ = ok ? State::OPEN : State::DOWN;
            callback.swap(startCallback_);
        }
        if (!ok) connection_->RemoveStream(id_);
        if (callback) {
            if (ok)
                callback(boost::system::error_code(), Self());
            else
                callback(ChannelError(frame.code()), boost::shared_ptr<RpcChannel>());
        }
        return;
    }
    if (frame.type() == Frame::CHANNEL_CLOSE) {
        int32_t reason = frame.close_reason();
        // The reason comes off the wire, so its range is checked before the cast: 8 becomes IDLE,
        // while 10 or -1 becomes CLOSED_BY_PEER.
        CloseReason r = (reason >= 0 && reason <= static_cast<int32_t>(CloseReason::CLOSED_BY_CLIENT))
                            ? static_cast<CloseReason>(reason)
                            : CloseReason::CLOSED_BY_PEER;
        connection_->RemoveStream(id_);
        OnDown(r);
    }
}

// A channel lost before its ack was never reported as open, so the start callback gets the error
// and the stream-down callback stays silent.
void ClientChannelImpl::OnDown(CloseReason reason) {
    bool starting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        starting = state_ == State::STARTING;
    }
    if (starting) {
        StartCallback callback;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = State::DOWN;
            callback.swap(startCallback_);
        }
        if (callback)
            callback(boost::system::errc::make_error_code(boost::system::errc::connection_reset),
                     boost::shared_ptr<RpcChannel>());
        return;
    }
    GoDown(reason, false);
}

// Only an open channel goes down, and no transition here leads back to open, so the stream-down
// callback runs at most once. OnDown passes false for tellPeer, as its news comes from the peer or
// the connection.
void ClientChannelImpl::GoDown(CloseReason reason, bool tellPeer) {
    std::map<uint64_t, pyr::intrusive_ptr<ClientCallImpl>> calls;
    StreamDownCallback callback;
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::OPEN) return;
        state_ = State::DOWN;
        calls.swap(calls_);
        callback = streamDown_;
        id = id_;
    }
    if (tellPeer) {
        Frame frame;
        frame.set_type(Frame::CHANNEL_CLOSE);
        frame.set_stream_id(id);
        frame.set_close_reason(static_cast<int32_t>(reason));
        connection_->Send(frame);
        connection_->RemoveStream(id);
    }
    // Calls end first, so their consumers have had CallStatus by the time the channel's callback
    // runs. End is called directly, so this must run on the strand.
    for (auto& entry : calls)
        entry.second->End(
            Status(StatusCode::CONNECTION_LOST, std::string("stream down: ") + CloseReasonToCStr(reason)));
    if (callback) callback(reason);
}

// ---- server call ------------------------------------------------------------------------------------------

ServerCallImpl::ServerCallImpl(const boost::shared_ptr<ConnectionImpl>& connection, uint64_t id,
                               std::shared_ptr<const ServiceBase::Method> method, ServerContext&& context)
    : connection_(connection), id_(id), method_(std::move(method)), context_(std::move(context)) {}

void ServerCallImpl::Open() {
    PYR_DCHECK(connection_->OnStrand());
    if (method_->onStream) {
        pyr::intrusive_ptr<ServerCallImpl> self(this);
        // Capturing self by reference works because RunHandler calls the body before it returns.
        RunHandler([&self]() { self->method_->onStream(self->context_, self); });
    }
}

// Turns an exception into the call's end instead of letting it escape into the strand. If the
// handler finished the call before it threw, Finish changes nothing and the earlier status stands.
// The text of what() is sent to the caller.
template <class Body>
void ServerCallImpl::RunHandler(const Body& body) {
    try {
        body();
    } catch (const std::exception& e) {
        PYR_RPC_LOG(2)
            .tag("errorCode:RPC103")
            .put("Exception in handler of %s: %s", method_->method->full_name().c_str(), e.what());
        Finish(AppStatus(StatusCode::UNKNOWN, e.what()));
    } catch (...) {
        PYR_RPC_LOG(2).tag("errorCode:RPC103").put("Exception in handler of %s", method_->method->full_name().c_str());
        Finish(AppStatus(StatusCode::UNKNOWN, "handler failed"));
    }
}

void ServerCallImpl::Start(const BaseContext& /*context*/, const boost::shared_ptr<MessageConsumer>& consumer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first consumer stays; a null one, a second one or one that comes after the end is
        // ignored.
        if (ended_ || consumer_ || !consumer) return;
        consumer_ = consumer;
    }
    pyr::intrusive_ptr<ServerCallImpl> self(this);
    connection_->Post([self, consumer]() { consumer->Prepare(self->context_); });
}

bool ServerCallImpl::Write(const google::protobuf::MessageLite& message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return false;
    }
    ConnectionImpl::SendResult sent = connection_->SendMessage(id_, message);
    if (sent == ConnectionImpl::SendResult::FULL) Finish(AppStatus(StatusCode::RESOURCE_EXHAUSTED, kOutputFull));
    return sent == ConnectionImpl::SendResult::SENT;
}

bool ServerCallImpl::WriteLast(const google::protobuf::MessageLite& message, const AppStatus& status) {
    return Close(&message, status);
}

bool ServerCallImpl::Finish(const AppStatus& status) { return Close(nullptr, status); }

// Ends the call from this side at most once: a second Finish, or one after the caller's cancel,
// gives false and sends nothing. ended_ is claimed under the lock before anything is written, so
// of two competing threads only one goes on.
bool ServerCallImpl::Close(const google::protobuf::MessageLite* last, const AppStatus& status) {
    boost::shared_ptr<MessageConsumer> consumer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return false;
        ended_ = true;
        final_ = Status(status.code(), status.message());
        consumer.swap(consumer_);
    }
    Status end(status.code(), status.message());
    // The last message and the half-close go out together. A message not taken leaves the half-close to go
    // alone; one refused for the output bound ends the call for that instead.
    using SendResult = ConnectionImpl::SendResult;
    std::string& bytes = ConnectionImpl::BatchBuffer();
    SendResult written = last ? ConnectionImpl::AppendMessage(id_, *last, bytes) : SendResult::SENT;
    bool sent = AppendHalfClose(id_, status, bytes);
    SendResult queued = connection_->QueueBatch(bytes, last != nullptr && written == SendResult::SENT);
    if (queued == SendResult::FULL) {
        // The new status replaces the handler's in final_, in the half-close and for the consumer,
        // since the last message did not go out.
        end = Status(StatusCode::RESOURCE_EXHAUSTED, kOutputFull);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            final_ = end;
        }
        std::string& alone = ConnectionImpl::BatchBuffer();
        AppendHalfClose(id_, AppStatus(end.code(), end.message()), alone);
        connection_->QueueBatch(alone, false);
    }
    sent = sent && written == SendResult::SENT && queued == SendResult::SENT;
    connection_->RemoveStream(id_);
    // Posted because Finish may be called off the strand or from inside the consumer's own Next.
    if (consumer) connection_->Post([consumer, end]() { consumer->CallStatus(end); });
    return sent;
}

void ServerCallImpl::Cancel() { Finish(AppStatus(StatusCode::CANCELLED, "cancelled by the server")); }

AppStatus ServerCallImpl::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return AppStatus(final_.code(), final_.message());
    return AppStatus(StatusCode::OPEN);
}

void ServerCallImpl::OnMessage(const array_view<unsigned char>& payload) {
    PYR_DCHECK(connection_->OnStrand());
    // The handler may finish the call, which removes the table's reference while this method still
    // runs.
    pyr::intrusive_ptr<ServerCallImpl> self(this);
    if (method_->onRequest) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // One request per call: further messages are dropped, as are those after the end.
            if (requestSeen_ || ended_) return;
            requestSeen_ = true;
        }
        RunHandler([&self, &payload]() { self->method_->onRequest(self->context_, payload, self); });
        return;
    }
    boost::shared_ptr<MessageConsumer> consumer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        consumer = consumer_;
    }
    if (consumer) consumer->Next(payload);
}

void ServerCallImpl::OnFrame(Frame& frame) {
    PYR_DCHECK(connection_->OnStrand());
    pyr::intrusive_ptr<ServerCallImpl> self(this);
    switch (frame.type()) {
        case Frame::MESSAGE:
            OnMessage(PayloadOf(frame));
            return;
        case Frame::HALF_CLOSE: {
            // For a single-request method the half-close matters only if no request came before
            // it; otherwise the handler already has the call and ends it when ready.
            if (method_->onRequest) {
                bool missing;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    missing = !requestSeen_;
                }
                if (missing) Finish(AppStatus(StatusCode::INVALID_ARGUMENT, "call without a request"));
                return;
            }
            boost::shared_ptr<MessageConsumer> consumer;
            {
                // The caller is done writing, but ended_ stays false and the handler can go on
                // writing. With the consumer taken out here there is no second CallStatus: a later
                // cancel or lost connection shows only in status() and in writes that give false.
                std::lock_guard<std::mutex> lock(mutex_);
                consumer.swap(consumer_);
            }
            if (consumer) consumer->CallStatus(Status(frame.code(), frame.message()));
            return;
        }
        case Frame::CANCEL:
            // A gateway that lost the caller's route says so with a code; a plain cancel carries none.
            if (frame.has_code() && frame.code() != StatusCode::OK)
                EndHere(Status(frame.code(), frame.message()));
            else
                EndHere(Status(StatusCode::CANCELLED, "cancelled by the caller"));
            return;
        default:
            return;
    }
}

void ServerCallImpl::OnDown(CloseReason reason) {
    PYR_DCHECK(connection_->OnStrand());
    EndHere(Status(StatusCode::CONNECTION_LOST, std::string("connection lost: ") + CloseReasonToCStr(reason)));
}

// Counterpart of Close for ends that come from the other side: nothing is sent, and as its callers
// are on the strand the consumer is called directly instead of posted.
void ServerCallImpl::EndHere(const Status& status) {
    boost::shared_ptr<MessageConsumer> consumer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return;
        ended_ = true;
        final_ = status;
        consumer.swap(consumer_);
    }
    pyr::intrusive_ptr<ServerCallImpl> keep(this);
    connection_->RemoveStream(id_);
    if (consumer) consumer->CallStatus(status);
}

// ---- channel factory --------------------------------------------------------------------------------------

namespace {
class ChannelFactoryImpl : public ChannelFactory {
public:
    boost::shared_ptr<RpcChannel> Create(const net::Endpoint& endpoint, const std::string& service,
                                         const boost::shared_ptr<Connection>& connection,
                                         const RpcChannelOptions& options) override {
        // The cast is unchecked, so the connection must be a ConnectionImpl. The channel is only
        // created here; Start opens it.
        return boost::make_shared<ClientChannelImpl>(endpoint, service,
                                                     boost::static_pointer_cast<ConnectionImpl>(connection), options);
    }
};
}  // namespace

std::unique_ptr<ChannelFactory> NewChannelFactory() { return std::make_unique<ChannelFactoryImpl>(); }

boost::shared_ptr<StreamEnd> MakeServerCallEnd(ServerCallImpl* call) {
    return boost::make_shared<CallEnd<ServerCallImpl>>(call);
}

}  // namespace pyr::rpc::detail
