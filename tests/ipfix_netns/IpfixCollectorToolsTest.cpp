/*
 * Sends IPFIX messages over loopback sockets and lets tshark, nfcapd and nfdump judge whether they
 * decode. A test states its flows as literals, which become raw records, are packed into template
 * and data messages, and leave through one collector configuration. The order matters: something
 * must be listening first, the sockets and firewall rulesets must be ready before the templates go
 * out, and the templates of a domain must precede its data. The tools' output is then compared
 * with the literals, so a change of field order, template layout or sequence counting shows up
 * here.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "PrivateNetwork.h"
#include "TarnRecordBuilder.h"
#include "ToolRunner.h"
#include "core/HostFirewallQueue.h"
#include "dfw/TarnRecords.h"
#include "ipfix/OpsNetstack.h"
#include "ipfix/TarnIpfixCollectorConfig.h"
#include "ipfix/TarnIpfixPacket.h"
#include "ipfix/TarnIpfixRecord.h"
#include "ipfix/TarnIpfixTemplate.h"
#include "tests/ipfix/IpfixTestHost.h"

extern char** environ;

namespace pyr::test {
namespace {

// Set during static initialisation, before any test runs, so that threads and child processes
// started later inherit the namespace. SetUp only looks at the result.
const bool inPrivateNetwork = EnterPrivateNetwork();

using ipfix::CTarnIpfixCollectorConfig;
using ipfix::CTarnIpfixCollectorManager;
using ipfix::CTarnIpfixPacket;
using ipfix::CTarnIpfixRecord;

constexpr uint32_t kLoopback = 0x7f000001;

// One flow as a test states it. A colon in `src` makes it IPv6, and `dst` has to be of the same
// family because only `src` is examined. `octetsIn` belongs to direction 0 and `octetsOut` to
// direction 1.
struct Flow {
    uint64_t id;
    uint8_t state;
    std::string src;
    std::string dst;
    uint16_t srcPort;
    uint16_t dstPort;
    uint64_t octetsIn;
    uint64_t octetsOut;
};

CTarnIpfixRecord MakeRecord(const Flow& f) {
    bool ipv6 = f.src.find(':') != std::string::npos;
    FlowRecordBuilder b;
    // 10 and 2 are the Linux values of AF_INET6 and AF_INET, and protocol 17 is UDP. Apart from
    // identity, state, addresses, ports and octets, all flows are alike.
    b.FlowId(f.id).State(f.state).Protocol(17).Family(ipv6 ? 10 : 2).RuleId(100).Times(1700000000, 1700000060);
    b.Packets(1, 1).Bytes(f.octetsIn, f.octetsOut);
    if (ipv6) {
        b.Ipv6(f.src, f.dst);
    } else {
        b.Ipv4(f.src, f.dst);
    }
    b.Ports(f.srcPort, f.dstPort);
    // The builder's bytes are read as a TarnFlowRecord through the cast below, so the builder's
    // layout has to match that struct exactly.
    std::string bytes = b.Build();
    const uint64_t packets[2] = {1, 1};
    // Index 0 is the first direction and index 1 the second; Data() asks for them by the same
    // numbers.
    const uint64_t octets[2] = {f.octetsIn, f.octetsOut};
    const uint32_t retrans[2] = {0, 0};
    return CTarnIpfixRecord(*reinterpret_cast<const dfw::TarnFlowRecord*>(bytes.data()), "vif-a", packets, octets,
                            retrans, false);
}

// An exporter of one collector configuration with all-fields templates, its sockets opened by a poll pass.
class Exporter {
public:
    // The steps depend on each other: the configuration has to be in the manager before the poll
    // pass can open its sockets and before it can be looked up, and the collectors come from that
    // looked-up configuration.
    explicit Exporter(const std::vector<uint16_t>& ports) {
        v4_.Init(nullptr);
        v6_.Init(nullptr);
        std::vector<CollectorAddress> addresses;
        for (uint16_t p : ports) addresses.push_back({kLoopback, p});
        manager_.AddCollectorConfig(CollectorConfigMsg(0x10, 0x20, addresses));
        ipfix::OpsNetstackPollPass(manager_);
        config_ = manager_.GetCollectorConfig({0x10, 0x20});
        // Templates count as delivered only once the collectors' rulesets are installed.
        for (const auto& collector : config_->GetCollectors()) collector->EnableFirewallRuleset();
        // Installing the rulesets is work for the host firewall queue. Without this wait the first
        // Templates() call could overtake it and its templates would not count as delivered.
        HostFirewallQueue().WaitUntilIdleForTest();
    }

    void Templates(uint32_t domain) {
        CTarnIpfixPacket packet(&v4_, &v6_);
        packet.AddTemplates(domain);
        // The `true` marks a template message. The configuration remembers what a domain has been
        // given, so a repeated call for the same domain puts nothing on the wire.
        config_->Send(packet.GetMessage(), packet.GetMessageLength(), true, domain);
    }
    // One data message of the flows (IPv4 ones first), both directions each.
    void Data(uint32_t domain, const std::vector<Flow>& flows) {
        CTarnIpfixPacket packet(&v4_, &v6_);
        // Two passes over the flows, one per family, put the IPv4 records first whatever order the
        // caller used. The port lists expected by the tshark test rely on this.
        for (bool ipv6 : {false, true}) {
            for (const Flow& f : flows) {
                if ((f.src.find(':') != std::string::npos) != ipv6) continue;
                CTarnIpfixRecord record = MakeRecord(f);
                // Both directions carry the same addresses and ports, not swapped ones; only the
                // counters differ. A flow with octets 1000 and 2000 therefore yields two records
                // with the same source, the first with 1000 and the second with 2000.
                for (int d = 0; d < 2; ++d) packet.AddRecord(ipv6 ? 2 : 1, d, record, domain);
            }
        }
        config_->Send(packet.GetMessage(), packet.GetMessageLength(), false, domain);
    }
    std::shared_ptr<CTarnIpfixCollectorConfig> Config() { return config_; }

private:
    ipfix::CTarnIpfixTemplateV4 v4_;
    ipfix::CTarnIpfixTemplateV6 v6_;
    CTarnIpfixCollectorManager manager_;
    std::shared_ptr<CTarnIpfixCollectorConfig> config_;
};

class IpfixCollectorToolsTest : public IpfixTestHost {
protected:
    void SetUp() override {
        // A fatal failure here keeps gtest from running the test body, so no traffic is sent in
        // the surrounding namespace.
        ASSERT_TRUE(inPrivateNetwork) << "could not enter a network namespace of its own";
        IpfixTestHost::SetUp();
    }
};

TEST_F(IpfixCollectorToolsTest, TsharkDecodesTemplatesRecordsAndSequenceNumbers) {
    const uint16_t port = 4739;
    const std::string capture = root_ + "/ipfix.pcapng";
    // A collector listens: the port-unreachable replies to datagrams sent to nobody would fail later sends.
    UdpReceiver collector(port);
    ASSERT_TRUE(collector.Bound());
    // Six messages reach the port: two template messages and four data messages.
    Tool tshark({"tshark", "-n", "-i", "lo", "-f", "udp dst port 4739", "-c", "6", "-w", capture},
                root_ + "/tshark.out", root_ + "/tshark.err");
    ASSERT_TRUE(tshark.Started());
    // tshark reports on standard error when the capture is live. Datagrams sent before that would
    // be missed, and the count of six would never be reached.
    ASSERT_TRUE(Eventually([&] { return tshark.Errors().find("Capture started") != std::string::npos; }))
        << tshark.Errors();

    Exporter exporter({port});
    exporter.Templates(5);
    exporter.Data(5, {{1, 1, "192.0.2.1", "198.51.100.7", 5353, 53, 1000, 2000},
                      {2, 2, "192.0.2.2", "198.51.100.8", 40000, 443, 3000, 4000},
                      {3, 3, "2001:db8::1", "2001:db8::2", 123, 123, 5000, 6000}});
    exporter.Templates(5);  // the second request of domain 5: not sent
    exporter.Templates(6);
    exporter.Data(6, {{4, 1, "203.0.113.9", "192.0.2.10", 67, 68, 70, 80}});
    exporter.Data(5, {{5, 2, "192.0.2.3", "198.51.100.9", 1, 2, 90, 100}});
    exporter.Data(5, {{6, 1, "192.0.2.4", "198.51.100.9", 3, 4, 110, 120}});
    // tshark ends by itself after the sixth packet. With fewer, Wait() gives -1 after its time
    // limit; a superfluous message would take one of the six places and upset the comparison
    // below.
    ASSERT_EQ(tshark.Wait(), 0) << tshark.Errors();

    // Each message becomes one line of 14 columns split by "|". Within a column, the values of all
    // records are joined by commas in the order they have in the message.
    std::string decoded = RunTool({"tshark", "-n",
                                   "-r",     capture,
                                   "-d",     "udp.port==4739,cflow",
                                   "-T",     "fields",
                                   "-E",     "separator=|",
                                   "-E",     "occurrence=a",
                                   "-E",     "aggregator=,",
                                   "-e",     "cflow.od_id",
                                   "-e",     "cflow.sequence",
                                   "-e",     "cflow.template_id",
                                   "-e",     "cflow.template_field_count",
                                   "-e",     "cflow.template_ipfix_field_pen",
                                   "-e",     "cflow.template_ipfix_field_type",
                                   "-e",     "cflow.template_ipfix_field_type_enterprise",
                                   "-e",     "cflow.srcaddr",
                                   "-e",     "cflow.srcaddrv6",
                                   "-e",     "cflow.dstaddr",
                                   "-e",     "cflow.srcport",
                                   "-e",     "cflow.dstport",
                                   "-e",     "cflow.octets",
                                   "-e",     "cflow.firewall_event"},
                                  root_);
    std::vector<std::string> frames = Lines(decoded);
    ASSERT_EQ(frames.size(), 6u) << decoded;
    struct Expected {
        std::string domain, sequence;
        bool templates;
        std::string srcaddr, srcaddrv6, dstaddr, srcport, dstport, octets, events;
    };
    // A message's sequence number is the count of data records sent earlier in its domain;
    // templates do not add to it. The first data message of domain 5 holds three flows in two
    // directions, so the next one carries 6; that one holds two records, so the last carries 8.
    // Domain 6 counts on its own and starts at 0.
    const std::vector<Expected> expected = {
        {"5", "0", true, "", "", "", "", "", "", ""},
        {"5", "0", false, "192.0.2.1,192.0.2.1,192.0.2.2,192.0.2.2", "2001:db8::1,2001:db8::1",
         "198.51.100.7,198.51.100.7,198.51.100.8,198.51.100.8", "5353,5353,40000,40000,123,123",
         "53,53,443,443,123,123", "1000,2000,3000,4000,5000,6000", "1,1,2,2,3,3"},
        {"6", "0", true, "", "", "", "", "", "", ""},
        {"6", "0", false, "203.0.113.9,203.0.113.9", "", "192.0.2.10,192.0.2.10", "67,67", "68,68", "70,80", "1,1"},
        {"5", "6", false, "192.0.2.3,192.0.2.3", "", "198.51.100.9,198.51.100.9", "1,1", "2,2", "90,100", "2,2"},
        {"5", "8", false, "192.0.2.4,192.0.2.4", "", "198.51.100.9,198.51.100.9", "3,3", "4,4", "110,120", "1,1"},
    };
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(frames[i]);
        std::vector<std::string> f = Split(frames[i], '|');
        // Split() keeps a trailing empty column, so template messages, whose last columns are
        // empty, also give 14.
        ASSERT_EQ(f.size(), 14u);
        const Expected& e = expected[i];
        EXPECT_EQ(f[0], e.domain);
        EXPECT_EQ(f[1], e.sequence);
        if (e.templates) {
            // One message announces both templates, 294 with the IPv4 address elements and 295
            // with the IPv6 ones, each with 25 fields: 15 standard and 10 enterprise.
            EXPECT_EQ(f[2], "294,295");
            EXPECT_EQ(f[3], "25,25");
            std::vector<std::string> pens = Split(f[4], ',');
            EXPECT_EQ(pens.size(), 20u);  // ten enterprise elements per template
            for (const auto& pen : pens) EXPECT_EQ(pen, "32473");
            // Standard elements of both templates, padding last in each; then the enterprise ones.
            EXPECT_EQ(f[5],
                      "8,12,7,11,4,176,177,150,151,1,2,233,61,148,210,"
                      "27,28,7,11,4,178,179,150,151,1,2,233,61,148,210");
            EXPECT_EQ(f[6], "950,953,954,955,956,957,958,962,960,961,950,953,954,955,956,957,958,962,960,961");
        } else {
            EXPECT_EQ(f[2], "");
            EXPECT_EQ(f[7], e.srcaddr);
            EXPECT_EQ(f[8], e.srcaddrv6);
            EXPECT_EQ(f[9], e.dstaddr);
            EXPECT_EQ(f[10], e.srcport);
            EXPECT_EQ(f[11], e.dstport);
            EXPECT_EQ(f[12], e.octets);
            EXPECT_EQ(f[13], e.events);
        }
    }
}

// Two domains interleave on one socket. nfcapd reports sequence failures if the exporter mixes
// their counters, which the exporter's own numbers would not reveal.
TEST_F(IpfixCollectorToolsTest, NfcapdStoresTwoDomainsWithoutSequenceFailures) {
    const uint16_t port = 4740;
    const std::string dir = root_ + "/flows";
    std::filesystem::create_directories(dir);
    // The hour-long interval keeps nfcapd from rotating its file during the test; the signal
    // further down ends the collection.
    Tool nfcapd({"nfcapd", "-w", dir, "-p", std::to_string(port), "-b", "127.0.0.1", "-t", "3600"},
                root_ + "/nfcapd.out", root_ + "/nfcapd.err");
    ASSERT_TRUE(nfcapd.Started());
    ASSERT_TRUE(Eventually([&] { return !UdpSocketLine(port).empty(); })) << nfcapd.Errors();

    Exporter exporter({port});
    // Both domains get their templates before any data, since a collector cannot decode records
    // whose template it has not seen.
    for (uint32_t domain : {11u, 12u}) exporter.Templates(domain);
    for (int round = 0; round < 3; ++round) {
        for (uint32_t domain : {11u, 12u}) {
            // Keeps flow identities distinct over domains and rounds: 1100 to 1102 for domain 11,
            // 1200 to 1202 for domain 12.
            uint64_t id = domain * 100 + static_cast<uint64_t>(round);
            exporter.Data(domain, {{id, 2, "192.0.2." + std::to_string(domain), "198.51.100." + std::to_string(round),
                                    static_cast<uint16_t>(1000 + round), 53, 100 * domain, 10}});
        }
    }
    auto collector = exporter.Config()->GetCollectors().front();
    // Three rounds of one flow in two directions make six records per domain; the template message
    // adds none.
    EXPECT_EQ(collector->GetSequenceNumber(11), 6u);
    EXPECT_EQ(collector->GetSequenceNumber(12), 6u);
    EXPECT_EQ(collector->GetSendErrors(), 0u);
    // Once nfcapd has read every datagram, SIGTERM makes it store them and end.
    ASSERT_TRUE(Eventually([&] { return UdpQueueDrained(port); })) << UdpSocketLine(port);
    nfcapd.Signal(SIGTERM);
    ASSERT_EQ(nfcapd.Wait(), 0) << nfcapd.Errors();

    // Quiet output without header or summary, so that every non-empty line is one stored record
    // and can be counted.
    std::string flows = RunTool({"nfdump", "-R", dir, "-q", "-N", "-o", "fmt:%sa %da %sp %dp %byt"}, root_);
    std::vector<std::string> lines = Lines(flows);
    EXPECT_EQ(lines.size(), 12u) << flows;  // six flows, both directions
    for (uint32_t domain : {11u, 12u}) {
        for (int round = 0; round < 3; ++round) {
            std::string src = "192.0.2." + std::to_string(domain);
            EXPECT_NE(flows.find(src), std::string::npos) << flows;
        }
    }
    // Reads the statistics nfcapd stored with the flows, among them its own verdict on the
    // sequence numbers.
    std::string stats = RunTool({"nfdump", "-R", dir, "-I"}, root_);
    EXPECT_NE(stats.find("Flows: 12"), std::string::npos) << stats;
    EXPECT_NE(stats.find("Sequence failures: 0"), std::string::npos) << stats;
}

}  // namespace
}  // namespace pyr::test
