/*
 * Checks how string fields are found in a BSON header that arrives as a bson_t, as raw bytes or
 * inside an rmqClientMessage. Raw bytes go through ValidatedBsonLength, which returns the
 * document's length or 0, and a damaged buffer must then give a null result from the lookups too.
 * The record lookup chooses between a document object and delivered bytes.
 */
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/rmq/rmqClient.h"
#include "qen/BsonHeader.h"

namespace pyr {
namespace {

// Copies exactly the document's own length, so the vector has no spare bytes behind it.
std::vector<uint8_t> Bytes(const bson_t* doc) {
    const uint8_t* data = bson_get_data(doc);
    return std::vector<uint8_t>(data, data + doc->len);
}

TEST(BsonHeader, FindsFirstStringElementAndSkipsOtherTypes) {
    bson_t* doc = bson_new();
    bson_append_int64(doc, "amqp_correlationId", -1, 7);
    bson_append_utf8(doc, "amqp_correlationId", -1, "abc", -1);
    // BSON allows repeated keys. The integer under the same key is skipped and the first string
    // wins over this one.
    bson_append_utf8(doc, "amqp_correlationId", -1, "second", -1);
    EXPECT_STREQ(FindBsonString(doc, "amqp_correlationId"), "abc");
    // A key that is just a prefix of a stored one must not match.
    EXPECT_EQ(FindBsonString(doc, "amqp_correlation"), nullptr);
    std::vector<uint8_t> bytes = Bytes(doc);
    EXPECT_STREQ(FindBsonString(bytes.data(), bytes.size(), "amqp_correlationId"), "abc");
    bson_destroy(doc);
}

TEST(BsonHeader, ValidatesDeliveredBytesBeforeReadingThem) {
    BsonDocument doc;
    ASSERT_TRUE(doc.AppendString("__TypeId__", "x.y.Z"));
    ASSERT_TRUE(doc.AppendInt64("msg_type", 2));
    doc.Finish();
    // Once finished, the document refuses further fields, so its bytes and length stay as they
    // are.
    EXPECT_FALSE(doc.AppendString("late", "no"));
    std::vector<uint8_t> good(doc.Bytes(), doc.Bytes() + doc.Length());
    EXPECT_EQ(ValidatedBsonLength(good.data(), good.size()), doc.Length());
    std::vector<uint8_t> padded = good;
    padded.resize(good.size() + 8, 0xee);  // a buffer larger than the document: its own length counts
    EXPECT_EQ(ValidatedBsonLength(padded.data(), padded.size()), doc.Length());

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The smallest BSON document has 5 bytes, a 4-byte length and a terminator, so a length of 4
    // is impossible.
    std::vector<uint8_t> shortPrefix = {4, 0, 0, 0, 0};
    std::vector<uint8_t> hugePrefix = {0xff, 0xff, 0xff, 0x7f, 0};
    std::vector<uint8_t> noTerminator = good;
    noTerminator.at(noTerminator.size() - 1) = 1;
    std::vector<uint8_t> badElement = good;
    badElement[4] = 0x7e;  // no such element type
    // Delivered shorter than its prefix says: each buffer is exactly this long, so a read past it is caught.
    std::vector<uint8_t> truncated(good.begin(), good.begin() + 12);
    std::vector<uint8_t> prefixOnly(good.begin(), good.begin() + 4);
    std::vector<uint8_t> overlongString = good;
    // The string's own length claims more than the document holds.
    size_t keyEnd = 4 + 1 + std::strlen("__TypeId__") + 1;
    // The string's length starts at 4 + 1 + 10 + 1 = 16. "x.y.Z" needs 6 with its terminator, and
    // this makes it 112.
    overlongString[keyEnd] = 0x70;
    for (const Case& c :
         {Case{"short prefix", shortPrefix}, Case{"huge prefix", hugePrefix}, Case{"no terminator", noTerminator},
          Case{"bad element type", badElement}, Case{"overlong string", overlongString}, Case{"truncated", truncated},
          Case{"prefix only", prefixOnly}}) {
        EXPECT_EQ(ValidatedBsonLength(c.bytes.data(), c.bytes.size()), 0u) << c.name;
        EXPECT_EQ(FindBsonString(c.bytes.data(), c.bytes.size(), "__TypeId__"), nullptr) << c.name;
        rmqClientMessage record;
        // Zeroing leaves the document object null, so the lookup has to use the delivered bytes.
        std::memset(&record, 0, sizeof record);
        record.header_bytes = c.bytes.data();
        record.header_bytes_len = static_cast<uint32_t>(c.bytes.size());
        EXPECT_EQ(FindRecordHeaderString(&record, "__TypeId__"), nullptr) << c.name;
    }
}

TEST(BsonHeader, RecordHeaderPrefersTheDocumentObject) {
    BsonDocument delivered;
    delivered.AppendString("amqp_correlationId", "from-bytes");
    bson_t* object = NewBsonDocument();
    BsonAppendString(object, "amqp_correlationId", "from-object");

    rmqClientMessage record;
    std::memset(&record, 0, sizeof record);
    EXPECT_FALSE(RecordHasHeader(&record));
    EXPECT_EQ(FindRecordHeaderString(&record, "amqp_correlationId"), nullptr);
    record.header_bytes = delivered.Bytes();
    record.header_bytes_len = delivered.Length();
    EXPECT_STREQ(FindRecordHeaderString(&record, "amqp_correlationId"), "from-bytes");
    // Both sources are now set, with different values, so the result shows which one is preferred.
    record.header = object;
    EXPECT_STREQ(FindRecordHeaderString(&record, "amqp_correlationId"), "from-object");
    DestroyBsonDocument(object);
}

}  // namespace
}  // namespace pyr
