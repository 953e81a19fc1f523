// The header helpers of the messaging client's receive path.
#include <cstring>

#include "aggsvc/AggSvcLog.h"
#include "aggsvc/AggSvcQenClient.h"
#include "platform/rmq/rmqClient.h"
#include "qen/BsonHeader.h"

namespace {

// Null outputs are skipped and unknown keys ignored. A name the header lacks leaves the caller's
// string as it was, and a repeated key leaves the last value.
void AssignKnown(const char* key, const char* value, std::string* typeId, std::string* correlationId,
                 std::string* replyTo) {
    if (std::strcmp(key, "__TypeId__") == 0) {
        if (typeId) *typeId = value;
    } else if (std::strcmp(key, "amqp_correlationId") == 0) {
        if (correlationId) *correlationId = value;
    } else if (std::strcmp(key, "amqp_replyTo") == 0) {
        if (replyTo) *replyTo = value;
    }
}

// Walks `header`, copying string and 64-bit elements into `fill` (when given).
void IterateHeader(const char* label, const bson_t* header, bson_t* fill, std::string* typeId,
                   std::string* correlationId, std::string* replyTo) {
    bson_iter_t iter;
    if (!bson_iter_init(&iter, header)) return;
    AGG_LOG(aggsvc_log::kVerbose).put("[%s] Iterating headers ...\n", label);
    while (bson_iter_next(&iter)) {
        const char* key = bson_iter_key(&iter);
        switch (bson_iter_type(&iter)) {
            case BSON_TYPE_UTF8: {
                const char* value = bson_iter_utf8(&iter, nullptr);
                AGG_LOG(aggsvc_log::kVerbose).put("BSON_STRING key:[%s] value:[%s]\n", key, value);
                // The element is copied with its type; -1 lets libbson measure the nul-terminated
                // key itself.
                if (fill) bson_append_iter(fill, key, -1, &iter);
                AssignKnown(key, value, typeId, correlationId, replyTo);
                break;
            }
            case BSON_TYPE_INT64: {
                AGG_LOG(aggsvc_log::kVerbose)
                    .put("BSON_LONG key:[%s] value:[%ld]\n", key, static_cast<long>(bson_iter_int64(&iter)));
                if (fill) bson_append_iter(fill, key, -1, &iter);
                break;
            }
            // Other types are logged and dropped, so a correlation id sent as a 32-bit integer,
            // for example, reaches neither `fill` nor the output strings.
            default:
                AGG_LOG(aggsvc_log::kVerbose).put("BSON Type [%d]\n", static_cast<int>(bson_iter_type(&iter)));
                break;
        }
    }
    AGG_LOG(aggsvc_log::kVerbose).put("[%s] Iterating headers done\n", label);
}

}  // namespace

bool AggSvcQenClient::GetAmqpHeaders(const rmqClientMessage* record, bson_t* fill, std::string* typeId,
                                     std::string* correlationId, std::string* replyTo, bool headerIsDocument) {
    // Emptied before the first check, so that the early false returns leave no elements of an
    // earlier record behind. `fill` must already be an initialised document.
    if (fill) bson_reinit(fill);
    if (!record) return false;
    if (headerIsDocument) {
        if (!record->header) return false;
        IterateHeader("GetAmqpHeaders", record->header, fill, typeId, correlationId, replyTo);
        return true;
    }
    if (!record->header_bytes) return false;
    // A peer's bytes are trusted only once the whole document checks out within what was delivered.
    uint32_t length = pyr::ValidatedBsonLength(record->header_bytes, record->header_bytes_len);
    if (length == 0) return false;
    // The view borrows the record's bytes and copies nothing, so it needs no bson_destroy, but the
    // record must stay alive during the walk. Its length is the validated one, not the delivered
    // one.
    bson_t view;
    if (!bson_init_static(&view, record->header_bytes, length)) return false;
    IterateHeader("GetAmqpHeaders", &view, fill, typeId, correlationId, replyTo);
    return true;
}

void AggSvcQenClient::ExtractAmqpHeaders(const rmqClientMessage* record, std::string* typeId,
                                         std::string* correlationId, std::string* replyTo) {
    // Without a header document the outputs stay unchanged and the caller gets no signal, so
    // strings that were empty before the call are the way to notice it.
    if (!record || !record->header) return;
    IterateHeader("helper", record->header, nullptr, typeId, correlationId, replyTo);
}
