// The load balancer's kernel agent over command 44 of the simulated firewall library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "DlbTestSupport.h"
#include "LogCapture.h"
#include "TempPaths.h"
#include "core/Logger.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/tarnfw/TarnLoadBalancer.h"
#include "verticals/logical/DlbIoCtlAgent.h"

namespace {

using namespace dlbtest;
using pyr::sim::LbFault;
using pyr::sim::SimHost;

// Runs the agent against the simulated host. A test loads services and optional faults with
// SetServices, calls the agent, and then checks three things: the values returned, the requests
// the simulated module recorded, and the captured log lines. The simulated host, the request
// record and the log level are shared by the whole process, so each test starts from a reset host
// and puts the log level back afterwards.
class DlbAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimHost::Instance().Reset();
        pyr::tarnfw::ClearLbRequests();
        // The old level has to be read before it is overwritten, because TearDown restores it from
        // level_; otherwise level 6 would leak into later tests.
        level_ = pyr::Logger::logLevel.load();
        pyr::Logger::logLevel = 6;
        // Persona 3 counts a port wherever it is placed, even on no SmartNIC, so tests that don't
        // care about placement need not set any.
        SetPlacement(3);
    }
    void TearDown() override {
        pyr::Logger::logLevel = level_;
        SimHost::Instance().Reset();
    }
    // Drops the return value of GetLbStatus, so tests judge a read by the list alone. An empty id
    // asks for every service instead of one.
    DlbStatusList Status(const std::string& id) {
        DlbStatusList list;
        agent_.GetLbStatus(id, list);
        return list;
    }
    // The requests of one sub-command (and kind) since the last clear.
    std::vector<pyr::tarnfw::LbRequest> Requests(uint32_t subCommand, int query = 0) {
        // Holds copies, so a result stays usable after ClearLbRequests. The record keeps growing
        // until it is cleared, which is why tests that count requests clear it first.
        std::vector<pyr::tarnfw::LbRequest> out;
        for (const auto& r : pyr::tarnfw::LbRequests()) {
            // A query of 0 matches requests of every kind, so 0 can't be used to select a kind.
            if (r.subCommand == subCommand && (query == 0 || r.query == query)) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Built with the fixture object, before SetUp resets the host, so services and placement reach
    // it through the simulated host and not through its constructor.
    DlbIoCtlAgent agent_{boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>()};
    pyr::test::LogCapture log_;
    int level_ = 4;
};

// Groups the three port counts so that one expectation compares them together. The stream operator
// below lets a failure print them as ready/notReady/conflict, for example 2/1/1.
struct Counts {
    uint32_t ready, notReady, conflict;
    bool operator==(const Counts& o) const {
        return ready == o.ready && notReady == o.notReady && conflict == o.conflict;
    }
};
Counts CountsOf(const DlbStatus& s) { return {s.readyCnt, s.notReadyCnt, s.conflictCnt}; }
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << c.ready << "/" << c.notReady << "/" << c.conflict;
}

