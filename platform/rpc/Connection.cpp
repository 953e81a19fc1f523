#include "platform/rpc/ConnectionImpl.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/Logger.h"
#include "platform/rpc/LibraryLog.h"

namespace pyr::rpc {

std::string ConnectionInfo::ToString() const
{
    std::string text = endpoint.ToString() + " local " + localAddress + " remote " + remoteAddress;
    if (!remoteEndpointIds.empty()) {
        text += " ids";
        for (const auto& id : remoteEndpointIds)
            text += " " + id;
    }
    return text;
}

namespace flowcontrol {
bool IsConnectionAcceptStreamWithWindow(const boost::shared_ptr<Connection>& connection, uint64_t window)
{
    return connection && connection->AcceptsStream(window);
}
}  // namespace flowcontrol

namespace detail {

namespace {
std::string AddressText(const boost::asio::ip::tcp::socket& socket, bool local)
{
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint ep = local ? socket.local_endpoint(ec) : socket.remote_endpoint(ec);
    if (ec)
        return std::string();
    return "tcp://" + ep.address().to_string() + ":" + std::to_string(ep.port());
}
}  // namespace

ConnectionImpl::ConnectionImpl(TransportImpl& transport, boost::asio::ip::tcp::socket socket,
                               const net::Endpoint& endpoint, bool dialled, const RpcConnectionOptions& options)
    : transport_(transport), socket_(std::move(socket)), strand_(boost::asio::make_strand(transport.io())),
      endpoint_(endpoint), dialled_(dialled), options_(options), nextStreamId_(dialled ? 1 : 2)
{
    boost::system::error_code ec;
    socket_->set_option(boost::asio::ip::tcp::no_delay(true), ec);
    localAddress_ = AddressText(*socket_, true);
    remoteAddress_ = AddressText(*socket_, false);
}

ConnectionImpl::~ConnectionImpl() = default;

void ConnectionImpl::Start()
{
    SendHello();
    boost::shared_ptr<ConnectionImpl> self = Self();
    boost::asio::post(*strand_, [self]() { self->ReadHeader(); });
}

void ConnectionImpl::SendHello()
{
    Frame hello;
    hello.set_type(Frame::HELLO);
    if (options_.gateway().announce)
        for (const auto& id : transport_.LocalEndpointIds())
            hello.add_endpoint_ids(id);
    Send(hello);
}

bool ConnectionImpl::IsOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

void ConnectionImpl::Close(CloseReason reason)
{
    Shut(reason, true);
}

void ConnectionImpl::Fail(CloseReason reason)
{
    Shut(reason, false);
}

ConnectionInfo ConnectionImpl::Info() const
{
    ConnectionInfo info;
    info.endpoint = endpoint_;
    info.localAddress = localAddress_;
    info.remoteAddress = remoteAddress_;
    std::lock_guard<std::mutex> lock(mutex_);
    info.remoteEndpointIds = remoteIds_;
    return info;
}

bool ConnectionImpl::AcceptsStream(uint64_t /*window*/) const
{
    return IsOpen() && !transport_.RejectStreams();
}

RpcConnectionOptions ConnectionImpl::options() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return options_;
}

void ConnectionImpl::MergeOptions(const RpcConnectionOptions& options)
{
    bool announce = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        RpcConnectionOptions::GatewayOption gw = options_.gateway();
        announce = options.gateway().announce && !gw.announce;
        gw.announce = gw.announce || options.gateway().announce;
        gw.route = gw.route || options.gateway().route;
        options_.set_gateway(gw);
    }
    if (announce)
        SendHello();
}

bool ConnectionImpl::HasRemoteId(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& own : remoteIds_)
        if (own == id)
            return true;
    return false;
}

std::string ConnectionImpl::FirstRemoteId() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return remoteIds_.empty() ? std::string() : remoteIds_.front();
}

uint64_t ConnectionImpl::AddStream(const boost::shared_ptr<StreamEnd>& stream)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_)
        return 0;
    uint64_t id = nextStreamId_;
    nextStreamId_ += 2;
    streams_[id] = stream;
    return id;
}

bool ConnectionImpl::AddStreamWithId(uint64_t id, const boost::shared_ptr<StreamEnd>& stream)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || streams_.count(id) != 0)
        return false;
    streams_[id] = stream;
    return true;
}

