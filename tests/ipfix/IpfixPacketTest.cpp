/*
 * Builds IPFIX messages from hand-made flow records and compares the buffer with the layout they
 * should have. A message is a 16-byte header followed by sets, each with a 4-byte header of id and
 * length: type 1 records go into set 294 (IPv4), type 2 records into set 295 (IPv6). With all
 * fields enabled a record takes 144 or 168 bytes, and the expected lengths are sums of these. The
 * first tests check filling, set changes and refusal; the last one lays out whole messages from a
 * field table and compares them byte for byte, for several templates.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TarnRecordBuilder.h"
#include "dfw/TarnRecords.h"
#include "ipfix/TarnIpfixPacket.h"
#include "ipfix/TarnIpfixRecord.h"
#include "ipfix/TarnIpfixTemplate.h"
#include "platform/tarnfw/TarnIpfixExceptions.h"
#include "proto/firewall.pb.h"

namespace pyr::test {
namespace {

using ipfix::CTarnIpfixPacket;
using ipfix::CTarnIpfixRecord;

// Family 2 gives an IPv4 flow and any other value an IPv6 one; the tests pass 10. The counters are
// handed over as arrays indexed by direction, next to the raw record.
CTarnIpfixRecord Record(uint8_t family) {
    FlowRecordBuilder b;
    b.FlowId(42).State(1).Protocol(17).Family(family).RuleId(7).Times(100, 200).Packets(5, 6).Bytes(500, 600);
    if (family == 2) {
        b.Ipv4("192.0.2.1", "198.51.100.2");
    } else {
        b.Ipv6("2001:db8::1", "2001:db8::2");
    }
    b.Ports(5353, 53);
    std::string bytes = b.Build();
    const uint64_t packets[2] = {5, 6};
    const uint64_t octets[2] = {500, 600};
    const uint32_t retrans[2] = {0, 0};
    // The byte string and the arrays end with this function, so the returned record must not
    // depend on pointers into them.
    return CTarnIpfixRecord(*reinterpret_cast<const dfw::TarnFlowRecord*>(bytes.data()), "vif-1", packets, octets,
                            retrans, false);
}

class IpfixPacketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A null parameter message enables all 24 fields, which the 144 and 168 byte records in
        // these tests rely on.
        v4_.Init(nullptr);
        v6_.Init(nullptr);
    }
    ipfix::CTarnIpfixTemplateV4 v4_;
    ipfix::CTarnIpfixTemplateV6 v6_;
};

// Reads a big-endian value byte by byte, for the set headers, which are in network order in the
// buffer. The message header is still in host order there, so its fields are read with memcpy
// instead.
uint16_t U16(const unsigned char* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

TEST_F(IpfixPacketTest, NineAllFieldsRecordsFitAndTheTenthLeavesTheMessageAsItWas) {
    CTarnIpfixPacket packet(&v4_, &v6_);
    CTarnIpfixRecord record = Record(2);
    // Nine records fill the message to 16 + 4 + 9 * 144 = 1316 bytes; a tenth would bring it to
    // 1460.
    for (int i = 0; i < 9; ++i) packet.AddRecord(1, i % 2, record, 3);
    EXPECT_EQ(packet.GetMessageLength(), 1316);
    EXPECT_EQ(packet.GetRecordCount(), 9u);
    // A copy of the full message, to show that the refused record changes neither the header nor
    // the set.
    std::vector<unsigned char> before(packet.GetMessage(), packet.GetMessage() + 1316);
    try {
        packet.AddRecord(1, 0, record, 3);
        ADD_FAILURE() << "a tenth record fitted";
    } catch (const TarnFirewall::CIpfixPacketFullException& e) {
        EXPECT_GT(std::strlen(e.what()), 0u);
    }
    EXPECT_EQ(packet.GetMessageLength(), 1316);
    EXPECT_EQ(packet.GetRecordCount(), 9u);
    EXPECT_EQ(std::vector<unsigned char>(packet.GetMessage(), packet.GetMessage() + 1316), before);
    EXPECT_EQ(U16(packet.GetMessage() + 16), 294);
    // The set length includes the set's own 4-byte header: 4 + 1296 = 1300.
    EXPECT_EQ(U16(packet.GetMessage() + 18), 4 + 9 * 144);
    // No room for the template set either: the header takes the length and domain, nothing is written.
    EXPECT_THROW(packet.AddTemplates(8), TarnFirewall::CIpfixPacketFullException);
    uint32_t domain;
    std::memcpy(&domain, packet.GetMessage() + 12, 4);
    EXPECT_EQ(domain, 8u);
    EXPECT_EQ(packet.GetMessageLength(), 1316);
}

TEST_F(IpfixPacketTest, FirstIpv6RecordOpensASecondSet) {
    CTarnIpfixPacket packet(&v4_, &v6_);
    packet.AddRecord(1, 0, Record(2), 3);
    packet.AddRecord(1, 1, Record(2), 3);
    packet.AddRecord(2, 0, Record(10), 3);
    const unsigned char* m = packet.GetMessage();
    // 16 + 292 + 172 = 480 bytes: the two IPv4 records share one set, and the change of type
    // starts another.
    EXPECT_EQ(packet.GetMessageLength(), 16 + 4 + 2 * 144 + 4 + 168);
    EXPECT_EQ(packet.GetRecordCount(), 3u);
    EXPECT_EQ(U16(m + 16), 294);
    EXPECT_EQ(U16(m + 18), 4 + 2 * 144);
    // The second set starts at offset 308, right behind the first, with no padding between them.
    const unsigned char* second = m + 16 + 4 + 2 * 144;
    EXPECT_EQ(U16(second), 295);
    EXPECT_EQ(U16(second + 2), 4 + 168);
    // Addresses of the IPv6 record: the first field of its data record.
    unsigned char expected[16];
    inet_pton(AF_INET6, "2001:db8::1", expected);
    EXPECT_EQ(std::memcmp(second + 4, expected, 16), 0);

    // The last set was an IPv6 one, so this also shows that no length or set state survives the
    // reset: the message is back to one set and 164 bytes.
    packet.Reset();
    packet.AddRecord(1, 0, Record(2), 3);  // reset closes the sets: a new one opens
    EXPECT_EQ(U16(packet.GetMessage() + 16), 294);
    EXPECT_EQ(packet.GetMessageLength(), 16 + 4 + 144);
}

TEST_F(IpfixPacketTest, UnknownTypeIsRefused) {
    CTarnIpfixPacket packet(&v4_, &v6_);
    try {
        packet.AddRecord(3, 0, Record(2), 1);
        ADD_FAILURE() << "type 3 accepted";
    } catch (const TarnFirewall::CUnknownIpfixTemplateTypeException& e) {
        // The message text has to name the refused type.
        EXPECT_NE(std::string(e.what()).find('3'), std::string::npos);
        EXPECT_NE(e.retcode(), 0);
    }
    // Just the header: the type is refused before a set is opened.
    EXPECT_EQ(packet.GetMessageLength(), 16);
}

// The value lengths of the IPv4 all-fields record, by field index.
const std::vector<size_t> kLengthsV4 = {4, 4, 2, 2, 1, 1, 1, 4, 4, 8, 8, 1, 1, 4, 1, 1, 8, 8, 1, 1, 4, 4, 16, 48};

TEST_F(IpfixPacketTest, TwoDirectionsDifferOnlyInTheirOwnFields) {
    CTarnIpfixPacket packet(&v4_, &v6_);
    FlowRecordBuilder b;
    b.FlowId(42).State(1).Protocol(6).Family(2).RuleId(7).Packets(5, 6).Bytes(500, 600);
    b.Ipv4("192.0.2.1", "198.51.100.2").Ports(40000, 443);
    std::string bytes = b.Build();
    const uint64_t packets[2] = {5, 6};
    const uint64_t octets[2] = {500, 600};
    // The two directions need different values in each counter, or the comparison below could not
    // tell a field that follows the direction from one that doesn't.
    const uint32_t retrans[2] = {1, 2};
    CTarnIpfixRecord record(*reinterpret_cast<const dfw::TarnFlowRecord*>(bytes.data()), "vif-1", packets, octets,
                            retrans, false);
    packet.AddRecord(1, 0, record, 1);
    packet.AddRecord(1, 1, record, 1);
    // Skips the message header (16) and the set header (4); the second record follows 144 bytes
    // later.
    const unsigned char* d0 = packet.GetMessage() + 20;
    const unsigned char* d1 = d0 + 144;
    size_t at = 0;
    for (size_t field = 0; field < kLengthsV4.size(); ++field) {
        // Octets, packets, the direction itself and the retransmissions. Addresses and ports are
        // not swapped for direction 1, so the direction field is what tells the two records apart.
        bool own = field == 9 || field == 10 || field == 12 || field == 21;
        EXPECT_EQ(std::memcmp(d0 + at, d1 + at, kLengthsV4[field]) != 0, own) << "field " << field;
        at += kLengthsV4[field];
    }
    EXPECT_EQ(at, 137u);
    for (size_t i = at; i < 144; ++i) EXPECT_EQ(d1[i], 0) << "padding " << i;
    // Spot values: addresses, ports, octets of direction 1, the flow direction.
    EXPECT_EQ(std::vector<unsigned char>(d1, d1 + 12),
              (std::vector<unsigned char>{192, 0, 2, 1, 198, 51, 100, 2, 0x9c, 0x40, 0x01, 0xbb}));
    uint64_t octets1;
    // The nine fields before the octets take 23 bytes. The direction is at 40, behind octets,
    // packets and the one-byte event.
    std::memcpy(&octets1, d1 + 4 + 4 + 2 + 2 + 1 + 1 + 1 + 4 + 4, 8);
    EXPECT_EQ(be64toh(octets1), 600u);
    EXPECT_EQ(d1[4 + 4 + 2 + 2 + 1 + 1 + 1 + 4 + 4 + 8 + 8 + 1], 1);
}

using Bytes = std::vector<uint8_t>;

Bytes Be(uint64_t value, size_t width) {
    Bytes out(width);
    // Most significant byte first: Be(443, 2) gives 0x01, 0xbb. Higher bytes that don't fit the
    // width are dropped, and the width must not exceed 8.
    for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    return out;
}

Bytes Text(const std::string& text, size_t width) {
    Bytes out(width, 0);
    // The text must not be longer than the width, as the copy is not cut. "vif-1" in 16 bytes
    // leaves 11 zeros.
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

Bytes Address(const char* text, bool ipv6) {
    Bytes out(ipv6 ? 16 : 4);
    inet_pton(ipv6 ? AF_INET6 : AF_INET, text, out.data());
    return out;
}

// An ended TCP flow with a distinct value in every field, and the wire bytes of its fields by index; `noise`
// gives another flow, every value different, to fill the buffer first.
CTarnIpfixRecord FieldFlow(bool ipv6, bool noise) {
    FlowRecordBuilder b;
    b.FlowId(noise ? 0xf1f2f3f4f5f6f7f8 : 0x0102030405060708).State(2).Protocol(6).Family(ipv6 ? 10 : 2);
    b.RuleId(noise ? 0xfafbfcfd : 0x0a0b0c0d).Times(noise ? 0xeeee : 100, noise ? 0xefef : 200);
    b.Direction(noise ? 2 : 1).Flags(noise ? 0 : 0x04);
    if (ipv6) {
        b.Ipv6(noise ? "ffff::1" : "2001:db8::1", noise ? "ffff::2" : "2001:db8::2");
    } else {
        b.Ipv4(noise ? "255.255.255.1" : "192.0.2.1", noise ? "255.255.255.2" : "198.51.100.2");
    }
    b.Ports(noise ? 65535 : 40000, noise ? 65534 : 443);
    b.Gateway(noise ? 0xfefefefefefefefe : 0x1112131415161718, noise ? 5 : 3, noise ? 1 : 2);
    b.Tcp(noise ? 0xfdfdfdfd : 0x21222324, 0, 0);
    std::string bytes = b.Build();
    // Direction 0 comes first in each array. The values match those FieldBytes expects, so a
    // change here has to be made there too.
    const uint64_t packets[2] = {noise ? 0xffffu : 5u, noise ? 0xfffeu : 6u};
    const uint64_t octets[2] = {noise ? 0xfffdu : 500u, noise ? 0xfffcu : 600u};
    const uint32_t retrans[2] = {noise ? 0xfffbu : 1u, noise ? 0xfffau : 2u};
    // The long noise name leaves non-zero bytes where "vif-1" must be followed by zeros, so
    // padding that was not written would show.
    return CTarnIpfixRecord(*reinterpret_cast<const dfw::TarnFlowRecord*>(bytes.data()),
                            noise ? "ffffffffffffffffffffffffffffffffffffffffffffffffffff" : "vif-1", packets, octets,
                            retrans, false);
}

std::vector<Bytes> FieldBytes(bool ipv6, int d) {
    // The position in this list is the field index, so the order must match the template. The
    // family changes just the first two entries; the direction changes 9, 10, 12 and 21.
    return {Address(ipv6 ? "2001:db8::1" : "192.0.2.1", ipv6),
            Address(ipv6 ? "2001:db8::2" : "198.51.100.2", ipv6),
            Be(40000, 2),
            Be(443, 2),
            Be(6, 1),
            Be(0, 1),
            Be(0, 1),
            Be(100, 4),
            Be(200, 4),
            Be(d == 0 ? 500 : 600, 8),
            Be(d == 0 ? 5 : 6, 8),
            Be(2, 1),
            Be(d, 1),
            Be(0x0a0b0c0d, 4),
            Be(1, 1),
            Be(2, 1),
            Be(0x0102030405060708, 8),
            Be(0x1112131415161718, 8),
            Be(3, 1),
            Be(2, 1),
            Be(0x21222324, 4),
            Be(d == 0 ? 1 : 2, 4),
            Text("vif-1", 16),
            Text("vif-1", 48)};
}

// A data record as the table lays it out: the enabled fields in index order, zeros to the next multiple of 8.
Bytes DataRecord(const std::vector<int>& enabled, bool ipv6, int d) {
    const std::vector<Bytes> fields = FieldBytes(ipv6, d);
    Bytes out;
    for (int i : enabled) out.insert(out.end(), fields[i].begin(), fields[i].end());
    // A size that is already a multiple of 8 still grows by 8. All IPv4 fields take 137 bytes and
    // end at 144; field 0 with the unswitched fields takes 80 and ends at 88, which the last case
    // is there to test.
    out.resize(out.size() + 8 - out.size() % 8, 0);
    return out;
}

// Both directions of an IPv4 and of an IPv6 flow in one message, under templates of several field choices,
// compared byte for byte with the records laid out from the table; the buffer is filled with another flow's
// records first, so a byte left unwritten shows, and what lies past the message must stay as that left it.
TEST(IpfixDataRecordTest, RecordsCarryTheEnabledFieldsByteForByte) {
    using quorin::pyr::firewall::LcpIpfixTemplateParamsMsg;
    // Fields without a switch, present under any parameters. Field 22 is missing here because bit
    // 14 controls it.
    const std::vector<int> always = {14, 15, 16, 17, 18, 19, 20, 21, 23};
    auto with = [&always](std::vector<int> switched) {
        switched.insert(switched.end(), always.begin(), always.end());
        // DataRecord writes fields in the order given, and 22 belongs between 21 and 23, so
        // appending is not enough.
        std::sort(switched.begin(), switched.end());
        return switched;
    };
    // Presence bit n switches field n, bit 14 field 22.
    auto switches = [](const std::vector<std::pair<int, bool>>& bits) {
        // The list is captured by value because the lambda runs later, in the case loop, when the
        // argument is gone. A switch set to false explicitly must leave its field out just as an
        // unset one does.
        return [bits](LcpIpfixTemplateParamsMsg& p) {
            for (const auto& [bit, on] : bits) p.GetReflection()->SetBool(&p, p.GetDescriptor()->field(bit), on);
        };
    };
    struct Case {
        const char* name;
        std::function<void(LcpIpfixTemplateParamsMsg&)> params;  // null: no parameters at all
        std::vector<int> enabled;
    };
    std::vector<int> all;
    for (int i = 0; i < 24; ++i) all.push_back(i);
    const std::vector<Case> cases = {
        {"all fields", nullptr, all},
        {"no switch", [](LcpIpfixTemplateParamsMsg&) {}, always},
        {"even switches on, odd off",
         switches({{0, true},
                   {1, false},
                   {2, true},
                   {3, false},
                   {4, true},
                   {5, false},
                   {6, true},
                   {7, false},
                   {8, true},
                   {9, false},
                   {10, true},
                   {11, false},
                   {12, true},
                   {13, false},
                   {14, true}}),
         with({0, 2, 4, 6, 8, 10, 12, 22})},
        {"odd switches on, even off",
         switches({{0, false},
                   {1, true},
                   {2, false},
                   {3, true},
                   {4, false},
                   {5, true},
                   {6, false},
                   {7, true},
                   {8, false},
                   {9, true},
                   {10, false},
                   {11, true},
                   {12, false},
                   {13, true},
                   {14, false}}),
         with({1, 3, 5, 7, 9, 11, 13})},
        {"a whole 8 bytes of padding", switches({{0, true}}), with({0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LcpIpfixTemplateParamsMsg params;
        if (c.params) c.params(params);
        ipfix::CTarnIpfixTemplateV4 v4;
        ipfix::CTarnIpfixTemplateV6 v6;
        // Null and an empty message are different inputs: null enables all fields, while an empty
        // message leaves those without a switch.
        v4.Init(c.params ? &params : nullptr);
        v6.Init(c.params ? &params : nullptr);
        CTarnIpfixPacket packet(&v4, &v6);
        const CTarnIpfixRecord noise4 = FieldFlow(false, true);
        const CTarnIpfixRecord noise6 = FieldFlow(true, true);
        // Eight noise records against four real ones under the same template, so the noise reaches
        // past the end of the real message. With all fields that is 1272 bytes against 648.
        for (int i = 0; i < 4; ++i) packet.AddRecord(1, i % 2, noise4, 1);
        for (int i = 0; i < 4; ++i) packet.AddRecord(2, i % 2, noise6, 1);
        packet.Reset();
        // Taken after the reset, so it holds what the real records are about to overwrite.
        const Bytes filled(packet.GetMessage(), packet.GetMessage() + ipfix::kIpfixMaxMessageSize);

        const CTarnIpfixRecord flow4 = FieldFlow(false, false);
        const CTarnIpfixRecord flow6 = FieldFlow(true, false);
        // Four different bytes in the domain, so a swapped byte order would show.
        packet.AddRecord(1, 0, flow4, 0x01020304);
        packet.AddRecord(1, 1, flow4, 0x01020304);
        packet.AddRecord(2, 0, flow6, 0x01020304);
        packet.AddRecord(2, 1, flow6, 0x01020304);

        Bytes sets;
        for (bool ipv6 : {false, true}) {
            Bytes set = Be(ipv6 ? 295 : 294, 2);
            for (int d = 0; d < 2; ++d) {
                const Bytes record = DataRecord(c.enabled, ipv6, d);
                set.insert(set.end(), record.begin(), record.end());
            }
            // The set holds its id and records but not yet the length field, hence the 2 added.
            // All IPv4 fields: 2 + 288 + 2 = 292.
            const Bytes length = Be(set.size() + 2, 2);
            set.insert(set.begin() + 2, length.begin(), length.end());
            sets.insert(sets.end(), set.begin(), set.end());
        }
        // The unsent header, in host order: version, length, 0, the record count, the domain.
        Bytes expected(16, 0);
        const uint16_t version = 10;
        const uint16_t length = static_cast<uint16_t>(16 + sets.size());
        const uint32_t count = 4;
        const uint32_t domain = 0x01020304;
        std::memcpy(expected.data(), &version, 2);
        std::memcpy(expected.data() + 2, &length, 2);
        // Offset 8 is where a sent IPFIX header has its sequence number; until then it holds the
        // number of records in this message.
        std::memcpy(expected.data() + 8, &count, 4);
        std::memcpy(expected.data() + 12, &domain, 4);
        expected.insert(expected.end(), sets.begin(), sets.end());
        ASSERT_EQ(packet.GetMessageLength(), expected.size());
        EXPECT_EQ(Bytes(packet.GetMessage(), packet.GetMessage() + expected.size()), expected);
        // The rest of the buffer must still be the noise, which shows that no record or padding
        // was written past the message length.
        EXPECT_EQ(Bytes(packet.GetMessage() + expected.size(), packet.GetMessage() + ipfix::kIpfixMaxMessageSize),
                  Bytes(filled.begin() + static_cast<std::ptrdiff_t>(expected.size()), filled.end()));
    }
}

}  // namespace
}  // namespace pyr::test
