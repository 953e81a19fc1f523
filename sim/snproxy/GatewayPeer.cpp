/*
 * Runs an endpoint that opens no listening port: its services are reached over the connection it
 * makes to the gateway itself. Start builds the provider, then the server, then the connection
 * manager, and the destructor lets the manager go first. The connection-up callback and Record
 * change the shared state under one mutex and signal one condition variable, on which both Wait
 * methods sleep.
 */
#include "sim/snproxy/GatewayPeer.h"

#include <chrono>

namespace pyr::sim {

GatewayPeer::GatewayPeer(std::string id, std::string gateway, std::string providerName)
    : id_(std::move(id)), gateway_(std::move(gateway)), providerName_(std::move(providerName)) {}

GatewayPeer::~GatewayPeer() {
    // The manager was built on the provider's rpc(), so it goes before the provider stops; the
    // server is kept until StopAndWait has returned.
    manager_.reset();
    if (provider_) provider_->StopAndWait(true);
    server_.reset();
}

void GatewayPeer::Start(const std::vector<rpc::ServiceBase*>& services) {
    provider_ = std::make_unique<AsioPyrProvider>(AsioPyrProvider::Options(), providerName_);
    rpc::ServerBuilder builder(provider_->rpc());
    builder.AddLocalEndpointId(id_);
    for (rpc::ServiceBase* service : services) builder.RegisterService(service);
    server_ = builder.BuildStarted();
    provider_->RunAsync(1);
    manager_ = std::make_unique<rpc::ConnectionManager>(provider_->rpc());
    rpc::ConnectionParams params;
    params.retryPolicy = RetryPolicy(100);
    params.reconnectPolicy = rpc::ReconnectPolicy(rpc::ReconnectPolicy::RECONNECT, RetryPolicy(100));
    params.rpcConnectionOptions = rpc::RpcConnectionOptions(rpc::RpcConnectionOptions::Gateway(true, true));
    params.onConnectionUp = [this](const rpc::ConnectionInfo&) {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = true;
        changed_.notify_all();
    };
    // Nothing is signalled here because waiters only wait for true. After a drop, WaitConnected
    // blocks until the next connection-up.
    params.onConnectionClosed = [this](const net::Endpoint&, rpc::CloseReason) {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = false;
    };
    manager_->RequestConnection(net::Endpoint(gateway_), params);
}

bool GatewayPeer::WaitConnected(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return connected_; });
}

void GatewayPeer::Record(const char* method, const rpc::ServerContext& context,
                         const quorin::pyr::messaging::GenericUnifiedMsg& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(GatewayReceivedCall{method, context.peer_endpoint_id(), request});
    changed_.notify_all();
}

std::vector<GatewayReceivedCall> GatewayPeer::ReceivedCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// count is a total since construction, as calls_ is never cleared: after two recorded calls,
// waiting for 2 returns at once and waiting for one more takes 3.
bool GatewayPeer::WaitReceived(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return calls_.size() >= count; });
}

}  // namespace pyr::sim