TEST_F(DlbAgentTest, ReadsOneServiceWithItsPortsOrEveryServiceWithCounts) {
    // Service 1's port states 0, 0, 1 and 7 are expected as two ready ports, one not ready and one
    // in conflict, which gives 2/1/1 below. Service 3 has no ports and covers the zero counts.
    SetServices({ServiceWithPorts(1, {0, 0, 1, 7}), ServiceWithPorts(2, {2}, 10), ServiceWithPorts(3, {})});

    DlbStatusList one = Status(Service(1));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.back()->uuid, Service(1));
    EXPECT_EQ(CountsOf(*one.back()), (Counts{2, 1, 1}));
    EXPECT_EQ(one.back()->readyLsps, (std::list<std::string>{Port(1), Port(2)}));
    EXPECT_EQ(one.back()->notReadyLsps, (std::list<std::string>{Port(3)}));
    EXPECT_EQ(one.back()->conflictLsps, (std::list<std::string>{Port(4)}));
    EXPECT_EQ(one.back()->statusText, "");
    // A read by id goes straight to the detail: one request in total, with no summary pass before
    // it.
    ASSERT_EQ(Requests(12).size(), 1u);
    EXPECT_EQ(Requests(12)[0].service, Service(1));

    // Every service: one summary pass, then one detail read each; counts only, in the module's order.
    pyr::tarnfw::ClearLbRequests();
    DlbStatusList all = Status("");
    ASSERT_EQ(all.size(), 3u);
    std::vector<std::string> ids;
    for (const auto& s : all) {
        ids.push_back(s->uuid);
        EXPECT_TRUE(s->readyLsps.empty() && s->notReadyLsps.empty() && s->conflictLsps.empty());
        // Service 3 has no ports, so reading it by its id would give "DLB Has No LSP"; in the list
        // of every service that text must stay empty.
        EXPECT_EQ(s->statusText, "") << "the detail's text stays with the detail";
    }
    EXPECT_EQ(ids, (std::vector<std::string>{Service(1), Service(2), Service(3)}));
    EXPECT_EQ(CountsOf(*all.front()), (Counts{2, 1, 1}));
    EXPECT_EQ(CountsOf(*all.back()), (Counts{0, 0, 0}));
    EXPECT_EQ(Requests(12, LbFault::kSummary).size(), 1u);
    EXPECT_EQ(Requests(12, LbFault::kDetail).size(), 3u);
}

TEST_F(DlbAgentTest, StatusTextsOfTheDetailRead) {
    SetServices({ServiceWithPorts(1, {}), ServiceWithPorts(2, {0})});
    struct Case {
        std::string id;
        const char* text;
    };
    // Service 9 isn't loaded, the second id isn't a UUID, service 1 has no ports and service 2 has
    // one ready port, so each case reaches a different text.
    for (const Case& c : std::vector<Case>{{Service(9), "DLB Not Found"},
                                           {"not-a-uuid", "DLB UUID Error"},
                                           {Service(1), "DLB Has No LSP"},
                                           {Service(2), ""}}) {
        DlbStatusList list = Status(c.id);
        // Even an unknown or malformed id yields one entry that echoes the id. A caller therefore
        // has to look at statusText, not at the size of the list, to tell these cases from a
        // service that was found.
        ASSERT_EQ(list.size(), 1u) << c.id;
        EXPECT_EQ(list.back()->statusText, c.text) << c.id;
        EXPECT_EQ(list.back()->uuid, c.id);
    }
}

TEST_F(DlbAgentTest, SummaryKeepsServicesTheDetailCannotFindAndDropsThoseItCannotRead) {
    // Service 2 vanishes between the summary and its detail read (bit 3); service 3's detail read fails.
    SetServices({ServiceWithPorts(1, {0}), ServiceWithPorts(2, {0, 0}), ServiceWithPorts(3, {1})},
                {{12, LbFault::kDetail, Service(2), 0, {}, {}, std::string(1, '\x08')},
                 {12, LbFault::kDetail, Service(3), EIO, {}, {}, {}}});
    DlbStatusList all = Status("");
    // Three services go in and two come out. Not found is an answer, so service 2 stays, with zero
    // counts in place of its two ready ports; a failed call is no answer, so service 3 is dropped.
    // The size is asserted first because front() and back() need a non-empty list.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.front()->uuid, Service(1));
    EXPECT_EQ(all.back()->uuid, Service(2));
    EXPECT_EQ(CountsOf(*all.back()), (Counts{0, 0, 0}));
    EXPECT_TRUE(log_.Contains("[DLBExporter][ProcessStatusSummary] DLB " + Service(3) + " has been removed"));
    EXPECT_EQ(Logged(log_, "[DLBExporter][GetLbStatus] DLB failed to run ioctl cmd: -1", "QEN12104"), 1u);
    EXPECT_TRUE(
        log_.Contains("[DLBExporter][GetLbStatus] DLB get lb status: lbs_uuid_err=0,lbs_not_found = 1, "
                      "count = 0"));
}

