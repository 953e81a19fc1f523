/*
 * Carries many streams over one TCP connection, as frames behind a 4-byte big-endian length.
 * Senders on other threads encode a frame in a thread-local buffer and append it to out_ under
 * outMutex_, and one DoWrite chain on the strand drains it. Reads, timers and the callbacks to
 * streams and close listeners run on that strand too. mutex_ guards the streams, listeners and
 * remote ids; where both locks are needed, mutex_ is taken before outMutex_. Close and Fail both
 * end in Shut, which acts once; ReleaseIo finally drops the socket, timer and strand.
 */
#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/Logger.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/ConnectionImpl.h"
#include "platform/rpc/LibraryLog.h"

namespace pyr::rpc {

std::string ConnectionInfo::ToString() const {
    std::string text = endpoint.ToString() + " local " + localAddress + " remote " + remoteAddress;
    if (!remoteEndpointIds.empty()) {
        text += " ids";
        for (const auto& id : remoteEndpointIds) text += " " + id;
    }
    return text;
}

namespace flowcontrol {
// A null connection counts as refusing. The window is passed on, but AcceptsStream decides without
// it.
bool IsConnectionAcceptStreamWithWindow(const boost::shared_ptr<Connection>& connection, uint64_t window) {
    return connection && connection->AcceptsStream(window);
}
}  // namespace flowcontrol

namespace detail {

namespace {
// Gives an empty string when the socket cannot name that end, for example when the peer has
// already gone.
std::string AddressText(const boost::asio::ip::tcp::socket& socket, bool local) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint ep = local ? socket.local_endpoint(ec) : socket.remote_endpoint(ec);
    if (ec) return std::string();
    return "tcp://" + ep.address().to_string() + ":" + std::to_string(ep.port());
}

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Control frames beyond the output bound: room for the answers of a peer's burst, not for a peer that never reads.
constexpr size_t kControlSlackBytes = 1024 * 1024;
// How long a graceful close waits for its GOAWAY to be written before the socket is closed anyway.
constexpr std::chrono::seconds kGoodbyeLimit(5);

}  // namespace

// The dialling end hands out ids 1, 3, 5 and the accepting end 2, 4, 6, so both can open streams
// at the same moment without picking the same id. The millisecond options become nanoseconds here:
// 10000 ms is 10000000000 ns.
ConnectionImpl::ConnectionImpl(TransportImpl& transport, boost::asio::ip::tcp::socket socket,
                               const net::Endpoint& endpoint, bool dialled, const RpcConnectionOptions& options)
    : transport_(transport),
      socket_(std::move(socket)),
      strand_(boost::asio::make_strand(transport.io())),
      endpoint_(endpoint),
      dialled_(dialled),
      options_(options),
      nextStreamId_(dialled ? 1 : 2),
      keepaliveNs_(transport.provider().options().keepaliveIntervalMs * 1000000),
      keepaliveMaxUnanswered_(transport.provider().options().keepaliveMaxUnanswered),
      partialFrameNs_(transport.provider().options().partialFrameTimeoutMs * 1000000),
      maxOutputBytes_(transport.provider().options().maxOutputBytes),
      maxPeerStreams_(transport.provider().options().maxStreamsPerConnection) {
    // Errors are swallowed: a socket that is already dead shows up at the first read. The
    // addresses are kept as text because a closed socket can no longer report them.
    boost::system::error_code ec;
    socket_->set_option(boost::asio::ip::tcp::no_delay(true), ec);
    localAddress_ = AddressText(*socket_, true);
    remoteAddress_ = AddressText(*socket_, false);
}

ConnectionImpl::~ConnectionImpl() = default;

void ConnectionImpl::Start() {
    SendHello();
    boost::shared_ptr<ConnectionImpl> self = Self();
    boost::asio::post(*strand_, [self]() {
        // Silence is counted from here. Left at zero, it would make the first tick see a huge
        // silent span and ping at once.
        self->lastInputNs_ = SteadyNowNs();
        self->ArmTick();
        self->ReadHeader();
    });
}

// Schedules one tick at the shorter of the keepalive interval and a quarter of the partial-frame
// bound. With 10000 ms and 30000 ms that is min(10000, 7500) = 7500 ms. With both checks off there
// is no timer at all.
void ConnectionImpl::ArmTick() {
    int64_t period = 0;
    if (keepaliveNs_ > 0) period = keepaliveNs_;
    if (partialFrameNs_ > 0) period = period > 0 ? std::min(period, partialFrameNs_ / 4) : partialFrameNs_ / 4;
    if (period <= 0 || !IsOpen()) return;
    // At least 1 ms, so that tiny settings do not spin the strand: a bound of 1 ms would otherwise
    // tick every 250 microseconds.
    period = std::max<int64_t>(period, 1000000);
    if (!tick_) tick_.emplace(*strand_);
    tick_->expires_after(std::chrono::nanoseconds(period));
    // Weak, so that a waiting timer does not keep a dropped connection alive. An error means the
    // wait was cancelled or the timer set anew, and then no tick follows.
    boost::weak_ptr<ConnectionImpl> weak = Self();
    tick_->async_wait(boost::asio::bind_executor(*strand_, [weak](const boost::system::error_code& error) {
        boost::shared_ptr<ConnectionImpl> self = weak.lock();
        if (!error && self) self->Tick();
    }));
}

void ConnectionImpl::Tick() {
    if (!IsOpen()) return;
    int64_t now = SteadyNowNs();
    // frameSinceNs_ is 0 while no frame is unfinished. Bytes that merely trickle in do not move
    // it, so a slow sender cannot stretch the bound.
    if (partialFrameNs_ > 0 && frameSinceNs_ != 0 && now - frameSinceNs_ >= partialFrameNs_) {
        PYR_RPC_LOG(2)
            .tag("errorCode:RPC403")
            .put("Frame from %s not complete after %lld ms (%zu bytes of it arrived); closing the connection",
                 remoteAddress_.c_str(), static_cast<long long>((now - frameSinceNs_) / 1000000), inEnd_ - inStart_);
        Fail(CloseReason::PROTOCOL_ERROR);
        return;
    }
    // One ping per silent interval; the peer's runtime answers each, and any input counts as an answer.
    if (keepaliveNs_ > 0 && now - lastInputNs_ >= keepaliveNs_ * (int64_t(unanswered_) + 1)) {
        if (unanswered_ >= keepaliveMaxUnanswered_) {
            PYR_RPC_LOG(2)
                .tag("errorCode:RPC404")
                .put("No answer from %s to %u keepalive pings in %lld ms; closing the connection as lost",
                     remoteAddress_.c_str(), unanswered_, static_cast<long long>((now - lastInputNs_) / 1000000));
            Fail(CloseReason::CONNECTION_LOST);
            return;
        }
        ++unanswered_;
        Frame ping;
        ping.set_type(Frame::PING);
        Send(ping);
    }
    // Send may itself have closed the connection when the queue is over its bound; ArmTick then
    // sees that and sets no timer.
    ArmTick();
}

// Without announce the hello still goes out, with no ids. The receiver replaces its list with each
// hello, so a later one can bring the ids.
void ConnectionImpl::SendHello() {
    Frame hello;
    hello.set_type(Frame::HELLO);
    if (options_.gateway().announce)
        for (const auto& id : transport_.LocalEndpointIds()) hello.add_endpoint_ids(id);
    Send(hello);
}

// A snapshot without a lock: the connection may close right after. Code that must act on the
// answer checks open_ while holding mutex_ or outMutex_, since Shut changes it under both.
bool ConnectionImpl::IsOpen() const { return open_.load(std::memory_order_acquire); }

// Lets the queued output and a GOAWAY go out before the socket closes.
void ConnectionImpl::Close(CloseReason reason) { Shut(reason, true); }

// Drops the queued output and closes the socket without a goodbye.
void ConnectionImpl::Fail(CloseReason reason) { Shut(reason, false); }

ConnectionInfo ConnectionImpl::Info() const {
    ConnectionInfo info;
    info.endpoint = endpoint_;
    info.localAddress = localAddress_;
    info.remoteAddress = remoteAddress_;
    std::lock_guard<std::mutex> lock(mutex_);
    info.remoteEndpointIds = remoteIds_;
    return info;
}

bool ConnectionImpl::AcceptsStream(uint64_t /*window*/) const { return IsOpen() && !transport_.RejectStreams(); }

RpcConnectionOptions ConnectionImpl::options() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_;
}

