#pragma once

// The SmartNIC proxy's information service: Subscribe opens a stream of reports of the SmartNIC set.

#include "proto/snproxy_info.pb.h"
#include "rpc/ServiceMethods.h"

namespace quorin::pyr::messaging {

class SNProxyInfoService {
public:
    static const char* service_full_name() { return "quorin.pyr.messaging.SNProxyInfoService"; }
    inline static const ::pyr::rpc::RpcMethod kSubscribe{"quorin.pyr.messaging.SNProxyInfoService", "Subscribe",
                                                         ::pyr::rpc::RpcMethod::Kind::SERVER_STREAM};

    class Stub : public ::pyr::rpc::StubBase {
    public:
        using StubBase::StubBase;
        static const char* service_full_name() { return SNProxyInfoService::service_full_name(); }
        ::pyr::rpc::CallHandlePtr<SNProxyInfoReqMsg> Subscribe(
            const ::pyr::rpc::ClientContext& context, const SNProxyInfoReqMsg& request,
            ::pyr::rpc::CallObserver<SNProxyInfoRspMsg>* observer) const {
            return ::pyr::rpc::client::Unary(*this, kSubscribe, context, request, observer);
        }
    };

    class Service : public ::pyr::rpc::ServiceBase {
    public:
        Service() : ServiceBase(SNProxyInfoService::service_full_name()) {
            ::pyr::rpc::server::Handle(this, kSubscribe, &Service::Subscribe);
        }
        // Reports go out through call->writer()->Next for as long as the stream stays open.
        virtual void Subscribe(const ::pyr::rpc::ServerContext& context, const SNProxyInfoReqMsg& request,
                               ::pyr::rpc::CallHandlePtr<SNProxyInfoRspMsg> call) = 0;
    };
};

}  // namespace quorin::pyr::messaging