TEST_F(DlbAgentTest, PortsCountOnlyWhereThisNodeServesThem) {
    // Port 1 on no SmartNIC, port 2 on this SmartNIC, port 3 on another, port 4 on both; all ready.
    std::map<std::string, std::list<std::string>> placed = {
        {Port(2), {"sn-self"}}, {Port(3), {"sn-other"}}, {Port(4), {"sn-other", "sn-self"}}};
    SetServices({ServiceWithPorts(1, {0, 0, 0, 0})});
    struct Case {
        int persona;
        std::list<std::string> ready;
    };
    // Persona 1 counts ports that are on no SmartNIC, persona 2 those on this SmartNIC, persona 3
    // counts them wherever they are, and the unknown persona 7 counts none. Port 4 is on both
    // SmartNICs: it counts for persona 2 because one of its places is this one, and not for
    // persona 1.
    for (const Case& c : std::vector<Case>{
             {1, {Port(1)}}, {2, {Port(2), Port(4)}}, {3, {Port(1), Port(2), Port(3), Port(4)}}, {7, {}}}) {
        SetPlacement(c.persona, placed);
        // Without the clear, the log checks below could be satisfied by lines that an earlier
        // persona left behind.
        log_.Clear();
        DlbStatusList list = Status(Service(1));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list.back()->readyLsps, c.ready) << "persona " << c.persona;
        EXPECT_EQ(list.back()->readyCnt, c.ready.size());
        // Activity follows from the same filtered ports: the service is active here exactly when
        // at least one ready port was counted for this persona.
        EXPECT_EQ(agent_.IsLbServiceActive(Service(1)), !c.ready.empty()) << "persona " << c.persona;
        // Comparing two booleans checks both directions: the line must appear for persona 7 and be
        // absent for the others. How often it appears is left open, since the port check can run
        // several times in one case.
        EXPECT_EQ(
            Logged(log_, "[DLBExporter][IsLogicalPortActive] DLB exporter: unknown node persona: 7", "QEN12004") > 0,
            c.persona == 7);
        EXPECT_TRUE(log_.Contains("[DLBExporter][IsLogicalPortActive] DLB exporter: LSP " + Port(1) + " status is " +
                                  (c.persona == 1 || c.persona == 3 ? "active" : "not active")));
    }
}

TEST_F(DlbAgentTest, ServiceStatusValues) {
    struct Case {
        Counts counts;
        int status;
    };
    // The value depends on which counts are zero, not on their size. With nothing not ready or in
    // conflict it is 7, even with no ports at all; with such ports and none ready it is 8; with
    // both sorts it is 9, as for 3/0/2.
    for (const Case& c : std::vector<Case>{
             {{0, 0, 0}, 7}, {{0, 2, 0}, 8}, {{0, 0, 1}, 8}, {{3, 0, 0}, 7}, {{3, 1, 0}, 9}, {{3, 0, 2}, 9}}) {
        DlbStatus status;
        status.readyCnt = c.counts.ready;
        status.notReadyCnt = c.counts.notReady;
        status.conflictCnt = c.counts.conflict;
        EXPECT_EQ(ComputeLbServiceStatus(status), c.status) << c.counts;
    }
    DlbStatus status;
    status.uuid = Service(1);
    status.readyCnt = 3;
    status.conflictCnt = 1;
    // No status value is set on the object: the 9 in the text is worked out from three ready ports
    // and one in conflict.
    EXPECT_EQ(DlbStatusToString(status), "UUID: " + Service(1) + " Status: 9 ReadyCnt:3 NotReadyCnt:0 ConflictCnt:1");
}

