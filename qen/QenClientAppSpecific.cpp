/*
 * Turns an application's records into GenericUnifiedMsg envelopes and sends them through the
 * owning QenClient, and answers calls that peers have left open. A record's "__TypeId__" header
 * picks the type. Virtual hooks, which yield null in this base, supply the outer message and the
 * part of it that takes the payload; the serialized outer message becomes the envelope's payload.
 * Open calls wait in call_handle_map_ under their correlation id, with arrival times in timeMap_,
 * both guarded by mapLock_. Answering takes the handle out of the map first and then ends the call
 * through its writer. App-init handles sit apart, keyed by sequence number under seqMutex_.
 */
#include "qen/QenClientAppSpecific.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/NodeIdentity.h"
#include "core/UuidMsg.h"
#include "proto/messaging.pb.h"
#include "qen/BsonHeader.h"
#include "qen/QenClient.h"
#include "qen/QenLog.h"
#include "qen/RandomUuid.h"

namespace pyr {

using quorin::pyr::agg_service::messaging::AggSvcHostUnifiedMsg;
using quorin::pyr::agg_service::messaging::AggSvcMpUnifiedMsg;
using quorin::pyr::messaging::RawPayloadMsg;

namespace {

// Passing null for a %s conversion is undefined, so optional text goes through here before it is
// logged.
const char* OrEmpty(const char* text) { return text ? text : ""; }

// Gives an empty string while the envelope has no cookies, which is the state a failed conversion
// leaves it in.
std::string TrackingIdText(const GenericUnifiedMsg& msg) {
    if (!msg.has_cookies()) return std::string();
    return UuidMsgToString(msg.cookies().tracking_id());
}

// Fills the sub-message from the record's payload: raw bytes as they are, anything else parsed.
bool FillRequestFromPayload(google::protobuf::Message* inner, const rmqClientMessage* msg) {
    // A length without a buffer is refused, and so is one above INT_MAX, because ParseFromArray
    // takes an int: a length of 3,000,000,000 would not fit the cast below. A null payload of
    // length 0 passes.
    if (msg->payload_len > 0 && (!msg->payload || msg->payload_len > static_cast<uint64_t>(INT_MAX))) return false;
    // The raw type is found by its run-time class, so the payload is stored unparsed whatever type
    // name led to it.
    if (auto* raw = dynamic_cast<RawPayloadMsg*>(inner)) {
        // A null pointer gets this far only with length 0; the empty literal keeps it from being
        // handed to the string setter.
        raw->set_payload(msg->payload ? static_cast<const char*>(msg->payload) : "",
                         static_cast<size_t>(msg->payload_len));
        return true;
    }
    // Zero bytes parse to a message with default fields, so an empty payload is valid unless the
    // type has required fields.
    return inner->ParseFromArray(msg->payload, static_cast<int>(msg->payload_len));
}

// Uses malloc because FreeVerticalMsg releases these strings with free. The extra byte takes the
// terminator, and a failed allocation comes back as null for the caller to handle.
char* CopyText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

// A null owner is accepted. Sends then return -1, NowNs falls back to the steady clock and notices
// are built but go nowhere.
QenClientAppSpecific::QenClientAppSpecific(const std::string& appName, boost::shared_ptr<QenClient> owner)
    : appName_(appName), owner_(std::move(owner)) {
    QEN_LOG(5).put("[%s] QenClientAppSpecific Ctor", appName_.c_str());
}

QenClientAppSpecific::~QenClientAppSpecific() { QEN_LOG(5).put("[%s] QenClientAppSpecific Dtor", appName_.c_str()); }

// Only differences between two results matter: AddToCallHandleMap stores one and
// PurgeStaleCallHandles subtracts it from a later one. Both sources have to count nanoseconds,
// since the difference is compared with kStaleCallHandleNs.
int64_t QenClientAppSpecific::NowNs() const {
    if (owner_) return owner_->GetProvider().timers().Now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------------------------------------------
// Type-dependent pieces: the base layer has none.

AggSvcHostUnifiedMsg* QenClientAppSpecific::GetHostUnifiedMsg(const std::string&) {
    // The null makes GetGenericUnifiedMsgForSN fail, so a layer needs an override before it can
    // send to an SN or answer one. An override returns a heap object that the caller takes over
    // and deletes.
    QEN_LOG(4).put("[%s] QenClientAppSpecific GetHostUnifiedMsg :Not Implemented!", appName_.c_str());
    return nullptr;
}

// Consulted when RespondMsg sends an answer as a new request. An override returning false has the
// id cleared first, so the request goes out under a fresh UUID and without the old id in its
// control header.
bool QenClientAppSpecific::KeepCorrelationIdInRequest() { return true; }

// With false, an empty target stays empty even if the record has a routing key.
bool QenClientAppSpecific::UseRoutingKeyAsZorUuid(rmqClientMessage*) { return false; }

// As with the host variant, an override hands over ownership: callers put the result straight into
// a unique_ptr.
AggSvcMpUnifiedMsg* QenClientAppSpecific::GetMpUnifiedMsg(const std::string&) {
    QEN_LOG(4).put("[%s] QenClientAppSpecific GetMpUnifiedMsg :Not Implemented!", appName_.c_str());
    return nullptr;
}

// An override returns a sub-message that lives inside the message passed in. Callers fill it, then
// serialize the outer message, and never delete the returned pointer; a separate object would leak
// and its content would not be sent.
google::protobuf::Message* QenClientAppSpecific::GetRequestMsg(google::protobuf::Message*, const std::string&) {
    QEN_LOG(4).put("[%s] QenClientAppSpecific GetRequestMsg :Not Implemented!", appName_.c_str());
    return nullptr;
}

// SendAppInitRequest calls this with a null record, so an override must not rely on one. The
// result is a heap object: the sender passes it to the owner, or deletes it when there is no owner
// to pass it to.
RpcCallObserver* QenClientAppSpecific::GetRpcCallObserver(rmqClientMessage*, const std::string&, uint32_t) {
    QEN_LOG(4).put("[%s] QenClientAppSpecific GetRpcCallObserver :Not Implemented!", appName_.c_str());
    return nullptr;
}

// Null from here stops a publish before it reaches the owner, and the send returns -1.
VoidCallObserver* QenClientAppSpecific::GetVoidCallObserver(const std::string&) {
    QEN_LOG(4).put("[%s] QenClientAppSpecific GetVoidCallObserver :Not Implemented!", appName_.c_str());
    return nullptr;
}

void QenClientAppSpecific::SetZorUuidInRpcCallObserver(RpcCallObserver*, const std::string&) {
    QEN_LOG(4).put("[%s] QenClientAppSpecific SetZorUuidInRpcCallObserver :Not Implemented!", appName_.c_str());
}

void QenClientAppSpecific::SetZorUuidInVoidCallObserver(VoidCallObserver*, const std::string&) {
    QEN_LOG(4).put("[%s] QenClientAppSpecific SetZorUuidInVoidCallObserver :Not Implemented!", appName_.c_str());
}

bool QenClientAppSpecific::IsAppInitRequired() { return false; }

// A reply that reaches a layer without its own override is dropped here without a log line.
void QenClientAppSpecific::HandleMpResponse(const pyr::rpc::Status&, const GenericUnifiedMsg&, RpcCallObserver*) {}

void QenClientAppSpecific::HandleSNResponse(const pyr::rpc::Status&, const GenericUnifiedMsg&, RpcCallObserver*) {}

// ---------------------------------------------------------------------------------------------------------------
// Conversion.

const char* QenClientAppSpecific::GetStringObjectFromBson(const rmqClientMessage* msg, const char* key) {
    QEN_LOG(5).put("[%s] QenClientAppSpecific GetStringObjectFromBson Begin (%s)", appName_.c_str(), key);
    // Null is returned both for a record without a header and for a header without the key, so
    // callers can't tell the two apart.
    if (!RecordHasHeader(msg)) {
        QEN_LOG(4).put("[%s] QenClientAppSpecific GetStringObjectFromBson Null Bson (%s)", appName_.c_str(), key);
        return nullptr;
    }
    const char* value = FindRecordHeaderString(msg, key);
    if (value) {
        QEN_LOG(5).put("[%s] QenClientAppSpecific GetStringObjectFromBson type (%s), val (%s)", appName_.c_str(), key,
                       value);
    }
    // The value may be null at this point, unlike in the branch above.
    QEN_LOG(5).put("[%s] QenClientAppSpecific GetStringObjectFromBson (%s) : (%s)", appName_.c_str(), key,
                   OrEmpty(value));
    return value;
}

void QenClientAppSpecific::GenerateRandomUuid(uint64_t& first, uint64_t& second) {
    GenerateRandomUuidHalves(first, second);
}

// Builds the envelope for a send or an answer. correlationId is both input and output: it may come
// back replaced by a generated UUID, so callers must use the value it holds afterwards. The
// envelope and the id are touched only after the last step that can fail, so on false both are as
// the caller passed them, though typeName may already be set.
bool QenClientAppSpecific::GetGenericUnifiedMsg(GenericUnifiedMsg& out, rmqClientMessage* msg,
                                                std::string& correlationId, std::string& typeName,
                                                bool setControlHeader) {
    const char* type = msg ? GetStringObjectFromBson(msg, "__TypeId__") : nullptr;
    if (!type) {
        QEN_LOG(4).put(
            "[%s] QenClientAppSpecific::GetGenericUnifiedMsg: Failed to get object type from bson, "
            "correlationId (%s).",
            appName_.c_str(), correlationId.c_str());
        return false;
    }
    QEN_LOG(5).put("[%s] QenClientAppSpecific::GetGenericUnifiedMsg: type %s, correlationId %s", appName_.c_str(), type,
                   correlationId.c_str());
    // Set before the remaining checks so that a caller can name the type in its failure log.
    typeName = type;

    // The unique_ptr frees the outer message, and the sub-message inside it, on each early return
    // below.
    std::unique_ptr<AggSvcMpUnifiedMsg> unified(GetMpUnifiedMsg(typeName));
    if (!unified) {
        QEN_LOG(3).put("[%s] QenClientAppSpecific::GetGenericUnifiedMsg Unable to get MpUnifiedMsg", appName_.c_str());
        return false;
    }
    google::protobuf::Message* inner = GetRequestMsg(unified.get(), typeName);
    if (!inner) {
        QEN_LOG(3).put("[%s] QenClientAppSpecific::GetGenericUnifiedMsg msg NULL for type %s", appName_.c_str(),
                       typeName.c_str());
        return false;
    }
    if (!FillRequestFromPayload(inner, msg)) {
        QEN_LOG(3).put("[%s] QenClientAppSpecific::GetGenericUnifiedMsg Failed to parse protobuf msg for type %s",
                       appName_.c_str(), typeName.c_str());
        return false;
    }
    // The payload is wrapped twice: the record's bytes go into the sub-message, and the serialized
    // outer message then becomes the envelope's payload.
    std::string bytes;
    if (!unified->SerializeToString(&bytes)) {
        QEN_LOG(4).put("[%s] QenClientAppSpecific::GetGenericUnifiedMsg: Could not serialize to string.",
                       appName_.c_str());
        return false;
    }

    // Settles the tracking id. With an id that parses as a UUID, the halves come from it and its
    // text stays as it was. With "order-17", which does not parse, a random UUID is made and its
    // text replaces correlationId. An empty id gets a random UUID too, but no control header.
    uint64_t first = 0, second = 0;
    if (!correlationId.empty()) {
        // Creates the control header for a non-empty id even if setControlHeader is false; it then
        // carries no correlation id.
        auto* header = out.mutable_ctrl_header();
        // Must come before the parse below, which may overwrite correlationId: the peer is to see
        // the caller's own text, "order-17" in the example, and not the generated UUID.
        if (setControlHeader) header->set_correlation_id(correlationId);
        if (!ParseUuidStrict(correlationId, first, second)) {
            GenerateRandomUuid(first, second);
            correlationId = UuidToString(first, second);
        }
    } else {
        GenerateRandomUuid(first, second);
        correlationId = UuidToString(first, second);
    }
    // The tracking id holds the same UUID that correlationId now spells, unless the caller's text
    // was already a UUID, in which case it was the source of both halves.
    auto* tracking = out.mutable_cookies()->mutable_tracking_id();
    tracking->set_hi(first);
    tracking->set_lo(second);
    out.set_payload(bytes);
    return true;
}

// The SN counterpart of GetGenericUnifiedMsg. It wraps the payload in the host message type,
// leaves correlationId as given and sets no cookies, so these envelopes have no tracking id.
bool QenClientAppSpecific::GetGenericUnifiedMsgForSN(GenericUnifiedMsg& out, rmqClientMessage* msg,
                                                     const std::string& correlationId, std::string& typeName) {
    const char* type = msg ? GetStringObjectFromBson(msg, "__TypeId__") : nullptr;
    if (!type) {
        QEN_LOG(4).put("[%s] QenClientAppSpecific::GetGenericUnifiedMsgForSN: Failed to get object type from bson",
                       appName_.c_str());
        return false;
    }
    QEN_LOG(5).put("[%s] QenClientAppSpecific::GetGenericUnifiedMsgForSN: type %s, correlationId %s", appName_.c_str(),
                   type, correlationId.c_str());
    typeName = type;

    std::unique_ptr<AggSvcHostUnifiedMsg> unified(GetHostUnifiedMsg(typeName));
    if (!unified) {
        QEN_LOG(3).put("[%s] QenClientAppSpecific::GetGenericUnifiedMsgForSN Unable to get HostUnifiedMsg",
                       appName_.c_str());
        return false;
    }
    // The same hook serves both directions, so an override may be handed an AggSvcHostUnifiedMsg
    // here and an AggSvcMpUnifiedMsg in the other conversion, and has to tell them apart if it
    // supports both.
    google::protobuf::Message* inner = GetRequestMsg(unified.get(), typeName);
    if (!inner) {
        QEN_LOG(3).put("[%s] QenClientAppSpecific::GetGenericUnifiedMsgForSN msg NULL for type %s", appName_.c_str(),
                       typeName.c_str());
        return false;
    }
    if (!FillRequestFromPayload(inner, msg)) {
        QEN_LOG(3).put("[%s] QenClientAppSpecific::GetGenericUnifiedMsgForSN Failed to parse protobuf msg for type %s",
                       appName_.c_str(), typeName.c_str());
        return false;
    }
    std::string bytes;
    if (!unified->SerializeToString(&bytes)) {
        QEN_LOG(4).put("[%s] QenClientAppSpecific::GetGenericUnifiedMsgForSN: Could not serialize to string.",
                       appName_.c_str());
        return false;
    }
    // An id of whatever form is passed on unchanged; an empty one leaves the control header out
    // altogether.
    if (!correlationId.empty()) out.mutable_ctrl_header()->set_correlation_id(correlationId);
    out.set_payload(bytes);
    return true;
}

// Converts the record and hands it to the owner as a publish or an RPC. Returns 0 on success, -1
// if the conversion fails or there is no observer or owner, and otherwise the owner's own result.
// The caller's correlationId may be replaced by a generated UUID.
int QenClientAppSpecific::SendRequest(rmqClientMessage* msg, bool publish, const std::string& zorUuid,
                                      std::string& correlationId, bool setControlHeader) {
    GenericUnifiedMsg envelope;
    std::string typeName;
    // Runs before an observer is requested because it can change correlationId; an observer made
    // earlier would be keyed by an id that the envelope's tracking id does not match.
    if (!GetGenericUnifiedMsg(envelope, msg, correlationId, typeName, setControlHeader)) return -1;

    int result = -1;
    // The handlers get a copy, so the log lines below report the target exactly as it was passed
    // in.
    std::string uuid = zorUuid;
    if (publish) {
        VoidCallObserver* observer = GetVoidCallObserver(correlationId);
        // No call without an observer to end it.
        if (observer && owner_)
            result = owner_->MsgHandler(envelope, uuid, observer);
        else
            delete observer;
    } else {
        // Ordinary RPCs use sequence number 0, both here and in the owner's call;
        // SendAppInitRequest passes a real one.
        RpcCallObserver* observer = GetRpcCallObserver(msg, correlationId, 0);
        // The delete covers an observer that was never handed over, and does nothing for null.
        // Once the owner has been given the observer, this method no longer touches it, whatever
        // the result.
        if (observer && owner_)
            result = owner_->RpcMsgHandler(envelope, uuid, observer, 0);
        else
            delete observer;
    }
    std::string trackingIdStr = TrackingIdText(envelope);
    const char* kind = publish ? "Publish," : "";
    // An empty target is logged as the Master ZOR; the split changes the wording of the log and
    // nothing else.
    if (result == 0 && !zorUuid.empty()) {
        QEN_LOG(4).put("[%s] SendRequest: To ZOR (%s), %s type (%s), correlationId (%s) trackingIdStr (%s) Success.",
                       appName_.c_str(), zorUuid.c_str(), kind, typeName.c_str(), correlationId.c_str(),
                       trackingIdStr.c_str());
    } else if (result == 0) {
        QEN_LOG(4).put("[%s] SendRequest: To Master ZOR, %s type (%s) correlationId (%s) trackingIdStr (%s) Success.",
                       appName_.c_str(), kind, typeName.c_str(), correlationId.c_str(), trackingIdStr.c_str());
    } else if (!zorUuid.empty()) {
        QEN_LOG(4).put(
            "[%s] SendRequest: Failed to send msg to ZOR (%s), %s type (%s), correlationId (%s), "
            "trackingIdStr (%s), ret (%d)",
            appName_.c_str(), zorUuid.c_str(), kind, typeName.c_str(), correlationId.c_str(), trackingIdStr.c_str(),
            result);
    } else {
        QEN_LOG(4).put(
            "[%s] SendRequest: Failed to send msg Master ZOR, %s type (%s), correlationId (%s), "
            "trackingIdStr (%s), ret (%d)",
            appName_.c_str(), kind, typeName.c_str(), correlationId.c_str(), trackingIdStr.c_str(), result);
    }
    return result;
}

// Works like SendRequest but with the host message type and a fixed correlation id: the observer
// gets the same id that the caller passed, even an empty one.
int QenClientAppSpecific::SendRequestToSN(rmqClientMessage* msg, bool publish, const std::string& snUuid,
                                          const std::string& correlationId) {
    GenericUnifiedMsg envelope;
    std::string typeName;
    // Stays -1 if the conversion fails or an observer or owner is lacking. There is no early
    // return, so these cases also reach the failure log below, where the type may still be empty.
    int result = -1;
    if (GetGenericUnifiedMsgForSN(envelope, msg, correlationId, typeName)) {
        std::string uuid = snUuid;
        if (publish) {
            VoidCallObserver* observer = GetVoidCallObserver(correlationId);
            if (observer && owner_)
                result = owner_->MsgHandler(envelope, uuid, observer);
            else
                delete observer;
        } else {
            RpcCallObserver* observer = GetRpcCallObserver(msg, correlationId, 0);
            if (observer && owner_)
                result = owner_->RpcMsgHandler(envelope, uuid, observer, 0);
            else
                delete observer;
        }
    }
    const char* kind = publish ? "Publish," : "";
    if (result == 0) {
        QEN_LOG(4).put("[%s] SendRequest: To SN (%s), %s type (%s), correlationId (%s) Success.", appName_.c_str(),
                       snUuid.c_str(), kind, typeName.c_str(), correlationId.c_str());
    } else {
        QEN_LOG(4).put("[%s] SendRequest: Failed to send msg to SN (%s), %s type (%s), correlationId (%s), ret (%d)",
                       appName_.c_str(), snUuid.c_str(), kind, typeName.c_str(), correlationId.c_str(), result);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Sending and answering.

int QenClientAppSpecific::SendMsg(rmqClientMessage* msg, const std::string& correlationId, const std::string& zorUuid) {
    if (!msg) return -1;
    std::string uuid = zorUuid;
    // The routing key is a fallback: it is used only if the caller named no target, the layer's
    // hook agrees and the record has a key. Otherwise an empty target goes through as it is.
    if (zorUuid.empty() && UseRoutingKeyAsZorUuid(msg) && msg->routing_key) {
        uuid = msg->routing_key;
        QEN_LOG(4).put("[%s] QenClientAppSpecific SendMsg, zorUuid (%s) changing to (%s) from amqpRoutingKey",
                       appName_.c_str(), zorUuid.c_str(), uuid.c_str());
    }
    // SendRequest may rewrite the id, so it works on a copy. A generated UUID therefore shows up
    // in the log and the observer but is not reported to the caller.
    std::string id = correlationId;
    // Types 4 and 12 go out as publishes; the rest, such as 10, go out as RPCs with a reply
    // observer.
    bool publish = msg->type == 4 || msg->type == 12;
    // With false, the caller's id is not written to the control header; if it is a UUID it still
    // travels as the tracking id.
    return SendRequest(msg, publish, uuid, id, false);
}

int QenClientAppSpecific::SendMsg(rmqClientMessage* msg, const std::string& uuid) {
    if (!msg) return -1;
    std::string target = uuid;
    if (uuid.empty() && UseRoutingKeyAsZorUuid(msg) && msg->routing_key) target = msg->routing_key;
    // Starts empty, so the conversion generates a new UUID for each message sent this way.
    std::string id;
    bool publish = msg->type == 4 || msg->type == 12;
    return SendRequest(msg, publish, target, id, false);
}

int QenClientAppSpecific::SendMsgToSN(rmqClientMessage* msg, const std::string& snUuid) {
    if (!msg) return -1;
    std::string target = snUuid;
    if (snUuid.empty() && UseRoutingKeyAsZorUuid(msg) && msg->routing_key) target = msg->routing_key;
    // The publish types differ from those in SendMsg: 4 and 13 here, 4 and 12 there. A type 12
    // record sent to an SN is therefore an RPC.
    bool publish = msg->type == 4 || msg->type == 13;
    // The empty id means the envelope carries the payload alone, with neither a control header nor
    // a tracking id.
    return SendRequestToSN(msg, publish, target, std::string());
}

// Answers an open call with the record. The id in the record's header wins over the argument,
// which serves when the header has none. Returns 0 once the answer is written, or the result of
// SendRequest when the answer goes out as a request, and -1 otherwise.
int QenClientAppSpecific::RespondMsg(rmqClientMessage* msg, const std::string& correlationIdArg) {
    if (!msg) return -1;
    const char* fromHeader = GetStringObjectFromBson(msg, "amqp_correlationId");
    std::string correlationId = fromHeader ? fromHeader : correlationIdArg;
    if (correlationId.empty()) {
        QEN_LOG(4).put("[%s] QenClientAppSpecific::RespondMsg empty corelationId (%s).", appName_.c_str(),
                       correlationId.c_str());
        return -1;
    }
    QEN_LOG(4).put("[%s] QenClientAppSpecific::RespondMsg corelationId (%s)", appName_.c_str(), correlationId.c_str());

    if (!IsCorelationIdInCallHandleMap(correlationId)) {
        // No open call has this id. For this one application, an answer with a routing key is
        // published to that key instead. The last argument is true so that the receiver finds the
        // original id in the control header, as long as KeepCorrelationIdInRequest lets it stay.
        if (msg->routing_key && appName_ == "SwitchingVertical") {
            if (!KeepCorrelationIdInRequest()) correlationId.clear();
            QEN_LOG(4).put("[%s] RespondMsg : Sending response as a request to ZOR (%s), corelationId (%s)",
                           appName_.c_str(), msg->routing_key, correlationId.c_str());
            return SendRequest(msg, true, msg->routing_key, correlationId, true);
        }
        QEN_LOG(4).put("[%s] QenClientAppSpecific::RespondMsg Invalid corealtionId (%s) and empty amqpRoutingKey",
                       appName_.c_str(), correlationId.c_str());
        return -1;
    }
    GenericCallHandlePtr handle = GetFromCallHandleMap(correlationId);
    // The map lock is released between the lookup above and this one, so a purge may have taken
    // the entry in the meantime; a stored null handle ends here too.
    if (!handle) {
        QEN_LOG(4).put("[%s] QenClientAppSpecific::RespondMsg null handle for corelationId: %s", appName_.c_str(),
                       correlationId.c_str());
        return -1;
    }
    // Has to happen before the conversion, which may replace correlationId with a generated UUID;
    // a later removal would look for the wrong key and leave the entry behind. It also keeps
    // PurgeStaleCallHandles from ending the same call with ABORTED. The local copy of the handle
    // is used from here on.
    RemoveFromCallHandleMap(correlationId);
    GenericUnifiedMsg envelope;
    std::string typeName;
    if (GetGenericUnifiedMsg(envelope, msg, correlationId, typeName, false)) {
        handle->writer()->Last(envelope);
        QEN_LOG(4).put("[%s] RespondMsg : Sent response with type (%s) corelationId (%s) trackingId (%s)",
                       appName_.c_str(), typeName.c_str(), correlationId.c_str(), TrackingIdText(envelope).c_str());
        return 0;
    }
    // The handle has left the map, so nothing else would ever end the caller's call.
    handle->writer()->Error(pyr::rpc::AppStatus::APPLICATION_ERROR);
    // The failed conversion left the envelope empty, so the tracking id prints as an empty string.
    QEN_LOG(4).put("[%s] RespondMsg : Failed to send response with type (%s) corelationId (%s) trackingId (%s).",
                   appName_.c_str(), typeName.c_str(), correlationId.c_str(), TrackingIdText(envelope).c_str());
    return -1;
}

// A null record gives an empty id here and is then turned away with -1 by the other overload.
int QenClientAppSpecific::RespondMsg(rmqClientMessage* msg) {
    const char* fromHeader = msg ? GetStringObjectFromBson(msg, "amqp_correlationId") : nullptr;
    return RespondMsg(msg, fromHeader ? std::string(fromHeader) : std::string());
}

// The SN counterpart of RespondMsg. The id comes from the record's header alone, and an unknown id
// is an error, with no attempt to send the answer as a request.
int QenClientAppSpecific::RespondMsgToSN(rmqClientMessage* msg) {
    if (!msg) return -1;
    const char* fromHeader = GetStringObjectFromBson(msg, "amqp_correlationId");
    std::string correlationId = fromHeader ? fromHeader : "";
    QEN_LOG(4).put("[%s] QenClientAppSpecific::RespondMsgToSN correlationId (%s)", appName_.c_str(),
                   correlationId.c_str());
    if (!IsCorelationIdInCallHandleMap(correlationId)) {
        QEN_LOG(4).put("[%s] QenClientAppSpecific::RespondMsgToSN Invalid correlationId (%s)", appName_.c_str(),
                       correlationId.c_str());
        return -1;
    }
    GenericCallHandlePtr handle = GetFromCallHandleMap(correlationId);
    if (!handle) {
        QEN_LOG(4).put("[%s] QenClientAppSpecific::RespondMsgToSN null handle for correlationId: %s", appName_.c_str(),
                       correlationId.c_str());
        return -1;
    }
    // Removed before writing, as in RespondMsg, so that a later purge does not end this call a
    // second time.
    RemoveFromCallHandleMap(correlationId);
    GenericUnifiedMsg envelope;
    std::string typeName;
    if (GetGenericUnifiedMsgForSN(envelope, msg, correlationId, typeName)) {
        handle->writer()->Last(envelope);
        QEN_LOG(4).put("[%s] RespondMsgToSN : Sent response with type (%s) correlationId (%s)", appName_.c_str(),
                       typeName.c_str(), correlationId.c_str());
        return 0;
    }
    // The handle is out of the map by now, so the call has to be ended here for the caller to hear
    // of the failure.
    handle->writer()->Error(pyr::rpc::AppStatus::APPLICATION_ERROR);
    QEN_LOG(4).put("[%s] RespondMsgToSN : Failed to send response with type (%s) correlationId (%s)", appName_.c_str(),
                   typeName.c_str(), correlationId.c_str());
    return -1;
}

// ---------------------------------------------------------------------------------------------------------------
// Call-handle maps.

bool QenClientAppSpecific::IsCorelationIdInCallHandleMap(const std::string& correlationId) {
    QEN_LOG(5).put("[%s] QenClientAppSpecific IsCorelationIdInCallHandleMap", appName_.c_str());
    // A shared lock lets lookups run side by side. The answer can be outdated as soon as the lock
    // is released, so callers still have to check the handle they fetch afterwards.
    boost::shared_lock<boost::shared_mutex> lock(mapLock_);
    return call_handle_map_.count(correlationId) != 0;
}

// The first handle for an id wins. A second one under the same id is dropped with a log line, and
// the first keeps its original arrival time.
void QenClientAppSpecific::AddToCallHandleMap(const std::string& correlationId, GenericCallHandlePtr handle) {
    QEN_LOG(5).put("[%s] QenClientAppSpecific AddToCallHandleMap", appName_.c_str());
    boost::unique_lock<boost::shared_mutex> lock(mapLock_);
    if (call_handle_map_.count(correlationId)) {
        QEN_LOG(3).put("[%s] QenClientAppSpecific AddToCallHandleMap Handle with corelationId (%s) already present",
                       appName_.c_str(), correlationId.c_str());
        return;
    }
    // Both maps change under one exclusive lock. PurgeStaleCallHandles walks timeMap_, so a handle
    // without a time entry would never be found stale.
    call_handle_map_[correlationId] = std::move(handle);
    timeMap_[correlationId] = NowNs();
}

// Returns a copy of the stored pointer, which stays usable after the entry is removed; an unknown
// id gives a null one.
GenericCallHandlePtr QenClientAppSpecific::GetFromCallHandleMap(const std::string& correlationId) {
    QEN_LOG(5).put("[%s] QenClientAppSpecific GetFromCallHandleMap", appName_.c_str());
    boost::shared_lock<boost::shared_mutex> lock(mapLock_);
    auto it = call_handle_map_.find(correlationId);
    return it == call_handle_map_.end() ? GenericCallHandlePtr() : it->second;
}

// Drops the entry from both maps and does not end the call; that is left to whoever fetched the
// handle. An unknown id is ignored.
void QenClientAppSpecific::RemoveFromCallHandleMap(const std::string& correlationId) {
    QEN_LOG(5).put("[%s] QenClientAppSpecific RemoveFromCallHandleMap", appName_.c_str());
    boost::unique_lock<boost::shared_mutex> lock(mapLock_);
    auto it = call_handle_map_.find(correlationId);
    if (it == call_handle_map_.end()) return;
    call_handle_map_.erase(it);
    timeMap_.erase(correlationId);
}

void QenClientAppSpecific::PurgeStaleCallHandles() {
    QEN_LOG(5).put("[%s] QenClientAppSpecific PurgeStaleCallHandles Begin", appName_.c_str());
    // Read before waiting for the lock, so a handle added during the wait can have a later time
    // than this. The signed difference is then negative and the handle is kept.
    int64_t now = NowNs();
    boost::unique_lock<boost::shared_mutex> lock(mapLock_);
    for (auto it = timeMap_.begin(); it != timeMap_.end();) {
        // A handle whose age equals the limit stays; one nanosecond more and it goes.
        if (now - it->second <= kStaleCallHandleNs) {
            ++it;
            continue;
        }
        // A copy is needed because erasing the entry destroys the key, which is used again below
        // for the log and the second map.
        std::string correlationId = it->first;
        QEN_LOG(4).put("[%s] QenClientAppSpecific PurgeStaleCallHandles Removing call handle, corelationId (%s)",
                       appName_.c_str(), correlationId.c_str());
        // erase returns the next entry, so the loop goes on from there without an increment.
        it = timeMap_.erase(it);
        auto handle = call_handle_map_.find(correlationId);
        if (handle != call_handle_map_.end()) {
            // Ends the call so that the peer is not left waiting. This runs with mapLock_ held
            // exclusively, and the lock is not recursive, so nothing triggered here on this thread
            // may call back into the methods that use the map.
            if (handle->second) handle->second->writer()->Error(pyr::rpc::AppStatus::ABORTED);
            call_handle_map_.erase(handle);
        } else {
            QEN_LOG(4).put(
                "[%s] QenClientAppSpecific PurgeStaleCallHandles call handle associated with corelationId "
                "(%s) not found in call_handle_map_",
                appName_.c_str(), correlationId.c_str());
        }
    }
    QEN_LOG(5).put("[%s] QenClientAppSpecific PurgeStaleCallHandles End", appName_.c_str());
}

void QenClientAppSpecific::PurgeCallHandleMap() {
    QEN_LOG(4).put("[%s] QenClientAppSpecific PurgeCallHandleMap", appName_.c_str());
    // Declared before the lock, and so destroyed after it: the handles are released once mapLock_
    // is free again, and their destructors can't block on it. The calls get neither Last nor Error
    // from here.
    boost::unordered_map<std::string, GenericCallHandlePtr> handles;
    boost::unique_lock<boost::shared_mutex> lock(mapLock_);
    handles.swap(call_handle_map_);
    timeMap_.clear();
}

size_t QenClientAppSpecific::CallHandleCount() {
    boost::shared_lock<boost::shared_mutex> lock(mapLock_);
    return call_handle_map_.size();
}

// ---------------------------------------------------------------------------------------------------------------
// Records for the application.

void QenClientAppSpecific::SendMsgToVertical(rmqClientMessage* msg, bool forSN) {
    QEN_LOG(5).put("[%s]  SendMsgToVertical", appName_.c_str());
    // Without an owner the record is dropped. The call passes a plain pointer, and
    // SendNoticeToVertical passes one to its own stack.
    if (owner_) owner_->HandleRxMessage(msg, forSN);
}

void QenClientAppSpecific::SendErrorToVertical(int errorCode, const std::string& correlationId, bool forSN) {
    QEN_LOG(5).put("[%s] SendErrorToVertical", appName_.c_str());
    // Called on the class and not through owner_, so errors are delivered even when this layer has
    // no owner.
    QenClient::DeliverError(errorCode, correlationId, appName_, forSN);
}

void QenClientAppSpecific::SendRegistrationAckToVertical(bool forSN) {
    QEN_LOG(5).put("[%s]  SendRegistrationAckToVertical, SN: %d", appName_.c_str(), forSN ? 1 : 0);
    SendNoticeToVertical(NoticeKind::RegistrationAck, forSN);
}

void QenClientAppSpecific::SendCloseToVertical(bool forSN) {
    QEN_LOG(4).put("[%s] Send Close Msg to Vertical", appName_.c_str());
    SendNoticeToVertical(NoticeKind::Close, forSN);
}

// Builds a registration ack (type 2) or a close notice (type 5) on the stack and hands it to the
// application. Its strings and header are borrowed from this object and this call, so a receiver
// that wants them later has to copy them.
void QenClientAppSpecific::SendNoticeToVertical(NoticeKind kind, bool forSN) {
    const bool ack = kind == NoticeKind::RegistrationAck;
    const char* op = ack ? "SendRegistrationAckToVertical" : "SendCloseToVertical";
    const uint32_t type = ack ? 2 : 5;

    // Has to stay in scope until SendMsgToVertical returns, since the record takes its header
    // bytes from it. Finish comes before the bytes and length are read.
    BsonDocument header;
    header.AppendInt64("msg_type", type);
    header.AppendString("app_type", appName_);
    header.AppendString("app_id", "pyr");
    header.Finish();

    rmqClientMessage record;
    // Fields that are not set below, such as the payload and the routing key, reach the
    // application as null or zero.
    std::memset(&record, 0, sizeof record);
    record.type = type;
    // Points into appName_, not at a heap copy, so this record must not be given to
    // FreeVerticalMsg, which would free it.
    record.app_type = const_cast<char*>(appName_.c_str());
    record.cookie = -1;
    record.header_bytes = header.Bytes();
    record.header_bytes_len = header.Length();

    uint32_t major = 0, minor = 0;
    if (!forSN) {
        if (owner_ && owner_->GetMpVersion(&major, &minor)) {
            if (ack) {
                QEN_LOG(4).put("[%s] QenClientAppSpecific %s mp_major_version is (%d) mp_minor_version is (%d)",
                               appName_.c_str(), op, static_cast<int>(major), static_cast<int>(minor));
            } else {
                QEN_LOG(5).put("[%s] QenClientAppSpecific %s mp_major_version is (%d) mp_minor_version is (%d)",
                               appName_.c_str(), op, static_cast<int>(major), static_cast<int>(minor));
            }
        } else {
            // Resets both numbers in case the failed call wrote to them; the application then sees
            // 0.0 for an unknown version.
            major = minor = 0;
            QEN_LOG(4).put("[%s] QenClientAppSpecific %s major and minor version numbers not yet received",
                           appName_.c_str(), op);
        }
    } else if (owner_ && owner_->GetMpVersionSNQenClient(&major, &minor)) {
        // For an SN, success with 0.0 differs from failure: the first is reported as 9.0, the
        // second as 0.0. A real version such as 0.3 passes unchanged, because both numbers must be
        // zero for the default to apply.
        if (major == 0 && minor == 0) {
            QEN_LOG(4).put(
                "[%s] QenClientAppSpecific %s for SN mp_major_version and mp_minor_version not yet "
                "received. Setting default",
                appName_.c_str(), op);
            major = 9;
            minor = 0;
        }
        QEN_LOG(4).put("[%s] QenClientAppSpecific %s for SN mp_major_version is (%d) mp_minor_version is (%d)",
                       appName_.c_str(), op, static_cast<int>(major), static_cast<int>(minor));
    } else {
        major = minor = 0;
        QEN_LOG(4).put("[%s] QenClientAppSpecific %s for SN major and minor version numbers not yet received",
                       appName_.c_str(), op);
    }
    record.mp_major_version = major;
    record.mp_minor_version = minor;

    QEN_LOG(5).put("[%s]  %s : Invoking vertical callback", appName_.c_str(), op);
    // The header and the record are both still alive during this call and go away when the method
    // returns.
    SendMsgToVertical(&record, forSN);
    QEN_LOG(5).put("[%s]  %s : Destroying bson header", appName_.c_str(), op);
}

// Prepares the record that will carry the reply to request. On success the reply owns its strings
// and header, to be released with FreeVerticalMsg. Its pointer fields are overwritten without
// being freed, so it has to arrive without owned data. On failure the strings made here are freed
// and set to null, but the cookie and type may already be filled in.
bool QenClientAppSpecific::PopulateObserverRmqMsg(rmqClientMessage* reply, const rmqClientMessage* request) {
    QEN_LOG(5).put("[%s] QenClientAppSpecific PopulateObserverRmqMsg", appName_.c_str());
    if (!reply || !request) return false;
    reply->cookie = request->cookie;
    uint32_t responseType;
    // Maps the request's type to that of its reply: 10 gives 9, 8 gives 11, and 4 and 12 both give
    // 12. Another type fails before anything is allocated.
    switch (request->type) {
        case 10:
            responseType = 9;
            break;
        case 4:
        case 12:
            responseType = 12;
            break;
        case 8:
            responseType = 11;
            break;
        default:
            QEN_LOG(4).put("[%s] QenClientAppSpecific::PopulateObserverRmqMsg Unknown Message type: (%d)",
                           appName_.c_str(), static_cast<int>(request->type));
            return false;
    }
    QEN_LOG(5).put("[%s] QenClientAppSpecific::PopulateObserverRmqMsg Message Type: (%d), Response Type: (%d)",
                   appName_.c_str(), static_cast<int>(request->type), static_cast<int>(responseType));
    reply->type = responseType;
    reply->app_type = CopyText(appName_);
    if (!reply->app_type) {
        QEN_LOG(4).put("[%s] QenClientAppSpecific::PopulateObserverRmqMsg Failed to allocate appType",
                       appName_.c_str());
        return false;
    }
    // Copied to the heap even though it is a constant, because FreeVerticalMsg frees app_id.
    reply->app_id = CopyText("unused");
    if (!reply->app_id) {
        QEN_LOG(4).put("[%s] QenClientAppSpecific::PopulateObserverRmqMsg Failed to allocate appId", appName_.c_str());
        std::free(reply->app_type);
        reply->app_type = nullptr;
        return false;
    }
    // A request without a header is fine and gets a reply without one; the header field is not
    // written, so it keeps what the caller put there. A request that has a header must also have a
    // correlation id, or the lookup below fails.
    if (!RecordHasHeader(request)) return true;

    // Allocated before the lookup, so from here on each exit either attaches the document to the
    // reply or destroys it.
    bson_t* doc = NewBsonDocument();
    if (!doc) {
        QEN_LOG(4).put("[%s] QenClientAppSpecific::PopulateObserverRmqMsg Failed to allocate bson obj",
                       appName_.c_str());
        std::free(reply->app_type);
        std::free(reply->app_id);
        reply->app_type = reply->app_id = nullptr;
        return false;
    }
    const char* correlationId = FindRecordHeaderString(request, "amqp_correlationId");
    if (correlationId) {
        QEN_LOG(5).put("[%s] QenClientAppSpecific::PopulateObserverRmqMsg Adding Correlation ID (%s) to response",
                       appName_.c_str(), correlationId);
        BsonAppendString(doc, "amqp_correlationId", correlationId);
        // Ownership of the document passes to the reply here.
        reply->header = doc;
        return true;
    }
    QEN_LOG(3).put("[%s] QenClientAppSpecific::PopulateObserverRmqMsg Failed to get Correlation ID", appName_.c_str());
    // Undoes the work in full, so the caller has nothing of this method's to free after a false.
    DestroyBsonDocument(doc);
    std::free(reply->app_type);
    std::free(reply->app_id);
    reply->app_type = reply->app_id = nullptr;
    return false;
}

// Releases what the record owns, not the record itself. The strings and payload must come from
// malloc. Clearing the pointers makes a second call harmless, since free ignores null and the
// header is tested first.
void QenClientAppSpecific::FreeVerticalMsg(rmqClientMessage* msg) {
    if (!msg) return;
    std::free(msg->app_type);
    std::free(msg->app_id);
    if (msg->header) DestroyBsonDocument(msg->header);
    std::free(msg->payload);
    std::free(msg->routing_key);
    msg->app_type = msg->app_id = msg->routing_key = nullptr;
    msg->header = nullptr;
    // Cleared without being freed: the record does not own these bytes.
    msg->header_bytes = nullptr;
    msg->header_bytes_len = 0;
    msg->payload = nullptr;
    msg->payload_len = 0;
}

// ---------------------------------------------------------------------------------------------------------------
// App-init.

void QenClientAppSpecific::AddToSeqToCallHandleMap(uint32_t seq, GenericCallHandlePtr handle) {
    QEN_LOG(5).put("[%s] QenClientAppSpecific AddToSeqToCallHandleMap", appName_.c_str());
    // The app-init map has its own mutex, so this work does not wait on mapLock_.
    std::lock_guard<std::mutex> lock(seqMutex_);
    // As in AddToCallHandleMap, the first handle stays and a duplicate sequence number is logged
    // and dropped.
    if (seqMap_.count(seq)) {
        QEN_LOG(3).put("[%s] QenClientAppSpecific AddToSeqCallHandleMap Handle with seq (%d) already present",
                       appName_.c_str(), static_cast<int>(seq));
        return;
    }
    seqMap_[seq] = std::move(handle);
}

boost::optional<GenericCallHandlePtr> QenClientAppSpecific::GetFromSeqToCallHandleMap(uint32_t seq) {
    QEN_LOG(5).put("[%s] QenClientAppSpecific GetFromSeqToCallHandleMap", appName_.c_str());
    std::lock_guard<std::mutex> lock(seqMutex_);
    auto it = seqMap_.find(seq);
    if (it == seqMap_.end()) {
        QEN_LOG(4).put(
            "[%s] QenClientAppSpecific GetFromSeqToCallHandleMap: call_handle corresponding to seq %d not "
            "found",
            appName_.c_str(), static_cast<int>(seq));
        // none means that the number is unknown, which a caller can tell from an entry that holds
        // a null handle.
        return boost::none;
    }
    return it->second;
}

void QenClientAppSpecific::DeleteFromSeqToCallHandleMap(uint32_t seq) {
    QEN_LOG(5).put("[%s] QenClientAppSpecific DeleteFromSeqToCallHandleMap", appName_.c_str());
    std::lock_guard<std::mutex> lock(seqMutex_);
    // Erasing an unknown number does nothing, so callers need not check first.
    seqMap_.erase(seq);
}

void QenClientAppSpecific::BuildAppInitMsg(quorin::pyr::messaging::appinit::AppInitMsg& msg) {
    QEN_LOG(5).put("[%s] BuildAppInitMsg Begin", appName_.c_str());
    msg.set_app_name(appName_);
    QEN_LOG(5).put("[%s] BuildAppInitMsg End", appName_.c_str());
}

// Builds the app-init envelope with the same two hooks as ordinary records, but under a fixed type
// name and without a record. A layer that needs app-init must therefore know kAppInitTypeName in
// both. The envelope leaves here without a tracking id, which SendAppInitRequest adds.
bool QenClientAppSpecific::GetAppInitUnifiedMsg(GenericUnifiedMsg& out) {
    QEN_LOG(5).put("[%s] QenClientAppSpecific::GetAppInitUnifiedMsg: ", appName_.c_str());
    std::unique_ptr<AggSvcMpUnifiedMsg> unified(GetMpUnifiedMsg(kAppInitTypeName));
    if (!unified) {
        QEN_LOG(3).put("[%s] QenClientAppSpecific::GetAppInitUnifiedMsg Unable to get MpUnifiedMsg", appName_.c_str());
        return false;
    }
    // The cast gives null both when the hook returns null and when it returns another type, so the
    // one check below covers both.
    auto* msg =
        dynamic_cast<quorin::pyr::messaging::appinit::AppInitMsg*>(GetRequestMsg(unified.get(), kAppInitTypeName));
    if (!msg) {
        QEN_LOG(3).put("[%s] QenClientAppSpecific::GetAppInitUnifiedMsg msg NULL for type %s", appName_.c_str(),
                       kAppInitTypeName);
        return false;
    }
    // Writes into the sub-message, so the serialization of the outer message below includes it.
    BuildAppInitMsg(*msg);
    std::string bytes;
    if (!unified->SerializeToString(&bytes)) {
        QEN_LOG(4).put("[%s] QenClientAppSpecific::GetAppInitUnifiedMsg: Could not serialize to string.",
                       appName_.c_str());
        return false;
    }
    out.set_payload(bytes);
    return true;
}

// Sends app-init as an RPC under seq. True means that the owner accepted the request, not that it
// has been answered; the outcome is reported through FinishInitHandshake.
bool QenClientAppSpecific::SendAppInitRequest(uint32_t seq) {
    GenericUnifiedMsg envelope;
    if (!GetAppInitUnifiedMsg(envelope)) return false;
    uint64_t first = 0, second = 0;
    // There is no record to take an id from, so a random UUID becomes the tracking id and its text
    // serves as the observer's correlation id.
    GenerateRandomUuid(first, second);
    auto* tracking = envelope.mutable_cookies()->mutable_tracking_id();
    tracking->set_hi(first);
    tracking->set_lo(second);
    std::string trackingIdStr = UuidMsgToString(*tracking);

    int result = -1;
    // The record is null because this request does not come from the application. seq goes to the
    // observer and the owner alike, so that both refer to the same handshake.
    RpcCallObserver* observer = GetRpcCallObserver(nullptr, trackingIdStr, seq);
    // Left empty on purpose: an empty target stands for the Master ZOR, as in SendRequest.
    std::string zorUuid;
    if (observer && owner_)
        result = owner_->RpcMsgHandler(envelope, zorUuid, observer, seq);
    else
        delete observer;
    QEN_LOG(4).put("[%s] AppInit request: seq (%d), Master ZOR (%s), ret (%d), trackingIdStr (%s).", appName_.c_str(),
                   static_cast<int>(seq), "", result, trackingIdStr.c_str());
    return result == 0;
}

bool QenClientAppSpecific::FinishInitHandshake(uint32_t seq, bool success) {
    QEN_LOG(4).put("[%s] FinishInitHandshake Seq (%d) (%s)", appName_.c_str(), static_cast<int>(seq),
                   success ? "Success" : "Failed");
    // Without an owner there is no handshake to complete, and the result is false even if success
    // is true.
    return owner_ ? owner_->CompleteAppInitHanshake(seq, success) : false;
}

}  // namespace pyr
