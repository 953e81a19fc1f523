#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/rpc/Channel.h"
#include "platform/rpc/ConnectionImpl.h"
#include "platform/rpc/Server.h"

namespace pyr::rpc::detail {

class ClientChannelImpl;

// A client call: opened by Start, fed by the connection's strand.
class ClientCallImpl : public RpcCall {
public:
    ClientCallImpl(const boost::shared_ptr<ClientChannelImpl>& channel,
                   const boost::shared_ptr<ConnectionImpl>& connection, const RpcMethod& method);

    void Start(const BaseContext& context, const boost::shared_ptr<MessageConsumer>& consumer) override;
    bool Write(const google::protobuf::MessageLite& message) override;
    bool WriteLast(const google::protobuf::MessageLite& message, const AppStatus& status) override;
    bool Finish(const AppStatus& status) override;
    void Cancel() override;
    AppStatus status() const override;
    const RpcMethod& method() const override { return method_; }

    // Strand only.
    void OnFrame(Frame& frame);
    void OnMessage(const array_view<unsigned char>& payload);
    void End(const Status& status);
    // Any thread: ends the call on the strand.
    void EndLater(const Status& status);

private:
    enum class State { NEW, STARTED, ENDED };

    // The stream id while the call takes writes (closing its writing side when `close`), and whether its opening
    // is due with them; false when it takes none.
    bool TakeWrite(bool close, uint64_t& id, bool& open);
    bool AppendOpen(const ClientChannelImpl& channel, uint64_t id, std::string& out) const;
    // Queues in one the call's opening when due, the message when given and the half-close when `finish` is.
    bool WriteFrames(const google::protobuf::MessageLite* message, const AppStatus* finish);
    // Strand only: the consumer, prepared before its first delivery; null once the call has ended.
    MessageConsumer* PreparedConsumer();

    // Weak: the channel holds its open calls, and a stub's channel goes when the stub does.
    boost::weak_ptr<ClientChannelImpl> channel_;
    boost::shared_ptr<ConnectionImpl> connection_;
    const RpcMethod& method_;
    mutable std::mutex mutex_;
    State state_ = State::NEW;
    bool writeClosed_ = false;
    bool openDue_ = false;  // the opening is queued with the first write, finish or cancel
    uint64_t id_ = 0;
    Status final_;
    ClientContext context_;
    // Set by Start before the call can be found on its connection, then used and cleared on the strand only.
    boost::shared_ptr<MessageConsumer> consumer_;
    bool prepared_ = false;  // strand only
};

class ClientChannelImpl : public RpcChannel, public StreamEnd {
public:
    ClientChannelImpl(const net::Endpoint& endpoint, const std::string& service,
                      const boost::shared_ptr<ConnectionImpl>& connection, const RpcChannelOptions& options);
    ~ClientChannelImpl() override;

    void Start(const StartCallback& callback) override;
    void Close(CloseReason reason) override;
    RpcCallPtr NewCall(const RpcMethod& method) override;
    void SetOnStreamDown(const StreamDownCallback& callback) override;
    bool IsOpen() const override;
    const net::Endpoint& endpoint() const override { return endpoint_; }
    const std::string& service() const override { return service_; }
    ConnectionPtr connection() const override { return connection_; }

    void OnFrame(Frame& frame) override;
    void OnDown(CloseReason reason) override;

    bool AddCall(uint64_t id, ClientCallImpl* call);
    void RemoveCall(uint64_t id);
    // Strand: the stream went down for the reason (peer, connection or injected fault).
    void GoDown(CloseReason reason, bool tellPeer);
    std::string target() const { return endpoint_.IsPeerId() ? endpoint_.ToString() : std::string(); }

private:
    enum class State { IDLE, STARTING, OPEN, DOWN, CLOSED };
    boost::shared_ptr<ClientChannelImpl> Self() {
        return boost::static_pointer_cast<ClientChannelImpl>(shared_from_this());
    }
    void FailStart(const boost::system::error_code& error);

    const net::Endpoint endpoint_;
    const std::string service_;
    boost::shared_ptr<ConnectionImpl> connection_;
    RpcChannelOptions options_;
    mutable std::mutex mutex_;
    State state_ = State::IDLE;
    uint64_t id_ = 0;
    StartCallback startCallback_;
    StreamDownCallback streamDown_;
    std::map<uint64_t, pyr::intrusive_ptr<ClientCallImpl>> calls_;
    KeptNodes<std::map<uint64_t, pyr::intrusive_ptr<ClientCallImpl>>> keptNodes_;
};

// A call served here.
class ServerCallImpl : public RpcCall {
public:
    ServerCallImpl(const boost::shared_ptr<ConnectionImpl>& connection, uint64_t id,
                   std::shared_ptr<const ServiceBase::Method> method, ServerContext&& context);

    void Start(const BaseContext& context, const boost::shared_ptr<MessageConsumer>& consumer) override;
    bool Write(const google::protobuf::MessageLite& message) override;
    bool WriteLast(const google::protobuf::MessageLite& message, const AppStatus& status) override;
    bool Finish(const AppStatus& status) override;
    void Cancel() override;
    AppStatus status() const override;
    const RpcMethod& method() const override { return *method_->method; }

    // Strand only.
    void Open();
    void OnFrame(Frame& frame);
    void OnMessage(const array_view<unsigned char>& payload);
    void OnDown(CloseReason reason);

private:
    template <class Body>
    void RunHandler(const Body& body);
    // Ends the call with the status, after its last message when one is given.
    bool Close(const google::protobuf::MessageLite* last, const AppStatus& status);
    void EndHere(const Status& status);

    boost::shared_ptr<ConnectionImpl> connection_;
    const uint64_t id_;
    const std::shared_ptr<const ServiceBase::Method> method_;
    const ServerContext context_;
    mutable std::mutex mutex_;
    bool ended_ = false;
    bool requestSeen_ = false;
    Status final_;
    boost::shared_ptr<MessageConsumer> consumer_;
};

}  // namespace pyr::rpc::detail
