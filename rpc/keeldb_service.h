/*
 * Binds the configuration-database calls to typed C++ methods for two services. A static
 * descriptor per call holds the service name, method name and kind; the stub hands it to the
 * client templates and the service base registers it with the server templates, so both ends share
 * one description. A client call takes a context, a request and an observer for the replies, and
 * the matching virtual method on the server gets the request and a handle to answer through.
 * Modify differs, because its requests form a stream.
 */
#pragma once

// Stubs and service bases of the configuration-database services, over the generic method templates.

#include "proto/keeldb.pb.h"
#include "rpc/ServiceMethods.h"
#include "rpc/daemon_service.h"

namespace quorin::pyr::keeldb {

class KeelDb {
public:
    static const char* service_full_name() { return "quorin.pyr.keeldb.KeelDb"; }

    using Kind = ::pyr::rpc::RpcMethod::Kind;
    // The kind tells how many messages flow each way: here one request opens the call and any
    // number of replies may follow.
    static inline const ::pyr::rpc::RpcMethod _rpcmethod_Monitor{"quorin.pyr.keeldb.KeelDb", "Monitor",
                                                                 Kind::SERVER_STREAM};
    static inline const ::pyr::rpc::RpcMethod _rpcmethod_ConfigureMonitor{"quorin.pyr.keeldb.KeelDb",
                                                                          "ConfigureMonitor", Kind::UNARY};
    // The only client stream here. The kind has to agree with Stub::Modify, which opens a request
    // stream, and with Service::Modify, which returns an observer for the requests; changing one
    // means changing all three.
    static inline const ::pyr::rpc::RpcMethod _rpcmethod_Modify{"quorin.pyr.keeldb.KeelDb", "Modify",
                                                                Kind::CLIENT_STREAM};
    // Replies may be spread over several messages, so an observer must not take the first one for
    // the whole answer; the call's final status marks the end.
    static inline const ::pyr::rpc::RpcMethod _rpcmethod_Get{"quorin.pyr.keeldb.KeelDb", "Get", Kind::SERVER_STREAM};
    static inline const ::pyr::rpc::RpcMethod _rpcmethod_Query{"quorin.pyr.keeldb.KeelDb", "Query",
                                                               Kind::SERVER_STREAM};
    static inline const ::pyr::rpc::RpcMethod _rpcmethod_CreateVDb{"quorin.pyr.keeldb.KeelDb", "CreateVDb",
                                                                   Kind::UNARY};
    static inline const ::pyr::rpc::RpcMethod _rpcmethod_DeleteVDb{"quorin.pyr.keeldb.KeelDb", "DeleteVDb",
                                                                   Kind::UNARY};
    // Streams its replies, unlike the two other VDb calls, which are UNARY.
    static inline const ::pyr::rpc::RpcMethod _rpcmethod_GetVDbId{"quorin.pyr.keeldb.KeelDb", "GetVDbId",
                                                                  Kind::SERVER_STREAM};

    // Inherits the constructors of StubBase and adds no data members. The call methods are const,
    // so whatever belongs to one call lives in the returned handle and the caller's observer.
    class Stub : public ::pyr::rpc::StubBase {
    public:
        using ::pyr::rpc::StubBase::StubBase;
        static const char* service_full_name() { return KeelDb::service_full_name(); }
        // Makes the descriptor reachable for code that knows only the Stub type. It is a reference
        // to the outer object, not a second descriptor, and inside Stub it hides the outer name.
        static inline const ::pyr::rpc::RpcMethod& _rpcmethod_Modify = KeelDb::_rpcmethod_Modify;

        // On the client the handle is typed by the request message; on the server, Reply is typed
        // by the response message. Each side's handle names what that side sends.
        template <class Req>
        using Handle = ::pyr::rpc::CallHandlePtr<Req>;
        using Context = ::pyr::rpc::ClientContext;

