/*
 * Creates the records that carry replies to an application, and fills and sends one when a reply
 * has arrived. NewReplyRecord ties the release of the fields to the record's lifetime;
 * CompleteAndDeliverReply finishes the header, adds the payload and hands the record to the layer.
 */
#include "qen/AggSvcLayerObservers.h"

#include <bson/bson.h>
#include <google/protobuf/message.h>

#include "qen/BsonHeader.h"

namespace pyr {

std::shared_ptr<rmqClientMessage> NewReplyRecord() {
    auto* record = new rmqClientMessage;
    // FreeVerticalMsg may meet a record that was never filled, so each pointer must start out
    // null.
    std::memset(record, 0, sizeof *record);
    return std::shared_ptr<rmqClientMessage>(record, [](rmqClientMessage* r) {
        QenClientAppSpecific::FreeVerticalMsg(r);
        delete r;
    });
}

void CompleteAndDeliverReply(QenClientAppSpecific& layer, rmqClientMessage* record, const std::string& typeName,
                             const std::string& zorUuid,
                             const std::vector<const google::protobuf::Message*>& candidates, bool forSN) {
    const char* app = layer.GetAppName().c_str();
    bson_t* doc = record->header;
    // Detached so that the document is released once, by DestroyBsonDocument below.
    record->header = nullptr;
    if (!doc) {
        QEN_LOG(3).put("[%s] No bson header present in response message", app);
    } else {
        BsonAppendString(doc, "__TypeId__", typeName);
        BsonAppendString(doc, "amqp_routing_key", zorUuid);
        // Read only after both appends, which can move the buffer.
        record->header_bytes = bson_get_data(doc);
        record->header_bytes_len = doc->len;
        const google::protobuf::Message* chosen = nullptr;
        for (const auto* candidate : candidates) {
            if (candidate) {
                chosen = candidate;
                break;
            }
        }
        if (chosen) {
            size_t size = chosen->ByteSizeLong();
            // An empty message has size 0, and malloc(0) may return null, which would look like a
            // failure.
            void* payload = std::malloc(size ? size : 1);
            if (!payload || !chosen->SerializeToArray(payload, static_cast<int>(size))) {
                std::free(payload);
                QEN_LOG(3).put("[%s] HandleMpResponse Failed to serialize protobuf msg to array", app);
            } else {
                record->payload = payload;
                record->payload_len = size;
                layer.SendMsgToVertical(record, forSN);
            }
        }
        // These bytes belong to doc, so FreeVerticalMsg must not see them.
        record->header_bytes = nullptr;
        record->header_bytes_len = 0;
        DestroyBsonDocument(doc);
    }
    QenClientAppSpecific::FreeVerticalMsg(record);
}

}  // namespace pyr
