/*
 * The rule statistics, flow collection and poll loop of the process-wide CDFWCollector are checked
 * from outside. Some tests hand it a ready table and compare the encoded answers; others set up a
 * simulated firewall, run cycles and look at the log, the events seen by the peers and the tables
 * left behind. The poll thread's body is called directly on the test's thread, with a hook in
 * place of its sleep that also raises the stop flag. Because the log capture adds up, tests that
 * count lines per case or cycle clear it first.
 */
#include <stdexcept>
#include <thread>

#include "DfwFixture.h"
#include "aggsvc/ProtoStoreFactoryImpl.h"
#include "dfw/RuleStatsAnswer.h"
#include "platform/tarnfw/TarnFWException.h"

namespace pyr::dfw::test {
namespace {

using pyr::sim::FirewallRule;
using pyr::sim::FirewallState;
using pyr::sim::SimHost;
using quorin::pyr::agg_service::messaging::StatsResponseMsg;

// The encoded answer as lines "<collection>|<target>|<counters>".
std::vector<std::string> Answer(const std::function<void(IStatsStoreFactory&)>& fill) {
    ProtoStoreFactoryImpl store;
    fill(store);
    StatsResponseMsg response;
    // A store that nothing was put into must still encode, so a refused request gives an empty
    // list here rather than a failure.
    EXPECT_TRUE(store.EncodeResponse(&response));
    std::vector<std::string> lines;
    for (const auto& collection : response.target_type_stats()) {
        // Collections come in two forms: with a target type the name reads like
        // "FirewallRule/Layer3:DFW", without one it starts with the numeric type, like "0:D".
        std::string name =
            collection.has_target_type()
                ? collection.target_type() + "/" + collection.parent_type() + ":" + collection.parent_id().string_id()
                : std::to_string(collection.stat_type()) + ":" + collection.parent_id().string_id();
        for (const auto& target : collection.target_stats()) {
            // Named counters in name order, indexed ones in index order.
            std::map<std::string, std::string> named;
            std::string line = name + "|" + target.target_id().string_id() + "|";
            for (const auto& counter : target.counters()) {
                if (counter.has_name()) {
                    // The cast gives whole-number text, as in "byteCount=2000", with no decimals
                    // to compare.
                    named[counter.name()] = std::to_string(static_cast<int64_t>(counter.value()));
                } else {
                    // Indexed counters are appended as they arrive, so a change in their order
                    // shows in the line. Every counter is followed by a space, which is why the
                    // expected strings end in one.
                    line += std::to_string(counter.int_value()) + " ";
                }
            }
            for (const auto& [counter, value] : named) {
                line += counter + "=" + value + " ";
            }
            lines.push_back(line);
        }
    }
    // Sorting frees the expected answers from the order in which the rules were stored.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The values are packets, bytes, sessions, hits and rule type, in that order. Type 4 puts rule 9
// in the IDPS answer; rules 7 and 8, of types 0 and 5, belong to the DFW answer.
RuleStatsMap SampleTable() {
    RuleStatsMap table;
    table[7] = {10, 2000, 3, 4, 0};
    table[8] = {1, 2, 3, 4, 5};
    table[9] = {5, 6, 7, 8, 4};
    return table;
}

class CollectorTest : public DfwTest {
protected:
    CDFWCollector& collector = *CDFWCollector::GetInstance();
};

TEST_F(CollectorTest, TheDfwAnswerFollowsTheManagementPlanesVersion) {
    collector.SetStats(SampleTable());
    struct Case {
        int major, minor;
        std::vector<std::string> answer;
    } cases[] = {
        {2,
         1,
         {"FirewallRule/Layer3:DFW|7|byteCount=2000 packetCount=10 sessionCount=3 ",
          "FirewallRule/Layer3:DFW|8|byteCount=2 packetCount=1 sessionCount=3 "}},
        {2, 3, {"FR/L3:D|7|b=2000 p=10 s=3 ", "FR/L3:D|8|b=2 p=1 s=3 "}},
        {3, 1, {"0:D|7|10 2000 4 3 ", "0:D|8|1 2 4 3 "}},
        {2, 4, {"0:D|7|10 2000 4 3 ", "0:D|8|1 2 4 3 "}},
        {3, 2, {"0:D|7|10 2000 4 3 0 0 0 ", "0:D|8|1 2 4 3 0 0 0 "}},
        {4, 0, {"0:D|7|10 2000 4 3 0 0 0 ", "0:D|8|1 2 4 3 0 0 0 "}},
        {1, 9, {}},
    };
    for (const Case& c : cases) {
        capture.Clear();
        EXPECT_EQ(Answer([&](IStatsStoreFactory& s) { FillDfwPollStatistics(kPollSummation, c.major, c.minor, s); }),
                  c.answer)
            << c.major << "." << c.minor;
        // This holds for 1.9 too: its rules are counted as processed although nothing is stored.
        EXPECT_EQ(Logged("DFWStats: Processed 2 rules"), 1u) << c.major << "." << c.minor;
    }
    // Each case cleared the log, so this sees only the last one, and the count is 1 rather than
    // one per version.
    EXPECT_EQ(Logged("DFWStats:[ruleID-7]: pktCount=10, byteCount=2000, sesCount=3, hitCount=4"), 1u);
}

TEST_F(CollectorTest, TheIdpsAnswerHoldsOnlyItsRules) {
    collector.SetStats(SampleTable());
    // The answer has hits 8 before sessions 7, while the log line below names sessions first.
    EXPECT_EQ(Answer([](IStatsStoreFactory& s) { FillIdpsPollStatistics(kPollSummation, s); }),
              (std::vector<std::string>{"0:D|9|5 6 8 7 "}));
    EXPECT_EQ(Logged("IDPSStats:[ruleID-9]: ruleType=4, pktCount=5, byteCount=6, sesCount=7, hitCount=8"), 1u);
    EXPECT_EQ(Logged("IDPSStats: Processed 1 rules"), 1u);
}

TEST_F(CollectorTest, AnOverwritePullIsRefusedAndNothingIsStored) {
    collector.SetStats(SampleTable());
    EXPECT_TRUE(Answer([](IStatsStoreFactory& s) { FillDfwPollStatistics(0, 3, 2, s); }).empty());
    EXPECT_TRUE(Answer([](IStatsStoreFactory& s) { FillIdpsPollStatistics(0, s); }).empty());
    EXPECT_EQ(Logged("[GetPollStatistics] Got pull request for unknown/unsupported PollStatType: 0"), 2u);
    EXPECT_EQ(Logged(ErrorTag("QEN11007")), 2u);
}

TEST_F(CollectorTest, AStoppingCollectorRefusesEveryRequest) {
    collector.SetStats(SampleTable());
    collector.SetStopping();
    RuleStatsMap out;
    // One entry put in beforehand tells a refused call that leaves the map alone from one that
    // empties it.
    out[1] = {};
    EXPECT_FALSE(collector.GetStats(out, false));
    EXPECT_EQ(out.size(), 1u) << "untouched";
    EXPECT_FALSE(collector.CollectFlows());
    EXPECT_FALSE(collector.UpdateKifStats());
    EXPECT_EQ(collector.PollCount(), 0u);
    EXPECT_TRUE(Answer([](IStatsStoreFactory& s) { FillDfwPollStatistics(kPollSummation, 3, 2, s); }).empty());
    for (const char* text : {"Process is stopped. Unable to get stats.", "Process is stopped. Unable to collect flows.",
                             "Process is stopped. Unable to update kif stats."}) {
        EXPECT_GE(Logged(text), 1u) << text;
    }
    // CollectFlows has to refuse before it tells the peers anything, even the start of a cycle.
    EXPECT_TRUE(peers.Events().empty());
}

TEST_F(CollectorTest, RuleStatisticsOnEverySixthCycleOnly) {
    FirewallRule rule;
    rule.id = 42;
    auto filter = Filter("a");
    filter.rulesets.resize(1);
    filter.rulesets[0].identity = "rs";
    filter.rulesets[0].rules = {rule};
    SetFilters({filter});
    std::vector<uint32_t> ruleCycles;
    for (uint32_t cycle = 1; cycle <= 13; ++cycle) {
        // The simulated hit counter is a running total that equals the cycle number, so the stored
        // value shows which two readings were subtracted.
        SimHost::Instance().UpdateFirewall([&](FirewallState& s) { s.filters[0].rulesets[0].rules[0].hits = cycle; });
        capture.Clear();
        RunDfwPollCycle();
        if (Logged("RuleStats: Updating rule stats for filter: a") != 0) {
            ruleCycles.push_back(cycle);
        }
    }
    EXPECT_EQ(ruleCycles, (std::vector<uint32_t>{6, 12}));
    RuleStatsMap out;
    ASSERT_TRUE(collector.GetStats(out, false));
    EXPECT_EQ(out.at(42).hits, 6u) << "12 read on cycle 12 against 6 on cycle 6";
    EXPECT_EQ(peers.Events().front(), "start cycle");
}

TEST_F(CollectorTest, AFailedFilterListSkipsOnlyTheFlows) {
    auto filter = Filter("a");
    // The filter does hold an active flow, so the lack of records further down comes from the
    // failed list and not from an empty firewall.
    filter.flows = {{pyr::sim::FirewallFlow::kActive, pyr::test::FlowRecordBuilder().FlowId(1).RuleId(1).Build()}};
    SetFilters({filter});
    SimHost::Instance().UpdateFirewall([](FirewallState& s) { s.faults.ioctlErrno[{21, 0}] = EIO; });
    // Six calls reach the cycle on which the rule pass is due, so it must log exactly once.
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(collector.CollectFlows());
    }
    std::vector<std::string> events = peers.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "export"), 6);
    EXPECT_EQ(events.size(), 6u) << "no filters and no records handed on";
    EXPECT_EQ(Logged("Updated DFW stats table with 0 rules"), 1u) << "the rule pass still runs when due";
}

