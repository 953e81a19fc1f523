// The distributed-routing vertical over the routing section of the simulated host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "L3TestSupport.h"
#include "LogCapture.h"
#include "TempPaths.h"
#include "core/Logger.h"
#include "core/UuidMsg.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/lrt/LrtQrk.h"
#include "platform/sim/SimHost.h"
#include "verticals/logical/L3Exporter.h"

namespace {

namespace l3 = quorin::pyr::agg_service::l3;
using pyr::sim::SimHost;

// Drives an L3Exporter against the process-wide simulated host and checks what comes out of it. A
// test fills a RoutingState, or loads one from JSON, installs it in SimHost, then asks the
// exporter for route tables, ARP tables or statistics. Tables come back as messages in an output
// vector; statistics land in a RecordingFactory, whose stores keep the written vectors for
// inspection afterwards. Log lines and the simulated library's list of port reads serve as further
// evidence. The host, that list and the log level outlive a test, so the fixture resets the first
// two and restores the level.
const std::string kLif3 = "1a1b2c3d-0000-4000-8000-000000000003";
const std::string kLrp = "2a1b2c3d-0000-4000-8000-00000000000a";
const std::string kSwitch = "3a1b2c3d-0000-4000-8000-000000000001";

// One store per (statistics type, target, parent); each keeps the vectors written into it.
class RecordingStore : public ITargetStatsStore {
public:
    // Refuses single values and records nothing, so statistics written one by one would show up in
    // a test as missing writes.
    int AddStat(const std::string&, int64_t, bool) override { return -1; }
    // Vectors are kept in order of arrival and never merged, so a test sees both the number of
    // writes and their contents. The flag is sticky: one accumulating write among many leaves it
    // true.
    int AddStats(const std::vector<int64_t>& values, bool accumulate) override {
        writes.push_back(values);
        accumulated = accumulated || accumulate;
        return 0;
    }
    int AddError(int) override { return 0; }
    void ClearErrors() override {}
    uint64_t ErrorCount() const override { return 0; }
    std::vector<std::vector<int64_t>> writes;
    bool accumulated = false;
};

// Hands out recording stores and shares ownership of them, so their contents can still be read
// after the exporter has dropped its pointers.
class RecordingFactory : public IStatsStoreFactory {
public:
    using Key = std::tuple<int, std::string, std::string>;
    // The overload keyed by text yields no store, so only the one taking a numeric type can lead
    // to a recorded write.
    boost::shared_ptr<ITargetStatsStore> GetTargetStatsStore(const std::string&, const std::string&, const std::string&,
                                                             const std::string&) override {
        return nullptr;
    }
    boost::shared_ptr<ITargetStatsStore> GetTargetStatsStore(int type, const std::string& target,
                                                             const std::string& parent) override {
        // Refusal goes by target alone, whatever the type or parent, and happens before the map is
        // touched, so a refused target leaves no entry behind.
        if (refused.count(target) != 0) {
            return nullptr;
        }
        // The subscript creates a null entry for a new key, which the next lines fill. A repeated
        // request gets the same store, so later writes append to the earlier ones.
        auto& store = stores[Key(type, target, parent)];
        if (!store) {
            store = boost::make_shared<RecordingStore>();
        }
        return store;
    }
    boost::shared_ptr<IErrorStore> GetErrorStore() override { return nullptr; }

