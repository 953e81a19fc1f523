// The exporter end to end inside a network namespace of its own: the sim configuration-database server on port
// 2480, the real client on the loopback feeding the manager through the facade, flow records handed over as the
// firewall poll thread does, and the collectors' own tools reading what leaves.
#include <signal.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstring>
#include <thread>

#include "PrivateNetwork.h"
#include "ToolRunner.h"
#include "core/HostFirewallQueue.h"
#include "ipfix/OpsNetstack.h"
#include "ipfix/TarnIpfix.h"
#include "ipfix/TarnIpfixConfigManager.h"
#include "keeldb/KeelDbClientExporter.h"
#include "sim/keeldb/KeelDbServer.h"
#include "tests/ipfix/IpfixProfileSupport.h"

namespace pyr::test {
namespace {

// Evaluated before any test starts, so the server, the client's thread and the spawned tools share
// the private loopback. The fixed ports 2480 and 4739 cannot clash with services outside the
// namespace.
const bool inPrivateNetwork = EnterPrivateNetwork();

using ipfix::CTarnIpfix;
using quorin::pyr::keeldb::ObjectType;

class IpfixEndToEndTest : public IpfixTestHost {
protected:
    void SetUp() override {
        ASSERT_TRUE(inPrivateNetwork) << "could not enter a network namespace of its own";
        IpfixTestHost::SetUp();
    }
};

// Sends one delete through the server's modify path, as opposed to PutObject, which the tests use
// to store objects. The ASSERT only leaves this helper; the caller goes on and notices a failed
// delete by its own waiting.
void Delete(sim::KeelDbServer& server, ObjectType type, const std::string& id) {
    quorin::pyr::keeldb::ModifyRequestMsg request;
    auto* remove = request.add_modifies()->mutable_delete_();
    remove->mutable_object()->set_object_type(type);
    remove->mutable_object()->set_id(id);
    ASSERT_EQ(server.ApplyModify({request}), 0);
}

TEST_F(IpfixEndToEndTest, ConfigurationFromTheServerDecidesWhatCollectorsReceive) {
    const uint16_t port = 4739;
    sim::KeelDbServer::Options options;
    options.listen = "tcp://127.0.0.1:2480";
    sim::KeelDbServer server(options);
    ASSERT_TRUE(server.Start());
    // The objects are stored before the client starts, so they reach the manager with the client's
    // initial synchronisation. Later changes in this test arrive as updates.
    server.PutObject(1, quorin::pyr::keeldb::IPFIX_COLLECTOR_CONFIG, "c9", CollectorValue(9, {port}));
    server.PutObject(1, quorin::pyr::keeldb::IPFIX_DFW_CONFIG, "p1",
                     ProfileValue(ProfileShape(1).Domain(101).Priority(5).Collector(9).Vifs({"X"})));
    server.PutObject(1, quorin::pyr::keeldb::IPFIX_DFW_CONFIG, "p2",
                     ProfileValue(ProfileShape(2).Domain(102).Priority(5).Collector(9).Containers({5})));
    // Profile 2 names no vif. It reaches "Y" through a chain: container 5 is related to entity 21,
    // and port 21 has the attachment "Y". If one of these three objects is missing, "Y" gets no
    // profile and the first wait below fails.
    server.PutObject(1, quorin::pyr::keeldb::CONTAINER, "k5", ContainerValue(5));
    server.PutObject(1, quorin::pyr::keeldb::ENTITY_GROUP_RELATION, "r21", RelationValue(21, {5}));
    server.PutObject(1, quorin::pyr::keeldb::LOG_SWITCH_PORT_CONFIG, "l21", PortValue(21, "Y"));

    CTarnIpfix& facade = *CTarnIpfix::GetInstance();
    ipfix::CTarnIpfixConfigManager& manager = facade.Manager();
    facade.UpdateFilters({"X", "Y"});
    auto holder = boost::make_shared<keeldb::KeelDbClientExporter>(false, true);
    facade.SetKeeldbClient(holder);
    // The client's I/O runs on this thread, so configuration changes reach the manager
    // concurrently with the test. That is why each change below is awaited with Eventually() and
    // not checked at once.
    std::thread io([&] { holder->RunIoThread(); });
    holder->client_->Start();
    // Gives the number of the profile that applies to a vif, or 0 when there is none; the profiles
    // here are numbered from 1, so 0 is unambiguous.
    auto profileOf = [&](const std::string& vif) {
        auto profile = manager.GetVifProfile(vif);
        return profile ? profile->GetUuid().hi : 0;
    };
    ASSERT_TRUE(Eventually([&] { return profileOf("X") == 1 && profileOf("Y") == 2; }));
    // Opens the collector's sockets, which is possible only once the configuration has arrived,
    // hence after the wait above.
    ipfix::OpsNetstackPollPass(manager.GetCollectorManager());
    // Templates count as delivered only once the collector's ruleset is installed.
    for (const auto& collector : manager.GetCollectorManager().GetCollectorConfig({9, 0})->GetCollectors()) {
        collector->EnableFirewallRuleset();
    }
    HostFirewallQueue().WaitUntilIdleForTest();

    const std::string capture = root_ + "/ipfix.pcapng";
    Tool tshark({"tshark", "-n", "-i", "lo", "-f", "udp dst port 4739", "-c", "6", "-w", capture},
                root_ + "/tshark.out", root_ + "/tshark.err");
    // Nothing is exported until poll() runs, so both tools can be made ready first. tshark sniffs
    // the interface while nfcapd owns the port, so each sees every datagram.
    ASSERT_TRUE(Eventually([&] { return tshark.Errors().find("Capture started") != std::string::npos; }))
        << tshark.Errors();
    const std::string dir = root_ + "/flows";
    std::filesystem::create_directories(dir);
    Tool nfcapd({"nfcapd", "-w", dir, "-p", std::to_string(port), "-b", "127.0.0.1", "-t", "3600"},
                root_ + "/nfcapd.out", root_ + "/nfcapd.err");
    ASSERT_TRUE(Eventually([&] { return !UdpSocketLine(port).empty(); })) << nfcapd.Errors();

    uint64_t nextId = 1;
    // One round of the firewall poll: the current filters, one new flow for each vif, then an
    // export. Identities are never reused, so each round adds flows and does not update old ones:
    // the first round hands over 1 and 2, the sixth 11 and 12.
    auto poll = [&] {
        facade.UpdateFilters({"X", "Y"});
        for (const auto& vif : {std::string("X"), std::string("Y")}) {
            std::string records =
                FlowRecordBuilder::MaliciousTcp(nextId, vif == "X" ? "192.0.2.1" : "192.0.2.2", "198.51.100.7")
                    .Ports(vif == "X" ? 1111 : 2222, 443)
                    .Packets(10, 5)
                    .Bytes(1000, 500)
                    .Build();
            facade.AddRecords(reinterpret_cast<const dfw::TarnFlowRecord*>(records.data()), 1, records.size(), vif);
            ++nextId;
        }
        facade.Export();
    };
    // A fresh pair of flows each poll: the Event table holds all twelve at the sixth export.
    for (int i = 0; i < 6; ++i) poll();
    // Returns 0 only after six packets. Had a profile stayed silent, the capture would not
    // complete and Wait() would give -1.
    ASSERT_EQ(tshark.Wait(), 0) << tshark.Errors();

    std::string decoded = RunTool({"tshark", "-n",
                                   "-r",     capture,
                                   "-d",     "udp.port==4739,cflow",
                                   "-T",     "fields",
                                   "-E",     "separator=|",
                                   "-E",     "occurrence=a",
                                   "-E",     "aggregator=,",
                                   "-e",     "cflow.od_id",
                                   "-e",     "cflow.template_id",
                                   "-e",     "cflow.srcaddr",
                                   "-e",     "cflow.srcport",
                                   "-e",     "cflow.octets",
                                   "-e",     "cflow.firewall_event"},
                                  root_);
    std::vector<std::string> frames = Lines(decoded);
    // Two template messages, then per profile twelve records (six flows, both directions) in two messages.
    ASSERT_EQ(frames.size(), 6u) << decoded;
    // Profiles export in table order: 1 (vif "X") before 2 (the container's vif "Y").
    EXPECT_EQ(frames[0], "101|294,295||||");
    // Six columns: the domain, the two template numbers, and four empty ones because a template
    // message carries no records.
    EXPECT_EQ(frames[1], "102|294,295||||");
    struct Expected {
        std::string domain, address, port;
    };
    const std::vector<Expected> expected = {{"101", "192.0.2.1", "1111"}, {"102", "192.0.2.2", "2222"}};
    for (size_t p = 0; p < expected.size(); ++p) {
        std::vector<std::string> addresses, ports, octets, events;
        // Profile 0 of the table owns frames 2 and 3, profile 1 frames 4 and 5. Their values are
        // gathered into common lists, so the test does not depend on how the twelve records are
        // divided between the two messages.
        for (size_t frame = 2 + 2 * p; frame < 4 + 2 * p; ++frame) {
            std::vector<std::string> f = Split(frames[frame], '|');
            ASSERT_EQ(f.size(), 6u) << frames[frame];
            EXPECT_EQ(f[0], expected[p].domain) << frames[frame];
            for (auto* out : {&addresses, &ports, &octets, &events}) {
                // Picks the column for each list; columns 0 and 1 hold the domain and the template
                // numbers.
                size_t field = out == &addresses ? 2 : out == &ports ? 3 : out == &octets ? 4 : 5;
                for (const auto& value : Split(f[field], ',')) out->push_back(value);
            }
        }
        ASSERT_EQ(events.size(), 12u) << expected[p].domain;
        for (size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(addresses[i], expected[p].address);
            EXPECT_EQ(ports[i], expected[p].port);
            // The two directions of a flow follow each other, so even positions have the first
            // byte count and odd ones the second.
            EXPECT_EQ(octets[i], i % 2 == 0 ? "1000" : "500");
            EXPECT_EQ(events[i], "1");
        }
    }

    // SIGTERM may only follow once nfcapd has taken everything from its socket; datagrams still
    // queued would be missing from the stored flows.
    ASSERT_TRUE(Eventually([&] { return UdpQueueDrained(port); })) << UdpSocketLine(port);
    nfcapd.Signal(SIGTERM);
    ASSERT_EQ(nfcapd.Wait(), 0) << nfcapd.Errors();
    std::string flows = RunTool({"nfdump", "-R", dir, "-q", "-N", "-o", "fmt:%sa %sp %byt"}, root_);
    EXPECT_EQ(Lines(flows).size(), 24u) << flows;  // twelve flows, both directions
    EXPECT_NE(flows.find("192.0.2.1"), std::string::npos) << flows;
    EXPECT_NE(flows.find("192.0.2.2"), std::string::npos) << flows;

    // The profile of "X" deleted through the server: its records stop.
    auto collector = manager.GetCollectorManager().GetCollectorConfig({9, 0})->GetCollectors().front();
    // Taken after the first six rounds as the reference for domain 101. As the sequence number
    // counts data records, an unchanged value proves that no further record left for that domain.
    uint32_t before = collector->GetSequenceNumber(101);
    Delete(server, quorin::pyr::keeldb::IPFIX_DFW_CONFIG, "p1");
    // The deletion arrives on the client's thread. Polling before it has taken effect could still
    // export records of "X" under domain 101.
    ASSERT_TRUE(Eventually([&] { return !manager.GetProfile({1, 0}); }));
    // "X" is left without a profile; it does not fall back to profile 2.
    EXPECT_EQ(profileOf("X"), 0u);
    for (int i = 0; i < 6; ++i) poll();
    EXPECT_EQ(collector->GetSequenceNumber(101), before);
    // Domain 102 had 12 records after the first phase. Its growth shows that exporting went on, so
    // the standstill of domain 101 is due to the deletion alone.
    EXPECT_GT(collector->GetSequenceNumber(102), 12u);

    // A profile of "Y" by name with a higher number leaves it; lowering the number moves it.
    server.PutObject(1, quorin::pyr::keeldb::IPFIX_DFW_CONFIG, "p3",
                     ProfileValue(ProfileShape(3).Domain(103).Priority(7).Collector(9).Vifs({"Y"})));
    ASSERT_TRUE(Eventually([&] { return manager.GetProfile({3, 0}) != nullptr; }));
    // The lower priority number wins: profile 3 has 7 against the 5 of profile 2. The wait above
    // makes sure that profile 3 is already known, otherwise this check would pass without testing
    // anything.
    EXPECT_EQ(profileOf("Y"), 2u);
    // Storing under the same id replaces the object. With 2 against 5, profile 3 now takes "Y".
    server.PutObject(1, quorin::pyr::keeldb::IPFIX_DFW_CONFIG, "p3",
                     ProfileValue(ProfileShape(3).Domain(103).Priority(2).Collector(9).Vifs({"Y"})));
    EXPECT_TRUE(Eventually([&] { return profileOf("Y") == 3; }));

    // The provider is stopped first so that RunIoThread() can return and the join can finish; the
    // server goes last, when no client needs it.
    holder->provider_->StopAndWait();
    io.join();
    server.Stop();
}

// A collector configuration removed through the server while the firewall refresh hangs (the sample host's
// command does not return while its hang file exists): the client's thread, which runs the barrier, answers an
// echo at once, while the removal's refresh hangs.
TEST_F(IpfixEndToEndTest, RemovingACollectorConfigurationLeavesTheClientFreeWhileTheRefreshHangs) {
    sim::KeelDbServer::Options options;
    options.listen = "tcp://127.0.0.1:2480";
    sim::KeelDbServer server(options);
    ASSERT_TRUE(server.Start());
    // A collector configuration suffices here; there are no profiles, as the test sends its
    // message directly.
    server.PutObject(1, quorin::pyr::keeldb::IPFIX_COLLECTOR_CONFIG, "c19", CollectorValue(19, {4739}));
    CTarnIpfix& facade = *CTarnIpfix::GetInstance();
    ipfix::CTarnIpfixCollectorManager& collectors = facade.Manager().GetCollectorManager();
    auto holder = boost::make_shared<keeldb::KeelDbClientExporter>(false, true);
    facade.SetKeeldbClient(holder);
    std::thread io([&] { holder->RunIoThread(); });
    holder->client_->Start();
    ASSERT_TRUE(Eventually([&] { return collectors.GetCollectorConfig({19, 0}) != nullptr; }));
    {
        // The block limits the life of this pointer. Held any longer, it would keep the
        // configuration alive after the server's deletion.
        auto config = collectors.GetCollectorConfig({19, 0});
        config->CreateMissingSockets();
        std::vector<uint8_t> message(32, 0);
        // A bare message of 32 bytes: version 10, its length, and zeros for the rest. Its content
        // does not matter, only that something is sent.
        uint16_t version = 10, length = 32;
        std::memcpy(&message[0], &version, 2);
        std::memcpy(&message[2], &length, 2);
        // This test does not enable the ruleset itself; sending leads to its installation, which
        // the queue then completes. This causes the first of the two refreshes counted at the end.
        config->Send(message.data(), length, false, 0);
        HostFirewallQueue().WaitUntilIdleForTest();
        ASSERT_TRUE(config->GetCollectors().front()->IsRulesetInstalled());
    }
    const std::string hang = root_ + "/var/run/hyvcli.hang";
    std::filesystem::create_directories(root_ + "/var/run");
    // Created only now, so that the installation's refresh could finish normally and only the
    // removal's refresh hangs.
    std::ofstream(hang).close();
    // Removes the hang file also when an ASSERT leaves the test early, so the hanging command can
    // end. Removing a file that is already gone is no error, so the explicit removal below does no
    // harm.
    struct EndHang {
        std::string path;
        ~EndHang() { std::filesystem::remove(path); }
    } endHang{hang};

    Delete(server, quorin::pyr::keeldb::IPFIX_COLLECTOR_CONFIG, "c19");
    // The configuration disappears from the manager although the refresh it caused has not
    // returned, so the removal does not wait for the command.
    ASSERT_TRUE(Eventually([&] { return collectors.GetCollectorConfig({19, 0}) == nullptr; }));
    // Atomic because the reply callback sets it on another thread while the test polls it.
    std::atomic<bool> echoed{false};
    // Its own thread: a client still held by the barrier would not even take the call.
    std::thread echo(
        [&] { holder->client_->Echo("ping", [&](const std::string&, const pyr::rpc::Status&) { echoed = true; }); });
    // Deliberately not fatal: a return at this point would skip the join of the echo thread.
    EXPECT_TRUE(Eventually([&] { return echoed.load(); }));
    EXPECT_TRUE(Eventually([&] { return RefreshCalls().size() == 2; }));  // the removal's refresh, hanging

    // Has to come before the join. If the client were held by the refresh, the echo thread could
    // end only after the hang does.
    std::filesystem::remove(hang);
    echo.join();
    // With the hang over, the queue can finish the removal, and only then is the ruleset file
    // certain to be gone.
    HostFirewallQueue().WaitUntilIdleForTest();
    EXPECT_FALSE(std::filesystem::exists(RulesetFile(0)));
    EXPECT_EQ(RefreshCalls(), (std::vector<std::string>(2, "network firewall refresh")));
    // The callback writes to a local of this test, so a late reply is awaited before the shutdown.
    EXPECT_TRUE(Eventually([&] { return echoed.load(); }));
    holder->provider_->StopAndWait();
    io.join();
    server.Stop();
}

}  // namespace
}  // namespace pyr::test