// Options only accumulate: a flag once on stays on. Merging {announce on, route off} into
// {announce off, route on} gives both on and sends a fresh hello.
void ConnectionImpl::MergeOptions(const RpcConnectionOptions& options) {
    bool announce = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        RpcConnectionOptions::GatewayOption gw = options_.gateway();
        announce = options.gateway().announce && !gw.announce;
        gw.announce = gw.announce || options.gateway().announce;
        gw.route = gw.route || options.gateway().route;
        options_.set_gateway(gw);
    }
    // Sent after the lock is released, because a full queue makes Send call Shut, which takes
    // mutex_ itself.
    if (announce) SendHello();
}

// False for every id until the peer's hello has been handled.
bool ConnectionImpl::HasRemoteId(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& own : remoteIds_)
        if (own == id) return true;
    return false;
}

std::string ConnectionImpl::FirstRemoteId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remoteIds_.empty() ? std::string() : remoteIds_.front();
}

// Returns 0 for a closed connection, a value no stream gets since ids start at 1 or 2. As open_ is
// checked under the lock Shut holds, a stream is either refused here or told of the shutdown
// through OnDown.
uint64_t ConnectionImpl::AddStream(const boost::shared_ptr<StreamEnd>& stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return 0;
    uint64_t id = nextStreamId_;
    nextStreamId_ += 2;
    keptNodes_.Insert(streams_, id, stream);
    return id;
}

