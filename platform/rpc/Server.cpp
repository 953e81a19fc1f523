/*
 * Builds and stops servers on top of a provider's transport, and keeps a service's handlers by
 * method name. BuildStarted opens the listeners, then registers the services, then adds the local
 * ids; a failure on the way shuts the half-built server down and gives null. The server records
 * what it has opened and registered, and Shutdown, run at the latest by the destructor, undoes
 * just that.
 */
#include "platform/rpc/Server.h"

#include "base/Logger.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/Internal.h"
#include "platform/rpc/LibraryLog.h"

namespace pyr::rpc {

// The method is kept by address, so it must outlive the service. Adding a name again replaces its
// entry, while holders of the old shared pointer keep it.
void ServiceBase::AddMethod(const RpcMethod& method, RequestHandler handler) {
    auto m = std::make_shared<Method>();
    m->method = &method;
    m->onRequest = std::move(handler);
    methods_[method.name()] = std::move(m);
}

void ServiceBase::AddMethod(const RpcMethod& method, StreamHandler handler) {
    auto m = std::make_shared<Method>();
    m->method = &method;
    m->onStream = std::move(handler);
    methods_[method.name()] = std::move(m);
}

std::shared_ptr<const ServiceBase::Method> ServiceBase::FindMethod(const std::string& name) const {
    auto it = methods_.find(name);
    return it == methods_.end() ? nullptr : it->second;
}

struct Server::Listener {
    std::shared_ptr<detail::Listener> impl;
};

Server::Server(AsioPyrRpcProvider& rpc) : rpc_(rpc) {}

Server::~Server() { Shutdown(); }

void Server::Shutdown() {
    if (shutdown_) return;
    shutdown_ = true;
    for (auto& listener : listeners_) listener->impl->Close();
    for (ServiceBase* service : services_) rpc_.transport().impl().UnregisterService(service);
}

uint16_t Server::port(size_t index) const { return index < listeners_.size() ? listeners_[index]->impl->port() : 0; }

ServerBuilder& ServerBuilder::AddLocalEndpointId(const std::string& id) {
    ids_.push_back(id);
    return *this;
}

ServerBuilder& ServerBuilder::RegisterService(ServiceBase* service, const RpcServiceOptions& /*options*/) {
    if (service != nullptr) services_.push_back(service);
    return *this;
}

ServerBuilder& ServerBuilder::AddListeningPort(const std::string& endpoint) {
    ports_.push_back(endpoint);
    return *this;
}

std::unique_ptr<Server> ServerBuilder::BuildStarted() {
    std::unique_ptr<Server> server(new Server(rpc_));
    detail::TransportImpl& transport = rpc_.transport().impl();
    for (const auto& text : ports_) {
        net::Endpoint endpoint(text);
        boost::system::error_code error;
        std::shared_ptr<detail::Listener> listener = transport.Listen(endpoint, error);
        if (!listener) {
            PYR_RPC_LOG(2)
                .tag("errorCode:RPC410")
                .put("Cannot listen on %s: %s", text.c_str(),
                     endpoint.IsTcp() && !endpoint.IsLoopback() ? "only loopback addresses are served"
                                                                : error.message().c_str());
            server->Shutdown();
            return nullptr;
        }
        auto holder = std::make_shared<Server::Listener>();
        holder->impl = listener;
        server->listeners_.push_back(holder);
        // Uses the listener's port, not the requested one, since a request for port 0 leaves the
        // choice open.
        server->endpoints_.push_back("tcp://" + endpoint.host() + ":" + std::to_string(listener->port()));
    }
    for (ServiceBase* service : services_) {
        if (!transport.RegisterService(service)) {
            PYR_RPC_LOG(2)
                .tag("errorCode:RPC411")
                .put("Service %s is already served by this provider", service->service());
            server->Shutdown();
            return nullptr;
        }
        // Recorded only once registered, so that Shutdown after a refusal unregisters the services
        // before it in the list and not the refused one.
        server->services_.push_back(service);
    }
    // Left until nothing can fail any more, because Shutdown does not take ids back.
    transport.AddLocalEndpointIds(ids_);
    return server;
}

}  // namespace pyr::rpc
