/*
 * Supplies the type-dependent pieces for an application whose requests travel as
 * AggSvcHostUnifiedMsg and whose answers come back as AggSvcMpUnifiedMsg. An observer created here
 * accompanies each call and holds the correlation id, the zorUuid and a reply record prepared from
 * the request. When the response arrives, HandleSNResponse unpacks it, completes that reply record
 * and delivers it to the application.
 */
#include "qen/QenClientMpAggService.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace pyr {

using quorin::pyr::agg_service::messaging::AggSvcHostUnifiedMsg;
using quorin::pyr::agg_service::messaging::AggSvcMpUnifiedMsg;

namespace {
// The sub-messages a SmartNIC answers with, in the order they are tested: every field before the type name.
constexpr int kLastAnswerField = 115;
}  // namespace

QenClientMpAggService::QenClientMpAggService(const std::string& appName, boost::shared_ptr<QenClient> owner)
    : QenClientAppSpecific(appName, std::move(owner)) {
    QEN_LOG(5).put("[%s] QenClientMpAggService  Ctor", GetAppName().c_str());
}

QenClientMpAggService::~QenClientMpAggService() {
    QEN_LOG(5).put("[%s] QenClientMpAggService Dtor", GetAppName().c_str());
}

AggSvcHostUnifiedMsg* QenClientMpAggService::GetHostUnifiedMsg(const std::string& typeName) {
    auto* unified = new AggSvcHostUnifiedMsg;
    unified->set_type_name(typeName);
    unified->set_app_name(GetAppName());
    return unified;
}

google::protobuf::Message* QenClientMpAggService::GetRequestMsg(google::protobuf::Message* unified,
                                                                const std::string&) {
    auto* host = dynamic_cast<AggSvcHostUnifiedMsg*>(unified);
    // The type name is ignored because this layer sends one kind of request. The mutable accessor
    // also marks the sub-message as present in the envelope, even if nothing is filled in
    // afterwards.
    return host ? host->mutable_pull_summation_stats_request_msg() : nullptr;
}

RpcCallObserver* QenClientMpAggService::GetRpcCallObserver(rmqClientMessage* msg, const std::string& correlationId,
                                                           uint32_t seq) {
    // weak_from_this needs this object to be owned by a shared_ptr already; otherwise the observer
    // receives an empty reference.
    auto* observer = new AggMpServiceObserver(weak_from_this(), correlationId, seq);
    // Only seq 0 prepares the reply record from msg; with another seq, msg is not touched and the
    // reply stays as constructed. If the preparation fails, the observer is deleted here, so the
    // caller gets either a usable observer or null.
    if (seq == 0 && !PopulateObserverRmqMsg(observer->reply(), msg)) {
        QEN_LOG(4).put("[%s] QenClientMpAggService::GetRpcCallObserver Failed to Fill in Observer Rmq msg",
                       GetAppName().c_str());
        delete observer;
        return nullptr;
    }
    return observer;
}

VoidCallObserver* QenClientMpAggService::GetVoidCallObserver(const std::string& correlationId) {
    return new VoidMsgObserver(weak_from_this(), correlationId);
}

void QenClientMpAggService::SetZorUuidInRpcCallObserver(RpcCallObserver* observer, const std::string& zorUuid) {
    if (!observer) {
        QEN_LOG(4).put("[%s] SetZorUuidInRpcCallObserver : callObserver is NULL.", GetAppName().c_str());
        return;
    }
    // An observer of another class is left unchanged without a log line.
    if (auto* own = dynamic_cast<AggMpServiceObserver*>(observer)) own->setZorUuid(zorUuid);
}

void QenClientMpAggService::SetZorUuidInVoidCallObserver(VoidCallObserver* observer, const std::string& zorUuid) {
    if (!observer) {
        QEN_LOG(4).put("[%s] SetZorUuidInVoidCallObserver callObserver is NULL.", GetAppName().c_str());
        return;
    }
    if (auto* own = dynamic_cast<VoidMsgObserver*>(observer)) own->setZorUuid(zorUuid);
}

bool QenClientMpAggService::IsAppInitRequired() { return true; }

void QenClientMpAggService::HandleSNResponse(const pyr::rpc::Status& status, const GenericUnifiedMsg& response,
                                             RpcCallObserver* observer) {
    const char* app = GetAppName().c_str();
    QEN_LOG(5).put("[%s] HandleSNResponse Begin", app);
    // The cast gives null both for a null observer and for one of another class, so both leave
    // here.
    auto* own = dynamic_cast<AggMpServiceObserver*>(observer);
    if (!own) {
        QEN_LOG(5).put("[%s] HandleSNResponse Null Observer", app);
        return;
    }
    if (status.code() != 0) {
        // The application learns of a failed call through an error record with code 1 under the id
        // of its request.
        SendErrorToVertical(1, own->correlationId(), true);
        return;
    }
    AggSvcMpUnifiedMsg unified;
    if (!unified.ParseFromString(response.payload())) {
        QEN_LOG(4).put("[%s] Could not convert from GenericUnifiedMsg to AggSvcMpUnifiedMsg", app);
        return;
    }
    QEN_LOG(5).put("[%s] Received AggSvcMpUnifiedMsg in GenericUnifiedMsg", app);
    const google::protobuf::Descriptor* descriptor = AggSvcMpUnifiedMsg::descriptor();
    const google::protobuf::Reflection* reflection = unified.GetReflection();
    std::vector<const google::protobuf::Message*> candidates;
    // Takes the set field with the lowest number: with 3 and 7 both set, only 3 is passed on.
    // Unused numbers yield a null descriptor and are skipped. Fields up to the limit must be
    // singular messages, because HasField does not accept repeated fields and GetMessage accepts
    // only message fields.
    for (int number = 1; number <= kLastAnswerField; ++number) {
        const google::protobuf::FieldDescriptor* field = descriptor->FindFieldByNumber(number);
        if (field && reflection->HasField(unified, field)) {
            candidates.push_back(&reflection->GetMessage(unified, field));
            break;
        }
    }
    // The candidate points into unified, so it has to be consumed before this function returns.
    // The list is empty if no answer field was set.
    CompleteAndDeliverReply(*this, own->reply(), unified.type_name(), own->zorUuid(), candidates, true);
    // Must follow the delivery, which still works on the observer's reply record.
    own->DropReply();
    QEN_LOG(5).put("[%s] HandleSNResponse End", app);
}

}  // namespace pyr
