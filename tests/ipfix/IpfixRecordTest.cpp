/*
 * Builds raw flow records byte by byte, turns them into IPFIX records and checks the values that
 * come out: events, roles, counters, times, gateway data, addresses, ports and interface IDs. A
 * test adjusts the Tcp4() builder or plants bytes at literal offsets, and Make() passes the built
 * bytes to CTarnIpfixRecord together with the constant deltas below. Expected values are then
 * compared with Values(), mostly in network byte order. The fixture pins the IPFIX clock to kNow
 * around each test, because some flow end times come from that clock and not from the record.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "TarnRecordBuilder.h"
#include "dfw/TarnRecords.h"
#include "ipfix/IpfixClock.h"
#include "ipfix/TarnIpfixRecord.h"

namespace pyr::test {
namespace {

using ipfix::CTarnIpfixRecord;
using ipfix::IpfixRecordValues;

// Lies far above the start and end times used in the tests (500 to 2500), so an end time taken
// from the clock cannot be mistaken for one read from the record.
constexpr time_t kNow = 1700000500;
time_t FixedClock() { return kNow; }

// Deltas per direction, index 0 and 1. They differ from each other and from the cumulative
// counters in Tcp4(), so swapped directions or a delta read from the record's totals would fail.
const uint64_t kPackets[2] = {3, 4};
const uint64_t kOctets[2] = {300, 400};
const uint32_t kRetrans[2] = {1, 2};

// The record bytes live only until this function returns, so the tests depend on the result
// holding its own values and not pointing into them.
CTarnIpfixRecord Make(const FlowRecordBuilder& builder, bool sentBefore = false, const std::string& vif = "vif-name") {
    std::string bytes = builder.Build();
    return CTarnIpfixRecord(*reinterpret_cast<const dfw::TarnFlowRecord*>(bytes.data()), vif, kPackets, kOctets,
                            kRetrans, sentBefore);
}

// Baseline flow that tests override by calling the same setters again. State 1 is an active flow,
// so tests that need the stored end time must first set another state.
FlowRecordBuilder Tcp4() {
    FlowRecordBuilder b;
    b.FlowId(0x1122334455667788).State(1).Protocol(6).Family(2).RuleId(1001).Times(1000, 2000);
    b.Packets(10, 20).Bytes(1000, 2000).Ipv4("10.0.0.1", "10.0.0.2").Ports(1234, 80);
    return b;
}

std::vector<uint8_t> Bytes(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(p, p + size);
}

class IpfixRecordTest : public ::testing::Test {
protected:
    void SetUp() override { ipfix::SetIpfixClockForTest(FixedClock); }
    void TearDown() override { ipfix::SetIpfixClockForTest(nullptr); }
};

TEST_F(IpfixRecordTest, FirewallEventFollowsStateAndSentBefore) {
    struct Case {
        uint8_t state;
        bool sentBefore;
        uint8_t event;
        bool active;
    };
    // State 1 gives event 1 on first sending and 5 once it was sent before; these are the active
    // events. State 2 gives 2 whatever sentBefore says, 3 and 6 both give 3, and 0 and 4 give 0.
    const std::vector<Case> cases = {{1, false, 1, true},  {1, true, 5, true},   {2, false, 2, false},
                                     {2, true, 2, false},  {3, false, 3, false}, {6, true, 3, false},
                                     {0, false, 0, false}, {4, false, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.state) << "/" << c.sentBefore);
        FlowRecordBuilder b = Tcp4();
        b.State(c.state);
        CTarnIpfixRecord r = Make(b, c.sentBefore);
        EXPECT_EQ(r.Values().firewallEvent, c.event);
        EXPECT_EQ(r.IsActiveEvent(), c.active);
    }
}

TEST_F(IpfixRecordTest, RoleSessionFlagAndCounters) {
    struct Case {
        uint8_t direction;
        uint8_t flags;
        uint8_t role;
        uint8_t session;
    };
    // Directions 1 and 2 map crosswise to roles 2 and 1, others to 0. The session flag follows bit
    // 0x04 alone: 0xfb has every other bit set and still gives 0.
    const std::vector<Case> cases = {{1, 0x04, 2, 1}, {2, 0x00, 1, 0}, {0, 0xfb, 0, 0}, {3, 0xff, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.direction));
        FlowRecordBuilder b = Tcp4();
        b.Direction(c.direction).Flags(c.flags);
        // Values are copied here because the record returned by Make() is gone at the end of the
        // statement.
        const IpfixRecordValues v = Make(b).Values();
        EXPECT_EQ(v.reportingRole, c.role);
        EXPECT_EQ(v.sessionFlag, c.session);
    }
    const IpfixRecordValues v = Make(Tcp4()).Values();
    EXPECT_EQ(v.flowId, htobe64(0x1122334455667788));
    EXPECT_EQ(v.ruleId, htonl(1001));
    EXPECT_EQ(v.flowStartSeconds, htonl(1000));
    for (int d = 0; d < 2; ++d) {
        EXPECT_EQ(v.packetDelta[d], htobe64(kPackets[d]));
        EXPECT_EQ(v.octetDelta[d], htobe64(kOctets[d]));
        EXPECT_EQ(v.retransmissionDelta[d], htonl(kRetrans[d]));
        EXPECT_EQ(v.flowDirection[d], d);
    }
    // Cumulative counters are compared without a byte swap, unlike the deltas above, which are
    // big-endian.
    EXPECT_EQ(v.cumulativePackets[0], 10u);
    EXPECT_EQ(v.cumulativePackets[1], 20u);
    EXPECT_EQ(v.cumulativeOctets[0], 1000u);
    EXPECT_EQ(v.cumulativeOctets[1], 2000u);
}

TEST_F(IpfixRecordTest, FlowEndIsNowForActiveFlowsAndForAMissingEnd) {
    struct Case {
        uint8_t state;
        uint32_t end;
        uint32_t expected;
    };
    // A state 1 flow reports the clock even with a stored end of 2000. A state 2 flow does so only
    // when its end is 0; otherwise the stored end stands.
    const std::vector<Case> cases = {
        {1, 2000, uint32_t(kNow)}, {2, 0, uint32_t(kNow)}, {2, 2000, 2000}, {3, 2500, 2500}};
    for (const auto& c : cases) {
        FlowRecordBuilder b = Tcp4();
        b.State(c.state).Times(1000, c.end);
        EXPECT_EQ(ntohl(Make(b).Values().flowEndSeconds), c.expected) << int(c.state) << "/" << c.end;
    }
}

TEST_F(IpfixRecordTest, GatewayValuesOfTcpAndUdp) {
    struct Case {
        uint8_t protocol;
        uint8_t type;
        uint8_t flowType;
        uint8_t algType;
        uint8_t algFlowType;
        uint64_t control;  // host order
    };
    // Same number as the flow ID in Tcp4(): gateway flow type 1 must report the flow's own ID as
    // control flow.
    const uint64_t own = 0x1122334455667788;
    // Flow type 1 yields the own ID, 2 the ID given to Gateway(), and 0 or 3 yield zero. The type
    // is filtered separately: TCP with type 6 loses its type but keeps flow type 2 and control ID
    // 0xabcdef.
    const std::vector<Case> cases = {
        {6, 3, 1, 3, 1, own}, {17, 5, 2, 5, 2, 0xabcdef}, {6, 6, 2, 0, 2, 0xabcdef},
        {6, 0, 3, 0, 0, 0},   {17, 1, 0, 1, 0, 0},        {1, 3, 1, 0, 0, 0},  // ICMP has no gateway
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.protocol) << "/" << int(c.type) << "/" << int(c.flowType));
        FlowRecordBuilder b = Tcp4();
        b.Protocol(c.protocol).Gateway(0xabcdef, c.type, c.flowType);
        const IpfixRecordValues v = Make(b).Values();
        EXPECT_EQ(v.algType, c.algType);
        EXPECT_EQ(v.algFlowType, c.algFlowType);
        EXPECT_EQ(v.algControlFlowId, htobe64(c.control));
    }
}

// Every layer-4 value is planted in both layouts with different numbers, so the case shows which layout was read.
TEST_F(IpfixRecordTest, AddressesAndLayer4ValuesByProtocolAndFamily) {
    enum Layout { kNone, kV4, kV6 };
    struct Case {
        uint8_t protocol;
        uint8_t family;
        Layout addresses;
        Layout ports;
        Layout tcp;
        Layout icmp;
    };
    // Protocols 0 and 1 are read as IPv4 and 41 and 58 as IPv6, even where the family says
    // otherwise. For 6, 17 and 47 the family decides: 2 is IPv4, 10 and 28 are IPv6, and an
    // unknown one such as 7 leaves the fields zero.
    const std::vector<Case> cases = {
        {0, 10, kV4, kNone, kNone, kNone},  {41, 2, kV6, kNone, kNone, kNone},    {6, 2, kV4, kV4, kV4, kNone},
        {6, 10, kV6, kV6, kV6, kNone},      {6, 28, kV6, kV6, kV6, kNone},        {6, 7, kNone, kNone, kNone, kNone},
        {17, 2, kV4, kV4, kNone, kNone},    {17, 28, kV6, kV6, kNone, kNone},     {17, 0, kNone, kNone, kNone, kNone},
        {1, 10, kV4, kNone, kNone, kV4},    {58, 2, kV6, kNone, kNone, kV6},      {47, 2, kV4, kNone, kNone, kNone},
        {47, 10, kV6, kNone, kNone, kNone}, {132, 5, kNone, kNone, kNone, kNone},
    };
    // The explicit length is needed because the addresses contain zero bytes, at which a plain
    // literal would end.
    const std::string v4Src("\x0a\x00\x00\x01", 4), v4Dst("\x0a\x00\x00\x02", 4);
    const std::string v6Src(16, '\x61'), v6Dst(16, '\x62');
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.protocol) << "/" << int(c.family));
        FlowRecordBuilder b;
        b.FlowId(9).State(2).RuleId(1).Protocol(c.protocol);
        // IPv6 addresses first: the IPv4 ones overlap their start.
        b.Put(188, v6Src).Put(204, v6Dst).Put(188, v4Src).Put(192, v4Dst);
        // IPv4 block at 200 (ports 216/218, latency 230, retransmissions 234/238), IPv6 block at 252.
        b.Put(200, "\x08\x01").Put(216, std::string("\x00\x16", 2)).Put(218, std::string("\x00\x50", 2));
        // These counters are planted low byte first, while the ports above are in network order:
        // 00 16 is port 22.
        b.Put(230, std::string("\x10\x00\x00\x00", 4)).Put(234, std::string("\x11\x00\x00\x00", 4));
        b.Put(238, std::string("\x12\x00\x00\x00", 4));
        b.Put(252, "\x80\x02").Put(268, "\x01\xbb").Put(270, std::string("\x00\x35", 2));
        b.Put(282, std::string("\x20\x00\x00\x00", 4)).Put(286, std::string("\x21\x00\x00\x00", 4));
        b.Put(290, std::string("\x22\x00\x00\x00", 4));
        // Set after the raw writes so that none of them can overwrite the family.
        b.Family(c.family);
        const IpfixRecordValues v = Make(b).Values();
        EXPECT_EQ(v.protocol, c.protocol);

        // The two layouts overlap: the address fields are whatever lies at the literal offsets.
        std::string built = b.Build();
        // Expected addresses are cut from the built record, not taken from the planted strings.
        // The IPv6 destination covers 204 to 219, so the IPv4 ports at 216 and 218 replace its
        // last four bytes.
        std::string src4 = c.addresses == kV4 ? built.substr(188, 4) : std::string(4, '\0');
        std::string dst4 = c.addresses == kV4 ? built.substr(192, 4) : std::string(4, '\0');
        std::string src6 = c.addresses == kV6 ? built.substr(188, 16) : std::string(16, '\0');
        std::string dst6 = c.addresses == kV6 ? built.substr(204, 16) : std::string(16, '\0');
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.sourceIpv4), 4), src4);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.destinationIpv4), 4), dst4);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.sourceIpv6), 16), src6);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.destinationIpv6), 16), dst6);

        uint16_t srcPort = c.ports == kV4 ? 22 : c.ports == kV6 ? 443 : 0;
        uint16_t dstPort = c.ports == kV4 ? 80 : c.ports == kV6 ? 53 : 0;
        EXPECT_EQ(ntohs(v.sourcePort), srcPort);
        EXPECT_EQ(ntohs(v.destinationPort), dstPort);
        uint32_t latency = c.tcp == kV4 ? 0x10 : c.tcp == kV6 ? 0x20 : 0;
        EXPECT_EQ(ntohl(v.latency), latency);
        // Compared as stored, whereas the latency above needs ntohl.
        EXPECT_EQ(v.cumulativeRetransmissions[0], c.tcp == kV4 ? 0x11u : c.tcp == kV6 ? 0x21u : 0u);
        EXPECT_EQ(v.cumulativeRetransmissions[1], c.tcp == kV4 ? 0x12u : c.tcp == kV6 ? 0x22u : 0u);
        EXPECT_EQ(v.icmpType, c.icmp == kV4 ? 8 : c.icmp == kV6 ? 0x80 : 0);
        EXPECT_EQ(v.icmpCode, c.icmp == kV4 ? 1 : c.icmp == kV6 ? 2 : 0);
    }
}

TEST_F(IpfixRecordTest, VifIdFromEitherUuidFormOrTheNameItself) {
    const std::vector<uint8_t> uuid = {0x1b, 0x4e, 0x28, 0xba, 0x2f, 0xa1, 0x11, 0xd2,
                                       0x88, 0x3f, 0x00, 0x16, 0xd3, 0xcc, 0xa4, 0x27};
    struct Case {
        std::string vif;
        std::vector<uint8_t> id;
    };
    // Both UUID spellings must give the same 16 bytes. Other text supplies its own first 16
    // characters, so "vnic-7-0123456789abcdef" is cut after the 8 and "eth0" is filled up with 12
    // zeros.
    const std::vector<Case> cases = {
        {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", uuid},
        {"1B 4E 28 BA 2F A1 11 D2-88 3F 00 16 D3 CC A4 27", uuid},
        {"vnic-7-0123456789abcdef",
         std::vector<uint8_t>({'v', 'n', 'i', 'c', '-', '7', '-', '0', '1', '2', '3', '4', '5', '6', '7', '8'})},
        {"eth0", std::vector<uint8_t>({'e', 't', 'h', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vif);
        const IpfixRecordValues v = Make(Tcp4(), false, c.vif).Values();
        EXPECT_EQ(Bytes(v.vifId, 16), c.id);
        std::string text(v.vifIdString, 48);
        // Subtracting the size requires names of at most 48 characters. The spaced UUID has 47,
        // leaving a single zero byte.
        EXPECT_EQ(text, c.vif + std::string(48 - c.vif.size(), '\0'));
    }
    std::string sixty(60, 'x');
    // Cycling through the alphabet makes a copy from the wrong offset visible, which 60 equal
    // letters would hide.
    for (int i = 0; i < 60; ++i) sixty[i] = static_cast<char>('a' + i % 26);
    const IpfixRecordValues v = Make(Tcp4(), false, sixty).Values();
    EXPECT_EQ(std::string(v.vifIdString, 48), sixty.substr(0, 48));  // no terminator
}

TEST_F(IpfixRecordTest, MergeAddsDeltasAndTakesTheOtherStart) {
    FlowRecordBuilder first = Tcp4();
    // State 3 keeps the stored end time, so the check for 800 below is not answered by the clock.
    first.State(3).Times(500, 600);
    FlowRecordBuilder second = Tcp4();
    second.State(3).Times(700, 800);
    CTarnIpfixRecord r = Make(second);
    // The later flow absorbs the earlier one: its start moves from 700 to 500, its end stays 800,
    // and packet deltas 3 and 4 become 6 and 8.
    r.Merge(Make(first));
    const IpfixRecordValues& v = r.Values();
    EXPECT_EQ(ntohl(v.flowStartSeconds), 500u);
    EXPECT_EQ(ntohl(v.flowEndSeconds), 800u);
    for (int d = 0; d < 2; ++d) {
        EXPECT_EQ(be64toh(v.packetDelta[d]), 2 * kPackets[d]);
        EXPECT_EQ(be64toh(v.octetDelta[d]), 2 * kOctets[d]);
        EXPECT_EQ(ntohl(v.retransmissionDelta[d]), 2 * kRetrans[d]);
    }
}

}  // namespace
}  // namespace pyr::test