void ConnectionImpl::RemoveStream(uint64_t id)
{
    boost::shared_ptr<StreamEnd> removed;  // released outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(id);
    if (it != streams_.end()) {
        removed = it->second;
        streams_.erase(it);
    }
}

std::vector<boost::shared_ptr<StreamEnd>> ConnectionImpl::Streams() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<boost::shared_ptr<StreamEnd>> out;
    for (const auto& entry : streams_)
        out.push_back(entry.second);
    return out;
}

void ConnectionImpl::Post(const boost::function<void()>& function)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!released_)
        boost::asio::post(*strand_, function);
}

void ConnectionImpl::ReleaseIo()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        open_ = false;
        streams_.clear();
        closeListeners_.clear();
        out_.clear();
    }
    socket_.reset();
    strand_.reset();
}

void ConnectionImpl::AddCloseListener(const boost::function<void(CloseReason)>& listener)
{
    CloseReason reason;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_) {
            closeListeners_.push_back(listener);
            return;
        }
        reason = closeReason_;
    }
    Post([listener, reason]() { listener(reason); });
}

std::string ConnectionImpl::Encode(const Frame& frame)
{
    size_t size = frame.ByteSizeLong();
    std::string buffer(4 + size, '\0');
    buffer[0] = static_cast<char>((size >> 24) & 0xff);
    buffer[1] = static_cast<char>((size >> 16) & 0xff);
    buffer[2] = static_cast<char>((size >> 8) & 0xff);
    buffer[3] = static_cast<char>(size & 0xff);
    frame.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(&buffer[4]));
    return buffer;
}

bool ConnectionImpl::Send(const Frame& frame)
{
    size_t size = frame.ByteSizeLong();
    if (size > kMaxFrameBytes) {
        PYR_RPC_LOG(2).tag("errorCode:RPC401").put("Frame of %zu bytes exceeds the limit of %u bytes, not sent",
                                                   size, kMaxFrameBytes);
        return false;
    }
    std::string buffer = Encode(frame);
    bool kick = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_)
            return false;
        out_.push_back(std::move(buffer));
        if (!writing_) {
            writing_ = true;
            kick = true;
        }
    }
    if (kick) {
        boost::shared_ptr<ConnectionImpl> self = Self();
        boost::asio::post(*strand_, [self]() { self->DoWrite(); });
    }
    return true;
}

void ConnectionImpl::DoWrite()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inFlight_.clear();
        while (!out_.empty() && inFlight_.size() < 64) {
            inFlight_.push_back(std::move(out_.front()));
            out_.pop_front();
        }
        if (inFlight_.empty()) {
            writing_ = false;
            if (!open_)
                CloseSocket();
            return;
        }
    }
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(inFlight_.size());
    for (const auto& b : inFlight_)
        buffers.emplace_back(b.data(), b.size());
    boost::shared_ptr<ConnectionImpl> self = Self();
    boost::asio::async_write(*socket_, buffers,
                             boost::asio::bind_executor(*strand_, [self](const boost::system::error_code& error, size_t) {
                                 if (error) {
                                     {
                                         std::lock_guard<std::mutex> lock(self->mutex_);
                                         self->writing_ = false;
                                         self->out_.clear();
                                     }
                                     self->Fail(CloseReason::CONNECTION_LOST);
                                     self->CloseSocket();
                                     return;
                                 }
                                 self->DoWrite();
                             }));
}

void ConnectionImpl::CloseSocket()
{
    boost::system::error_code ec;
    if (socket_->is_open()) {
        socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        socket_->close(ec);
    }
}

void ConnectionImpl::ReadHeader()
{
    // Reads whatever has arrived and handles every complete frame in it: one wake-up for many frames.
    size_t used = inEnd_;
    if (in_.size() < used + kReadChunk)
        in_.resize(used + kReadChunk);
    boost::shared_ptr<ConnectionImpl> self = Self();
    socket_->async_read_some(
        boost::asio::buffer(&in_[used], in_.size() - used),
        boost::asio::bind_executor(*strand_, [self](const boost::system::error_code& error, size_t n) {
            if (error) {
                self->Fail(CloseReason::CONNECTION_LOST);
                return;
            }
            self->inEnd_ += n;
            if (self->ParseFrames() && self->IsOpen())
                self->ReadHeader();
        }));
}

