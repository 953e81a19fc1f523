#pragma once

// The few BSON operations the record headers need, over libbson.

// The library's own declaration: bson_t carries an alignment that a bare forward declaration would drop.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct rmqClientMessage;

namespace pyr {

// Largest header accepted from a peer.
constexpr uint32_t kMaxBsonHeaderLength = 16u * 1024u * 1024u;

// A document being built; appends go in order, Finish seals it. Owns its bson_t until Release.
class BsonDocument {
public:
    BsonDocument();
    ~BsonDocument();
    BsonDocument(const BsonDocument&) = delete;
    BsonDocument& operator=(const BsonDocument&) = delete;

    bool AppendString(const char* key, const std::string& value);
    bool AppendInt64(const char* key, int64_t value);
    // Refuses further appends; the bytes are final.
    void Finish() { finished_ = true; }
    bool Finished() const { return finished_; }

    const uint8_t* Bytes() const;
    uint32_t Length() const;
    bson_t* Get() const { return doc_; }
    // Hands the document to the caller, who destroys it with DestroyBsonDocument.
    bson_t* Release();

private:
    bson_t* doc_;
    bool finished_ = false;
};

void DestroyBsonDocument(bson_t* doc);
// A new heap document; nullptr when it cannot be allocated.
bson_t* NewBsonDocument();
bool BsonAppendString(bson_t* doc, const char* key, const std::string& value);

// Length of the finished document in the `available` bytes at `bytes`, taken from its own prefix once the whole
// document has been checked within them (prefix within [5, min(available, kMaxBsonHeaderLength)], terminator,
// element structure); 0 when any check fails. Nothing past `available` is read.
uint32_t ValidatedBsonLength(const uint8_t* bytes, size_t available);

// The first string element named exactly `key`; other element types of that name are skipped. The pointer lives as
// long as the document. nullptr when absent or when the bytes are not a valid document.
const char* FindBsonString(const bson_t* doc, const char* key);
const char* FindBsonString(const uint8_t* bytes, size_t available, const char* key);

// The record's header, as a document object or as delivered bytes, whichever it holds (the object first).
const char* FindRecordHeaderString(const rmqClientMessage* record, const char* key);
bool RecordHasHeader(const rmqClientMessage* record);

}  // namespace pyr