    // Looks up with find rather than the subscript, which would insert a null store that
    // TotalWrites would then dereference. A key that was never requested and a store that was
    // never written both give an empty result.
    std::vector<std::vector<int64_t>> Written(int type, const std::string& target, const std::string& parent = "") {
        auto it = stores.find(Key(type, target, parent));
        return it == stores.end() ? std::vector<std::vector<int64_t>>() : it->second->writes;
    }
    // Sums over all types, targets and parents, so a zero here rules out writes under an
    // unexpected key as well.
    size_t TotalWrites() const {
        size_t n = 0;
        for (const auto& [key, store] : stores) {
            n += store->writes.size();
        }
        return n;
    }
    // Targets for which the exporter is to get a null store; a test fills this before it passes
    // the factory on.
    std::set<std::string> refused;
    std::map<Key, boost::shared_ptr<RecordingStore>> stores;
};

uint32_t Ip(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// The sixteen bytes are in network order, the same form the simulated IPv6 routes hold.
std::array<uint8_t, 16> Ip6(const char* text) {
    std::array<uint8_t, 16> bytes{};
    inet_pton(AF_INET6, text, bytes.data());
    return bytes;
}

// Fills the counters with consecutive numbers, so a value read from a wrong offset differs from
// the expected one. With base 1000, offset 4 holds 1000, offset 12 holds 1001 and offset 844, the
// highest these tests use, holds 1105. Bases 1000 apart keep the ports distinguishable at those
// offsets.
pyr::sim::RouterLif Lif(const std::string& id, uint64_t base) {
    pyr::sim::RouterLif lif;
    lif.id = id;
    for (size_t k = 0; k < lif.counters.size(); ++k) {
        lif.counters[k] = base + k;  // the counter at offset 4 + 8k holds base + k
    }
    return lif;
}

// The value the fixture put at a record offset.
int64_t At(size_t offset, uint64_t base) { return static_cast<int64_t>(base + (offset - 4) / 8); }

// Gives a test a clean simulated host, a new exporter and its own log capture. The members are
// built before SetUp runs, so the exporter exists before the host is reset and the persona set.
class L3ExporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The host is a singleton, so routers, faults and placements from an earlier test must go
        // before this one installs its own.
        SimHost::Instance().Reset();
        pyr::sim::ClearLrtLifReads();
        // The level is process-wide: it is saved before being changed so that TearDown can put it
        // back. The tests assert on log text, so they fix the level rather than rely on the one
        // they find.
        level_ = pyr::Logger::logLevel.load();
        pyr::Logger::logLevel = 6;
        SetPersona(1);
    }
    void TearDown() override {
        pyr::Logger::logLevel = level_;
        SimHost::Instance().Reset();
    }
    // Persona 1, with every object of the fixture placed on a SmartNIC but those listed.
    void SetPersona(int persona, const std::set<std::string>& unplaced = {}) {
        // Built from nothing on each call, so placements from an earlier call are not carried over
        // into this state.
        pyr::sim::SmartNicState state;
        state.persona = persona;
        state.smartNicUuid = "sn-self";
        for (const std::string& id : {kRouter, kLif1, kLif2, kLif3, kSwitch}) {
            if (unplaced.count(id) == 0) {
                // Placement is looked up by type and id together. Entering an object under all
                // three types means that a test using this helper need not care which one the
                // exporter asks for.
                for (int type : {1, 4, 5}) {
                    state.activeSmartNics[{type, id}] = {"sn-self"};
                }
            }
        }
        SimHost::Instance().SetSmartNic(state);
    }
    // The factory argument of the calls, not this constructor, supplies the recording stores; the
    // first argument here stays null.
    boost::shared_ptr<L3Exporter> exporter_ =
        boost::make_shared<L3Exporter>(nullptr, boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());
    pyr::test::LogCapture log_;
    int level_ = 4;
};

// ---- Route tables ----

pyr::sim::RoutingState RouteFixture() {
    // The order of the routes matters: the expected list in the filter test follows it, IPv4 first
    // and IPv6 after. The trailing 0 of an IPv4 route is its claimed hop count; left at 0, the
    // hops actually listed are reported.
    pyr::sim::Router router;
    router.id = kRouter;
    // 10.0.1.0/24 connected and blackhole at once, one hop.
    router.routes.push_back({Ip("10.0.1.0"), Ip("255.255.255.0"), 0x1010, {{Ip("10.0.1.1"), kLrp}}, 0});
    // 0.0.0.0/0 with three hops, user route.
    router.routes.push_back(
        {0, 0, 0x800, {{Ip("192.0.2.1"), kLrp}, {Ip("192.0.2.2"), kLrp}, {Ip("192.0.2.3"), kLrp}}, 0});
    // The external VLAN uplink, no flags.
    router.routes.push_back({Ip("172.16.0.0"), Ip("255.255.0.0"), 0, {{Ip("172.16.0.1"), "DtgwExtVlanUplink"}}, 0});
    // Blackhole alone; internal with an ordinary LRP.
    router.routes.push_back({Ip("10.9.0.0"), Ip("255.255.255.0"), 0x1000, {{Ip("10.9.0.1"), kLrp}}, 0});
    // Same empty flags as the uplink route above; only the port differs, and that alone turns the
    // expected type from DISTRIBUTED_VLAN_EXTERNAL into PYR_INTERNAL.
    router.routes.push_back({Ip("10.8.0.0"), Ip("255.255.255.0"), 0, {{Ip("10.8.0.1"), kLrp}}, 0});
    pyr::sim::RouteV6 v6;
    v6.destination = Ip6("2001:db8::");
    v6.prefixLength = 64;
    // The uplink's name has no such effect on the IPv6 side: the test expects PYR_INTERNAL for
    // this route, with the port left unset.
    v6.nextHops.push_back({Ip6("2001:db8::1"), "DtgwExtVlanUplink"});
    router.routesV6.push_back(v6);
    pyr::sim::RoutingState state;
    state.routers.push_back(router);
    return state;
}