// For ids that are already chosen, such as the peer's. The peer's count rises only after a
// successful insert, so that RemoveStream can lower it once for each stream it takes out.
bool ConnectionImpl::AddStreamWithId(uint64_t id, const boost::shared_ptr<StreamEnd>& stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || !keptNodes_.Insert(streams_, id, stream)) return false;
    if (PeerOpened(id)) ++peerStreams_;
    return true;
}

bool ConnectionImpl::PeerStreamsAtLimit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A maximum of 0 means no limit.
    return maxPeerStreams_ > 0 && peerStreams_ >= maxPeerStreams_;
}

void ConnectionImpl::RemoveStream(uint64_t id) {
    // Declared before the lock, hence destroyed after the unlock: a stream's destructor that
    // called back into this connection would otherwise block on mutex_.
    boost::shared_ptr<StreamEnd> removed;  // released outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(id);
    // A missing id is normal: Shut has already taken the whole map and set the count to 0, so
    // there is nothing to lower.
    if (it != streams_.end()) {
        keptNodes_.Erase(streams_, it, removed);
        if (PeerOpened(id)) --peerStreams_;
    }
}

// Copies the pointers, so the caller can use the streams without the lock and while others are
// being removed.
std::vector<boost::shared_ptr<StreamEnd>> ConnectionImpl::Streams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<boost::shared_ptr<StreamEnd>> out;
    for (const auto& entry : streams_) out.push_back(entry.second);
    return out;
}

// The lock is held across the post because ReleaseIo sets released_ under it before dropping the
// strand. False means the function will not run.
bool ConnectionImpl::Post(const boost::function<void()>& function) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return false;
    boost::asio::post(*strand_, function);
    return true;
}

// Drops streams and listeners without telling them. Handlers use socket_ unchecked, so none may
// still run on the strand when this is called.
void ConnectionImpl::ReleaseIo() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::lock_guard<std::mutex> outLock(outMutex_);
        released_ = true;
        open_ = false;
        streams_.clear();
        keptNodes_.Clear();
        peerStreams_ = 0;
        closeListeners_.clear();
        out_.clear();
        sending_.clear();
        outBytes_ = 0;
    }
    // The timer and the socket go before the strand their handlers were bound to.
    tick_.reset();
    socket_.reset();
    strand_.reset();
}

