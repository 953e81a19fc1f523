/*
 * Describes two methods of one service, one bidirectional stream and one unary call, and binds
 * each to the generic client and server templates. On the stream the two ends swap message types:
 * what the client writes through its handle, the server's returned observer receives, and the
 * server's writer feeds the client's observer. Both ends share the static method descriptors.
 */
#pragma once

// The host's monitoring provider: RegisterStatusSource is the status source's stream (source messages up,
// provider messages down); GetHostData tells a SmartNIC its id and alias.

#include "proto/monitoring.pb.h"
#include "rpc/ServiceMethods.h"

namespace quorin::pyr::monitoring {

class MonitoringProviderService {
public:
    static const char* service_full_name() { return "quorin.pyr.monitoring.MonitoringProviderService"; }
    // Handle stores the address of the descriptor for later log records, so it must live as long
    // as the registered handlers.
    inline static const ::pyr::rpc::RpcMethod kRegisterStatusSource{"quorin.pyr.monitoring.MonitoringProviderService",
                                                                    "RegisterStatusSource",
                                                                    ::pyr::rpc::RpcMethod::Kind::BIDI_STREAM};
    inline static const ::pyr::rpc::RpcMethod kGetHostData{"quorin.pyr.monitoring.MonitoringProviderService",
                                                           "GetHostData", ::pyr::rpc::RpcMethod::Kind::UNARY};

    class Stub : public ::pyr::rpc::StubBase {
    public:
        using StubBase::StubBase;
        // StubCreator reads this static name from the stub type, both to open the channel and to
        // build its log name.
        static const char* service_full_name() { return MonitoringProviderService::service_full_name(); }
        ::pyr::rpc::CallHandlePtr<MonitoringStatusSourceMsg> RegisterStatusSource(
            const ::pyr::rpc::ClientContext& context,
            ::pyr::rpc::CallObserver<MonitoringStatusProviderMsg>* observer) const {
            // The request type is spelled out because no argument carries it; the response type is
            // deduced from the observer. Nothing is written here, so the writing side stays open
            // until the caller uses Last, Done or Error on the handle's writer.
            return ::pyr::rpc::client::Streaming<MonitoringStatusSourceMsg>(*this, kRegisterStatusSource, context,
                                                                            observer);
        }
        ::pyr::rpc::CallHandlePtr<MonitoringHostDataRequestMsg> GetHostData(
            const ::pyr::rpc::ClientContext& context, const MonitoringHostDataRequestMsg& request,
            ::pyr::rpc::CallObserver<MonitoringHostDataResponseMsg>* observer) const {
            return ::pyr::rpc::client::Unary(*this, kGetHostData, context, request, observer);
        }
    };

    class Service : public ::pyr::rpc::ServiceBase {
    public:
        // The handler's signature picks the Handle overload: one that returns an observer is
        // registered as a stream, one that takes a parsed request as a single-request method.
        Service() : ServiceBase(MonitoringProviderService::service_full_name()) {
            ::pyr::rpc::server::Handle(this, kRegisterStatusSource, &Service::RegisterStatusSource);
            ::pyr::rpc::server::Handle(this, kGetHostData, &Service::GetHostData);
        }
        // Provider messages go out through call->writer()->Next; the returned observer takes the source's
        // messages (null drops them).
        virtual ::pyr::rpc::CallObserver<MonitoringStatusSourceMsg>* RegisterStatusSource(
            const ::pyr::rpc::ServerContext& context, ::pyr::rpc::CallHandlePtr<MonitoringStatusProviderMsg> call) = 0;
        // The request lives only until the handler returns, so an answer sent later needs a copy
        // of what it uses. Keep the call handle until then: dropping it unanswered ends the call
        // with CANCELLED.
        virtual void GetHostData(const ::pyr::rpc::ServerContext& context, const MonitoringHostDataRequestMsg& request,
                                 ::pyr::rpc::CallHandlePtr<MonitoringHostDataResponseMsg> call) = 0;
    };
};

}  // namespace quorin::pyr::monitoring
