/*
 * Turns the callbacks of an outgoing call into what the application is told. PublishObserver
 * reports just the outcome of a publish, while ReplyObserver stores the response in Next and lets
 * the layer deliver it in CallStatus, under the layer's response mutex. Both are templates over
 * the layer, which supplies the names, flags and handlers as static members and methods. Since
 * CallStatus ends in delete this, an observer must be created with new, and nobody may touch it
 * after that call.
 */
#pragma once

// The call observers of the two aggregation-service layers. Each holds a weak reference to the layer that made
// it and deletes itself at the end of CallStatus, whether or not the layer is still there.

#include <boost/weak_ptr.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/UuidMsg.h"
#include "platform/rmq/rmqClient.h"
#include "qen/QenClientAppSpecific.h"
#include "qen/QenLog.h"
#include "qen/QenRpcTypes.h"

namespace google::protobuf {
class Message;
}

namespace pyr {

// A reply template as PopulateObserverRmqMsg leaves it: its fields are released with the record.
std::shared_ptr<rmqClientMessage> NewReplyRecord();

// Completes the reply record with the type name and routing key, takes the first present sub-message of
// `candidates` as its payload and hands it to the application; the record is released on every path.
void CompleteAndDeliverReply(QenClientAppSpecific& layer, rmqClientMessage* record, const std::string& typeName,
                             const std::string& zorUuid,
                             const std::vector<const google::protobuf::Message*>& candidates, bool forSN);

// Layer must offer SendErrorToVertical, GetAppName and a static PublishForSN.
template <class Layer>
class PublishObserver : public VoidCallObserver {
public:
    PublishObserver(boost::weak_ptr<Layer> owner, std::string correlationId)
        : owner_(std::move(owner)), correlationId_(std::move(correlationId)) {
        QEN_LOG(5).put("VoidMsgObserver  Ctor");
    }
    // The message carries nothing to keep, so the outcome is left to CallStatus.
    void Next(const quorin::pyr::VoidMsg&) override {
        if (!owner_.lock()) {
            QEN_LOG(3).put("QenClient has been destroyed already.");
        }
    }
    void CallStatus(const pyr::rpc::Status& status) override {
        // Holding the shared pointer for the whole method keeps the layer alive until its handler
        // has returned.
        boost::shared_ptr<Layer> owner = owner_.lock();
        if (!owner) {
            QEN_LOG(3).put("QenClient has been destroyed already.");
        } else if (status.code() == 0) {
            // Success travels the same way as failure: code 0 for a good status, 1 for any other,
            // both under the correlation id given to the constructor.
            owner->SendErrorToVertical(0, correlationId_, Layer::PublishForSN());
        } else {
            QEN_LOG(4).put("[%s] VoidMsgObserver::CallStatus (%s)", owner->GetAppName().c_str(),
                           status.ToString().c_str());
            owner->SendErrorToVertical(1, correlationId_, Layer::PublishForSN());
        }
        delete this;
    }
    const std::string& correlationId() const { return correlationId_; }
    const std::string& zorUuid() const { return zorUuid_; }
    void setZorUuid(const std::string& uuid) { zorUuid_ = uuid; }

private:
    boost::weak_ptr<Layer> owner_;
    std::string correlationId_;
    std::string zorUuid_;
};

// Layer must also offer kReplyObserverName, a C string, as well as kLogRpcResponse, ResponseMutex,
// HandleReply and DeleteFromSeqToCallHandleMap.
template <class Layer>
class ReplyObserver : public RpcCallObserver {
public:
    ReplyObserver(boost::weak_ptr<Layer> owner, std::string correlationId, uint32_t seq)
        : reply_(NewReplyRecord()), seq_(seq), owner_(std::move(owner)), correlationId_(std::move(correlationId)) {
        QEN_LOG(5).put("%s  Ctor", Layer::kReplyObserverName);
    }
    void Next(const GenericUnifiedMsg& msg) override {
        boost::shared_ptr<Layer> owner = owner_.lock();
        if (!owner) {
            QEN_LOG(3).put("QenClient has been destroyed already.");
            return;
        }
        if (Layer::kLogRpcResponse) {
            std::string tracking = msg.has_cookies() && msg.cookies().has_tracking_id()
                                       ? UuidMsgToString(msg.cookies().tracking_id())
                                       : "";
            QEN_LOG(4).put("[%s] Rpc response with correlationId: (%s), trackingId: (%s).", owner->GetAppName().c_str(),
                           msg.has_ctrl_header() ? msg.ctrl_header().correlation_id().c_str() : "", tracking.c_str());
        }
        QEN_LOG(5).put("%s::Next Begin", Layer::kReplyObserverName);
        // A copy is needed because the response is used later, in CallStatus. If Next runs more
        // than once, the last message wins; if it never runs, HandleReply gets an empty one.
        response_.CopyFrom(msg);
        QEN_LOG(5).put("%s::Next End", Layer::kReplyObserverName);
    }
    void CallStatus(const pyr::rpc::Status& status) override {
        boost::shared_ptr<Layer> owner = owner_.lock();
        if (!owner) {
            QEN_LOG(3).put("QenClient has been destroyed already.");
            delete this;
            return;
        }
        PYR_LOG(status.code() == 0 ? 5 : 4)
            .subcomp("qen-client")
            .put("%s::CallStatus (%s)", Layer::kReplyObserverName, status.ToString().c_str());
        // Declared after owner, so the mutex is unlocked before the last reference to the layer
        // that holds it can go.
        std::lock_guard<std::mutex> lock(owner->ResponseMutex());
        // The handler may use this observer during the call but must not keep or delete it.
        owner->HandleReply(status, response_, this);
        // A seq of 0 means there is no map entry to remove.
        if (Layer::kLogRpcResponse && seq_ != 0) owner->DeleteFromSeqToCallHandleMap(seq_);
        delete this;
    }

    // Borrowed: valid until DropReply or the end of CallStatus, and null after DropReply.
    rmqClientMessage* reply() { return reply_.get(); }
    void DropReply() { reply_.reset(); }
    uint32_t seq() const { return seq_; }
    const std::string& correlationId() const { return correlationId_; }
    const std::string& zorUuid() const { return zorUuid_; }
    void setZorUuid(const std::string& uuid) { zorUuid_ = uuid; }

private:
    std::shared_ptr<rmqClientMessage> reply_;
    uint32_t seq_;
    boost::weak_ptr<Layer> owner_;
    GenericUnifiedMsg response_;
    std::string correlationId_;
    std::string zorUuid_;
};

}  // namespace pyr