TEST_F(CollectorTest, TheIpReputationTableIsClearedAfterADayWithoutRecords) {
    SetFilters({});
    struct Case {
        uint64_t idle;
        // A day is 24 * 3600 * 1000 = 86400000 ms. The limit itself still keeps the record; one
        // millisecond more clears it.
        int left;
    } cases[] = {{86400000, 1}, {86400001, 0}};
    for (const Case& c : cases) {
        collector.ResetForTest();
        CTarnIpReputationTable::GetInstance()->ResetForTest();
        std::string record = pyr::test::FlowRecordBuilder::MaliciousTcp(1, "10.0.0.1", "10.0.0.2").Build();
        uint64_t start = now;
        CTarnIpReputationTable::GetInstance()->AddRecords(reinterpret_cast<const TarnFlowRecord*>(record.data()), 1,
                                                          kVmId);
        // The clock moves only after the record is added, so the idle time is exactly the case's
        // value.
        now = start + c.idle;
        for (int cycle = 1; cycle <= 5; ++cycle) {
            collector.CollectFlows();
        }
        EXPECT_EQ(CTarnIpReputationTable::GetInstance()->GetRecordCount(nullptr), 1) << "not before cycle 6";
        collector.CollectFlows();
        EXPECT_EQ(CTarnIpReputationTable::GetInstance()->GetRecordCount(nullptr), c.left) << c.idle;
    }
}