TEST_F(DlbAgentTest, ManyServicesTakeSeveralPassesAndFiveAtMost) {
    struct Case {
        unsigned services;
        std::vector<uint32_t> passes;  // entries received before each summary pass
        size_t listed;
    };
    // A pass brings at most 200 services. For 250 the second pass starts at 200 and adds 50. For
    // 1,100 the fifth pass starts at 800 and ends at 1,000, so the last 100 services are left out
    // of the list.
    for (const Case& c : std::vector<Case>{{250, {0, 200}, 250}, {1100, {0, 200, 400, 600, 800}, 1000}}) {
        std::vector<pyr::sim::LbService> services;
        for (unsigned n = 1; n <= c.services; ++n) {
            services.push_back(ServiceWithPorts(n, {0}));
        }
        SetServices(services);
        // The expected passes belong to this case alone, so the requests of the case before must
        // be gone.
        pyr::tarnfw::ClearLbRequests();
        DlbStatusList all = Status("");
        EXPECT_EQ(all.size(), c.listed);
        EXPECT_EQ(all.back()->uuid, Service(static_cast<unsigned>(c.listed)));
        std::vector<uint32_t> received;
        for (const auto& r : Requests(12, LbFault::kSummary)) {
            received.push_back(r.received);
        }
        EXPECT_EQ(received, c.passes) << c.services << " services";
    }
}

TEST_F(DlbAgentTest, APortListBeyondOneReplyTakesMorePasses) {
    // All 600 ports are in state 1. The first reply holds 518 of them and the second request, sent
    // with 518 received, brings the other 82. Ending on port 600 with a count of 600 shows that
    // nothing is lost or repeated where the replies meet.
    SetServices({ServiceWithPorts(1, std::vector<uint8_t>(600, 1))});
    DlbStatusList list = Status(Service(1));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.back()->notReadyCnt, 600u);
    EXPECT_EQ(list.back()->notReadyLsps.back(), Port(600));
    ASSERT_EQ(Requests(12).size(), 2u);
    EXPECT_EQ(Requests(12)[1].received, 518u);
}

TEST_F(DlbAgentTest, RepliesClaimingMoreEntriesThanTheyHoldAreReadWithinTheReply) {
    // The summary claims 5,000 services and the detail 5,000 ports: at most 200 and 518 are read, and the
    // entries the reply does not carry are zero.
    SetServices({ServiceWithPorts(1, {0, 1})},
                {{12, LbFault::kDetail, "", 0, 5000u, {}, {}}, {12, LbFault::kSummary, "", 0, 5000u, {}, {}}});
    DlbStatusList one = Status(Service(1));
    ASSERT_EQ(one.size(), 1u);
    // The zero entries past the two ports are ready ports with an empty id.
    EXPECT_EQ(one.back()->readyCnt, 517u);
    // Of the 518 entries read, port 1 is ready, port 2 is not, and the 516 zero entries count as
    // ready: 1 + 516 = 517 ready and 1 not ready.
    EXPECT_EQ(one.back()->notReadyCnt, 1u);
    // One pass (the module has no more): its 200 entries, the zero ones naming the nil UUID, which is not found.
    DlbStatusList all = Status("");
    // Service 1 and 199 zero entries make 200. The zero ones stay in the list because a service
    // the detail can't find is kept.
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.back()->uuid, "00000000-0000-0000-0000-000000000000");
}