// A listener added after the close still gets its call, with the stored reason. It is posted
// rather than called here, so the caller is not re-entered; after ReleaseIo it is dropped.
void ConnectionImpl::AddCloseListener(const boost::function<void(CloseReason)>& listener) {
    CloseReason reason;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_) {
            closeListeners_.push_back(listener);
            return;
        }
        reason = closeReason_;
    }
    // Outside the lock scope, since Post takes mutex_ again.
    Post([listener, reason]() { listener(reason); });
}

namespace {

// Past this the output buffers are not kept once written: a burst does not pin its memory.
constexpr size_t kKeptOutputCapacity = 1024 * 1024;

// Frames are encoded on the sending thread into a buffer of its own, kept from frame to frame.
std::string& Scratch() {
    // The next call on the same thread clears this buffer, so a caller must have queued or copied
    // its bytes before anything else on the thread encodes a frame.
    thread_local std::string scratch;
    if (scratch.capacity() > kKeptOutputCapacity) std::string().swap(scratch);
    scratch.clear();
    return scratch;
}

// Writes the length and returns where exactly size bytes must follow. A size of 300 gives the
// prefix 00 00 01 2c. Another append to out may move the buffer and leave the pointer dangling.
char* AppendPrefixed(std::string& out, size_t size) {
    size_t at = out.size();
    out.resize(at + 4 + size);
    char* p = &out[at];
    p[0] = static_cast<char>((size >> 24) & 0xff);
    p[1] = static_cast<char>((size >> 16) & 0xff);
    p[2] = static_cast<char>((size >> 8) & 0xff);
    p[3] = static_cast<char>(size & 0xff);
    return p + 4;
}

// Seven bits fit in a byte: 127 takes one, 128 and 300 take two, a full 64-bit value ten.
size_t VarintSize(uint64_t value) {
    size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

// Low bits first, with the high bit set on all but the last byte: 300 becomes ac 02. The room must
// already be there, as counted by VarintSize.
char* PutVarint(char* p, uint64_t value) {
    while (value >= 0x80) {
        *p++ = static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    *p++ = static_cast<char>(value);
    return p;
}

// False when the varint runs past the end or beyond 64 bits.
bool ReadVarint(const unsigned char*& p, const unsigned char* end, uint64_t& value) {
    value = 0;
    for (unsigned shift = 0; shift < 64 && p < end; shift += 7) {
        const uint64_t byte = *p++;
        value |= (byte & 0x7f) << shift;
        // The tenth byte sits at shift 63, where one bit is left, so only 0 or 1 fits there.
        if (byte < 0x80) return shift < 63 || byte <= 1;
    }
    return false;
}

// A MESSAGE frame holding only its type, stream id and payload (what every sender writes), read where it lies so
// that the payload is parsed once, by its consumer. Anything else, odd or malformed, is left to the full parse,
// which alone decides what a frame means.
bool ReadMessageFrame(const unsigned char* p, size_t size, uint64_t& id, array_view<unsigned char>& payload) {
    // A tag is the field number shifted left by 3 plus the wire type, so 0x2a is field 5,
    // length-delimited. A field that appears twice keeps its last value, as in protobuf.
    const unsigned char* const end = p + size;
    bool typed = false;
    id = 0;
    payload = array_view<unsigned char>();
    while (p < end) {
        uint64_t tag = 0;
        uint64_t value = 0;
        if (!ReadVarint(p, end, tag)) return false;
        switch (tag) {
            case 0x08:  // type
                if (!ReadVarint(p, end, value) || value != Frame::MESSAGE) return false;
                typed = true;
                break;
            case 0x10:  // stream_id
                if (!ReadVarint(p, end, id)) return false;
                break;
            case 0x2a:  // payload
                // The length is compared with the bytes left rather than added to p, which a huge
                // value could carry past the buffer or wrap.
                if (!ReadVarint(p, end, value) || value > static_cast<uint64_t>(end - p)) return false;
                // A view into the read buffer, not a copy: it holds only until ParseFrames returns
                // and the buffer is moved or refilled.
                payload = array_view<unsigned char>(const_cast<unsigned char*>(p), value);
                p += value;
                break;
            default:
                return false;
        }
    }
    return typed;
}

}  // namespace

// The fallback for a stream end that handles whole frames only: it rebuilds the frame, at the cost
// of one copy of the payload.
void StreamEnd::OnMessage(uint64_t id, const array_view<unsigned char>& payload) {
    Frame frame;
    frame.set_type(Frame::MESSAGE);
    frame.set_stream_id(id);
    frame.set_payload(payload.data(), payload.size());
    OnFrame(frame);
}

// ByteSizeLong must come first, because the serialiser relies on the sizes it caches. No size
// limit is applied, unlike in AppendFrame.
void ConnectionImpl::EncodeTo(const Frame& frame, std::string& out) {
    size_t size = frame.ByteSizeLong();
    frame.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(AppendPrefixed(out, size)));
}

// The same buffer that Send and SendMessage use, so calling either on this thread while a batch is
// being built wipes the batch.
std::string& ConnectionImpl::BatchBuffer() { return Scratch(); }

// On false, out is untouched and the frames already batched in it can still be sent.
bool ConnectionImpl::AppendFrame(const Frame& frame, std::string& out) {
    size_t size = frame.ByteSizeLong();
    if (size > kMaxFrameBytes) {
        PYR_RPC_LOG(2)
            .tag("errorCode:RPC401")
            .put("Frame of %zu bytes exceeds the limit of %u bytes, not sent", size, kMaxFrameBytes);
        return false;
    }
    frame.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(AppendPrefixed(out, size)));
    return true;
}