// One row of a route table as plain text, so that whole tables can be compared and printed in one
// expectation.
struct Entry {
    std::string type;
    std::string network;
    std::string nextHop;
    std::string port;  // empty: no router-port field
};

// Flattens a table in its own order. The presence of the port field is tested first, so an unset
// port becomes an empty string.
std::vector<Entry> Entries(const l3::RouteTableMsg& table) {
    std::vector<Entry> entries;
    for (const auto& route : table.routes()) {
        entries.push_back({route.route_type(), route.network(), route.next_hop(),
                           route.has_logical_router_port() ? pyr::UuidMsgToString(route.logical_router_port()) : ""});
    }
    return entries;
}

// Lets EXPECT_EQ compare vectors of entries; all four fields must match.
bool operator==(const Entry& a, const Entry& b) {
    return std::tie(a.type, a.network, a.nextHop, a.port) == std::tie(b.type, b.network, b.nextHop, b.port);
}

// Used by GoogleTest to print the entries when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << e.type << " " << e.network << " " << e.nextHop << " " << e.port;
}

// Runs one fixture through seven targets that differ only in the text after the router id. A route
// with several hops yields one entry per hop, so the default route appears three times.
TEST_F(L3ExporterTest, RouteTablesFollowTheTargetsFilterAndTheRouteTypeRules) {
    SimHost::Instance().SetRouting(RouteFixture());
    // The route's flags are 0x1010. The fixture's 0x1000 route is a blackhole and 0x10 alone gives
    // CONNECTED elsewhere in these tests, so this row pins down that connected wins when both bits
    // are set.
    const Entry connected{"CONNECTED", "10.0.1.0/24", "10.0.1.1", kLrp};
    const std::vector<Entry> user{{"USER", "0.0.0.0/0", "192.0.2.1", kLrp},
                                  {"USER", "0.0.0.0/0", "192.0.2.2", kLrp},
                                  {"USER", "0.0.0.0/0", "192.0.2.3", kLrp}};
    const Entry external{"DISTRIBUTED_VLAN_EXTERNAL", "172.16.0.0/16", "172.16.0.1", ""};
    // The fixture gives this route an ordinary port, but a blackhole entry is expected without
    // one, while its next hop stays.
    const Entry blackhole{"BLACKHOLE", "10.9.0.0/24", "10.9.0.1", ""};
    const Entry internal{"PYR_INTERNAL", "10.8.0.0/24", "10.8.0.1", kLrp};
    const Entry v6{"PYR_INTERNAL", "2001:db8::/64", "2001:db8::1", ""};  // the uplink's text is no UUID
    std::vector<Entry> all{connected};
    all.insert(all.end(), user.begin(), user.end());
    all.insert(all.end(), {external, blackhole, internal, v6});

    struct Case {
        std::string target;
        std::vector<Entry> expected;
    };
    // A filter must match the printed network exactly, and one that matches nothing gives an empty
    // table, not an error. An unknown key, or a value with a second equals sign, does not filter
    // at all: the full table comes back.
    const std::vector<Case> cases = {
        {kRouter, all},
        {kRouter + ";network=10.0.1.0/24", {connected}},
        {kRouter + ";network=0.0.0.0/0", user},
        {kRouter + ";network=2001:db8::/64", {v6}},
        {kRouter + ";network=10.0.2.0/24", {}},
        {kRouter + ";prefix=10.0.1.0/24", all},
        {kRouter + ";network=10.0.1.0/24=x", all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // A new vector for each case, so that the size check sees only this call's message.
        std::vector<boost::shared_ptr<l3::RouteTableMsg>> out;
        exporter_->UpdateRouteTable({boost::make_shared<PullTarget>(c.target)}, out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(Entries(*out[0]), c.expected);
        EXPECT_EQ(pyr::UuidMsgToString(out[0]->logical_router_id()), kRouter);
        EXPECT_GT(out[0]->timestamp(), 0);
        EXPECT_FALSE(out[0]->has_error());
    }
    // The prefix lengths above depend on this count. The number of set bits is the same in either
    // byte order, so a mask can be counted without swapping it.
    EXPECT_EQ(CountSetBits(0xffffff00u), 24);
    EXPECT_EQ(CountSetBits(0), 0);
}

// The claimed count is 200 for both address families, while seven hops are present. Reading must
// stop at the seventh, or the exporter would run past the record's hop array.
TEST_F(L3ExporterTest, ARouteClaimingMoreNextHopsThanItsRecordHoldsIsReadToTheSeventh) {
    pyr::sim::RoutingState state;
    pyr::sim::Router router;
    router.id = kRouter;
    pyr::sim::RouteV4 route{Ip("10.1.0.0"), Ip("255.255.0.0"), 0x10, {}, 200};
    pyr::sim::RouteV6 route6;
    route6.prefixLength = 48;
    route6.destination = Ip6("2001:db8:1::");
    route6.flags = 0x10;
    route6.claimedNextHops = 200;
    // The last part of each address is h + 1, so the seventh hop ends in 7 and can be recognised
    // in the table.
    for (int h = 0; h < 7; ++h) {
        route.nextHops.push_back({Ip(("10.1.0." + std::to_string(h + 1)).c_str()), kLrp});
        route6.nextHops.push_back({Ip6(("2001:db8:1::" + std::to_string(h + 1)).c_str()), kLrp});
    }
    router.routes.push_back(route);
    router.routesV6.push_back(route6);
    state.routers.push_back(router);
    SimHost::Instance().SetRouting(state);
    std::vector<boost::shared_ptr<l3::RouteTableMsg>> out;
    exporter_->UpdateRouteTable({boost::make_shared<PullTarget>(kRouter)}, out);
    ASSERT_EQ(out.size(), 1u);
    // Seven IPv4 entries come first, at indexes 0 to 6, then seven IPv6 entries at 7 to 13. The
    // two indexes checked below are the last of each family.
    ASSERT_EQ(out[0]->routes_size(), 14);
    EXPECT_EQ(out[0]->routes(6).next_hop(), "10.1.0.7");
    EXPECT_EQ(out[0]->routes(13).next_hop(), "2001:db8:1::7");
    // Logged twice, once for the IPv4 route and once for the IPv6 one.
    EXPECT_EQ(log_.Count("route claims 200 next hops, the record holds 7"), 2u);
}

TEST_F(L3ExporterTest, FailedRouteQueriesMarkTheTableAndKeepWhatWasCollected) {
    auto state = RouteFixture();
    // Faults are keyed by library function name, and the value is the status the call reports.
    // Only the IPv6 query is made to fail, so the first target's IPv4 query still delivers.
    state.libraryFaults["LRTQRK_GetRoutesv6"] = 5;
    SimHost::Instance().SetRouting(state);
    std::vector<boost::shared_ptr<l3::RouteTableMsg>> out;
    // An unknown router fails both queries; a router id that is no UUID leaves the id unset.
    exporter_->UpdateRouteTable({boost::make_shared<PullTarget>(kRouter + ";network=10.8.0.0/24"),
                                 boost::make_shared<PullTarget>("not-a-router")},
                                out);
    // A failed target still gets its message, so the results line up with the targets by index.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->error().code(), 3);
    // The one IPv4 route that passes the filter was collected before the IPv6 query failed and is
    // kept beside the error.
    EXPECT_EQ(out[0]->routes_size(), 1);
    EXPECT_TRUE(log_.Contains("Failed to get ipv6 route table for router " + kRouter + ": status 5"));
    EXPECT_EQ(out[1]->error().code(), 3);
    EXPECT_EQ(out[1]->routes_size(), 0);
    EXPECT_FALSE(out[1]->has_logical_router_id());
    EXPECT_TRUE(log_.Contains("Router not-a-router is not a UUID, left unset"));
}

// ---- ARP tables ----

TEST_F(L3ExporterTest, ArpTablesComeInTargetOrderAndAnUnknownPortCarriesErrorThree) {
    pyr::sim::RoutingState state;
    pyr::sim::Router router;
    router.id = kRouter;
    router.lifs.push_back(Lif(kLif1, 0));
    router.lifs[0].arps = "10.0.0.2 00:50:56:00:00:02 extra words\n\n10.0.0.3\n10.0.0.4 00:50:56:00:00:04";
    router.lifs[0].arpsV6 = "fe80::2 00:50:56:00:00:12\n";
    state.routers.push_back(router);
    SimHost::Instance().SetRouting(state);
    std::vector<boost::shared_ptr<l3::LogicalRouterPortArpTableMsg>> out;
    exporter_->UpdateLogicalRouterPortArpTable(
        {boost::make_shared<PullTarget>(kLif1), boost::make_shared<PullTarget>(kLif2)}, out);
    ASSERT_EQ(out.size(), 2u);
    std::vector<std::pair<std::string, std::string>> arps;
    for (const auto& arp : out[0]->arps()) {
        arps.emplace_back(arp.ip_address(), arp.mac_address());
    }
    // IPv4 entries come before IPv6 ones, and the two malformed lines are skipped without ending
    // the parse.
    EXPECT_EQ(arps, (std::vector<std::pair<std::string, std::string>>{{"10.0.0.2", "00:50:56:00:00:02"},
                                                                      {"10.0.0.4", "00:50:56:00:00:04"},
                                                                      {"fe80::2", "00:50:56:00:00:12"}}));
    EXPECT_GT(out[0]->timestamp(), 0);
    EXPECT_FALSE(out[0]->has_error());
    EXPECT_EQ(log_.Count("Unable to extract IP addr"), 1u);
    EXPECT_EQ(log_.Count("Unable to extract MAC addr"), 1u);
    // No router in the fixture holds kLif2. Its message is still appended, in the second place,
    // with an error instead of entries.
    EXPECT_EQ(out[1]->error().code(), 3);
    EXPECT_EQ(out[1]->arps_size(), 0);
    EXPECT_TRUE(log_.Contains("Failed to find LR port " + kLif2 + " in map"));
}

// Unlike a route table, which keeps what it has, an ARP table drops its IPv4 entry when the IPv6
// query fails.
TEST_F(L3ExporterTest, AFailedArpQueryLeavesTheTableEmptyWithoutError) {
    pyr::sim::RoutingState state;
    pyr::sim::Router router;
    router.id = kRouter;
    router.lifs.push_back(Lif(kLif1, 0));
    router.lifs[0].arps = "10.0.0.2 00:50:56:00:00:02\n";
    state.routers.push_back(router);
    state.libraryFaults["LRTQRK_GetArpsv6"] = 7;
    SimHost::Instance().SetRouting(state);
    std::vector<boost::shared_ptr<l3::LogicalRouterPortArpTableMsg>> out;
    exporter_->UpdateLogicalRouterPortArpTable({boost::make_shared<PullTarget>(kLif1)}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->arps_size(), 0);
    // The missing timestamp is what sets this message apart from an answered one, since no error
    // is set.
    EXPECT_FALSE(out[0]->has_timestamp());
    EXPECT_FALSE(out[0]->has_error());
    EXPECT_TRUE(log_.Contains("Failed to get ipv6 ARP: portId " + kLif1 + " status 7"));
}

// ---- Statistics ----

pyr::sim::RoutingState StatsFixture() {
    pyr::sim::RoutingState state;
    pyr::sim::Router router;
    router.id = kRouter;
    // Bases of 1000, 2000 and 3000 show which port a value was read from.
    router.lifs = {Lif(kLif1, 1000), Lif(kLif2, 2000), Lif(kLif3, 3000)};
    router.lifCount = 3;
    router.routeCount = 11;
    router.routeV6Count = 12;
    // This count and the ARP count are above 65535, so a narrowing to 16 bits would show: 70000
    // would become 4464 and 80000 would become 14464. The small counts all differ, so swapped
    // fields show too.
    router.holdPackets = 70000;
    router.nextHopCount = 13;
    router.arpEntries = 80000;
    state.routers.push_back(router);
    // Five different values in a row, so the expected vector also proves their order.
    state.connections.push_back({kSwitch, 101, 102, 103, 104, 105});
    return state;
}

// Compares the simulated library's list of port reads, as pairs of port id and cached flag, with
// the expected one. The order of the pairs counts too.
TEST_F(L3ExporterTest, ThePollReadsTheFirstPortWithAStoreUncachedAndTheRestCached) {
    SimHost::Instance().SetRouting(StatsFixture());
    using Reads = std::vector<std::pair<std::string, bool>>;
    struct Case {
        const char* name;
        std::set<std::string> refused;
        std::set<std::string> unplaced;
        Reads reads;
    };
    // When kLif1 is refused a store it is not read, and the uncached read moves on to kLif2. When
    // kLif1 is merely not placed it is not read either, but the two others are then expected with
    // the cached flag set.
    const std::vector<Case> cases = {
        {"all", {}, {}, {{kLif1, false}, {kLif2, true}, {kLif3, true}}},
        {"first without store", {kLif1}, {}, {{kLif2, false}, {kLif3, true}}},
        {"first not placed", {}, {kLif1}, {{kLif2, true}, {kLif3, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetPersona(1, c.unplaced);
        // The list of reads grows across calls, so it is emptied before each poll that is checked.
        pyr::sim::ClearLrtLifReads();
        auto factory = boost::make_shared<RecordingFactory>();
        factory->refused = c.refused;
        exporter_->UpdatePollStatistics(PollStatType::SUMMATION, factory);
        EXPECT_EQ(pyr::sim::LrtLifReads(), c.reads);
        // One write is expected for each read, and none for a port that was skipped.
        EXPECT_EQ(factory->TotalWrites(), c.reads.size());
    }
    pyr::sim::ClearLrtLifReads();
    auto factory = boost::make_shared<RecordingFactory>();
    // A type other than SUMMATION is turned down before any port is read, and the log names both
    // numeric values.
    exporter_->UpdatePollStatistics(PollStatType::OVERWRITE, factory);
    EXPECT_EQ(factory->TotalWrites(), 0u);
    EXPECT_TRUE(pyr::sim::LrtLifReads().empty());
    EXPECT_TRUE(log_.Contains("Unsupported stat type 0 expected 1"));
}

TEST_F(L3ExporterTest, OnDemandTypesWriteTheirVectorsFromTheRecordsOffsets) {
    SimHost::Instance().SetRouting(StatsFixture());
    auto factory = boost::make_shared<RecordingFactory>();
    // The arguments are target, statistics type and parent. Type 7 looks for a port under a
    // router, so it alone names a parent here.
    std::vector<boost::shared_ptr<TargetContextNew>> targets = {
        boost::make_shared<TargetContextNew>(kLif2, 1, ""),
        boost::make_shared<TargetContextNew>(kSwitch, 5, ""),
        boost::make_shared<TargetContextNew>(kRouter, 6, ""),
        boost::make_shared<TargetContextNew>(kLif3, 7, kRouter),
    };
    exporter_->UpdateOnDemandStatistics(targets, factory);

    const uint64_t b2 = 2000;
    // Expected sums for kLif2, worked out from the offsets. For the first value, offsets 36, 116
    // and 148 hold 2004, 2014 and 2018, which makes 6036; the fifth is the single counter at
    // offset 12, 2001.
    std::vector<int64_t> summary{At(36, b2) + At(116, b2) + At(148, b2),
                                 At(164, b2),
                                 At(28, b2) + At(108, b2) + At(140, b2),
                                 At(68, b2) + At(132, b2),
                                 At(12, b2),
                                 At(60, b2) + At(124, b2)};
    EXPECT_EQ(factory->Written(1, kLif2), std::vector<std::vector<int64_t>>{summary});
    EXPECT_EQ(factory->Written(5, kSwitch), (std::vector<std::vector<int64_t>>{{101, 102, 103, 104, 105}}));
    // The order is ports, IPv4 routes, IPv6 routes, held packets, next hops and ARP entries.
    EXPECT_EQ(factory->Written(6, kRouter), (std::vector<std::vector<int64_t>>{{3, 11, 12, 70000, 13, 80000}}));

    // The position in this list is the position in the written vector, and the order is not
    // ascending, so it must not be sorted. With base 3000 the first value, at offset 28, is 3003
    // and the last, at offset 84, is 3010.
    const size_t offsets[] = {28,  36,  60,  68,  92,  100, 108, 116, 124, 132, 140, 148, 156, 4,   12,  20,  164,
                              172, 180, 188, 260, 276, 268, 284, 204, 212, 220, 228, 396, 404, 236, 244, 252, 348,
                              356, 364, 372, 380, 388, 292, 300, 316, 324, 308, 420, 340, 412, 196, 428, 436, 508,
                              516, 524, 676, 684, 452, 460, 468, 476, 484, 492, 500, 580, 588, 596, 604, 612, 628,
                              636, 644, 692, 700, 708, 716, 724, 732, 740, 748, 532, 540, 556, 548, 660, 572, 652,
                              444, 756, 764, 772, 780, 788, 796, 804, 812, 820, 836, 828, 844, 44,  52,  76,  84};
    std::vector<int64_t> detail;
    for (size_t offset : offsets) {
        detail.push_back(At(offset, 3000));
    }
    // Catches an entry lost or added in the list above before the vectors are compared.
    ASSERT_EQ(detail.size(), 102u);
    // The parent is part of the store's key, so the lookup has to name the router as the target
    // did.
    EXPECT_EQ(factory->Written(7, kLif3, kRouter), std::vector<std::vector<int64_t>>{detail});
    // None of the four types may ask the store to add to earlier values.
    for (const auto& [key, store] : factory->stores) {
        EXPECT_FALSE(store->accumulated);
    }
    EXPECT_TRUE(log_.Contains("Stats: lrt ID " + kRouter +
                              " Lifs 3 Routes 11 RoutesV6 12 HoldPkts 70000 NextHops "
                              "13 Arp Entries 80000"));
}

TEST_F(L3ExporterTest, BadTargetsAndOtherTypesWriteNothing) {
    SimHost::Instance().SetRouting(StatsFixture());
    auto factory = boost::make_shared<RecordingFactory>();
    // An overlong target id, a type 7 target without its parent, and three types that are not
    // served on demand. They go in one call, so the log checks below also show that one bad target
    // does not stop those after it.
    std::vector<boost::shared_ptr<TargetContextNew>> targets = {
        boost::make_shared<TargetContextNew>(std::string(48, 'a'), 1, ""),
        boost::make_shared<TargetContextNew>(kLif3, 7, ""),
        boost::make_shared<TargetContextNew>(kLif1, 2, ""),
        boost::make_shared<TargetContextNew>(kLif1, 3, ""),
        boost::make_shared<TargetContextNew>(kLif1, 4, ""),
    };
    exporter_->UpdateOnDemandStatistics(targets, factory);
    EXPECT_EQ(factory->TotalWrites(), 0u);
    EXPECT_TRUE(log_.Contains("Bad target of length 48"));
    EXPECT_TRUE(log_.Contains("Bad target id for logical router port stats query"));
    EXPECT_TRUE(log_.Contains("Invalid request, empty target ID or parent ID"));
    for (int type : {2, 3, 4}) {
        EXPECT_TRUE(log_.Contains("unexpected target type: " + std::to_string(type)));
    }
}

TEST_F(L3ExporterTest, OnAPlainHostNothingIsMeasured) {
    SimHost::Instance().SetRouting(StatsFixture());
    // The placements are the same as under persona 1, so the persona alone is what stops the
    // measuring.
    SetPersona(3);
    auto factory = boost::make_shared<RecordingFactory>();
    exporter_->UpdateOnDemandStatistics(
        {boost::make_shared<TargetContextNew>(kLif1, 1, ""), boost::make_shared<TargetContextNew>(kSwitch, 5, ""),
         boost::make_shared<TargetContextNew>(kRouter, 6, ""), boost::make_shared<TargetContextNew>(kLif3, 7, kRouter)},
        factory);
    // The poll is held to the same rule as the on-demand call; the checks below cover both.
    exporter_->UpdatePollStatistics(PollStatType::SUMMATION, factory);
    EXPECT_EQ(factory->TotalWrites(), 0u);
    EXPECT_TRUE(pyr::sim::LrtLifReads().empty());
}

TEST_F(L3ExporterTest, OnASmartNicOnlyObjectsActiveOnItAreMeasured) {
    SimHost::Instance().SetRouting(StatsFixture());
    pyr::sim::SmartNicState state;
    state.persona = 2;
    state.smartNicUuid = "sn-self";
    // It is enough that this SmartNIC is among the active ones. The placement is keyed by type 5
    // although the statistics target is of type 1: the two numberings are separate.
    state.activeSmartNics[{5, kLif1}] = {"sn-other", "sn-self"};
    state.activeSmartNics[{5, kLif2}] = {"sn-other"};
    SimHost::Instance().SetSmartNic(state);
    auto factory = boost::make_shared<RecordingFactory>();
    exporter_->UpdateOnDemandStatistics(
        {boost::make_shared<TargetContextNew>(kLif1, 1, ""), boost::make_shared<TargetContextNew>(kLif2, 1, "")},
        factory);
    EXPECT_EQ(factory->Written(1, kLif1).size(), 1u);
    EXPECT_TRUE(factory->Written(1, kLif2).empty());
}

// All three library calls fail with status 4. The log must hold a message for each of the four
// targets, which shows that the call went on after each failure.
TEST_F(L3ExporterTest, LibraryFailuresEndOnlyTheTargetAtHand) {
    auto state = StatsFixture();
    state.libraryFaults["LRTQRK_GetInstance"] = 4;
    state.libraryFaults["LRTQRK_GetConnection"] = 4;
    state.libraryFaults["LRTQRK_GetLifStats"] = 4;
    SimHost::Instance().SetRouting(state);
    auto factory = boost::make_shared<RecordingFactory>();
    exporter_->UpdateOnDemandStatistics(
        {boost::make_shared<TargetContextNew>(kRouter, 6, ""), boost::make_shared<TargetContextNew>(kSwitch, 5, ""),
         boost::make_shared<TargetContextNew>(kLif1, 1, ""), boost::make_shared<TargetContextNew>(kLif3, 7, kRouter)},
        factory);
    EXPECT_EQ(factory->TotalWrites(), 0u);
    EXPECT_TRUE(log_.Contains("Failed to get LRT stats for lrt " + kRouter));
    EXPECT_TRUE(log_.Contains("Failed to get LRT connection stats for host switch " + kSwitch));
    // Once for the type 1 target and once for the type 7 one. The first names no parent, yet its
    // message carries the id of the router that holds the port.
    EXPECT_EQ(log_.Count("LR port stats collection failed for lrt " + kRouter), 2u);
    // The poll's failure on the first port does not stop the router's others, read from the cache.
    pyr::sim::ClearLrtLifReads();
    exporter_->UpdatePollStatistics(PollStatType::SUMMATION, factory);
    // The factory had no writes before the poll, so these two belong to kLif2 and kLif3.
    EXPECT_EQ(factory->TotalWrites(), 2u);
}

TEST_F(L3ExporterTest, TheSampleHostsRoutingSectionIsWhatTheVerticalReads) {
    // In the raw string, \n stays two characters and becomes a line break only when the JSON is
    // parsed. Flags 16 equals 0x10, hence CONNECTED below; the second route has no flags and comes
    // out as PYR_INTERNAL.
    const std::string host = R"({"routing": {"routers": [{"id": ")" + kRouter + R"(", "lifs": [{"id": ")" + kLif1 +
                             R"(", "arps": "10.0.0.2 00:50:56:00:00:02\n"}],
        "routes": [{"network": "10.0.1.0/24", "flags": 16, "nextHops": [{"gateway": "10.0.1.1", "lrp": ")" +
                             kLrp +
                             R"("}]},
                   {"network": "2001:db8::/64", "nextHops": [{"gateway": "2001:db8::1", "lrp": ")" +
                             kLrp + R"("}]}]}]}})";
    const pyr::test::TempFile hostFile("l3-host", host);
    ASSERT_FALSE(hostFile.path().empty());
    std::string error;
    ASSERT_TRUE(SimHost::Instance().LoadFile(hostFile.path(), error)) << error;
    std::vector<boost::shared_ptr<l3::RouteTableMsg>> routes;
    exporter_->UpdateRouteTable({boost::make_shared<PullTarget>(kRouter)}, routes);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(Entries(*routes[0]), (std::vector<Entry>{{"CONNECTED", "10.0.1.0/24", "10.0.1.1", kLrp},
                                                       {"PYR_INTERNAL", "2001:db8::/64", "2001:db8::1", kLrp}}));
    std::vector<boost::shared_ptr<l3::LogicalRouterPortArpTableMsg>> arps;
    exporter_->UpdateLogicalRouterPortArpTable({boost::make_shared<PullTarget>(kLif1)}, arps);
    ASSERT_EQ(arps.size(), 1u);
    ASSERT_EQ(arps[0]->arps_size(), 1);
    EXPECT_EQ(arps[0]->arps(0).mac_address(), "00:50:56:00:00:02");
    // A route of eight hops is refused with the file.
    std::string bad = R"({"routing": {"routers": [{"id": "r", "routes": [{"network": "10.0.0.0/8", "nextHops": [)";
    // Builds eight hops, one more than a record can hold; the comma goes before each hop but the
    // first.
    for (int h = 0; h < 8; ++h) {
        bad += std::string(h ? "," : "") + R"({"gateway": "10.0.0.1"})";
    }
    bad += "]}]}]}}";
    const pyr::test::TempFile badFile("l3-host", bad);
    ASSERT_FALSE(badFile.path().empty());
    EXPECT_FALSE(SimHost::Instance().LoadFile(badFile.path(), error));
    // The message has to state the limit, so a refusal for another reason, such as malformed JSON,
    // would not pass.
    EXPECT_NE(error.find("at most 7"), std::string::npos) << error;
}

}  // namespace