bool ConnectionImpl::ParseFrames()
{
    for (;;) {
        size_t available = inEnd_ - inStart_;
        if (available < 4)
            break;
        const unsigned char* p = &in_[inStart_];
        uint32_t size = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
        if (size > kMaxFrameBytes) {
            PYR_RPC_LOG(2).tag("errorCode:RPC401").put(
                "Frame of %u bytes from %s exceeds the limit of %u bytes; closing the connection", size,
                remoteAddress_.c_str(), kMaxFrameBytes);
            Fail(CloseReason::PROTOCOL_ERROR);
            return false;
        }
        if (available < 4 + static_cast<size_t>(size)) {
            if (in_.size() < inStart_ + 4 + size)
                in_.resize(inStart_ + 4 + size);  // room for the rest of a large frame
            break;
        }
        Frame frame;
        if (!frame.ParseFromArray(p + 4, static_cast<int>(size)) || !frame.has_type()) {
            PYR_RPC_LOG(2).tag("errorCode:RPC402").put("Malformed frame (%u bytes) from %s; closing the connection",
                                                       size, remoteAddress_.c_str());
            Fail(CloseReason::PROTOCOL_ERROR);
            return false;
        }
        inStart_ += 4 + size;
        Dispatch(frame);
        if (!IsOpen())
            return false;
    }
    if (inStart_ == inEnd_) {
        inStart_ = 0;
        inEnd_ = 0;
        if (in_.size() > 4 * kReadChunk)
            std::vector<unsigned char>(kReadChunk).swap(in_);  // a large frame's room is not kept
    } else if (inStart_ > 0 && in_.size() - inEnd_ < kReadChunk) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inStart_));
        inEnd_ -= inStart_;
        inStart_ = 0;
    }
    return true;
}

void ConnectionImpl::Dispatch(Frame& frame)
{
    switch (frame.type()) {
    case Frame::HELLO: {
        std::lock_guard<std::mutex> lock(mutex_);
        remoteIds_.assign(frame.endpoint_ids().begin(), frame.endpoint_ids().end());
        return;
    }
    case Frame::CALL_OPEN:
    case Frame::CHANNEL_OPEN:
        transport_.OnIncomingOpen(Self(), frame);
        return;
    case Frame::GOAWAY:
        Fail(CloseReason::CLOSED_BY_PEER);
        return;
    default:
        break;
    }
    boost::shared_ptr<StreamEnd> stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = streams_.find(frame.stream_id());
        if (it != streams_.end())
            stream = it->second;
    }
    // Frames of streams that ended here already (a cancelled call, a closed channel) are dropped.
    if (stream)
        stream->OnFrame(frame);
}

void ConnectionImpl::Shut(CloseReason reason, bool graceful)
{
    std::map<uint64_t, boost::shared_ptr<StreamEnd>> streams;
    std::vector<boost::function<void(CloseReason)>> listeners;
    bool closeNow = false;
    bool startWrite = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_)
            return;
        open_ = false;
        closeReason_ = reason;
        streams.swap(streams_);
        listeners.swap(closeListeners_);
        if (graceful) {
            Frame goaway;
            goaway.set_type(Frame::GOAWAY);
            goaway.set_close_reason(static_cast<int32_t>(reason));
            out_.push_back(Encode(goaway));
        }
        if (!graceful) {
            out_.clear();
            closeNow = true;
        } else if (!writing_) {
            writing_ = true;
            startWrite = true;
        }
    }
    transport_.OnConnectionClosed(this);
    boost::shared_ptr<ConnectionImpl> self = Self();
    boost::asio::post(*strand_, [self, streams, listeners, reason, closeNow, startWrite]() {
        if (closeNow)
            self->CloseSocket();
        else if (startWrite)
            self->DoWrite();
        for (const auto& entry : streams)
            entry.second->OnDown(reason);
        for (const auto& listener : listeners)
            listener(reason);
    });
}

void AddCloseListener(const boost::shared_ptr<Connection>& connection,
                      const boost::function<void(CloseReason)>& listener)
{
    boost::static_pointer_cast<ConnectionImpl>(connection)->AddCloseListener(listener);
}

}  // namespace detail
}  // namespace pyr::rpc