// One frame per thread: the reference is good until the next call on the thread. Clear keeps the
// memory for reuse, while swapping with a fresh frame gives it back.
Frame& ConnectionImpl::ScratchFrame() {
    thread_local Frame frame;
    if (static_cast<size_t>(frame.GetCachedSize()) > kKeptOutputCapacity)
        Frame().Swap(&frame);  // a large frame's room is not kept
    frame.Clear();
    return frame;
}

// Queued as control output, which may exceed the bound by the slack. False means too large or
// connection closed.
bool ConnectionImpl::Send(const Frame& frame) {
    std::string& bytes = Scratch();
    return AppendFrame(frame, bytes) && QueueBatch(bytes, false) == SendResult::SENT;
}

ConnectionImpl::SendResult ConnectionImpl::SendMessage(uint64_t streamId,
                                                       const google::protobuf::MessageLite& message) {
    std::string& bytes = Scratch();
    SendResult result = AppendMessage(streamId, message, bytes);
    return result == SendResult::SENT ? QueueBatch(bytes, true) : result;
}

ConnectionImpl::SendResult ConnectionImpl::AppendMessage(uint64_t streamId,
                                                         const google::protobuf::MessageLite& message,
                                                         std::string& out) {
    // Catches unset required fields before anything is appended, so a refused message leaves the
    // batch as it was.
    if (!message.IsInitialized()) return SendResult::INVALID;
    // The bytes of a MESSAGE frame {type, stream_id, payload}, serialised straight from the message: no frame
    // object and no copy of the payload.
    const size_t payload = message.ByteSizeLong();
    // Two bytes for the type, then tag and id, then tag, length and payload. Stream 5 with a
    // payload of 300 bytes gives 2 + 1 + 1 + 1 + 2 + 300 = 307, and the prefix makes it 311 in the
    // queue.
    const size_t size = 2 + 1 + VarintSize(streamId) + 1 + VarintSize(payload) + payload;
    if (size > kMaxFrameBytes) {
        PYR_RPC_LOG(2)
            .tag("errorCode:RPC401")
            .put("Frame of %zu bytes exceeds the limit of %u bytes, not sent", size, kMaxFrameBytes);
        return SendResult::INVALID;
    }
    char* p = AppendPrefixed(out, size);
    *p++ = 0x08;  // field 1, varint
    *p++ = static_cast<char>(Frame::MESSAGE);
    *p++ = 0x10;  // field 2, varint
    p = PutVarint(p, streamId);
    *p++ = 0x2a;  // field 5, length-delimited
    p = PutVarint(p, payload);
    // Uses the sizes cached by ByteSizeLong above. If another thread changed the message in
    // between, the bytes would no longer match the room reserved.
    message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(p));
    return SendResult::SENT;
}

