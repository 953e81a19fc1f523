/*
 * Declares both ends of a single-method RPC service whose request and reply share the type
 * EchoMsg. The client stub and the service base use the same static method descriptor, and
 * whatever an implementation sends through its call handle arrives at the caller's observer.
 */
#pragma once

// Stub and service base of the daemon-health service.

#include "proto/daemon.pb.h"
#include "rpc/ServiceMethods.h"

namespace quorin::pyr::daemon {

class DaemonHealth {
public:
    static const char* service_full_name() { return "quorin.pyr.daemon.DaemonHealth"; }

    // SERVER_STREAM describes the reply side: the stub still sends just one EchoMsg through
    // client::Unary, while the observer may receive several.
    static inline const ::pyr::rpc::RpcMethod _rpcmethod_Echo{"quorin.pyr.daemon.DaemonHealth", "Echo",
                                                              ::pyr::rpc::RpcMethod::Kind::SERVER_STREAM};

    class Stub : public ::pyr::rpc::StubBase {
    public:
        using ::pyr::rpc::StubBase::StubBase;
        static const char* service_full_name() { return DaemonHealth::service_full_name(); }

        ::pyr::rpc::CallHandlePtr<EchoMsg> Echo(const ::pyr::rpc::ClientContext& c, const EchoMsg& r,
                                                ::pyr::rpc::CallObserver<EchoMsg>* o) const {
            return ::pyr::rpc::client::Unary(*this, _rpcmethod_Echo, c, r, o);
        }
    };

    class Service : public ::pyr::rpc::ServiceBase {
    public:
        Service() : ::pyr::rpc::ServiceBase(service_full_name()) {
            ::pyr::rpc::server::Handle(this, _rpcmethod_Echo, &Service::Echo);
        }
        virtual void Echo(const ::pyr::rpc::ServerContext&, const EchoMsg&, ::pyr::rpc::CallHandlePtr<EchoMsg>) = 0;
    };
};

}  // namespace quorin::pyr::daemon
