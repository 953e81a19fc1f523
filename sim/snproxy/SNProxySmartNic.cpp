/*
 * Answers calls that reach it through the gateway peer. The nested Service records each call in
 * the peer first, then either refuses a request with the configured code or builds an answer from
 * the request's own fields. The failure code is atomic because a test sets it while the provider's
 * thread reads it.
 */
#include "sim/snproxy/SNProxySmartNic.h"

#include <chrono>

#include "proto/agg_service_unified.pb.h"

namespace pyr::sim {

using quorin::pyr::VoidMsg;
using quorin::pyr::agg_service::messaging::AggSvcHostService;
using quorin::pyr::agg_service::messaging::AggSvcHostUnifiedMsg;
using quorin::pyr::agg_service::messaging::AggSvcMpUnifiedMsg;
using quorin::pyr::messaging::GenericUnifiedMsg;

class SNProxySmartNic::Service : public AggSvcHostService::Service {
public:
    explicit Service(SNProxySmartNic& nic) : nic_(nic) {}
    void RpcMsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& request,
                       rpc::CallHandlePtr<GenericUnifiedMsg> call) override {
        // The call is recorded before the code is looked at, so refused requests show up in
        // ReceivedCalls too.
        int32_t failCode = Record("RpcMsgHandler", context, request);
        if (failCode != 0) {
            call->writer()->Error(rpc::AppStatus(failCode, "SmartNIC refused the request"));
            return;
        }
        AggSvcHostUnifiedMsg asked;
        if (!asked.ParseFromString(request.payload())) {
            call->writer()->Error(rpc::AppStatus(rpc::StatusCode::INVALID_ARGUMENT, "not an AggSvcHostUnifiedMsg"));
            return;
        }
        AggSvcMpUnifiedMsg answer;
        // A request with sequence number 7 is answered with 7. If the parsed message holds no
        // pull, the getter yields the default and the answer carries 0.
        answer.mutable_summation_stats_response_msg()->set_seq_num(asked.pull_summation_stats_request_msg().seq_num());
        answer.set_type_name(kAnswerType);
        answer.set_app_name(asked.app_name());
        GenericUnifiedMsg reply;
        // Copied only when present, so the reply has a control header exactly when the request had
        // one.
        if (request.has_ctrl_header()) *reply.mutable_ctrl_header() = request.ctrl_header();
        reply.set_payload(answer.SerializeAsString());
        call->writer()->Last(reply);
    }
    void MsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& request,
                    rpc::CallHandlePtr<VoidMsg> call) override {
        // The returned failure code is ignored: a publish is acknowledged even while requests are
        // being refused.
        Record("MsgHandler", context, request);
        call->writer()->Last(VoidMsg());
    }

private:
    int32_t Record(const char* method, const rpc::ServerContext& context, const GenericUnifiedMsg& request) {
        nic_.peer_.Record(method, context, request);
        return nic_.failCode_;
    }
    SNProxySmartNic& nic_;
};

SNProxySmartNic::SNProxySmartNic(std::string snUuid, std::string gateway)
    : peer_(std::move(snUuid), std::move(gateway), "sim-smartnic") {}

// peer_ is declared last and so destroyed first, which stops the runtime before service_ goes.
SNProxySmartNic::~SNProxySmartNic() = default;

void SNProxySmartNic::Start() {
    // Created before the peer starts, which keeps only a raw pointer to it.
    service_ = std::make_unique<Service>(*this);
    peer_.Start(service_.get());
}

}  // namespace pyr::sim
