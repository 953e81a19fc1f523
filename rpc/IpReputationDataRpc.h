/*
 * Ties one unary method to the generic call templates for both ends of the wire. The stub sends
 * the request and ends its writing side in one step, and the answer arrives at the observer. The
 * service base registers its handler on construction, so a payload is parsed before the handler
 * sees it.
 */
#pragma once

// The IP-reputation service: IpReputationData answers one request with the table's records.

#include "proto/firewall.pb.h"
#include "rpc/ServiceMethods.h"

namespace quorin::pyr::firewall {

class IpReputationDataRpc {
public:
    static const char* service_full_name() { return "quorin.pyr.firewall.IpReputationDataRpc"; }
    // Handle keeps a pointer to this descriptor in the registered lambda, so it has to outlive the
    // service; static storage ensures that.
    inline static const ::pyr::rpc::RpcMethod kIpReputationData{"quorin.pyr.firewall.IpReputationDataRpc",
                                                                "IpReputationData", ::pyr::rpc::RpcMethod::Kind::UNARY};

    class Stub : public ::pyr::rpc::StubBase {
    public:
        using StubBase::StubBase;
        static const char* service_full_name() { return IpReputationDataRpc::service_full_name(); }
        ::pyr::rpc::CallHandlePtr<IpReputationDataRequestMsg> IpReputationData(
            const ::pyr::rpc::ClientContext& context, const IpReputationDataRequestMsg& request,
            ::pyr::rpc::CallObserver<IpReputationDataResponseMsg>* observer) const {
            return ::pyr::rpc::client::Unary(*this, kIpReputationData, context, request, observer);
        }
    };

    class Service : public ::pyr::rpc::ServiceBase {
    public:
        // The registered pointer names a virtual member, so a request runs the derived class's
        // override.
        Service() : ServiceBase(IpReputationDataRpc::service_full_name()) {
            ::pyr::rpc::server::Handle(this, kIpReputationData, &Service::IpReputationData);
        }
        // The answer goes out through call->writer()->Last.
        virtual void IpReputationData(const ::pyr::rpc::ServerContext& context,
                                      const IpReputationDataRequestMsg& request,
                                      ::pyr::rpc::CallHandlePtr<IpReputationDataResponseMsg> call) = 0;
    };
};

}  // namespace quorin::pyr::firewall
