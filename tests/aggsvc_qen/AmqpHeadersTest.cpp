/*
 * Checks how AggSvcQenClient turns a record's BSON header into three strings and, when asked, a
 * filtered copy. One Header value supplies the same document as a bson_t and as raw bytes, so
 * identical expectations run over both sources. The copy is then read back through
 * ExtractAmqpHeaders, while damaged and absent headers cover the refusals.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "aggsvc/AggSvcQenClient.h"
#include "platform/rmq/rmqClient.h"
#include "qen/BsonHeader.h"

namespace {

// Records in these tests borrow pointers into this object, so it must outlive them. The bytes are
// a separate snapshot, so damaging them leaves doc intact.
struct Header {
    Header() {
        bson_append_utf8(&doc, "__TypeId__", -1, "SummationStatsRequestMsg", -1);
        bson_append_utf8(&doc, "amqp_correlationId", -1, "c-7", -1);
        bson_append_utf8(&doc, "amqp_replyTo", -1, "pyr://mp", -1);
        // The value 1LL << 40 needs more than 32 bits, so a narrowing copy would fail the
        // comparison in the test.
        bson_append_int64(&doc, "seq", -1, 1LL << 40);
        bson_append_int32(&doc, "small", -1, 3);
        bson_append_double(&doc, "ratio", -1, 0.5);
        bson_append_bool(&doc, "flag", -1, true);
        bytes.assign(bson_get_data(&doc), bson_get_data(&doc) + doc.len);
    }
    ~Header() { bson_destroy(&doc); }
    bson_t doc = BSON_INITIALIZER;
    std::vector<uint8_t> bytes;
};

// Delivered bytes and a document object read alike: the three strings taken, only string and 64-bit elements kept.
TEST(AmqpHeadersTest, CopiesStringAndInt64ElementsOnly) {
    // The flag decides which header field is filled and is also passed on as the last argument, so
    // the two must agree.
    for (bool asDocument : {false, true}) {
        Header header;
        rmqClientMessage record{};
        if (asDocument) {
            record.header = &header.doc;
        } else {
            record.header_bytes = header.bytes.data();
            record.header_bytes_len = static_cast<uint32_t>(header.bytes.size());
        }
        bson_t* fill = pyr::NewBsonDocument();
        std::string typeId, correlationId, replyTo;
        EXPECT_TRUE(AggSvcQenClient::GetAmqpHeaders(&record, fill, &typeId, &correlationId, &replyTo, asDocument))
            << asDocument;
        EXPECT_EQ(typeId, "SummationStatsRequestMsg");
        EXPECT_EQ(correlationId, "c-7");
        EXPECT_EQ(replyTo, "pyr://mp");
        // Four is the three strings plus seq; flag has no lookup of its own, so this count is what
        // catches it being copied.
        EXPECT_EQ(bson_count_keys(fill), 4u) << asDocument;
        bson_iter_t iter;
        EXPECT_TRUE(bson_iter_init_find(&iter, fill, "seq") && bson_iter_int64(&iter) == (1LL << 40));
        EXPECT_FALSE(bson_iter_init_find(&iter, fill, "small"));
        EXPECT_FALSE(bson_iter_init_find(&iter, fill, "ratio"));

        rmqClientMessage copy{};
        copy.header = fill;
        std::string t2, c2, r2;
        AggSvcQenClient::ExtractAmqpHeaders(&copy, &t2, &c2, &r2);
        EXPECT_EQ(t2 + "|" + c2 + "|" + r2, "SummationStatsRequestMsg|c-7|pyr://mp");
        pyr::DestroyBsonDocument(fill);
    }
}

// A header that does not validate is not read: no strings, nothing copied, no crash.
TEST(AmqpHeadersTest, RefusesDeliveredBytesThatDoNotValidate) {
    struct Case {
        const char* name;
        void (*damage)(std::vector<uint8_t>&);
    };
    const Case cases[] = {
        {"terminator", [](std::vector<uint8_t>& b) { b.back() = 1; }},
        {"prefix too large",
         [](std::vector<uint8_t>& b) {
             // The length prefix is little-endian, so these bytes read as 0x7fffffff, far past the
             // end of the buffer.
             b[0] = 0xff;
             b[1] = 0xff;
             b[2] = 0xff;
             b[3] = 0x7f;
         }},
        {"prefix too small",
         [](std::vector<uint8_t>& b) {
             // A prefix of 4 is below the smallest BSON document, which takes 5 bytes: the prefix
             // and a terminator.
             b[0] = 4;
             b[1] = b[2] = b[3] = 0;
         }},
        {"element type", [](std::vector<uint8_t>& b) { b[4] = 0x7e; }},
    };
    for (const Case& c : cases) {
        Header header;
        c.damage(header.bytes);
        rmqClientMessage record{};
        record.header_bytes = header.bytes.data();
        record.header_bytes_len = static_cast<uint32_t>(header.bytes.size());
        bson_t* fill = pyr::NewBsonDocument();
        // The old key shows that a refusal also empties the document passed in.
        bson_append_utf8(fill, "stale", -1, "x", -1);
        std::string typeId, correlationId, replyTo;
        EXPECT_FALSE(AggSvcQenClient::GetAmqpHeaders(&record, fill, &typeId, &correlationId, &replyTo, false))
            << c.name;
        EXPECT_TRUE(typeId.empty() && correlationId.empty() && replyTo.empty()) << c.name;
        EXPECT_EQ(bson_count_keys(fill), 0u) << c.name;
        pyr::DestroyBsonDocument(fill);
    }
}

TEST(AmqpHeadersTest, RecordWithoutHeaderLeavesStringsAsTheyWere) {
    rmqClientMessage record{};
    // A preset value tells "not written" from "cleared", which an empty string could not.
    std::string typeId = "kept";
    EXPECT_FALSE(AggSvcQenClient::GetAmqpHeaders(&record, nullptr, &typeId, nullptr, nullptr, false));
    EXPECT_FALSE(AggSvcQenClient::GetAmqpHeaders(&record, nullptr, &typeId, nullptr, nullptr, true));
    EXPECT_EQ(typeId, "kept");
}

}  // namespace
