/*
 * Checks how a raw flow record becomes a flow descriptor and how the aggregator's configuration
 * shapes it, from single fields through address masking, exclusions and anomalies to hashing,
 * merging and JSON text. Most tests build a record, run it through the fixture's Preprocessed and
 * inspect the descriptor that comes back. The aggregator is shared state within a test: its
 * configuration and aggregation mask must be set before a record is preprocessed, because the
 * result depends on both. The JSON tests hand the written text to the external jq tool rather than
 * comparing it byte by byte.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "FlowFixture.h"
#include "LogCapture.h"
#include "ShellCommand.h"

namespace pyr::lumo::test {
namespace {

using AnomalyMap = std::map<uint8_t, uint32_t>;

std::string Ip(const FlowAddress& address) { return IpAddressToString(address); }

// A time as the JSON text carries it: the asctime form, its newline escaped.
std::string JsonTime(uint64_t seconds) {
    std::string text = TimeToString(seconds);
    // The asctime form has 24 characters and a newline. That real newline is replaced by a
    // backslash and an n, because jq prints strings in escaped form and the tests compare against
    // its output.
    EXPECT_EQ(text.size(), 25u);
    EXPECT_EQ(text.back(), '\n');
    text.pop_back();
    return text + "\\n";
}

class FlowDescriptorTest : public AggregatorTest {};

// ---- Conversion --------------------------------------------------------------------------------------------------

TEST_F(FlowDescriptorTest, ConvertsEachKindOfRecord) {
    // The builder is kept unbuilt so that each row can adjust a default record. The loop at the
    // end builds it, preprocesses it and passes the descriptor to check.
    struct Case {
        const char* what;
        FlowRecordBuilder record;
        std::function<void(const CDFWFlowDescriptor&)> check;
    };
    const uint64_t now = TestNow();
    Case cases[] = {
        {"TCP, terminated and allowed, IPv4 layout",
         EndedTcp(7).VnicIndex(3).JumpRuleId(9).Gateway(2, 1).Tcp(0, 120, 4, 6),
         [](const CDFWFlowDescriptor& f) {
             EXPECT_EQ(f.flow_id, 7u);
             EXPECT_EQ(f.vnic_index, 3u);
             // Protocol and family are stored as small codes of the descriptor's own, not as the
             // numbers in the record: 17 becomes 2, 50 becomes 3, and family 10 becomes 2 in the
             // rows below.
             EXPECT_EQ(f.protocol, 1u);
             EXPECT_EQ(f.af, 1u);
             EXPECT_EQ(f.rec_type, 2u);
             EXPECT_EQ(f.allow_count, 1u);
             EXPECT_EQ(f.drop_count, 0u);
             EXPECT_EQ(f.rule_id, 1001u);
             EXPECT_EQ(f.jump_rule_id, 9u);
             EXPECT_EQ(f.direction, 2u);
             EXPECT_EQ(f.alg_type, 2u);
             EXPECT_EQ(f.alg_flow_type, 1u);
             EXPECT_EQ(f.total_latency, 120u);
             EXPECT_EQ(f.in_total_retransmission, 4u);
             EXPECT_EQ(f.out_total_retransmission, 6u);
             // The termination code is stored one higher, as a map from reason to count: code 0
             // gives reason 1 here, and code 3 gives reason 4 in the next row.
             EXPECT_EQ(f.termination_reason, (AnomalyMap{{1, 1}}));
             EXPECT_TRUE(f.anomaly.empty());
             EXPECT_EQ(f.src_port, 40000u);
             EXPECT_EQ(f.original_source_port, 40000u);
             // The set keeps the real source ports even when src_port is cleared for aggregation,
             // and it grows when flows are merged.
             EXPECT_EQ(f.original_src_port, (std::set<uint32_t>{40000}));
             EXPECT_EQ(f.start_time, 1699999000u);
             EXPECT_EQ(f.stop_time, 1699999900u);
             EXPECT_EQ(f.total_duration, 900u);
             EXPECT_EQ(f.in_packets, 10u);
             EXPECT_EQ(f.out_bytes, 500u);
             // Stays 0 for an ended flow; the active row with an end time further down shows it
             // filled.
             EXPECT_EQ(f.last_rxtx_time, 0u);
             EXPECT_EQ(f.attributes_present, 0);
         }},
        {"TCP in the IPv6 layout reads the IPv6 layer-4 block",
         EndedTcp(8).Family(10).Ipv6("fd00::1", "2001:db8::2").Ports(1234, 80).Gateway(5, 2).Tcp(3, 77, 1, 2),
         [](const CDFWFlowDescriptor& f) {
             EXPECT_EQ(f.af, 2u);
             EXPECT_EQ(f.src_port, 1234u);
             EXPECT_EQ(f.dest_port, 80u);
             EXPECT_EQ(f.alg_type, 5u);
             EXPECT_EQ(f.alg_flow_type, 2u);
             EXPECT_EQ(f.total_latency, 77u);
             EXPECT_EQ(f.out_total_retransmission, 2u);
             EXPECT_EQ(f.termination_reason, (AnomalyMap{{4, 1}}));
         }},
        {"termination code 4 adds no reason; gateway bytes out of range give 0",
         EndedTcp(9).Tcp(4, 0, 0, 0).Gateway(6, 3),
         [](const CDFWFlowDescriptor& f) {
             EXPECT_TRUE(f.termination_reason.empty());
             // Gateway(5, 2) is taken over unchanged in the row above, while 6 and 3 both fall
             // back to 0, so the accepted ranges end at 5 and 2.
             EXPECT_EQ(f.alg_type, 0u);
             EXPECT_EQ(f.alg_flow_type, 0u);
         }},
        {"terminated with the dropped flag counts a drop", EndedTcp(10).Flags(0x05),
         [](const CDFWFlowDescriptor& f) {
             // An ended record counts as an allow or a drop depending on its flags. The 0x04 bit
             // is set along with 0x01 because a TCP record without it gains anomaly 3, as the next
             // row shows.
             EXPECT_EQ(f.drop_count, 1u);
             EXPECT_EQ(f.allow_count, 0u);
         }},
        {"TCP without the session flag: anomaly 3 and the original source", EndedTcp(11, "10.0.0.9").Flags(0),
         [](const CDFWFlowDescriptor& f) {
             EXPECT_EQ(f.anomaly, (AnomalyMap{{3, 1}}));
             EXPECT_EQ(Ip(f.original_src_ip), "10.0.0.9");
         }},
        {"flags 1, 3, 4, 5 and 6", EndedTcp(12, "10.0.0.8").Flags(0x04 | 0x02 | 0x08 | 0x10 | 0x20 | 0x40),
         [](const CDFWFlowDescriptor& f) {
             // The 0x04 bit keeps anomaly 3 out, so the anomalies seen here come from the other
             // five bits. Several can be raised by one record, each counted once.
             EXPECT_EQ(f.anomaly, (AnomalyMap{{2, 1}, {4, 1}, {7, 1}}));
             EXPECT_EQ(f.default_rule_hit, 1u);
             EXPECT_EQ(f.l7_rule_hit, 1);
             EXPECT_EQ(Ip(f.original_src_ip), "10.0.0.8");
         }},
        {"UDP with its gateway bytes", EndedTcp(13).Protocol(17).Gateway(1, 2).Tcp(0, 50, 3, 3),
         [](const CDFWFlowDescriptor& f) {
             EXPECT_EQ(f.protocol, 2u);
             EXPECT_EQ(f.alg_type, 1u);
             // The record does carry latency 50 and termination code 0. Were the TCP values read
             // for UDP, they would show up as 50 and as reason 1.
             EXPECT_EQ(f.total_latency, 0u);
             EXPECT_TRUE(f.termination_reason.empty());
             EXPECT_EQ(f.dest_port, 443u);
         }},
        {"ESP keeps addresses, not ports", EndedTcp(14).Protocol(50),
         [](const CDFWFlowDescriptor& f) {
             EXPECT_EQ(f.protocol, 3u);
             EXPECT_EQ(f.src_port, 0u);
             EXPECT_EQ(Ip(f.dest_ip), "10.0.0.2");
         }},
        {"GRE", EndedTcp(15).Protocol(47), [](const CDFWFlowDescriptor& f) { EXPECT_EQ(f.protocol, 4u); }},
        {"SCTP", EndedTcp(16).Protocol(132), [](const CDFWFlowDescriptor& f) { EXPECT_EQ(f.protocol, 5u); }},
        {"another protocol converts as far as it goes", EndedTcp(17).Protocol(1),
         [](const CDFWFlowDescriptor& f) {
             // The family is still converted but the addresses are not filled in, and the flow is
             // kept all the same, so code working on descriptors has to cope with an address whose
             // family is 0.
             EXPECT_EQ(f.protocol, 0u);
             EXPECT_EQ(f.af, 1u);
             EXPECT_EQ(f.src_ip.family, 0u);
         }},
        {"denied record", EndedTcp(18).State(3),
         [](const CDFWFlowDescriptor& f) {
             EXPECT_EQ(f.rec_type, 3u);
             EXPECT_EQ(f.drop_count, 1u);
         }},
        {"unknown record type", EndedTcp(19).State(9), [](const CDFWFlowDescriptor& f) { EXPECT_EQ(f.rec_type, 0u); }},
        {"active, not ended: stop is now and the last traffic is end minus idle",
         EndedTcp(20).State(1).Times(1699999000, 0, 0),
         [now](const CDFWFlowDescriptor& f) {
             EXPECT_EQ(f.rec_type, 1u);
             EXPECT_EQ(f.allow_count, 1u);
             EXPECT_EQ(f.stop_time, now);
             // With no end time the duration runs up to the current time, so the expectation is
             // computed from TestNow instead of being a constant.
             EXPECT_EQ(f.total_duration, now - 1699999000);
             // The builder's default termination code yields reason 1 on an ended record, as the
             // JSON test shows; an active record must not report it.
             EXPECT_TRUE(f.termination_reason.empty());
         }},
        {"active with an end time", EndedTcp(21).State(1).Times(1699999000, 1699999500, 20),
         [](const CDFWFlowDescriptor& f) { EXPECT_EQ(f.last_rxtx_time, 1699999480u); }},
        {"unknown family leaves addresses and af unset", EndedTcp(22).Family(7),
         [](const CDFWFlowDescriptor& f) {
             EXPECT_EQ(f.af, 0u);
             EXPECT_EQ(f.src_ip.family, 0u);
             EXPECT_EQ(f.total_latency, 0u);
         }},
        {"direction byte 2 and others", EndedTcp(23).Direction(2),
         [](const CDFWFlowDescriptor& f) { EXPECT_EQ(f.direction, 1u); }},
        {"length 0 is 294 bytes", EndedTcp(24).Length(0),
         [](const CDFWFlowDescriptor& f) { EXPECT_EQ(f.flow_id, 24u); }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reports whether preprocessing wants the flow. Unknown record types, families and
        // protocols are no reason to discard one, so every row must be kept.
        bool kept = false;
        auto flow = Preprocessed(c.record.Build(), &kept);
        EXPECT_TRUE(kept);
        c.check(*flow);
    }
}

TEST_F(FlowDescriptorTest, AttributesAreReadWithinTheRecordAndInvalidApplicationsDropped) {
    // The walk over the attributes stops at the first one that does not fit and keeps those read
    // before it. AttributeCount sets what the record claims: with a claim of 5 and a single
    // attribute present, one is kept and the warning is logged.
    struct Case {
        const char* what;
        std::string record;
        size_t kept;
        const char* warning;
    } cases[] = {
        {"two attributes", EndedTcp(1).AppId(68, "APP_HTTP").UnsignedAttribute(10, 99).Build(), 2, nullptr},
        {"APP_INVALID is left out", EndedTcp(2).AppId(-1, "APP_INVALID").UnsignedAttribute(10, 99).Build(), 1, nullptr},
        {"a repeated attribute is kept once", EndedTcp(3).AppId(68, "APP_HTTP").AppId(68, "APP_HTTP").Build(), 1,
         nullptr},
        {"a length below the header ends the walk",
         EndedTcp(4)
             .AppId(68, "APP_HTTP")
             .Attribute(3, 1, "abc")
             .Append(std::string("\x01\x00\x01\x00\x04\x00\x00\x00", 8))
             .AttributeCount(3)
             .Build(),
         2, "does not fit its record"},
        {"an attribute past its record ends the walk",
         EndedTcp(5)
             .AppId(68, "APP_HTTP")
             .Append(std::string("\x02\x00\x01\x00\xff\x00\x00\x00", 8))
             .AttributeCount(2)
             .Build(),
         1, "does not fit its record"},
        {"a count beyond the attributes there are", EndedTcp(6).AppId(68, "APP_HTTP").AttributeCount(5).Build(), 1,
         "does not fit its record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pyr::test::LogCapture log;
        // The log level is global, so it is raised just around the call under test and lowered
        // again before the checks; otherwise the tests that follow would run at level 5.
        Logger::logLevel = 5;
        auto flow = Preprocessed(c.record);
        Logger::logLevel = 4;
        EXPECT_EQ(flow->attribute.size(), c.kept);
        // This is a flag and not a count: two attributes still give 1, and the first conversion
        // row shows 0 when there are none.
        EXPECT_EQ(flow->attributes_present, c.kept > 0 ? 1 : 0);
        EXPECT_EQ(log.Contains("does not fit its record"), c.warning != nullptr);
    }
}

// ---- Classification and masking ---------------------------------------------------------------------------------

quorin::pyr::keeldb::LumoHostConfigMsg PrivateConfig(bool disablePublicAggregation) {
    quorin::pyr::keeldb::LumoHostConfigMsg config;
    config.set_enabled(true);
    config.set_disable_public_ip_aggregation(disablePublicAggregation);
    auto prefix = [&](const char* v4, uint32_t length) {
        in_addr address;
        inet_pton(AF_INET, v4, &address);
        auto* entry = config.add_ip_prefixes();
        entry->set_ipv4(ntohl(address.s_addr));
        entry->set_prefix_length(length);
    };
    prefix("10.1.2.0", 24);
    prefix("192.0.2.7", 32);
    prefix("172.16.5.5", 0);  // a single address
    in6_addr v6;
    inet_pton(AF_INET6, "fd00::", &v6);
    auto* entry = config.add_ip_prefixes();
    entry->set_ipv6(std::string(reinterpret_cast<const char*>(&v6), 16));
    entry->set_prefix_length(8);
    return config;
}

TEST_F(FlowDescriptorTest, ClassifiesAndMasksByDirectionAndFamily) {
    // Direction in these rows is the byte in the record, not the translated value in the
    // descriptor. With 1 the source is looked at and with 2 the destination; the other end keeps
    // its address even when it is public. With 0 both public ends are masked but neither is
    // classed.
    struct Case {
        const char* what;
        bool masking;
        FlowRecordBuilder record;
        const char* src;
        const char* dest;
        uint32_t sourceMask, destMask, destType;
    } cases[] = {
        // IPv4, direction 1: the source is classed (and masked when public).
        {"v4 out, public source masked", true, EndedTcp(1, "8.8.8.8", "10.1.2.3").Direction(1), "255.255.255.255",
         "10.1.2.3", 1, 0, 1},
        {"v4 out, private source", true, EndedTcp(2, "10.1.2.4", "8.8.4.4").Direction(1), "10.1.2.4", "8.8.4.4", 2, 0,
         1},
        {"v4 out, masking off", false, EndedTcp(3, "8.8.8.8", "10.1.2.3").Direction(1), "8.8.8.8", "10.1.2.3", 1, 0, 1},
        {"v4 in, public destination masked", true, EndedTcp(4, "10.1.2.3", "8.8.8.8").Direction(2), "10.1.2.3",
         "255.255.255.255", 0, 1, 1},
        {"v4 in, /32 destination is private and broadcast", true, EndedTcp(5, "8.8.8.8", "192.0.2.7").Direction(2),
         "8.8.8.8", "192.0.2.7", 0, 0, 3},
        {"v4 in, all-ones host part", true, EndedTcp(6, "8.8.8.8", "10.1.2.255").Direction(2), "8.8.8.8", "10.1.2.255",
         0, 0, 3},
        {"v4 in, single address private", true, EndedTcp(7, "8.8.8.8", "172.16.5.5").Direction(2), "8.8.8.8",
         "172.16.5.5", 0, 2, 1},
        {"v4 in, single address is no range", true, EndedTcp(8, "8.8.8.8", "172.16.5.6").Direction(2), "8.8.8.8",
         "255.255.255.255", 0, 1, 1},
        {"v4 in, 0.0.0.0 private", true, EndedTcp(9, "8.8.8.8", "0.0.0.0").Direction(2), "8.8.8.8", "0.0.0.0", 0, 2, 1},
        {"v4 in, broadcast MAC", true, EndedTcp(10, "8.8.8.8", "10.1.2.3").Direction(2).DstMac(std::string(6, '\xff')),
         "8.8.8.8", "10.1.2.3", 0, 0, 3},
        {"v4 in, multicast is not classed", true, EndedTcp(11, "8.8.8.8", "224.0.0.5").Direction(2), "8.8.8.8",
         "224.0.0.5", 0, 0, 2},
        {"v4 other direction masks both publics", true, EndedTcp(12, "8.8.8.8", "9.9.9.9").Direction(0),
         "255.255.255.255", "255.255.255.255", 0, 0, 1},
        {"v4 255.255.255.255 destination is private", true, EndedTcp(13, "8.8.8.8", "255.255.255.255").Direction(0),
         "255.255.255.255", "255.255.255.255", 0, 0, 3},
        // IPv6: classed only while masking is off.
        {"v6 out, masking on", true, EndedTcp(20).Family(10).Ipv6("2001:db8::1", "fd00::2").Direction(1),
         "ff00::", "fd00::2", 0, 0, 1},
        {"v6 out, masking off", false, EndedTcp(21).Family(10).Ipv6("2001:db8::1", "fd00::2").Direction(1),
         "2001:db8::1", "fd00::2", 1, 0, 1},
        {"v6 in, masking on", true, EndedTcp(22).Family(28).Ipv6("fd00::1", "2001:db8::2").Direction(2), "fd00::1",
         "ff00::", 0, 0, 1},
        {"v6 in, masking off", false, EndedTcp(23).Family(10).Ipv6("fd00::1", "2001:db8::2").Direction(2), "fd00::1",
         "2001:db8::2", 0, 1, 1},
        {"v6 in, private destination", false, EndedTcp(24).Family(10).Ipv6("fd00::1", "fdff::2").Direction(2),
         "fd00::1", "fdff::2", 0, 2, 1},
        {"v6 :: is not private unless configured", false, EndedTcp(25).Family(10).Ipv6("fd00::1", "::").Direction(2),
         "fd00::1", "::", 0, 1, 1},
        {"v6 other direction masks both publics", true,
         EndedTcp(26).Family(10).Ipv6("2001:db8::1", "2001:db8::2").Direction(0), "ff00::", "ff00::", 0, 0, 1},
        {"v6 multicast destination", true, EndedTcp(27).Family(10).Ipv6("fd00::1", "ff02::1").Direction(2), "fd00::1",
         "ff02::1", 0, 0, 2},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        aggregator->Configure(PrivateConfig(!c.masking));
        aggregator->SetAggregationConfig(0);  // keep the addresses for the check
        auto flow = Preprocessed(c.record.Build());
        EXPECT_EQ(Ip(flow->src_ip), c.src);
        EXPECT_EQ(Ip(flow->dest_ip), c.dest);
        EXPECT_EQ(flow->source_ip_mask, c.sourceMask);
        EXPECT_EQ(flow->dest_ip_mask, c.destMask);
        EXPECT_EQ(flow->dest_ip_type, c.destType);
    }
}

TEST_F(FlowDescriptorTest, ConfiguredUnspecifiedIPv6IsPrivate) {
    // Passing true turns masking off, which IPv6 needs in order to be classed at all. Without the
    // extra entry below, the same flow gets mask 1 in the table above.
    auto config = PrivateConfig(true);
    config.add_ip_prefixes()->set_ipv6(std::string(16, '\0'));
    aggregator->Configure(config);
    auto flow = Preprocessed(EndedTcp(1).Family(10).Ipv6("fd00::1", "::").Direction(2).Build());
    EXPECT_EQ(flow->dest_ip_mask, 2u);
}

TEST_F(FlowDescriptorTest, FirstPublicPairIsKeptOnce) {
    aggregator->Configure(PrivateConfig(false));
    Preprocessed(EndedTcp(1, "10.1.2.1", "8.8.8.8").Build());
    Preprocessed(EndedTcp(2, "1.1.1.1", "8.8.8.8").Build());
    Preprocessed(EndedTcp(3, "2.2.2.2", "9.9.9.9").Build());
    auto settings = aggregator->GetSettings();
    EXPECT_TRUE(settings.firstPublicPairSeen);
    // Masking is enabled in this test, yet the remembered pair reads as the real addresses.
    EXPECT_EQ(settings.firstPublicSrc, "1.1.1.1");
    EXPECT_EQ(settings.firstPublicDest, "8.8.8.8");
}

TEST_F(FlowDescriptorTest, ExclusionsByTypeAndPort) {
    struct Case {
        const char* what;
        uint32_t type;
        // Port 0 matches any port; another value is compared with the flow's destination port, so
        // 80 misses the builder's default of 443.
        uint32_t port;
        FlowRecordBuilder record;
        bool excluded;
    } cases[] = {
        {"type 0 any", 0, 0, EndedTcp(1), true},
        {"type 0 with another port", 0, 80, EndedTcp(2), false},
        {"type 1 unicast on its port", 1, 443, EndedTcp(3), true},
        {"type 2 multicast", 2, 0, EndedTcp(4, "10.0.0.1", "239.1.1.1"), true},
        {"type 2 misses unicast", 2, 0, EndedTcp(5), false},
        {"type 3 broadcast on the second test", 3, 0, EndedTcp(6, "10.0.0.1", "10.1.2.255").Direction(2), true},
        {"type 4 IPv4", 4, 0, EndedTcp(7), true},
        {"type 5 misses IPv4", 5, 0, EndedTcp(8), false},
        {"type 5 IPv6", 5, 0, EndedTcp(9).Family(10).Ipv6("fd00::1", "fd00::2"), true},
        {"an unknown type matches any flow", 42, 0, EndedTcp(10), true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = PrivateConfig(false);
        auto* exclusion = config.add_flow_exclusions();
        exclusion->set_type(c.type);
        exclusion->set_port(c.port);
        aggregator->Configure(config);
        // The counter keeps running over the rows, so the difference is checked. It also shows
        // that an excluded flow is counted once.
        const uint64_t before = aggregator->GetSettings().excludedFlowCount;
        bool kept = false;
        Preprocessed(c.record.Build(), &kept);
        EXPECT_EQ(!kept, c.excluded);
        EXPECT_EQ(aggregator->GetSettings().excludedFlowCount - before, c.excluded ? 1u : 0u);
    }
}

TEST_F(FlowDescriptorTest, ApplicationSeenOnAnUnlistedPortAddsOneAnomaly) {
    quorin::pyr::keeldb::LumoHostConfigMsg config;
    config.set_enabled(true);
    auto* http = config.add_app_id_port_maps();
    http->set_app_id(68);
    auto* tcp = http->add_port_maps();
    // Port maps number protocols differently from the descriptor: here 2 is TCP and 1 is any
    // protocol, whereas a descriptor holds 1 for TCP and 2 for UDP.
    tcp->set_protocol(2);
    tcp->add_ports(80);
    tcp->add_ports(443);
    auto* dns = config.add_app_id_port_maps();
    dns->set_app_id(33);
    auto* any = dns->add_port_maps();
    any->set_protocol(1);
    any->add_ports(53);
    aggregator->Configure(config);
    struct Case {
        const char* what;
        FlowRecordBuilder record;
        // Expected count of anomaly 5. In the first row port 8080 is missing from the lists of
        // both applications, 80 and 443 for one and 53 for the other, yet the flow gains a single
        // anomaly. Without an entry for the application and protocol there is nothing to compare,
        // so the count stays 0.
        uint32_t anomaly5;
    } cases[] = {
        {"TCP 8080 with two id attributes", EndedTcp(1).Ports(1, 8080).AppId(68, "APP_HTTP").AppId(33, "APP_DNS"), 1},
        {"TCP 443 listed", EndedTcp(2).Ports(1, 443).AppId(68, "APP_HTTP"), 0},
        {"UDP without a UDP or any entry", EndedTcp(3).Protocol(17).Ports(1, 8080).AppId(68, "APP_HTTP"), 0},
        {"the any entry covers UDP", EndedTcp(4).Protocol(17).Ports(1, 5353).AppId(33, "APP_DNS"), 1},
        {"an application the map lacks", EndedTcp(5).Ports(1, 8080).AppId(70, "APP_ICMP"), 0},
        {"an invalid application is no id", EndedTcp(6).Ports(1, 8080).AppId(68, "APP_INVALID"), 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto flow = Preprocessed(c.record.Build());
        EXPECT_EQ(flow->anomaly.count(5) ? flow->anomaly.at(5) : 0u, c.anomaly5);
    }
}

// ---- Key, hash and merge -----------------------------------------------------------------------------------------

TEST_F(FlowDescriptorTest, DefaultMaskAggregatesOverTheSourcePort) {
    aggregator->SetAggregationConfig(CDFWFlowAggregator::kDefaultAggregationMask);
    auto a = Preprocessed(EndedTcp(1, "10.0.0.1", "10.0.0.2", 40000).Build());
    auto b = Preprocessed(EndedTcp(2, "10.0.0.1", "10.0.0.2", 40001).Build());
    auto otherRule = Preprocessed(EndedTcp(3, "10.0.0.1", "10.0.0.2", 40000).RuleId(7).Build());
    EXPECT_EQ(a->hash, b->hash);
    EXPECT_NE(a->hash, otherRule->hash);
    // A field left out of the key is cleared in the descriptor, so the aggregated flow does not
    // show the port of whichever record came first.
    EXPECT_EQ(a->src_port, 0u);
    a->Merge(*b);
    EXPECT_EQ(a->src_port, 0u);
    EXPECT_EQ(a->original_src_port, (std::set<uint32_t>{40000, 40001}));

    // The same mask leaves the source port of an active flow alone; only the ended flows above
    // lose theirs.
    auto active = Preprocessed(EndedTcp(4, "10.0.0.1", "10.0.0.2", 40000).State(1).Build());
    EXPECT_EQ(active->src_port, 40000u);

    // The VIF is part of every key.
    std::string record = EndedTcp(1, "10.0.0.1", "10.0.0.2", 40000).Build();
    // Built by hand because Preprocessed supplies its own VIF. The record repeats the one behind
    // a, so the VIF is what separates the two hashes.
    CDFWFlowDescriptor elsewhere("vif-2", "", quorin::pyr::UuidMsg(), AsRecord(record),
                                 static_cast<uint32_t>(record.size()));
    ASSERT_TRUE(elsewhere.Preprocess(*aggregator));
    EXPECT_NE(elsewhere.hash, a->hash);
}

TEST_F(FlowDescriptorTest, MaskPartsDecideTheKey) {
    struct Case {
        const char* what;
        // Bit 31 turns aggregation on. Among the other bits, 0x2000 brings in the destination port
        // and 0x20000 the attributes: 0x8002EB00 has both, 0x8000CB00 neither, and 0x8002CB00 the
        // attributes alone.
        uint32_t mask;
        bool sameHash;  // for two flows that differ in destination port and attributes only
    } cases[] = {
        {"without bit 31 every flow has its own hash", 0x0002EB00, false},
        {"default mask sees the destination port", 0x8002EB00, false},
        {"neither port nor attributes", 0x8000CB00, true},
        {"attributes without the destination port", 0x8002CB00, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        aggregator->SetAggregationConfig(c.mask);
        auto a = Preprocessed(EndedTcp(1).Ports(1, 80).AppId(68, "APP_HTTP").Build());
        auto b = Preprocessed(EndedTcp(2).Ports(1, 81).AppId(69, "APP_HTTPS").Build());
        EXPECT_EQ(a->hash == b->hash, c.sameHash);
        if ((c.mask & 0x80000000u) == 0) {
            // Without aggregation the hash is simply the flow id, here 1 for a and 2 for b, so
            // flows with different ids stay apart.
            EXPECT_EQ(a->hash, 1u);
            EXPECT_EQ(a->src_port, 1u);  // nothing is cleared either
        }
    }
}

TEST_F(FlowDescriptorTest, MergeFoldsCountersSetsAndTimes) {
    aggregator->SetAggregationConfig(0x8000EB00);  // attributes left out of the key
    auto kept = Preprocessed(EndedTcp(1).Times(100, 200, 0).Tcp(0, 10, 1, 1).AppId(68, "APP_HTTP").Build());
    auto dropped = Preprocessed(EndedTcp(2)
                                    .State(3)
                                    .Times(50, 150, 0)
                                    .Flags(0x14)
                                    .Gateway(3, 1)
                                    .Packets(UINT64_MAX, 1)
                                    .AppId(69, "APP_HTTPS")
                                    .Build());
    // The flows to be merged must share a key. Their attributes differ, so this would fail with
    // the default mask, which includes them.
    ASSERT_EQ(kept->hash, dropped->hash);
    const uint64_t inPackets = kept->in_packets;
    EXPECT_EQ(kept->Merge(*dropped), kept.get());
    // The merged flow spans both: the earlier start of 100 and 50, and the later stop of 200 and
    // 150.
    EXPECT_EQ(kept->start_time, 50u);
    EXPECT_EQ(kept->stop_time, 200u);
    EXPECT_EQ(kept->allow_count, 1u);
    EXPECT_EQ(kept->drop_count, 1u);
    // The other flow brings UINT64_MAX packets, and adding that to an unsigned 64-bit counter is
    // the same as subtracting one.
    EXPECT_EQ(kept->in_packets, inPackets - 1);  // wraps at its width
    // Durations are added, 100 + 100, and not recomputed from the merged times, which would give
    // 200 - 50 = 150.
    EXPECT_EQ(kept->total_duration, 200u);
    EXPECT_EQ(kept->anomaly, (AnomalyMap{{1, 1}}));
    // The denied flow adds no termination reason, so the count stays at 1.
    EXPECT_EQ(kept->termination_reason, (AnomalyMap{{1, 1}}));
    EXPECT_EQ(kept->default_rule_hit, 1u);
    EXPECT_EQ(kept->alg_type, 3u);
    EXPECT_EQ(kept->attribute.size(), 2u);
    // Record type and flow id remain those of the flow merged into, although the other one was a
    // denied record with type 3.
    EXPECT_EQ(kept->rec_type, 2u);
    EXPECT_EQ(kept->flow_id, 1u);
}

// ---- JSON form ---------------------------------------------------------------------------------------------------

std::string Jq(const std::string& json, const std::string& filter) {
    // Runs a jq filter over the text by way of a temporary file and returns what jq prints. The
    // path is a writable array because mkstemp fills in the X characters in place.
    char path[] = "/tmp/pyr-flow-json-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, json.data(), json.size()), static_cast<ssize_t>(json.size()));
    close(fd);
    // The filter sits between single quotes in the shell command, so it must not contain one
    // itself. Compact output with sorted keys makes the expected strings independent of the order
    // in which fields are written.
    std::string out = pyr::test::RunShell("jq -cS '" + filter + "' " + path).out;
    unlink(path);
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

TEST_F(FlowDescriptorTest, JsonFormReadsBackWithJq) {
    aggregator->Configure(PrivateConfig(true));  // addresses unmasked
    // With mask 0 nothing is cleared and the hash equals the flow id, which is why 77 is expected
    // for both below.
    aggregator->SetAggregationConfig(0);
    auto ended = Preprocessed(EndedTcp(77, "10.0.0.1", "10.0.0.2", 1000, 443)
                                  .Flags(0x00)
                                  .AppId(68, "APP_HTTP")
                                  .UnsignedAttribute(10, 12345)
                                  .Build());
    // The high half supplies the first 16 hex digits of the text form and the low half the last
    // 16.
    ended->lsp_uuid.set_hi(0x0011223344556677ULL);
    ended->lsp_uuid.set_lo(0x8899aabbccddeeffULL);
    std::ostringstream out;
    const uint32_t written = ended->WriteJson(&out);
    const std::string json = out.str();
    EXPECT_EQ(written, json.size());
    // Flow id and hash are written as strings, which keeps 64-bit values exact for readers that
    // hold JSON numbers as doubles; the smaller fields are plain numbers.
    EXPECT_EQ(Jq(json, "[.flow_id, .hash, .rec_type, .vif_id, .src_ip, .dest_port, .protocol]"),
              "[\"77\",\"77\",2,\"vif-1\",\"10.0.0.1\",443,1]");
    EXPECT_EQ(Jq(json, ".lsp_uuid"), "\"00112233-4455-6677-8899-aabbccddeeff\"");
    // The key is left out altogether for an ended flow, not written as zero.
    EXPECT_EQ(Jq(json, "has(\"last_rxtx_time\")"), "false");
    EXPECT_EQ(Jq(json, ".start_time"), "\"" + JsonTime(1699999000) + "\"");
    EXPECT_EQ(Jq(json, ".original_src_port"), "[1000]");
    EXPECT_EQ(Jq(json, ".anomaly"), "[{\"count\":1,\"type\":3}]");
    EXPECT_EQ(Jq(json, ".termination_reason"), "[{\"count\":1,\"type\":1}]");
    // The value's JSON type follows the attribute: text for the application name, a bare number
    // for the unsigned one.
    EXPECT_EQ(Jq(json, ".attribute"), "[{\"key\":0,\"value\":\"APP_HTTP\"},{\"key\":10,\"value\":12345}]");
    // Pins the number of top-level keys for an ended flow, so adding or removing a field in the
    // writer means changing this number as well.
    EXPECT_EQ(Jq(json, "keys | length"), "42");

    auto active = Preprocessed(EndedTcp(78).State(1).Times(1699999000, 1699999500, 100).Build());
    std::ostringstream activeOut;
    active->WriteJson(&activeOut);
    // An active flow does carry the key: 1699999500 less 100 seconds idle is 1699999400.
    EXPECT_EQ(Jq(activeOut.str(), ".last_rxtx_time"), "\"" + JsonTime(1699999400) + "\"");
    // A UUID that was never set is written as an empty string, not as a row of zeros.
    EXPECT_EQ(Jq(activeOut.str(), ".lsp_uuid"), "\"\"");

    // A null target is accepted and reported through the return value: false from one call, 0
    // bytes written from the other.
    EXPECT_FALSE(ended->DumpJson(nullptr));
    EXPECT_EQ(ended->WriteJson(nullptr), 0u);
}

}  // namespace
}  // namespace pyr::lumo::test