        Handle<MonitorRequestMsg> Monitor(const Context& c, const MonitorRequestMsg& r,
                                          ::pyr::rpc::CallObserver<MonitorResponseMsg>* o) const {
            // Unary refers to the single request. That replies may repeat is known only from the
            // descriptor, which is why this same helper serves both UNARY and SERVER_STREAM
            // methods.
            return ::pyr::rpc::client::Unary(*this, _rpcmethod_Monitor, c, r, o);
        }
        Handle<ConfigureMonitorRequestMsg> ConfigureMonitor(
            const Context& c, const ConfigureMonitorRequestMsg& r,
            ::pyr::rpc::CallObserver<ConfigureMonitorResponseMsg>* o) const {
            return ::pyr::rpc::client::Unary(*this, _rpcmethod_ConfigureMonitor, c, r, o);
        }
        // Takes no request argument: the caller sends its ModifyRequestMsg messages through the
        // returned handle, while the responses come to the observer.
        Handle<ModifyRequestMsg> Modify(const Context& c, ::pyr::rpc::CallObserver<ModifyResponseMsg>* o) const {
            // The request type is spelled out because no argument mentions it; the observer only
            // reveals the response type, so the compiler could not deduce it.
            return ::pyr::rpc::client::Streaming<ModifyRequestMsg>(*this, _rpcmethod_Modify, c, o);
        }
        Handle<GetRequestMsg> Get(const Context& c, const GetRequestMsg& r,
                                  ::pyr::rpc::CallObserver<GetResponseMsg>* o) const {
            return ::pyr::rpc::client::Unary(*this, _rpcmethod_Get, c, r, o);
        }
        Handle<QueryRequestMsg> Query(const Context& c, const QueryRequestMsg& r,
                                      ::pyr::rpc::CallObserver<QueryResponseMsg>* o) const {
            return ::pyr::rpc::client::Unary(*this, _rpcmethod_Query, c, r, o);
        }
        Handle<CreateVDbRequestMsg> CreateVDb(const Context& c, const CreateVDbRequestMsg& r,
                                              ::pyr::rpc::CallObserver<CreateVDbResponseMsg>* o) const {
            return ::pyr::rpc::client::Unary(*this, _rpcmethod_CreateVDb, c, r, o);
        }
        Handle<DeleteVDbRequestMsg> DeleteVDb(const Context& c, const DeleteVDbRequestMsg& r,
                                              ::pyr::rpc::CallObserver<DeleteVDbResponseMsg>* o) const {
            return ::pyr::rpc::client::Unary(*this, _rpcmethod_DeleteVDb, c, r, o);
        }
        Handle<GetVDbIdRequestMsg> GetVDbId(const Context& c, const GetVDbIdRequestMsg& r,
                                            ::pyr::rpc::CallObserver<GetVDbIdResponseMsg>* o) const {
            return ::pyr::rpc::client::Unary(*this, _rpcmethod_GetVDbId, c, r, o);
        }
    };

    // Abstract base for an implementation, which has to override all eight methods before it can
    // be instantiated.
    class Service : public ::pyr::rpc::ServiceBase {
    public:
        template <class Resp>
        using Reply = ::pyr::rpc::CallHandlePtr<Resp>;
        using Context = ::pyr::rpc::ServerContext;

        // Registers the handlers while the derived object is still under construction. No call may
        // be dispatched until the derived constructor has finished, since the overrides are not in
        // place before that.
        Service() : ::pyr::rpc::ServiceBase(service_full_name()) {
            namespace server = ::pyr::rpc::server;
            // A pointer to a virtual member still dispatches virtually, so the derived class's
            // override runs and the derived class need not register anything itself.
            server::Handle(this, _rpcmethod_Monitor, &Service::Monitor);
            server::Handle(this, _rpcmethod_ConfigureMonitor, &Service::ConfigureMonitor);
            server::Handle(this, _rpcmethod_Modify, &Service::Modify);
            server::Handle(this, _rpcmethod_Get, &Service::Get);
            server::Handle(this, _rpcmethod_Query, &Service::Query);
            server::Handle(this, _rpcmethod_CreateVDb, &Service::CreateVDb);
            server::Handle(this, _rpcmethod_DeleteVDb, &Service::DeleteVDb);
            // A new call needs a descriptor, a stub method, a virtual method and a line here.
            // Forgetting this line still compiles, but leaves the method without a handler.
            server::Handle(this, _rpcmethod_GetVDbId, &Service::GetVDbId);
        }