// The thread body with the sleep replaced: it stops on the flag after a sleep and survives a cycle's exceptions.
TEST_F(CollectorTest, ThePollThreadRunsCyclesUntilTheStopFlag) {
    SetFilters({Filter("a")});
    int sleeps = 0;
    // The hook runs between cycles. Raising the flag in the third sleep ends the loop after three
    // full cycles.
    SetDfwSleepForTest([&](unsigned seconds) {
        EXPECT_EQ(seconds, 10u);
        if (++sleeps == 3) {
            SetDfwStopFlag(1);
        }
    });
    dfwStatsPollThread(nullptr);
    EXPECT_EQ(sleeps, 3);
    EXPECT_EQ(collector.PollCount(), 3u);
    EXPECT_EQ(Logged("Exiting dfwStatsPollThread"), 1u);
    std::vector<std::string> events = peers.Events();
    // Later cycles append their own events, so only the first five are compared: the interval,
    // then one whole cycle in order.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5),
              (std::vector<std::string>{"interval 10", "start cycle", "filters vif-a", "export", "end cycle"}));
}

class ThrowingFlowAnalytics : public FlowAnalyticsPeer {
public:
    std::function<void()> thrower;
    int cycles = 0;
    void StartExportCycle() override {
        // Counted before the throw, so a cycle that fails is counted as well.
        ++cycles;
        thrower();
    }
};

TEST_F(CollectorTest, OnlyAFirewallLibraryExceptionEndsThePollThread) {
    auto analytics = std::make_shared<ThrowingFlowAnalytics>();
    // The test keeps its own pointer to the peer, so it can swap the exception between cases.
    DfwPeers::SetFlowAnalytics(analytics);
    int sleeps = 0;
    SetDfwSleepForTest([&](unsigned) {
        if (++sleeps == 2) {
            SetDfwStopFlag(1);
        }
    });
    struct Case {
        std::function<void()> thrower;
        int cycles;
        const char* text;
    } cases[] = {
        {[] { throw std::runtime_error("disk gone"); }, 2, "Caught std exception disk gone"},
        {[] { throw 1; }, 2, "Caught unknown exception"},
        {[] { throw TarnFirewall::CTarnFWException("module unloaded", 4); }, 1,
         "Exception: module unloaded . Exiting thread."},
    };
    for (const Case& c : cases) {
        analytics->thrower = c.thrower;
        analytics->cycles = 0;
        sleeps = 0;
        // Undoes the flag a previous case raised in its second sleep, which would cut this run
        // short.
        SetDfwStopFlag(0);
        capture.Clear();
        dfwStatsPollThread(nullptr);
        EXPECT_EQ(analytics->cycles, c.cycles) << c.text;
        // One message is expected per failed cycle, so the count equals the number of cycles.
        EXPECT_EQ(Logged(c.text), static_cast<size_t>(c.cycles == 2 ? 2 : 1)) << c.text;
        EXPECT_EQ(Logged("Exiting dfwStatsPollThread"), 1u) << c.text;
    }
}

}  // namespace
}  // namespace pyr::dfw::test
