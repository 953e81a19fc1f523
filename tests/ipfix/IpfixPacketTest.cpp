#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "TarnRecordBuilder.h"
#include "dfw/TarnRecords.h"
#include "ipfix/TarnIpfixPacket.h"
#include "ipfix/TarnIpfixRecord.h"
#include "ipfix/TarnIpfixTemplate.h"
#include "platform/tarnfw/TarnIpfixExceptions.h"

namespace pyr::test {
namespace {

using ipfix::CTarnIpfixPacket;
using ipfix::CTarnIpfixRecord;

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
    return CTarnIpfixRecord(*reinterpret_cast<const dfw::TarnFlowRecord*>(bytes.data()), "vif-1", packets, octets,
                            retrans, false);
}

class IpfixPacketTest : public ::testing::Test {
protected:
    void SetUp() override {
        v4_.Init(nullptr);
        v6_.Init(nullptr);
    }
    ipfix::CTarnIpfixTemplateV4 v4_;
    ipfix::CTarnIpfixTemplateV6 v6_;
};

uint16_t U16(const unsigned char* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

TEST_F(IpfixPacketTest, NineAllFieldsRecordsFitAndTheTenthLeavesTheMessageAsItWas) {
    CTarnIpfixPacket packet(&v4_, &v6_);
    CTarnIpfixRecord record = Record(2);
    for (int i = 0; i < 9; ++i) packet.AddRecord(1, i % 2, record, 3);
    EXPECT_EQ(packet.GetMessageLength(), 1316);
    EXPECT_EQ(packet.GetRecordCount(), 9u);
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
    EXPECT_EQ(packet.GetMessageLength(), 16 + 4 + 2 * 144 + 4 + 168);
    EXPECT_EQ(packet.GetRecordCount(), 3u);
    EXPECT_EQ(U16(m + 16), 294);
    EXPECT_EQ(U16(m + 18), 4 + 2 * 144);
    const unsigned char* second = m + 16 + 4 + 2 * 144;
    EXPECT_EQ(U16(second), 295);
    EXPECT_EQ(U16(second + 2), 4 + 168);
    // Addresses of the IPv6 record: the first field of its data record.
    unsigned char expected[16];
    inet_pton(AF_INET6, "2001:db8::1", expected);
    EXPECT_EQ(std::memcmp(second + 4, expected, 16), 0);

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
        EXPECT_NE(std::string(e.what()).find('3'), std::string::npos);
        EXPECT_NE(e.retcode(), 0);
    }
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
    const uint32_t retrans[2] = {1, 2};
    CTarnIpfixRecord record(*reinterpret_cast<const dfw::TarnFlowRecord*>(bytes.data()), "vif-1", packets, octets,
                            retrans, false);
    packet.AddRecord(1, 0, record, 1);
    packet.AddRecord(1, 1, record, 1);
    const unsigned char* d0 = packet.GetMessage() + 20;
    const unsigned char* d1 = d0 + 144;
    size_t at = 0;
    for (size_t field = 0; field < kLengthsV4.size(); ++field) {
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
    std::memcpy(&octets1, d1 + 4 + 4 + 2 + 2 + 1 + 1 + 1 + 4 + 4, 8);
    EXPECT_EQ(be64toh(octets1), 600u);
    EXPECT_EQ(d1[4 + 4 + 2 + 2 + 1 + 1 + 1 + 4 + 4 + 8 + 8 + 1], 1);
}

}  // namespace
}  // namespace pyr::test