ConnectionImpl::SendResult ConnectionImpl::QueueBatch(const std::string& bytes, bool message) {
    bool kick = false;
    bool overflow = false;
    {
        std::lock_guard<std::mutex> lock(outMutex_);
        if (!open_) return SendResult::CLOSED;
        if (bytes.empty()) return SendResult::SENT;
        // outBytes_ counts the waiting bytes and those being written. With a bound of 64 MiB and
        // 60 MiB pending, a 5 MiB message batch is FULL, while 5 MiB of control frames just fits
        // within the slack. An empty queue takes a batch of any size.
        if (outBytes_ > 0 && outBytes_ + bytes.size() > maxOutputBytes_) {
            if (message) return SendResult::FULL;
            overflow = outBytes_ + bytes.size() > maxOutputBytes_ + kControlSlackBytes;
        }
        if (!overflow) {
            outBytes_ += bytes.size();
            out_.append(bytes);
            // Only the sender that finds no writer starts one; two overlapping async_write calls
            // would mix their bytes on the socket.
            if (!writing_) {
                writing_ = true;
                kick = true;
            }
        }
    }
    if (overflow) {
        PYR_RPC_LOG(2)
            .tag("errorCode:RPC405")
            .put("Peer %s reads nothing: %zu bytes wait to be written to it; closing the connection as lost",
                 remoteAddress_.c_str(), maxOutputBytes_ + kControlSlackBytes);
        // Called after outMutex_ is released, because Shut takes mutex_ and then outMutex_.
        Fail(CloseReason::CONNECTION_LOST);
        return SendResult::CLOSED;
    }
    if (kick) {
        boost::shared_ptr<ConnectionImpl> self = Self();
        boost::asio::post(*strand_, [self]() { self->DoWrite(); });
    }
    return SendResult::SENT;
}

// Both starts the chain and continues it: each call first settles the write just finished, which
// on the first call is empty.
void ConnectionImpl::DoWrite() {
    {
        // Everything queued since the last write goes out in one: one system call for many frames.
        std::lock_guard<std::mutex> lock(outMutex_);
        outBytes_ -= sending_.size();
        sending_.clear();
        if (sending_.capacity() > kKeptOutputCapacity) std::string().swap(sending_);
        if (out_.empty()) {
            writing_ = false;
            // After a graceful close the empty queue means the goodbye is out, so the socket can
            // go now.
            if (!open_) CloseSocket();
            return;
        }
        // async_write needs its buffer unchanged until it completes. The swap leaves senders
        // appending to out_ while sending_ stays put.
        sending_.swap(out_);
    }
    boost::shared_ptr<ConnectionImpl> self = Self();
    boost::asio::async_write(
        *socket_, boost::asio::buffer(sending_),
        boost::asio::bind_executor(*strand_, [self](const boost::system::error_code& error, size_t) {
            if (error) {
                {
                    std::lock_guard<std::mutex> lock(self->outMutex_);
                    self->writing_ = false;
                    self->out_.clear();
                    self->sending_.clear();
                    self->outBytes_ = 0;
                }
                self->Fail(CloseReason::CONNECTION_LOST);
                // Needed besides Fail, which does nothing when a graceful close has already begun.
                self->CloseSocket();
                return;
            }
            self->DoWrite();
        }));
}

// Also stops the tick or goodbye timer. Closing the socket ends a pending read with an error,
// which releases the reference its handler holds. A second call finds the socket closed.
void ConnectionImpl::CloseSocket() {
    boost::system::error_code ec;
    if (tick_) tick_->cancel();
    if (socket_->is_open()) {
        socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        socket_->close(ec);
    }
}