TEST_F(DlbAgentTest, NoKernelCallForAnEmptyOrInvalidId) {
    SetServices({FullService()});
    // An empty id means every service to GetLbStatus, so the activity check has to stop it before
    // it turns into a read of the whole host.
    EXPECT_FALSE(agent_.IsLbServiceActive(""));
    // The last id is a valid UUID with one character too many, so checking just the beginning of
    // the text would wrongly let it through.
    for (const std::string& bad : {std::string("not-a-uuid"), std::string(""), Service(1) + "x"}) {
        EXPECT_FALSE(agent_.GetLbStats(bad)) << bad;
        EXPECT_FALSE(agent_.GetVirtualServersStats(bad));
        EXPECT_FALSE(agent_.GetVirtualServerStats(bad, VirtualServer(1)));
        EXPECT_FALSE(agent_.GetPoolsStats(bad));
        EXPECT_FALSE(agent_.GetPoolStats(bad, Pool(1)));
        // One line for each of the five calls above. The log isn't cleared between ids, but each
        // id makes its own text.
        EXPECT_EQ(log_.Count("[DLBExporter][GetDLBStats] Lbs " + bad + " is not valid."), 5u) << bad;
    }
    EXPECT_TRUE(pyr::tarnfw::LbRequests().empty());
    DlbServiceStats service;
    std::vector<DlbVirtualServerStats> servers;
    std::vector<DlbPoolStats> pools;
    EXPECT_EQ(GetDLBStats(nullptr, false, false, nullptr, service, servers, pools), 0);
    EXPECT_TRUE(log_.Contains("[DLBExporter][GetDLBStats] lbs_uuid cannot be NULL."));
    EXPECT_TRUE(pyr::tarnfw::LbRequests().empty());
}

TEST_F(DlbAgentTest, ServiceStatisticsWithEveryVirtualServerPoolAndMember) {
    SetServices({FullService()});
    boost::shared_ptr<DlbStats> stats = agent_.GetLbStats(Service(1));
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->lbsId, Service(1));
    ASSERT_TRUE(stats->serviceStats);
    // Counters 0-3 from reply offsets 169, 185, 177, 193.
    EXPECT_EQ(stats->serviceStats->counters, (std::array<int64_t, 8>{101, 103, 102, 104, 0, 0, 0, 0}));

    ASSERT_EQ(stats->virtualServers.size(), 2u);
    const DlbVirtualServerStats& web = stats->virtualServers[0];
    EXPECT_EQ(web.kind, "l4");
    EXPECT_EQ(web.uuid, VirtualServer(1));
    EXPECT_EQ(web.shortText, "web");
    EXPECT_EQ(web.longText, "web frontend");
    EXPECT_EQ(web.protocol, "TCP");
    // Mapped reorders the block's counters: base 6000 becomes 6010, 6012, 6011, 6005 and so on, as
    // the text at the end of this test shows. It gives 12 of the record's 15 values; the last
    // three stay zero.
    EXPECT_EQ(std::vector<int64_t>(web.counters.begin(), web.counters.begin() + 12), Mapped(1000));
    EXPECT_EQ(std::vector<int64_t>(web.counters.begin() + 12, web.counters.end()), (std::vector<int64_t>{0, 0, 0}));
    EXPECT_EQ(stats->virtualServers[1].protocol, "UDP");
    EXPECT_EQ(stats->virtualServers[1].longText, "");

    // Pool 1's member run ends on its last member's flag, before the total of three is reached.
    ASSERT_EQ(stats->pools.size(), 2u);
    EXPECT_EQ(stats->pools[0].uuid, Pool(1));
    EXPECT_EQ(stats->pools[0].kind, "l4");
    EXPECT_EQ(std::vector<int64_t>(stats->pools[0].counters.begin(), stats->pools[0].counters.begin() + 12),
              Mapped(3000));
    ASSERT_EQ(stats->pools[0].members.size(), 2u);
    EXPECT_EQ(stats->pools[0].members[0].shortText, "m1");
    EXPECT_EQ(stats->pools[0].members[0].longText, "10.0.0.1:80");
    // Each object has its own base, such as 3000 for pool 1, 5000 for its second member and 7000
    // for pool 2's member, so a record read from the wrong position shows in the values.
    EXPECT_EQ(std::vector<int64_t>(stats->pools[0].members[1].counters.begin(),
                                   stats->pools[0].members[1].counters.begin() + 12),
              Mapped(5000));
    EXPECT_EQ(stats->pools[1].uuid, Pool(2));
    ASSERT_EQ(stats->pools[1].members.size(), 1u);
    EXPECT_EQ(stats->pools[1].members[0].shortText, "m3");
    EXPECT_EQ(std::vector<int64_t>(stats->pools[1].members[0].counters.begin(),
                                   stats->pools[1].members[0].counters.begin() + 12),
              Mapped(7000));

    // Three reads, two steps each: service, virtual servers, pools.
    std::vector<std::pair<uint32_t, int>> steps;
    for (const auto& r : pyr::tarnfw::LbRequests()) {
        steps.emplace_back(r.subCommand, r.query);
    }
    // Sub-command 6 asks for the size and 7 fetches the records, so 6 has to come first for each
    // kind. This check also has to precede the GetPoolStats call below, which adds requests of its
    // own.
    EXPECT_EQ(steps, (std::vector<std::pair<uint32_t, int>>{{6, 1}, {7, 1}, {6, 2}, {7, 2}, {6, 3}, {7, 3}}));

    // A member is named by its pool's id, short text and long text joined with "__". The text
    // prints 12 counters of a record, leaving out the last three.
    EXPECT_EQ(DlbStatsToString(*agent_.GetPoolStats(Service(1), Pool(2))),
              "lbs: " + Service(1) + " pools stats{ pool: " + Pool(2) +
                  " [6010,6012,6011,6005,6004,6001,6000,6013,6007,6006,0,0] mem: " + Pool(2) +
                  "__m3__10.0.0.3:53 [7010,7012,7011,7005,7004,7001,7000,7013,7007,7006,0,0] }");
}

