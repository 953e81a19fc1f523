/*
 * Builds, checks and reads the small BSON documents that travel as record headers, on top of
 * libbson. Writers append to an owned document and either let it be destroyed or release it to the
 * caller. Readers given raw bytes first pass them through the length and structure check, and only
 * then walk the elements. Record lookups pick between the document object and the raw bytes, and
 * both ways end in the same element walk.
 */
#include "qen/BsonHeader.h"

#include <bson/bson.h>

#include <cstring>

#include "platform/rmq/rmqClient.h"

namespace pyr {

BsonDocument::BsonDocument() : doc_(bson_new()) {}

BsonDocument::~BsonDocument() {
    if (doc_) bson_destroy(doc_);
}

bool BsonDocument::AppendString(const char* key, const std::string& value) {
    if (!doc_ || finished_) return false;
    return BsonAppendString(doc_, key, value);
}

bool BsonDocument::AppendInt64(const char* key, int64_t value) {
    if (!doc_ || finished_) return false;
    return bson_append_int64(doc_, key, -1, value);
}

const uint8_t* BsonDocument::Bytes() const { return doc_ ? bson_get_data(doc_) : nullptr; }

uint32_t BsonDocument::Length() const { return doc_ ? doc_->len : 0; }

// Clearing doc_ stops the destructor from destroying the document a second time. Afterwards
// appends return false, Bytes gives nullptr and Length gives 0.
bson_t* BsonDocument::Release() {
    bson_t* doc = doc_;
    doc_ = nullptr;
    return doc;
}

void DestroyBsonDocument(bson_t* doc) {
    if (doc) bson_destroy(doc);
}

bson_t* NewBsonDocument() { return bson_new(); }

bool BsonAppendString(bson_t* doc, const char* key, const std::string& value) {
    if (!doc || !key) return false;
    return bson_append_utf8(doc, key, -1, value.c_str(), static_cast<int>(value.size()));
}

uint32_t ValidatedBsonLength(const uint8_t* bytes, size_t available) {
    // Five bytes is the smallest BSON document: a four-byte length and the terminating zero.
    if (!bytes || available < 5) return 0;
    uint8_t prefix[4];
    std::memcpy(prefix, bytes, sizeof prefix);
    // The prefix is little-endian on every host, so bytes 16 00 00 00 (hex) give 22.
    uint32_t length = static_cast<uint32_t>(prefix[0]) | (static_cast<uint32_t>(prefix[1]) << 8) |
                      (static_cast<uint32_t>(prefix[2]) << 16) | (static_cast<uint32_t>(prefix[3]) << 24);
    if (length < 5 || length > kMaxBsonHeaderLength || length > available) return 0;
    bson_t doc;
    if (!bson_init_static(&doc, bytes, length)) return 0;
    size_t offset = 0;
    if (!bson_validate(&doc, BSON_VALIDATE_NONE, &offset)) return 0;
    return length;
}

const char* FindBsonString(const bson_t* doc, const char* key) {
    if (!doc || !key) return nullptr;
    bson_iter_t iter;
    if (!bson_iter_init(&iter, doc)) return nullptr;
    while (bson_iter_next(&iter)) {
        // The type is tested before the name, so an integer element called `key` does not end the
        // search.
        if (BSON_ITER_HOLDS_UTF8(&iter) && std::strcmp(bson_iter_key(&iter), key) == 0) {
            return bson_iter_utf8(&iter, nullptr);
        }
    }
    return nullptr;
}

const char* FindBsonString(const uint8_t* bytes, size_t available, const char* key) {
    uint32_t length = ValidatedBsonLength(bytes, available);
    if (length == 0) return nullptr;
    bson_t doc;
    if (!bson_init_static(&doc, bytes, length)) return nullptr;
    // The iterator's pointers refer to `bytes`, not to the stack view.
    return FindBsonString(&doc, key);
}

const char* FindRecordHeaderString(const rmqClientMessage* record, const char* key) {
    if (!record) return nullptr;
    if (record->header) return FindBsonString(record->header, key);
    if (record->header_bytes) return FindBsonString(record->header_bytes, record->header_bytes_len, key);
    return nullptr;
}

bool RecordHasHeader(const rmqClientMessage* record) { return record && (record->header || record->header_bytes); }

}  // namespace pyr
