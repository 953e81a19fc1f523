/*
 * Connects one application to the aggregation-service message types. On the way out it builds a
 * typed envelope, picks the submessage inside it by type name, and creates the observer that
 * carries the correlation id, sequence number and uuid of the call. On the way back,
 * HandleMpResponse reads that state from the observer to tell an app-init reply from an ordinary
 * one. The former finishes the handshake; the latter is completed and delivered to the
 * application. The node persona decides whether errors and replies take the SmartNIC route.
 */
#include "qen/QenClientAggService.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "platform/host/SNUtil.h"
#include "qen/AggSvcTypeTable.h"

namespace pyr {

using quorin::pyr::agg_service::messaging::AggSvcHostUnifiedMsg;
using quorin::pyr::agg_service::messaging::AggSvcMpUnifiedMsg;

// HandleMpResponse repeats this persona test inline for errors and replies, so a change to the
// rule has to be made there as well.
bool QenClientAggService::PublishForSN() { return SNUtil::GetNodePersona() == 2; }

QenClientAggService::QenClientAggService(const std::string& appName, boost::shared_ptr<QenClient> owner)
    : QenClientAppSpecific(appName, std::move(owner)) {
    QEN_LOG(5).put("[%s] QenClientAggService  Ctor", GetAppName().c_str());
}

QenClientAggService::~QenClientAggService() { QEN_LOG(5).put("[%s] QenClientAggService Dtor", GetAppName().c_str()); }

// The envelope is a plain heap allocation that is not kept here, so the caller has to free it.
AggSvcMpUnifiedMsg* QenClientAggService::GetMpUnifiedMsg(const std::string& typeName) {
    auto* unified = new AggSvcMpUnifiedMsg;
    unified->set_type_name(typeName);
    unified->set_app_name(GetAppName());
    return unified;
}

// The result points into the envelope, which keeps ownership: don't delete it, and don't use it
// after the envelope is gone. MutableMessage also marks the field as present, even if the caller
// fills in nothing. A type number of 0 or an envelope of another class gives nullptr.
google::protobuf::Message* QenClientAggService::GetRequestMsg(google::protobuf::Message* unified,
                                                              const std::string& typeName) {
    int number = AggSvcMpFieldForTypeName(typeName);
    auto* mp = dynamic_cast<AggSvcMpUnifiedMsg*>(unified);
    const google::protobuf::FieldDescriptor* field =
        number && mp ? AggSvcMpUnifiedMsg::descriptor()->FindFieldByNumber(number) : nullptr;
    if (!field) {
        QEN_LOG(3).put("[%s] QenClientAggService::%s Unknown message type (%s)", GetAppName().c_str(), "GetRequestMsg",
                       typeName.c_str());
        return nullptr;
    }
    return mp->GetReflection()->MutableMessage(mp, field);
}

RpcCallObserver* QenClientAggService::GetRpcCallObserver(rmqClientMessage* msg, const std::string& correlationId,
                                                         uint32_t seq) {
    // The observer gets a weak pointer, so a pending call does not keep this object alive.
    auto* observer = new AggServiceObserver(weak_from_this(), correlationId, seq);
    // Sequence 0 marks an ordinary request, whose reply record is prepared from msg now. With a
    // nonzero value, such as 7, the call belongs to the app-init handshake and msg is not touched.
    if (seq == 0 && !PopulateObserverRmqMsg(observer->reply(), msg)) {
        QEN_LOG(4).put("[%s] QenClientAggService::GetRpcCallObserver Failed to Fill in Observer Rmq msg",
                       GetAppName().c_str());
        delete observer;
        return nullptr;
    }
    return observer;
}

VoidCallObserver* QenClientAggService::GetVoidCallObserver(const std::string& correlationId) {
    return new VoidMsgObserver(weak_from_this(), correlationId);
}

void QenClientAggService::SetZorUuidInRpcCallObserver(RpcCallObserver* observer, const std::string& zorUuid) {
    if (!observer) {
        QEN_LOG(4).put("[%s] SetZorUuidInRpcCallObserver : callObserver is NULL.", GetAppName().c_str());
        return;
    }
    // HandleMpResponse passes this uuid on with the reply, so it must be set before the response
    // arrives. Observers of another class are left unchanged.
    if (auto* own = dynamic_cast<AggServiceObserver*>(observer)) own->setZorUuid(zorUuid);
}

void QenClientAggService::SetZorUuidInVoidCallObserver(VoidCallObserver* observer, const std::string& zorUuid) {
    if (!observer) {
        QEN_LOG(4).put("[%s] SetZorUuidInVoidCallObserver callObserver is NULL.", GetAppName().c_str());
        return;
    }
    if (auto* own = dynamic_cast<VoidMsgObserver*>(observer)) own->setZorUuid(zorUuid);
}

bool QenClientAggService::IsAppInitRequired() { return true; }

void QenClientAggService::HandleMpResponse(const pyr::rpc::Status& status, const GenericUnifiedMsg& response,
                                           RpcCallObserver* observer) {
    const char* app = GetAppName().c_str();
    QEN_LOG(5).put("[%s] HandleMpResponse Begin", app);
    auto* own = dynamic_cast<AggServiceObserver*>(observer);
    if (!own) {
        QEN_LOG(5).put("[%s] HandleMpResponse Null Observer", app);
        return;
    }
    // A failed call with sequence 0 is reported to the application under its correlation id; with
    // sequence 7 it ends handshake 7 as unsuccessful instead.
    if (status.code() != 0) {
        if (own->seq() == 0)
            SendErrorToVertical(1, own->correlationId(), SNUtil::GetNodePersona() == 2);
        else
            FinishInitHandshake(own->seq(), false);
        return;
    }
    AggSvcHostUnifiedMsg unified;
    if (!unified.ParseFromString(response.payload())) {
        QEN_LOG(4).put("[%s] Could not convert from GenericUnifiedMsg to AggSvcHostUnifiedMsg", app);
        return;
    }
    QEN_LOG(5).put("[%s] Received AggSvcHostUnifiedMsg in GenericUnifiedMsg", app);
    // The payload, not the sequence number, selects this branch.
    if (unified.has_app_init_config_msg()) {
        QEN_LOG(5).put("[%s] AppInit Response", app);
        const auto& config = unified.app_init_config_msg();
        if (config.has_source()) {
            QEN_LOG(5).put("[%s] AppInitCfg from: %s", app, config.source().c_str());
        }
        // The registration ack depends on the handshake accepting this sequence number; otherwise
        // the reply is just logged.
        if (FinishInitHandshake(own->seq(), true)) {
            SendRegistrationAckToVertical(false);
        } else {
            QEN_LOG(5).put("[%s] AppInitCfg from: %s, Seq (%d)", app, config.source().c_str(),
                           static_cast<int>(own->seq()));
        }
        return;
    }
    // These pointers refer to submessages of the local envelope, so they must not outlive this
    // call.
    std::vector<const google::protobuf::Message*> candidates;
    if (unified.has_pull_summation_stats_request_msg())
        candidates.push_back(&unified.pull_summation_stats_request_msg());
    if (unified.has_pull_overwrite_stats_request_msg())
        candidates.push_back(&unified.pull_overwrite_stats_request_msg());
    if (unified.has_on_demand_stats_request_msg()) candidates.push_back(&unified.on_demand_stats_request_msg());
    if (unified.has_client_data_request_msg()) candidates.push_back(&unified.client_data_request_msg());
    // A SmartNIC registers its applications for SmartNIC delivery only, so its replies go there too.
    CompleteAndDeliverReply(*this, own->reply(), unified.type_name(), own->zorUuid(), candidates,
                            SNUtil::GetNodePersona() == 2);
    // Must follow the delivery, which still works on own->reply().
    own->DropReply();
    QEN_LOG(5).put("[%s] HandleMpResponse End", app);
}

}  // namespace pyr