TEST_F(DlbAgentTest, OneObjectOrAllOfAKind) {
    SetServices({FullService()});
    boost::shared_ptr<DlbStats> one = agent_.GetVirtualServerStats(Service(1), VirtualServer(2));
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->serviceStats);
    ASSERT_EQ(one->virtualServers.size(), 1u);
    EXPECT_EQ(one->virtualServers[0].uuid, VirtualServer(2));
    EXPECT_TRUE(one->pools.empty());
    // The id of the wanted object travels in the request, so the module does the narrowing; an
    // empty object, as in the next call, asks for all of that kind.
    EXPECT_EQ(pyr::tarnfw::LbRequests().back().object, VirtualServer(2));

    boost::shared_ptr<DlbStats> servers = agent_.GetVirtualServersStats(Service(1));
    ASSERT_TRUE(servers);
    EXPECT_EQ(servers->virtualServers.size(), 2u);
    EXPECT_EQ(pyr::tarnfw::LbRequests().back().object, "");

    boost::shared_ptr<DlbStats> pool = agent_.GetPoolStats(Service(1), Pool(1));
    ASSERT_TRUE(pool);
    ASSERT_EQ(pool->pools.size(), 1u);
    EXPECT_EQ(pool->pools[0].members.size(), 2u);
    EXPECT_TRUE(pool->virtualServers.empty());

    boost::shared_ptr<DlbStats> pools = agent_.GetPoolsStats(Service(1));
    ASSERT_TRUE(pools);
    EXPECT_EQ(pools->pools.size(), 2u);
}

TEST_F(DlbAgentTest, RefusedIdsAreNamedInTheLog) {
    SetServices({FullService()});
    EXPECT_FALSE(agent_.GetLbStats(Service(2)));
    EXPECT_TRUE(log_.Contains("[DLBExporter][GetDLBStats] Failed to get LB stat size. errno:-1"));
    EXPECT_TRUE(log_.Contains("[DLBExporter][GetDLBStats] lbs " + Service(2) + " is not valid"));
    EXPECT_FALSE(agent_.GetVirtualServerStats(Service(1), VirtualServer(9)));
    EXPECT_TRUE(log_.Contains("[DLBExporter][GetDLBStats] virtual server " + VirtualServer(9) + " is not valid"));
    EXPECT_FALSE(agent_.GetPoolStats(Service(1), Pool(9)));
    EXPECT_TRUE(log_.Contains("[DLBExporter][GetDLBStats] pool " + Pool(9) + " is not valid"));
}

