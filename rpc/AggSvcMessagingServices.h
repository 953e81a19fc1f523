#pragma once

// Client stubs of the two message-agent services between a SmartNIC and its host (and toward the hub
// endpoints): RpcMsgHandler answers with a GenericUnifiedMsg, MsgHandler is a publish answered with a VoidMsg.

#include "platform/rpc/Call.h"
#include "platform/rpc/StubBase.h"
#include "proto/common.pb.h"
#include "proto/messaging.pb.h"
#include "rpc/ServiceMethods.h"

namespace quorin::pyr::agg_service::messaging {

namespace detail {

template <const char* (*FullName)()>
class MessagingStub : public ::pyr::rpc::StubBase {
public:
    using ::pyr::rpc::StubBase::StubBase;

    static const char* service_full_name() { return FullName(); }
    static const ::pyr::rpc::RpcMethod& method_RpcMsgHandler() {
        static const ::pyr::rpc::RpcMethod method(FullName(), "RpcMsgHandler", ::pyr::rpc::RpcMethod::Kind::UNARY);
        return method;
    }
    static const ::pyr::rpc::RpcMethod& method_MsgHandler() {
        static const ::pyr::rpc::RpcMethod method(FullName(), "MsgHandler", ::pyr::rpc::RpcMethod::Kind::UNARY);
        return method;
    }

    ::pyr::rpc::CallHandlePtr<quorin::pyr::messaging::GenericUnifiedMsg> RpcMsgHandler(
        const ::pyr::rpc::ClientContext& context, const quorin::pyr::messaging::GenericUnifiedMsg& request,
        ::pyr::rpc::CallObserver<quorin::pyr::messaging::GenericUnifiedMsg>* observer) const {
        return ::pyr::rpc::client::Unary(*this, method_RpcMsgHandler(), context, request, observer);
    }
    ::pyr::rpc::CallHandlePtr<quorin::pyr::messaging::GenericUnifiedMsg> MsgHandler(
        const ::pyr::rpc::ClientContext& context, const quorin::pyr::messaging::GenericUnifiedMsg& request,
        ::pyr::rpc::CallObserver<quorin::pyr::VoidMsg>* observer) const {
        return ::pyr::rpc::client::Unary(*this, method_MsgHandler(), context, request, observer);
    }
};

// The serving half: a derived service answers RpcMsgHandler through call->writer() and every MsgHandler with
// an empty VoidMsg.
template <class Owner>
class MessagingService : public ::pyr::rpc::ServiceBase {
public:
    using Stub = typename Owner::Stub;
    MessagingService() : ServiceBase(Owner::service_full_name()) {
        ::pyr::rpc::server::Handle(this, Stub::method_RpcMsgHandler(), &MessagingService::RpcMsgHandler);
        ::pyr::rpc::server::Handle(this, Stub::method_MsgHandler(), &MessagingService::MsgHandler);
    }
    virtual void RpcMsgHandler(const ::pyr::rpc::ServerContext& context,
                               const quorin::pyr::messaging::GenericUnifiedMsg& request,
                               ::pyr::rpc::CallHandlePtr<quorin::pyr::messaging::GenericUnifiedMsg> call) = 0;
    virtual void MsgHandler(const ::pyr::rpc::ServerContext& context,
                            const quorin::pyr::messaging::GenericUnifiedMsg& request,
                            ::pyr::rpc::CallHandlePtr<quorin::pyr::VoidMsg> call) = 0;
};

inline const char* AggSvcMpServiceName() { return "quorin.pyr.agg_service.messaging.AggSvcMpService"; }
inline const char* AggSvcHostServiceName() { return "quorin.pyr.agg_service.messaging.AggSvcHostService"; }

}  // namespace detail

// Served by a SmartNIC host (and by the hub endpoints); called from a SmartNIC.
struct AggSvcMpService {
    static const char* service_full_name() { return detail::AggSvcMpServiceName(); }
    using Stub = detail::MessagingStub<&detail::AggSvcMpServiceName>;
    using Service = detail::MessagingService<AggSvcMpService>;
};

// Served by a SmartNIC; called from its host.
struct AggSvcHostService {
    static const char* service_full_name() { return detail::AggSvcHostServiceName(); }
    using Stub = detail::MessagingStub<&detail::AggSvcHostServiceName>;
    using Service = detail::MessagingService<AggSvcHostService>;
};

}  // namespace quorin::pyr::agg_service::messaging
