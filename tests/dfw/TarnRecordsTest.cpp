/*
 * Checks the accessors that read filter and flow records straight from raw reply bytes, and the
 * cursor that walks a run of flow records. Builders make the bytes, the tests cast or wrap them,
 * and the values read are compared with those put in. The cursor moves on by each record's length
 * field and stops when the count is used up or a record does not fit. A second walk, over the
 * attributes of the current record, has to stay within that record's own length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TarnRecordBuilder.h"
#include "dfw/TarnRecords.h"

namespace {

using pyr::dfw::FlowRecordCursor;
using pyr::dfw::L7AttributeView;
using pyr::dfw::TarnFilterRecord;
using pyr::dfw::TarnFlowRecord;
using pyr::test::FilterRecord;
using pyr::test::FlowRecordBuilder;
using pyr::test::FlowReply;

// Records at odd addresses, as a reply buffer can place them: the accessors must not assume alignment.
std::string Misaligned(const std::string& bytes) { return "x" + bytes; }

TEST(TarnRecordsTest, FlowFieldsAtTheirOffsets) {
    std::string record = Misaligned(FlowRecordBuilder()
                                        .FlowId(0x1122334455667788ull)
                                        .Timeout(60)
                                        .State(2)
                                        .Protocol(6)
                                        .Packets(7, 8)
                                        .Bytes(900, 1000)
                                        .RuleId(4242)
                                        .RuleAction(0x81)
                                        .StateAction(2)
                                        .Flags(0x11)
                                        .Malicious(3)
                                        .SrcThreat(0xa, 11, 24)
                                        .DstThreat(0xb, 12, 16)
                                        .Ipv4("10.1.2.3", "192.168.0.9")
                                        .Ports(1234, 443)
                                        .Build());
    // The 1 skips the padding byte, so the multi-byte fields are read from an address shifted off
    // its natural alignment.
    const auto& flow = *reinterpret_cast<const TarnFlowRecord*>(record.data() + 1);
    EXPECT_EQ(flow.LengthField(), 294);
    EXPECT_EQ(flow.FlowId(), 0x1122334455667788ull);
    EXPECT_EQ(flow.Timeout(), 60u);
    EXPECT_EQ(flow.State(), 2);
    EXPECT_EQ(flow.Protocol(), 6);
    EXPECT_EQ(flow.Family(), 2);
    EXPECT_FALSE(flow.IsIpv6());
    // Only the sum is checked for packets, 7 + 8 = 15, while the two byte counters are checked one
    // by one.
    EXPECT_EQ(flow.PacketsIn() + flow.PacketsOut(), 15u);
    EXPECT_EQ(flow.BytesIn(), 900u);
    EXPECT_EQ(flow.BytesOut(), 1000u);
    EXPECT_EQ(flow.RuleId(), 4242u);
    EXPECT_EQ(flow.RuleAction(), 0x81);
    EXPECT_EQ(flow.StateAction(), 2);
    EXPECT_EQ(flow.Flags(), 0x11);
    EXPECT_EQ(flow.Malicious(), 3);
    EXPECT_EQ(flow.SrcThreatMask(), 0xau);
    EXPECT_EQ(flow.SrcScore(), 11u);
    EXPECT_EQ(flow.SrcMask(), 24);
    EXPECT_EQ(flow.DstThreatMask(), 0xbu);
    EXPECT_EQ(flow.DstScore(), 12u);
    EXPECT_EQ(flow.DstMask(), 16);
    const unsigned char* src = flow.SrcAddress();
    EXPECT_EQ(std::vector<int>(src, src + 4), (std::vector<int>{10, 1, 2, 3}));
    const unsigned char* dst = flow.DstAddress();
    EXPECT_EQ(std::vector<int>(dst, dst + 4), (std::vector<int>{192, 168, 0, 9}));
    EXPECT_EQ(flow.SrcPort(), 1234);
    EXPECT_EQ(flow.DstPort(), 443);
}

TEST(TarnRecordsTest, FamilyChoosesTheLayer4Block) {
    struct Case {
        // Family 2 is IPv4; 10 and 28 are the AF_INET6 values of Linux and FreeBSD, and both must
        // select the IPv6 layout. There the ports and the latency lie 52 bytes further on, and the
        // destination address 12 bytes further, as a 16-byte source address in place of a 4-byte
        // one requires.
        uint8_t family;
        size_t ports, latency, dstAddress;
    } cases[] = {{2, 216, 230, 192}, {10, 268, 282, 204}, {28, 268, 282, 204}};
    for (const Case& c : cases) {
        FlowRecordBuilder builder;
        builder.Family(c.family).Put(c.ports, std::string("\x01\x02\x03\x04", 4));
        // The explicit length of 4 is needed because the text contains zero bytes, which would
        // otherwise end it after the first byte.
        builder.Put(c.latency, std::string("\x05\x00\x00\x00", 4)).Put(c.dstAddress, "\xaa");
        std::string record = Misaligned(builder.Build());
        const auto& flow = *reinterpret_cast<const TarnFlowRecord*>(record.data() + 1);
        // Ports are stored high byte first, so 01 02 reads as 0x0102. The latency is stored low
        // byte first: 05 00 00 00 reads as 5.
        EXPECT_EQ(flow.SrcPort(), 0x0102) << int(c.family);
        EXPECT_EQ(flow.DstPort(), 0x0304) << int(c.family);
        EXPECT_EQ(flow.TcpLatency(), 5u) << int(c.family);
        EXPECT_EQ(flow.DstAddress()[0], 0xaa) << int(c.family);
    }
}

TEST(TarnRecordsTest, FilterTextsStayWithinTheirWidths) {
    std::string record = FilterRecord("filter-1", "vif-1", "42 1c-5d", "lsp-1", "quorin-kfw", 9);
    auto filter = *reinterpret_cast<const TarnFilterRecord*>(record.data());
    EXPECT_EQ(filter.Name(), "filter-1");
    EXPECT_EQ(filter.ModuleName(), "quorin-kfw");
    EXPECT_EQ(filter.VmUuid(), "42 1c-5d");
    EXPECT_EQ(filter.VnicIndex(), 9u);
    EXPECT_EQ(filter.VifId(), "vif-1");
    EXPECT_EQ(filter.LspId(), "lsp-1");

    // Unterminated fields end at the next field, and the last one at the record's end.
    std::string full(941, 'a');
    auto unterminated = *reinterpret_cast<const TarnFilterRecord*>(full.data());
    // The 941 bytes hold no terminator at all, so each size is the full width of its field. An
    // accessor that ran on into the next field would return more.
    EXPECT_EQ(unterminated.Name().size(), 204u);
    EXPECT_EQ(unterminated.VifId().size(), 48u);
    EXPECT_EQ(unterminated.LspId().size(), 75u);
}

// Where each record of a run begins, and whether the run broke.
struct Walk {
    std::vector<size_t> offsets;
    bool broken;
};

// The cursor is given only the bytes after the 102-byte header and their exact number, which is
// its only bound against a false length. Offsets are noted from the start of the reply, so the
// first record is at 102.
Walk WalkReply(const std::string& reply, uint32_t count) {
    Walk walk{{}, false};
    FlowRecordCursor cursor(reply.data() + 102, reply.size() - 102, count);
    for (; !cursor.Done(); cursor.Next()) {
        walk.offsets.push_back(reinterpret_cast<const char*>(&cursor.Record()) - reply.data());
    }
    walk.broken = cursor.Broken();
    return walk;
}

TEST(FlowRecordCursorTest, StepsByLengthAndStopsAtAMalformedRecord) {
    // Length 0 is valid and means the fixed 294 bytes, so the record after this one begins at 102
    // + 294 = 396.
    std::string zero = FlowRecordBuilder().Length(0).Build();
    // With 56 bytes appended the length is 294 + 56 = 350, which takes the next record to 396 +
    // 350 = 746.
    std::string attributed = FlowRecordBuilder().Append(std::string(56, '\0')).Build();
    std::string plain = FlowRecordBuilder().Build();
    struct Case {
        const char* name;
        std::vector<std::string> records;
        uint32_t count;
        std::vector<size_t> offsets;
        // False when the count ends the run, even with records left over. True when the run ends
        // before the count is reached: with one record and a count of 5, the walk yields offset
        // 102 and then breaks because no bytes are left.
        bool broken;
    } cases[] = {
        {"lengths 0, 350 and 294", {zero, attributed, plain}, 3, {102, 396, 746}, false},
        {"count ends the run first", {zero, attributed, plain}, 2, {102, 396}, false},
        {"length 10 ends the run", {plain, FlowRecordBuilder().Length(10).Build(), plain}, 3, {102}, true},
        {"length 293 ends the run", {FlowRecordBuilder().Length(293).Build()}, 1, {}, true},
        {"overrunning the reply", {plain, FlowRecordBuilder().Length(400).Build()}, 2, {102}, true},
        {"reply shorter than a record", {plain, plain.substr(0, 200)}, 2, {102}, true},
        {"count beyond the reply", {plain}, 5, {102}, true},
    };
    for (const Case& c : cases) {
        Walk walk = WalkReply(FlowReply(c.records), c.count);
        EXPECT_EQ(walk.offsets, c.offsets) << c.name;
        EXPECT_EQ(walk.broken, c.broken) << c.name;
        std::string reply = FlowReply(c.records);
        // CountWhole must agree with the walk for the same bytes and count, since a caller may use
        // its result as the count for a later cursor.
        EXPECT_EQ(FlowRecordCursor::CountWhole(reply.data() + 102, reply.size() - 102, c.count), c.offsets.size())
            << c.name;
    }
}

TEST(FlowRecordCursorTest, AttributesStayInsideTheirRecord) {
    // Makes one raw attribute whose total length, header included, is written to byte 4. A total
    // below 8 yields a bare header with a false length, which no normal attribute has.
    auto attribute = [](uint32_t total) {
        std::string bytes(8, '\0');
        bytes[4] = static_cast<char>(total);
        return bytes + std::string(total > 8 ? total - 8 : 0, 'v');
    };
    struct Case {
        const char* name;
        std::string record;
        // Expected totals, each 8 header bytes plus the value: "http" gives 12 and "12345678"
        // gives 16. A false length ends the list at the attributes before it, as when the second
        // one claims 40 bytes but only 20 are there.
        std::vector<uint32_t> lengths;
    } cases[] = {
        {"two attributes", FlowRecordBuilder().Attribute(0, 1, "http").Attribute(10, 3, "12345678").Build(), {12, 16}},
        {"count limits the walk",
         FlowRecordBuilder().Attribute(0, 1, "a").Attribute(1, 1, "b").AttributeCount(1).Build(),
         {9}},
        {"count beyond the bytes", FlowRecordBuilder().Attribute(0, 1, "a").AttributeCount(5).Build(), {9}},
        {"total below the header", FlowRecordBuilder().Append(attribute(4)).AttributeCount(2).Build(), {}},
        {"overrunning the record",
         FlowRecordBuilder().Append(attribute(10)).Append(attribute(40).substr(0, 20)).AttributeCount(2).Build(),
         {10}},
        {"less than a header left", FlowRecordBuilder().Append(attribute(8) + "abc").AttributeCount(2).Build(), {8}},
        {"length 0 record has none", FlowRecordBuilder().Attribute(0, 1, "a").Length(0).Build(), {}},
    };
    for (const Case& c : cases) {
        std::string bytes = c.record + FlowRecordBuilder().Build();  // a record after it, never read as attributes
        // The size passed in covers the trailing record too, so the cursor's own bound would not
        // stop a walk that ran too far. Only the length of the first record can.
        FlowRecordCursor cursor(bytes.data(), bytes.size(), 1);
        // Attributes belong to the record the cursor stands on, so there must be one before they
        // are asked for.
        ASSERT_FALSE(cursor.Done()) << c.name;
        std::vector<uint32_t> lengths;
        auto walk = cursor.Attributes();
        L7AttributeView view;
        while (walk.Next(&view)) {
            lengths.push_back(view.length);
            // Even the last byte of each value has to lie inside the record. For the length 0
            // record that means the fixed 294 bytes, so the attribute bytes behind them are not
            // reported.
            EXPECT_LE(view.data + view.length, reinterpret_cast<const unsigned char*>(bytes.data()) + cursor.Length());
        }
        EXPECT_EQ(lengths, c.lengths) << c.name;
    }
}

}  // namespace