TEST_F(DlbAgentTest, ServiceStatisticsFailWhenAnyOfTheirReadsFails) {
    struct Case {
        uint32_t subCommand;
        int query;
        size_t requests;  // made before the read gave up
        const char* log;
    };
    // A whole read makes six requests, a size and a fetch for the service, the virtual servers and
    // the pools in turn. A fault on the virtual servers' size therefore stops at 2 + 1 = 3, and
    // one on the pools' fetch at 6. What was read before the fault is discarded with the rest.
    for (const Case& c : std::vector<Case>{{6, LbFault::kService, 1, "Failed to get LB stat size. errno:-1"},
                                           {7, LbFault::kService, 2, "Failed to get LB stat. errno:-1"},
                                           {6, LbFault::kVirtualServers, 3, "Failed to get LB stat size. errno:-1"},
                                           {7, LbFault::kPools, 6, "Failed to get LB stat. errno:-1"}}) {
        SetServices({FullService()}, {{c.subCommand, c.query, "", EIO, {}, {}, {}}});
        pyr::tarnfw::ClearLbRequests();
        log_.Clear();
        EXPECT_FALSE(agent_.GetLbStats(Service(1))) << c.subCommand << "/" << c.query;
        EXPECT_EQ(pyr::tarnfw::LbRequests().size(), c.requests) << c.subCommand << "/" << c.query;
        EXPECT_TRUE(log_.Contains(std::string("[DLBExporter][GetDLBStats] ") + c.log));
    }
}

TEST_F(DlbAgentTest, RecordCountsAreSizedIn64BitsAndCapped) {
    // Counts whose record bytes overflow 32 bits: refused as an allocation, without a second step.
    SetServices({FullService()},
                {{6, LbFault::kPools, "", 0, {}, std::array<uint32_t, 3>{0, 0x1000000u, 0x1000000u}, {}}});
    // 0x1000000 is 2^24, so records of 256 bytes or more already need 2^32 bytes; a 32-bit product
    // would wrap to a small size and pass as a valid one.
    EXPECT_FALSE(agent_.GetPoolsStats(Service(1)));
    EXPECT_TRUE(log_.Contains("[DLBExporter][GetDLBStats] Failed to allocate memory to get LB info."));
    EXPECT_TRUE(Requests(7).empty());

    // A second step claiming more records than its buffer holds is read only within the buffer.
    SetServices({FullService()}, {{7, 0, "", 0, {}, std::array<uint32_t, 3>{5000, 5000, 5000}, {}}});
    boost::shared_ptr<DlbStats> servers = agent_.GetVirtualServersStats(Service(1));
    ASSERT_TRUE(servers);
    // The 5,000 claimed records don't replace the real number, because the size step still
    // answered with two.
    EXPECT_EQ(servers->virtualServers.size(), 2u);
    boost::shared_ptr<DlbStats> pools = agent_.GetPoolsStats(Service(1));
    ASSERT_TRUE(pools);
    ASSERT_EQ(pools->pools.size(), 2u);
    EXPECT_EQ(pools->pools[1].members.size(), 1u);
}

