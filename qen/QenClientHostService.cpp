/*
 * Turns an incoming call or publish into an rmqClientMessage and hands it to the layer of the
 * application it addresses. Both entry points meet in MsgHandler, which has BuildRmqClientMessage
 * fill the record, then finds the layer, registers the call handle when an answer is expected, and
 * delivers. The record lives only as long as MsgHandler runs: its type name and ids travel in a
 * header document, its body in a malloc'd buffer. The host and MP services share this path and
 * differ through the hostSide_ flag and a few virtual hooks.
 */
#include "qen/QenClientHostService.h"

#include <google/protobuf/message.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "core/NodeIdentity.h"
#include "core/UuidMsg.h"
#include "platform/host/SNUtil.h"
#include "proto/messaging.pb.h"
#include "qen/BsonHeader.h"
#include "qen/QenClientAppSpecific.h"
#include "qen/QenLog.h"

namespace pyr {

using quorin::pyr::messaging::RawPayloadMsg;

QenClientServiceConversion::QenClientServiceConversion(boost::shared_ptr<QenClientAppSpecific> owner,
                                                       const std::string& name, bool hostSide)
    : hostSide_(hostSide), owner_(std::move(owner)), name_(name) {}

QenClientServiceConversion::~QenClientServiceConversion() = default;

// The default ignores the message and gives the configured name, just as the default GetAppClient
// ignores the name and gives the owning layer. A service that serves several applications needs to
// override the two consistently, since MsgHandler feeds the result of one into the other.
std::string QenClientServiceConversion::GetAppName(google::protobuf::Message*) { return name_; }

boost::shared_ptr<QenClientAppSpecific> QenClientServiceConversion::GetAppClient(const std::string&) { return owner_; }

std::string QenClientServiceConversion::ConvertTypeName(const std::string&, const std::string& typeName) {
    return typeName;
}

void QenClientServiceConversion::QenRpcMsgHandler(const pyr::rpc::ServerContext& context,
                                                  const GenericUnifiedMsg& request, GenericCallHandlePtr call) {
    std::string correlationId;
    if (request.has_ctrl_header()) {
        correlationId = request.ctrl_header().correlation_id();
    } else {
        // The handle map is keyed by correlation id and MsgHandler refuses an id that is already
        // there, so a call without a control header needs a fresh random id of its own. The
        // application sees this id in the record and answers with it.
        uint64_t first = 0, second = 0;
        QenClientAppSpecific::GenerateRandomUuid(first, second);
        correlationId = UuidToString(first, second);
        QEN_LOG(4).put("[%s] %s::QenRpcMsgHandler: no CtrlHeader, corelationId (%s)", name_.c_str(), Side(),
                       correlationId.c_str());
    }
    QEN_LOG(5).put("[%s] %s::QenRpcMsgHandler: correlationId (%s)", name_.c_str(), Side(), correlationId.c_str());
    MsgHandler(context, request, correlationId, std::move(call), false);
}

void QenClientServiceConversion::QenMsgHandler(const pyr::rpc::ServerContext& context, const GenericUnifiedMsg& request,
                                               pyr::rpc::CallHandlePtr<quorin::pyr::VoidMsg> call) {
    QEN_LOG(5).put("[%s] %s::QenMsgHandler", name_.c_str(), Side());
    // Unlike the RPC path, no id is made up here: a publish is not entered in the call-handle map,
    // so an empty id is enough for the log lines.
    std::string correlationId = request.has_ctrl_header() ? request.ctrl_header().correlation_id() : std::string();
    MsgHandler(context, request, correlationId, GenericCallHandlePtr(), true);
    // The empty reply completes the call once MsgHandler has returned. It says nothing about
    // delivery, because MsgHandler returns no result and was given a null handle.
    if (call) call->writer()->Last(quorin::pyr::VoidMsg());
}

void QenClientServiceConversion::MsgHandler(const pyr::rpc::ServerContext& context, const GenericUnifiedMsg& request,
                                            const std::string& correlationId, GenericCallHandlePtr call, bool publish) {
    rmqClientMessage record;
    // Zeroing makes payload null until BuildRmqClientMessage allocates it, so the single free at
    // the end is valid on the paths that fail earlier.
    std::memset(&record, 0, sizeof record);
    BsonDocument header;
    std::string appName;
    // Both sides end an RPC call that is not delivered: left open, the caller would wait for it forever.
    auto fail = [&call]() {
        // The null test covers publishes, which arrive without a handle; for them a failure is
        // only logged.
        if (call) call->writer()->Error(pyr::rpc::AppStatus::APPLICATION_ERROR);
    };
    if (!BuildRmqClientMessage(request, context, header, correlationId, &record, &appName, publish)) {
        QEN_LOG(3).put("[%s] %s::MsgHandler: corelationId (%s), %sFailed to Build Client Message ", name_.c_str(),
                       Side(), correlationId.c_str(), publish ? "Publish, " : "");
        fail();
    } else if (boost::shared_ptr<QenClientAppSpecific> layer = GetAppClient(appName); !layer) {
        QEN_LOG(3).put("[%s] %s::MsgHandler: corelationId (%s), app not found", appName.c_str(), Side(),
                       correlationId.c_str());
        // The layer declared in this condition stays in scope for the branches that follow, which
        // is why the duplicate test and the delivery can use it.
        fail();
    } else if (!publish && layer->IsCorelationIdInCallHandleMap(correlationId)) {
        QEN_LOG(3).put("%s::MsgHandler: [%s] corelationId (%s) already present in call handle map", Side(),
                       appName.c_str(), correlationId.c_str());
        // A repeated id ends only the new call. The handle stored earlier is left in place, so the
        // first caller can still get its answer.
        fail();
    } else {
        // The handle must be in the map before delivery, because the application may answer as
        // soon as it has the record and the answer is matched by correlation id.
        if (!publish) layer->AddToCallHandleMap(correlationId, call);
        layer->SendMsgToVertical(&record, DeliverForSN());
    }
    std::free(record.payload);
}

// Expects a zeroed record. The payload allocation is the last step that can fail, so a false
// return leaves payload null, while a true return hands the caller a buffer to free. The header
// and appName are passed in by the caller because the record goes on using them after this
// function returns.
bool QenClientServiceConversion::BuildRmqClientMessage(const GenericUnifiedMsg& request,
                                                       const pyr::rpc::ServerContext& context, BsonDocument& header,
                                                       const std::string& correlationId, rmqClientMessage* record,
                                                       std::string* appName, bool publish) {
    const char* side = Side();
    QEN_LOG(5).put("[%s] %s::BuildRmqClientMessage:GenericUnifiedMsg :: %s", name_.c_str(), side,
                   request.ShortDebugString().c_str());
    std::string typeName;
    std::unique_ptr<google::protobuf::Message> unified(ParseUnifiedMsg(request, &typeName));
    if (!unified) {
        QEN_LOG(3).put(hostSide_ ? "[%s] QenClientHostService::BuildRmqClientMessage: Unable to get HostUnifiedMsg"
                                 : "[%s] QenClientMPService::BuildRmqClientMessage: Unable to get MPUnifiedMsg",
                       name_.c_str());
        return false;
    }
    QEN_LOG(5).put(hostSide_ ? "[%s] QenClientHostService::BuildRmqClientMessage HostUnifiedMsg :: %s"
                             : "[%s] QenClientMPService::BuildRmqClientMessage MPUnifiedMsg :: %s",
                   name_.c_str(), unified->ShortDebugString().c_str());
    *appName = GetAppName(unified.get());
    // The application name has to be known first, since the host side renames types only for
    // certain applications; the converted name is what goes into the header below.
    typeName = ConvertTypeName(*appName, typeName);
    const std::string& replyTo = context.peer_endpoint_id();
    QEN_LOG(5).put(hostSide_ ? "[%s] QenClientHostService::BuildRmqClientMessage: zor_uuid=(%s), corelationId=(%s)"
                             : "[%s] QenClientMPService::BuildRmqClientMessage: sn_uuid=(%s), corelationId=(%s)",
                   name_.c_str(), replyTo.c_str(), correlationId.c_str());
    header.AppendString("__TypeId__", typeName);
    // A publish expects no answer, so its header carries the type name alone, without a
    // correlation id or reply address.
    if (!publish) {
        header.AppendString("amqp_correlationId", correlationId);
        header.AppendString("amqp_replyTo", replyTo);
    }
    header.Finish();
    record->header_bytes = header.Bytes();
    record->header_bytes_len = header.Length();
    if (hostSide_) {
        record->type = publish ? 13 : 8;
        record->cookie = -1;
    } else {
        record->type = publish ? 12 : 10;
        record->cookie = 0;
    }
    // Borrowed from the caller's string, not allocated: appName must neither change nor go away
    // while the record is in use, and the record must not go through FreeVerticalMsg, which
    // releases app_type.
    record->app_type = const_cast<char*>(appName->c_str());

    google::protobuf::Message* inner = GetRequestMsg(unified.get());
    if (!inner) {
        QEN_LOG(3).put("[%s] %s::BuildRmqClientMessage: fail to derive message", name_.c_str(), side);
        return false;
    }
    QEN_LOG(5).put(hostSide_ ? "[%s] QenClientHostService::BuildRmqClientMessage: hostMsg = %s, reqMsg = %s"
                             : "[%s] QenClientMPService::BuildRmqClientMessage: mpMsg = %s, reqMsg = %s",
                   name_.c_str(), unified->GetTypeName().c_str(), inner->GetTypeName().c_str());
    std::string bytes;
    // A raw message already holds the application's bytes, which pass through unwrapped; another
    // type is serialized. A raw payload that is present but empty is accepted and gives
    // payload_len 0, whereas an absent one is rejected.
    if (auto* raw = dynamic_cast<RawPayloadMsg*>(inner)) {
        if (!raw->has_payload()) {
            QEN_LOG(3).put("%s::BuildRmqClientMessage: [%s] Invalid raw message", side, name_.c_str());
            return false;
        }
        bytes = raw->payload();
    } else if (!inner->SerializeToString(&bytes)) {
        QEN_LOG(3).put("%s::BuildRmqClientMessage: [%s] Unable to serialize message", side, name_.c_str());
        return false;
    }
    // malloc(0) may return null, which would look like an allocation failure, so an empty body
    // still asks for one byte.
    record->payload = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (!record->payload) {
        QEN_LOG(3).put("%s::BuildRmqClientMessage: [%s] Unable to allocate memory for payload", side, name_.c_str());
        return false;
    }
    if (!bytes.empty()) std::memcpy(record->payload, bytes.data(), bytes.size());
    record->payload_len = bytes.size();

    if (hostSide_) {
        std::string trackingId;
        // The tracking id only feeds the log lines below and stays empty when the request has no
        // such cookie.
        if (request.has_cookies() && request.cookies().has_tracking_id()) {
            trackingId = UuidMsgToString(request.cookies().tracking_id());
        }
        if (publish) {
            QEN_LOG(4).put(
                "[%s] QenClientHostService Received: Publish msg, type (%s) corelationId (%s) trackingId "
                "(%s) from ZOR (%s)",
                appName->c_str(), typeName.c_str(), correlationId.c_str(), trackingId.c_str(), replyTo.c_str());
        } else {
            QEN_LOG(4).put(
                "[%s] QenClientHostService Received: Msg type (%s)corelationId (%s) trackingId (%s) from "
                "ZOR (%s)",
                appName->c_str(), typeName.c_str(), correlationId.c_str(), trackingId.c_str(), replyTo.c_str());
        }
    } else if (publish) {
        QEN_LOG(4).put("[%s] QenClientMPService Received: Publish msg, type (%s) corelationId (%s) from ZOR (%s)",
                       appName->c_str(), typeName.c_str(), correlationId.c_str(), replyTo.c_str());
    } else {
        QEN_LOG(4).put("[%s] QenClientMPService Received: Msg type (%s)corelationId (%s) from ZOR (%s)",
                       appName->c_str(), typeName.c_str(), correlationId.c_str(), replyTo.c_str());
    }
    return true;
}

// The persona is read once, at construction; DeliverForSN compares this stored value for each
// record, so a later change of persona is not seen.
QenClientHostService::QenClientHostService(boost::shared_ptr<QenClientAppSpecific> owner, const std::string& name)
    : QenClientServiceConversion(std::move(owner), name, true),
      persona_(static_cast<uint32_t>(SNUtil::GetNodePersona())),
      oldNameApps_{"INVENTORY_DISCOVERY_APPLICATION", "FileMonitor", "SERVICE_FABRIC_APPLICATION"},
      oldClassNames_{{"IdaMessage", "IdaMsg"}} {}

bool QenClientHostService::IsOldNameApp(const std::string& app) { return oldNameApps_.count(app) != 0; }

// Only the part after the last dot is looked up, and the prefix is kept: "a.b.IdaMessage" splits
// into "a.b." and "IdaMessage" and becomes "a.b.IdaMsg". A name without a dot is looked up whole.
// An empty result means there is no old name, either because the class is not in the table or
// because the input is empty or ends in a dot.
std::string QenClientHostService::ConvertObjTypeToOldName(const std::string& objType) {
    if (objType.empty() || objType.back() == '.') {
        QEN_LOG(3).put("[%s] QenClientHostService::ConvertObjTypeToOldName: Malformed obj_type (%s).", name().c_str(),
                       objType.c_str());
        return std::string();
    }
    size_t dot = objType.rfind('.');
    std::string prefix = dot == std::string::npos ? std::string() : objType.substr(0, dot + 1);
    std::string className = dot == std::string::npos ? objType : objType.substr(dot + 1);
    auto it = oldClassNames_.find(className);
    return it == oldClassNames_.end() ? std::string() : prefix + it->second;
}

std::string QenClientHostService::ConvertTypeName(const std::string& appName, const std::string& typeName) {
    if (!IsOldNameApp(appName)) return typeName;
    std::string converted = ConvertObjTypeToOldName(typeName);
    // Empty means nothing to rename, so the type name goes out as it came.
    if (converted.empty()) return typeName;
    QEN_LOG(4).put("[%s] QenClientHostService: converted obj_type (%s) -> (%s)", appName.c_str(), typeName.c_str(),
                   converted.c_str());
    return converted;
}

// Inherits the base ConvertTypeName and DeliverForSN, so type names stay unchanged and records
// carry a true SmartNIC flag.
QenClientMPService::QenClientMPService(boost::shared_ptr<QenClientAppSpecific> owner, const std::string& name)
    : QenClientServiceConversion(std::move(owner), name, false) {}

}  // namespace pyr
