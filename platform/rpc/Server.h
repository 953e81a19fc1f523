#pragma once

#include <boost/function.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/ArrayView.h"
#include "platform/rpc/Call.h"
#include "platform/rpc/Context.h"
#include "platform/rpc/Endpoint.h"

namespace pyr::rpc {

class AsioPyrRpcProvider;

// The untyped side of a service: method handlers by name. The typed service bases of rpc/ServiceMethods.h
// fill it; the runtime calls the handlers on the provider thread of the call's connection. A handler that
// throws ends its call with UNKNOWN; the process goes on.
class ServiceBase {
public:
    // Single-request methods: called once the request has arrived.
    using RequestHandler =
        boost::function<void(const ServerContext&, const array_view<unsigned char>&, const RpcCallPtr&)>;
    // Streaming-request methods: called at the call's opening; the handler Starts the call with a consumer.
    using StreamHandler = boost::function<void(const ServerContext&, const RpcCallPtr&)>;

    struct Method {
        const RpcMethod* method = nullptr;
        RequestHandler onRequest;
        StreamHandler onStream;
    };

    explicit ServiceBase(const char* fullName) : fullName_(fullName) {}
    virtual ~ServiceBase() = default;
    ServiceBase(const ServiceBase&) = delete;
    ServiceBase& operator=(const ServiceBase&) = delete;

    virtual const char* service() const { return fullName_; }

    void AddMethod(const RpcMethod& method, RequestHandler handler);
    void AddMethod(const RpcMethod& method, StreamHandler handler);
    // Null when the service has no such method. Shared, so that a call holds its handlers without a copy.
    std::shared_ptr<const Method> FindMethod(const std::string& name) const;

private:
    const char* fullName_;
    std::map<std::string, std::shared_ptr<const Method>> methods_;
};

struct RpcServiceOptions {
    int32_t flags = 0;  // carried, not interpreted
    int32_t reserved = 0;
};

// A running server: its services are served on every connection of the provider's transport (accepted or
// dialled) and on its listeners, which bind loopback addresses only.
class Server {
public:
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Stops the listeners and unregisters the services; open calls run to their end.
    void Shutdown();
    // "tcp://127.0.0.1:<port>" per listener, with the port actually bound (useful with port 0).
    const std::vector<std::string>& ListeningEndpoints() const { return endpoints_; }
    uint16_t port(size_t index = 0) const;

private:
    friend class ServerBuilder;
    struct Listener;
    explicit Server(AsioPyrRpcProvider& rpc);

    AsioPyrRpcProvider& rpc_;
    std::vector<ServiceBase*> services_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::vector<std::string> endpoints_;
    bool shutdown_ = false;
};

class ServerBuilder {
public:
    explicit ServerBuilder(AsioPyrRpcProvider& rpc) : rpc_(rpc) {}

    ServerBuilder& AddLocalEndpointId(const std::string& id);
    // Not owned; it must outlive the server.
    ServerBuilder& RegisterService(ServiceBase* service, const RpcServiceOptions& options = RpcServiceOptions());
    // "tcp://127.0.0.1:<port>" (0 picks a free port). A host that is not a loopback address is refused.
    ServerBuilder& AddListeningPort(const std::string& endpoint);
    // Null (with an error record) when a listener cannot bind or is not loopback, or a service name is taken.
    std::unique_ptr<Server> BuildStarted();

private:
    AsioPyrRpcProvider& rpc_;
    std::vector<std::string> ids_;
    std::vector<ServiceBase*> services_;
    std::vector<std::string> ports_;
};

}  // namespace pyr::rpc