void ConnectionImpl::ReadHeader() {
    // Reads whatever has arrived and handles every complete frame in it: one wake-up for many frames. Room for
    // a large frame grows with what arrived of it (doubling), so a bare length prefix costs one read chunk.
    size_t room = kReadChunk;
    // frameBytes_ is set once the prefix is known. For a 10 MiB frame with 1 MiB here, the room is
    // min(9, 1) = 1 MiB; full reads then ask for 2, 4 and finally 2 MiB. It is not less than one
    // read chunk.
    if (frameBytes_ > 0 && inStart_ + frameBytes_ > inEnd_)
        room = std::max(room, std::min(inStart_ + frameBytes_ - inEnd_, inEnd_ - inStart_));
    if (in_.size() < inEnd_ + room) in_.resize(inEnd_ + room);
    boost::shared_ptr<ConnectionImpl> self = Self();
    socket_->async_read_some(
        boost::asio::buffer(&in_[inEnd_], in_.size() - inEnd_),
        boost::asio::bind_executor(*strand_, [self](const boost::system::error_code& error, size_t n) {
            if (error) {
                // The peer's orderly end of stream arrives here as an error too. If the connection
                // was closed before, Fail keeps the earlier reason.
                self->Fail(CloseReason::CONNECTION_LOST);
                return;
            }
            self->inEnd_ += n;
            self->lastInputNs_ = SteadyNowNs();
            self->unanswered_ = 0;
            if (self->ParseFrames() && self->IsOpen()) self->ReadHeader();
        }));
}

// Handles complete frames until the bytes run out. False means the connection has closed and no
// further read may be started.
bool ConnectionImpl::ParseFrames() {
    bool consumed = false;
    for (;;) {
        size_t available = inEnd_ - inStart_;
        if (available < 4) break;
        const unsigned char* p = &in_[inStart_];
        uint32_t size = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
        if (size > kMaxFrameBytes) {
            PYR_RPC_LOG(2)
                .tag("errorCode:RPC401")
                .put("Frame of %u bytes from %s exceeds the limit of %u bytes; closing the connection", size,
                     remoteAddress_.c_str(), kMaxFrameBytes);
            Fail(CloseReason::PROTOCOL_ERROR);
            return false;
        }
        // Stays set when the frame is incomplete, which tells ReadHeader how much is still to
        // come.
        frameBytes_ = 4 + static_cast<size_t>(size);
        if (available < frameBytes_) break;
        uint64_t id = 0;
        array_view<unsigned char> payload;
        if (ReadMessageFrame(p + 4, size, id, payload)) {
            inStart_ += frameBytes_;
            frameBytes_ = 0;
            consumed = true;
            // The pointer keeps the stream alive during the call, and no lock is held, so the
            // stream may remove itself or send.
            if (boost::shared_ptr<StreamEnd> stream = FindStream(id)) stream->OnMessage(id, payload);
            // The callback may have closed the connection; frames left in the buffer are then
            // dropped.
            if (!IsOpen()) return false;
            continue;
        }
        Frame& frame = inFrame_;  // reused: its strings keep their room from frame to frame
        if (!frame.ParseFromArray(p + 4, static_cast<int>(size)) || !frame.has_type()) {
            PYR_RPC_LOG(2)
                .tag("errorCode:RPC402")
                .put("Malformed frame (%u bytes) from %s; closing the connection", size, remoteAddress_.c_str());
            Fail(CloseReason::PROTOCOL_ERROR);
            return false;
        }
        inStart_ += frameBytes_;
        frameBytes_ = 0;
        consumed = true;
        Dispatch(frame);
        if (!IsOpen()) return false;
    }
    if (inStart_ == inEnd_) {
        inStart_ = 0;
        inEnd_ = 0;
        frameSinceNs_ = 0;
        if (in_.size() > 4 * kReadChunk)
            std::vector<unsigned char>(kReadChunk).swap(in_);  // a large frame's room is not kept
    } else {
        // A read that finishes one frame and brings part of the next restarts the clock; one that
        // only adds to the same frame leaves it running.
        if (consumed || frameSinceNs_ == 0) frameSinceNs_ = lastInputNs_;  // the unfinished frame began with this read
        // The unfinished bytes are moved to the front only when the tail is short of room, which
        // saves a copy on most reads.
        if (inStart_ > 0 && in_.size() - inEnd_ < kReadChunk) {
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inStart_));
            inEnd_ -= inStart_;
            inStart_ = 0;
        }
    }
    return true;
}

