#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/ArrayView.h"
#include "platform/base/Check.h"
#include "platform/rpc/Connection.h"
#include "platform/rpc/Internal.h"
#include "proto/rpc_frame.pb.h"

namespace google::protobuf {
class MessageLite;
}

namespace pyr::rpc::detail {

// One end of a stream (channel, call or routed splice) on a connection. Both run on the connection's strand.
class StreamEnd {
public:
    virtual ~StreamEnd() = default;
    virtual void OnFrame(Frame& frame) = 0;
    // A MESSAGE frame read in place: the payload lives in the input buffer for the call's length only.
    virtual void OnMessage(uint64_t id, const array_view<unsigned char>& payload);
    // The connection went down; the stream has been removed from it already.
    virtual void OnDown(CloseReason reason) = 0;
};

// Reads and writes run on the connection's strand; so does every stream callback, which is what keeps the
// deliveries of one call in order and one at a time. One mutex guards the tables, another the write queue, so that
// a frame queued never waits for a stream looked up.
class ConnectionImpl : public Connection {
public:
    ConnectionImpl(TransportImpl& transport, boost::asio::ip::tcp::socket socket, const net::Endpoint& endpoint,
                   bool dialled, const RpcConnectionOptions& options);
    ~ConnectionImpl() override;

    void Start();
    bool IsOpen() const override;
    void Close(CloseReason reason) override;
    ConnectionInfo Info() const override;
    const net::Endpoint& endpoint() const override { return endpoint_; }
    bool AcceptsStream(uint64_t window) const override;

    // Abrupt: no goodbye frame; streams see the reason.
    void Fail(CloseReason reason);
    // Control frames: queued unless the connection is closed. A peer that lets them pile up far beyond the
    // output bound is not reading at all, and its connection is closed as lost.
    bool Send(const Frame& frame);
    // INVALID: the message lacks required fields or is too large (logged); it is not sent.
    enum class SendResult { SENT, CLOSED, FULL, INVALID };
    // A message of a call's stream: refused (FULL) while the output bound is reached, so that the caller can end
    // its call.
    SendResult SendMessage(uint64_t streamId, const google::protobuf::MessageLite& message);

    // Frames queued in one, as a call writes its opening, message and half-close: one lock and at most one
    // wake-up of the writer. The sending thread's batch buffer (cleared) is filled by the Append functions,
    // then queued: as a message (refused as a whole while the output bound is reached) or as control frames.
    static std::string& BatchBuffer();
    // False (logged) when the frame is too large for one; nothing is appended then.
    static bool AppendFrame(const Frame& frame, std::string& out);
    // SENT or INVALID; nothing is appended when INVALID.
    static SendResult AppendMessage(uint64_t streamId, const google::protobuf::MessageLite& message, std::string& out);
    SendResult QueueBatch(const std::string& bytes, bool message);
    // A frame to fill and append at once, reused by the sending thread so that its strings keep their room.
    static Frame& ScratchFrame();
    void SendHello();
    uint64_t AddStream(const boost::shared_ptr<StreamEnd>& stream);
    // A stream the peer opened; false when closed or the id is taken.
    bool AddStreamWithId(uint64_t id, const boost::shared_ptr<StreamEnd>& stream);
    // Whether the peer has as many streams open here as it may have.
    bool PeerStreamsAtLimit() const;
    void RemoveStream(uint64_t id);
    std::vector<boost::shared_ptr<StreamEnd>> Streams() const;
    // False when the strand is gone already (the function is dropped).
    bool Post(const boost::function<void()>& function);
    void AddCloseListener(const boost::function<void(CloseReason)>& listener);
    // The provider is going away (its threads are stopped): drop the socket and the strand now.
    void ReleaseIo();

    // Whether the calling thread is running the connection's strand; for the checks of strand-only code.
    bool OnStrand() const { return strand_ && strand_->running_in_this_thread(); }
    bool dialled() const { return dialled_; }
    RpcConnectionOptions options() const;
    void MergeOptions(const RpcConnectionOptions& options);
    bool HasRemoteId(const std::string& id) const;
    std::string FirstRemoteId() const;
    const std::string& remoteAddress() const { return remoteAddress_; }
    TransportImpl& transport() { return transport_; }

private:
    boost::shared_ptr<ConnectionImpl> Self() { return boost::static_pointer_cast<ConnectionImpl>(shared_from_this()); }
    static void EncodeTo(const Frame& frame, std::string& out);
    bool PeerOpened(uint64_t id) const { return (id & 1u) == (dialled_ ? 0u : 1u); }
    void Shut(CloseReason reason, bool graceful);
    // Keepalive pings and the partial-frame bound, on the steady clock, on the strand.
    void ArmTick();
    void Tick();
    void ReadHeader();
    // Handles the complete frames in the input buffer; false once the connection was closed.
    bool ParseFrames();
    void Dispatch(Frame& frame);
    boost::shared_ptr<StreamEnd> FindStream(uint64_t id) const;
    void DoWrite();
    void CloseSocket();

    TransportImpl& transport_;
    // Released (ReleaseIo) before the provider's io_context goes, so a connection held longer stays harmless.
    boost::optional<boost::asio::ip::tcp::socket> socket_;
    boost::optional<boost::asio::strand<boost::asio::io_context::executor_type>> strand_;
    const net::Endpoint endpoint_;
    const bool dialled_;
    std::string localAddress_;
    std::string remoteAddress_;

    // Lock order: mutex_, then outMutex_.
    mutable std::mutex mutex_;
    RpcConnectionOptions options_;
    std::atomic<bool> open_{true};  // written under both mutexes; read without them where a glance is enough
    CloseReason closeReason_ = CloseReason::NONE;
    uint64_t nextStreamId_;
    std::map<uint64_t, boost::shared_ptr<StreamEnd>> streams_;
    KeptNodes<std::map<uint64_t, boost::shared_ptr<StreamEnd>>> keptNodes_;
    uint32_t peerStreams_ = 0;
    std::vector<std::string> remoteIds_;
    std::vector<boost::function<void(CloseReason)>> closeListeners_;
    bool released_ = false;

    std::mutex outMutex_;
    std::string out_;      // frames queued since the last write began
    std::string sending_;  // the frames being written
    size_t outBytes_ = 0;  // both
    bool writing_ = false;

    // Strand only.
    static constexpr size_t kReadChunk = 64 * 1024;
    // Input grows with the bytes that arrived, never by the size a length prefix announces.
    std::vector<unsigned char> in_;
    size_t inStart_ = 0;  // first unread byte
    size_t inEnd_ = 0;    // end of the bytes read
    Frame inFrame_;
    size_t frameBytes_ = 0;     // whole size (prefix included) of the frame begun at inStart_, 0 before its prefix
    int64_t frameSinceNs_ = 0;  // when the unfinished frame at inStart_ began; 0: none
    int64_t lastInputNs_ = 0;
    uint32_t unanswered_ = 0;  // pings sent since the last input
    boost::optional<boost::asio::steady_timer> tick_;
    const int64_t keepaliveNs_;
    const uint32_t keepaliveMaxUnanswered_;
    const int64_t partialFrameNs_;
    const size_t maxOutputBytes_;
    const uint32_t maxPeerStreams_;
};

}  // namespace pyr::rpc::detail