TEST_F(DlbAgentTest, TextFieldsAreReadWithinTheirWidths) {
    // Texts that fill their fields to the last byte but one, and a forced reply whose texts have no terminator.
    pyr::sim::LbService service = FullService();
    // With a terminator, 49 and 99 characters exactly fill fields of 50 and 100 bytes, so both
    // must come back uncut.
    service.virtualServers[0].shortText = std::string(49, 's');
    service.virtualServers[0].longText = std::string(99, 'l');
    SetServices({service});
    boost::shared_ptr<DlbStats> servers = agent_.GetVirtualServersStats(Service(1));
    ASSERT_TRUE(servers);
    EXPECT_EQ(servers->virtualServers[0].shortText, std::string(49, 's'));
    EXPECT_EQ(servers->virtualServers[0].longText, std::string(99, 'l'));

    std::string reply(30141 + 488, '\x7f');
    reply[140] = 0x05;  // the service, virtual servers
    // Clears three four-byte counts at offsets 157 to 168, which would otherwise each read as
    // 0x7f7f7f7f. Setting the first byte to 1 then makes the first count 1, its lowest byte coming
    // first.
    reply.replace(157, 12, std::string(12, 0));
    reply[157] = 1;  // one record
    SetServices({service}, {{7, 0, "", 0, {}, {}, reply}});
    servers = agent_.GetVirtualServersStats(Service(1));
    ASSERT_TRUE(servers);
    ASSERT_EQ(servers->virtualServers.size(), 1u);
    // With no terminator in the reply, the text has to end at the field's width: 50 and 100
    // characters, not a run into the next field.
    EXPECT_EQ(servers->virtualServers[0].shortText, std::string(50, '\x7f'));
    EXPECT_EQ(servers->virtualServers[0].longText, std::string(100, '\x7f'));
    EXPECT_EQ(servers->virtualServers[0].protocol, "unknown");
}

TEST_F(DlbAgentTest, TheSampleHostsLoadBalancerOnItsSmartNic) {
    std::string error;
    ASSERT_TRUE(SimHost::Instance().LoadFile(PYR_SAMPLE_HOST, error)) << error;
    const std::string service = "e4c1a7b2-5d3f-4e60-9b81-2f7a6c0d9e13";
    // Two ready ports and a not-ready one on this SmartNIC; the port in conflict is on another.
    DlbStatusList list = Status(service);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(CountsOf(*list.back()), (Counts{2, 1, 0}));
    // Two ready ports beside one that isn't ready are a mix, hence 9.
    EXPECT_EQ(ComputeLbServiceStatus(*list.back()), 9);
    boost::shared_ptr<DlbStats> stats = agent_.GetLbStats(service);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->serviceStats->counters[0], 1520);
    EXPECT_EQ(stats->virtualServers.size(), 2u);
    ASSERT_EQ(stats->pools.size(), 1u);
    EXPECT_EQ(stats->pools[0].members.size(), 2u);
}

TEST_F(DlbAgentTest, TheLoadBalancerSectionRefusesWhatTheModuleCannotReport) {
    struct Case {
        std::string section;
        const char* reason;
    };
    const std::string id = R"("id": ")" + Service(1) + R"(")";
    // Apart from the first case, each section has a valid id and goes one past a single limit: 5
    // counters for 4, 48 characters for 47, state 256 for 255, 50 characters for 49, 15 counters
    // for 14. The reason found in the error must then be that limit.
    for (const Case& c : std::vector<Case>{
             {R"({"services": [{"id": "lb-1"}]})", "UUID text"},
             {R"({"services": [{)" + id + R"(, "counters": [1, 2, 3, 4, 5]}]})", "at most 4"},
             {R"({"services": [{)" + id + R"(, "ports": [{"id": ")" + std::string(48, 'p') + R"("}]}]})",
              "longer than 47"},
             {R"({"services": [{)" + id + R"(, "ports": [{"id": "p", "state": 256}]}]})", "from 0 to 255"},
             {R"({"services": [{)" + id + R"(, "virtualServers": [{"id": ")" + VirtualServer(1) +
                  R"(", "shortText": ")" + std::string(50, 's') + R"("}]}]})",
              "longer than 49"},
             {R"({"services": [{)" + id + R"(, "pools": [{"id": ")" + Pool(1) +
                  R"(", "counters": [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]}]}]})",
              "at most 14"},
         }) {
        const pyr::test::TempFile host("lb-host", R"({"loadBalancer": )" + c.section + "}");
        ASSERT_FALSE(host.path().empty());
        std::string error;
        EXPECT_FALSE(SimHost::Instance().LoadFile(host.path(), error)) << c.section;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

}  // namespace