void ConnectionImpl::Dispatch(Frame& frame) {
    switch (frame.type()) {
        case Frame::HELLO: {
            // Locked because HasRemoteId, FirstRemoteId and Info may read the list from other
            // threads.
            std::lock_guard<std::mutex> lock(mutex_);
            remoteIds_.assign(frame.endpoint_ids().begin(), frame.endpoint_ids().end());
            return;
        }
        case Frame::CALL_OPEN:
        case Frame::CHANNEL_OPEN:
            transport_.OnIncomingOpen(Self(), frame);
            return;
        case Frame::GOAWAY:
            // The reason carried in the frame is not used; this side reports CLOSED_BY_PEER and
            // sends no goodbye back.
            Fail(CloseReason::CLOSED_BY_PEER);
            return;
        case Frame::PING: {
            Frame pong;
            pong.set_type(Frame::PONG);
            Send(pong);
            return;
        }
        case Frame::PONG:
            return;  // its arrival was the answer
        default:
            break;
    }
    if (boost::shared_ptr<StreamEnd> stream = FindStream(frame.stream_id())) stream->OnFrame(frame);
}

// Null for streams that ended here already (a cancelled call, a closed channel): their frames are dropped.
boost::shared_ptr<StreamEnd> ConnectionImpl::FindStream(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(id);
    return it != streams_.end() ? it->second : boost::shared_ptr<StreamEnd>();
}

// The first caller wins: its reason is kept and later calls return at once. State changes under
// both locks, but streams and listeners are called later without them, so they may call back in.
void ConnectionImpl::Shut(CloseReason reason, bool graceful) {
    std::map<uint64_t, boost::shared_ptr<StreamEnd>> streams;
    std::vector<boost::function<void(CloseReason)>> listeners;
    bool closeNow = false;
    bool startWrite = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) return;
        std::lock_guard<std::mutex> outLock(outMutex_);  // nothing is queued after the goodbye
        open_ = false;
        closeReason_ = reason;
        streams.swap(streams_);
        peerStreams_ = 0;
        listeners.swap(closeListeners_);
        if (graceful) {
            // Written straight into out_, as QueueBatch would lock outMutex_ again. This also lets
            // the goodbye pass the output bound.
            Frame goaway;
            goaway.set_type(Frame::GOAWAY);
            goaway.set_close_reason(static_cast<int32_t>(reason));
            size_t before = out_.size();
            EncodeTo(goaway, out_);
            outBytes_ += out_.size() - before;
        }
        if (!graceful) {
            out_.clear();
            // sending_ belongs to a write that may still be running, so it is not cleared. Its
            // bytes stay counted because DoWrite subtracts them later.
            outBytes_ = sending_.size();
            closeNow = true;
        } else if (!writing_) {
            writing_ = true;
            startWrite = true;
        }
    }
    transport_.OnConnectionClosed(this);
    boost::shared_ptr<ConnectionImpl> self = Self();
    // Posted so that no callback runs inside the caller of Close or Fail. Streams hear of the end
    // before the listeners do.
    boost::asio::post(*strand_, [self, streams, listeners, reason, closeNow, startWrite]() {
        if (closeNow) {
            self->CloseSocket();
        } else {
            if (startWrite) self->DoWrite();
            // A peer that stopped reading never lets the goodbye out: the socket goes after a while regardless.
            if (!self->tick_) self->tick_.emplace(*self->strand_);
            // Reuses the tick timer: setting a new expiry cancels the keepalive wait, whose
            // handler then sees an error and does nothing.
            self->tick_->expires_after(kGoodbyeLimit);
            boost::weak_ptr<ConnectionImpl> weak = self;
            self->tick_->async_wait(
                boost::asio::bind_executor(*self->strand_, [weak](const boost::system::error_code& error) {
                    boost::shared_ptr<ConnectionImpl> c = weak.lock();
                    if (!error && c) c->CloseSocket();
                }));
        }
        for (const auto& entry : streams) entry.second->OnDown(reason);
        for (const auto& listener : listeners) listener(reason);
    });
}

void AddCloseListener(const boost::shared_ptr<Connection>& connection,
                      const boost::function<void(CloseReason)>& listener) {
    // An unchecked cast: the connection must be a ConnectionImpl and not null.
    boost::static_pointer_cast<ConnectionImpl>(connection)->AddCloseListener(listener);
}

}  // namespace detail
}  // namespace pyr::rpc
