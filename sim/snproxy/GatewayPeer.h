#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/ConnectionManager.h"
#include "platform/rpc/Server.h"
#include "proto/messaging.pb.h"

namespace pyr::sim {

// A call the daemon made on a test peer.
struct GatewayReceivedCall {
    std::string method;  // "RpcMsgHandler" or "MsgHandler"
    std::string callerId;
    quorin::pyr::messaging::GenericUnifiedMsg request;
};

// A test peer of the proxy's forwarding gateway: it serves its services under its own id (which the gateway then
// routes "pyr://<id>" calls by) on its one connection, and keeps that connection to the gateway up.
class GatewayPeer {
public:
    GatewayPeer(std::string id, std::string gateway, std::string providerName);
    ~GatewayPeer();
    GatewayPeer(const GatewayPeer&) = delete;
    GatewayPeer& operator=(const GatewayPeer&) = delete;

    // The services must outlive the peer.
    void Start(rpc::ServiceBase* service) { Start(std::vector<rpc::ServiceBase*>{service}); }
    void Start(const std::vector<rpc::ServiceBase*>& services);
    bool WaitConnected(int timeoutMs);
    AsioPyrProvider& provider() { return *provider_; }

    // The calls the peer's service served, in order.
    void Record(const char* method, const rpc::ServerContext& context,
                const quorin::pyr::messaging::GenericUnifiedMsg& request);
    std::vector<GatewayReceivedCall> ReceivedCalls();
    bool WaitReceived(size_t count, int timeoutMs);
    const std::string& id() const { return id_; }

private:
    std::string id_;
    std::string gateway_;
    std::string providerName_;
    std::unique_ptr<AsioPyrProvider> provider_;
    std::unique_ptr<rpc::Server> server_;
    std::unique_ptr<rpc::ConnectionManager> manager_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    std::vector<GatewayReceivedCall> calls_;
};

}  // namespace pyr::sim