        // Returns void: replies go out through the handle, which arrives by value, so the
        // implementation has its own handle object to work with.
        virtual void Monitor(const Context&, const MonitorRequestMsg&, Reply<MonitorResponseMsg>) = 0;
        virtual void ConfigureMonitor(const Context&, const ConfigureMonitorRequestMsg&,
                                      Reply<ConfigureMonitorResponseMsg>) = 0;
        // The returned observer is where the client's requests are delivered, one by one; the
        // responses go through the Reply handle as in the other methods.
        virtual ::pyr::rpc::CallObserver<ModifyRequestMsg>* Modify(const Context&, Reply<ModifyResponseMsg>) = 0;
        virtual void Get(const Context&, const GetRequestMsg&, Reply<GetResponseMsg>) = 0;
        virtual void Query(const Context&, const QueryRequestMsg&, Reply<QueryResponseMsg>) = 0;
        virtual void CreateVDb(const Context&, const CreateVDbRequestMsg&, Reply<CreateVDbResponseMsg>) = 0;
        virtual void DeleteVDb(const Context&, const DeleteVDbRequestMsg&, Reply<DeleteVDbResponseMsg>) = 0;
        virtual void GetVDbId(const Context&, const GetVDbIdRequestMsg&, Reply<GetVDbIdResponseMsg>) = 0;
    };
};

// A service of its own with its own full name, so implementing KeelDb does not provide these
// calls; a server needs a second object derived from this Service.
class KeelDbOps {
public:
    static const char* service_full_name() { return "quorin.pyr.keeldb.KeelDbOps"; }

    using Kind = ::pyr::rpc::RpcMethod::Kind;
    static inline const ::pyr::rpc::RpcMethod _rpcmethod_GetSchema{"quorin.pyr.keeldb.KeelDbOps", "GetSchema",
                                                                   Kind::UNARY};
    static inline const ::pyr::rpc::RpcMethod _rpcmethod_GetSchemaVersion{"quorin.pyr.keeldb.KeelDbOps",
                                                                          "GetSchemaVersion", Kind::UNARY};

    class Stub : public ::pyr::rpc::StubBase {
    public:
        using ::pyr::rpc::StubBase::StubBase;
        static const char* service_full_name() { return KeelDbOps::service_full_name(); }

        ::pyr::rpc::CallHandlePtr<GetSchemaRequestMsg> GetSchema(
            const ::pyr::rpc::ClientContext& c, const GetSchemaRequestMsg& r,
            ::pyr::rpc::CallObserver<GetSchemaResponseMsg>* o) const {
            return ::pyr::rpc::client::Unary(*this, _rpcmethod_GetSchema, c, r, o);
        }
        ::pyr::rpc::CallHandlePtr<GetSchemaVersionRequestMsg> GetSchemaVersion(
            const ::pyr::rpc::ClientContext& c, const GetSchemaVersionRequestMsg& r,
            ::pyr::rpc::CallObserver<GetSchemaVersionResponseMsg>* o) const {
            return ::pyr::rpc::client::Unary(*this, _rpcmethod_GetSchemaVersion, c, r, o);
        }
    };

    class Service : public ::pyr::rpc::ServiceBase {
    public:
        // Follows the same registration pattern as KeelDb::Service, and the same restriction on
        // calls during construction applies.
        Service() : ::pyr::rpc::ServiceBase(service_full_name()) {
            ::pyr::rpc::server::Handle(this, _rpcmethod_GetSchema, &Service::GetSchema);
            ::pyr::rpc::server::Handle(this, _rpcmethod_GetSchemaVersion, &Service::GetSchemaVersion);
        }
        virtual void GetSchema(const ::pyr::rpc::ServerContext&, const GetSchemaRequestMsg&,
                               ::pyr::rpc::CallHandlePtr<GetSchemaResponseMsg>) = 0;
        virtual void GetSchemaVersion(const ::pyr::rpc::ServerContext&, const GetSchemaVersionRequestMsg&,
                                      ::pyr::rpc::CallHandlePtr<GetSchemaVersionResponseMsg>) = 0;
    };
};

}  // namespace quorin::pyr::keeldb
