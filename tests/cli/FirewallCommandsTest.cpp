// The firewall statistics commands over the firewall engine and its simulated module.
#include "CliFixture.h"
#include "dfw/DfwClock.h"
#include "dfw/ThresholdMonitor.h"
#include "tests/dfw/DfwFixture.h"

namespace pyr::cli::test {
namespace {

using namespace pyr::dfw;
using pyr::sim::FirewallRule;
using pyr::sim::FirewallState;
using pyr::sim::SimHost;

// Answers with whatever UUID the test stores. The text starts empty, so a test sees the replies
// for a node without a UUID until it sets one.
class NodePeer : public FlowAnalyticsPeer {
public:
    std::string GetTransportNodeUuid() const override { return tnUuid; }
    std::string tnUuid;
};

// Packets go into slot 0 and bytes into slot 1, so the expected totals only come out when both
// slots are read. Bytes are ten times the packets, and hits double as sessions: Rule(7, 130, 13)
// means 1300 bytes, 13 sessions and 13 hits.
FirewallRule Rule(uint32_t id, uint64_t packets, uint64_t hits) {
    FirewallRule rule;
    rule.id = id;
    rule.packets[0] = packets;
    rule.bytes[1] = 10 * packets;
    rule.sessions = hits;
    rule.hits = hits;
    return rule;
}

class FirewallCommandsTest : public dfw::test::DfwTest, public CliCalls {
protected:
    void SetUp() override {
        DfwTest::SetUp();
        clock = 1800000000;
        // The clock is frozen so that update_time in the replies can be compared exactly. The
        // lambda needs no capture because clock is a static member.
        SetDfwClockForTest([] { return clock; });
        node = std::make_shared<NodePeer>();
        DfwPeers::SetFlowAnalytics(node);
    }
    void TearDown() override {
        SetDfwClockForTest(nullptr);
        DfwTest::TearDown();
    }
    // Overwrites the rules of the first ruleset of an existing filter, given by its index, so
    // SetFilters must come first. The identity stays "rs" over repeated calls, so a later call
    // with the same rule id reads as the same rule with new counts.
    static void SetRules(size_t filter, std::vector<FirewallRule> rules) {
        SimHost::Instance().UpdateFirewall([&](FirewallState& s) {
            s.filters[filter].rulesets.resize(1);
            s.filters[filter].rulesets[0].identity = "rs";
            s.filters[filter].rulesets[0].rules = rules;
        });
    }

    static inline time_t clock = 0;
    std::shared_ptr<NodePeer> node;
};

// Members are written in sorted order because CallJson returns canonical text. The parameters
// follow the order of the collector's counts (packets, bytes, sessions, hits), not the order in
// the JSON.
std::string RuleJson(uint32_t id, uint64_t packets, uint64_t bytes, uint64_t sessions, uint64_t hits) {
    return "{\"ruleId\":" + std::to_string(id) + ",\"stats\":{\"byteCount\":" + std::to_string(bytes) +
           ",\"hitCount\":" + std::to_string(hits) + ",\"packetCount\":" + std::to_string(packets) +
           ",\"sessionCount\":" + std::to_string(sessions) + "}}";
}

TEST_F(FirewallCommandsTest, RuleStatsLeaveOutRuleOneAndRulesWithoutCounts) {
    // Rule 9 has only its fifth count set, which the reply does not carry, so it is left out like
    // a rule with no counts. Rule 1 is left out although its counts are not zero, which leaves
    // rule 7 as the one rule logged as processed.
    CDFWCollector::GetInstance()->SetStats({{1, {5, 50, 1, 1, 0}}, {7, {10, 2000, 3, 4, 0}}, {9, {0, 0, 0, 0, 4}}});
    EXPECT_EQ(CallJson(&CliServer::GetRuleStats), "{\"statistics\":[" + RuleJson(7, 10, 2000, 3, 4) + "]}");
    EXPECT_EQ(Logged("CliServer: Processed stats for 1 rules"), 1u);
    EXPECT_EQ(Logged("CliServer: getting stats for all nodes from Node "), 1u);

    // When every rule is left out, the list holds the text "not available" instead of being empty,
    // just as for a collector with no rules.
    CDFWCollector::GetInstance()->SetStats({{1, {5, 50, 1, 1, 0}}, {9, {0, 0, 0, 0, 4}}});
    EXPECT_EQ(CallJson(&CliServer::GetRuleStats), "{\"statistics\":[\"not available\"]}");
    CDFWCollector::GetInstance()->SetStats({});
    EXPECT_EQ(CallJson(&CliServer::GetRuleStats), "{\"statistics\":[\"not available\"]}");
}

TEST_F(FirewallCommandsTest, OnlyTheExactWordTotalAddsTheFiltersFirstReads) {
    SetFilters({Filter("a")});
    SetRules(0, {Rule(7, 100, 10)});
    ASSERT_EQ(FilterTable::GetInstance()->UpdateFilters(), 0);
    ASSERT_EQ(FilterTable::GetInstance()->UpdateRuleStats(), 0);  // the first read: a baseline only
    SetRules(0, {Rule(7, 130, 13)});
    // The second read adds only the growth since the baseline: 130 - 100 = 30 packets, 1300 - 1000
    // = 300 bytes and 13 - 10 = 3 hits and sessions.
    ASSERT_EQ(FilterTable::GetInstance()->UpdateRuleStats(), 0);

    const std::string accumulated = "{\"statistics\":[" + RuleJson(7, 30, 300, 3, 3) + "]}";
    EXPECT_EQ(CallJson(&CliServer::GetRuleStats), accumulated);
    // Another case, another word or an empty argument is not refused: it gives the same reply as
    // no argument.
    for (const char* argument : {"Total", "all", ""}) {
        EXPECT_EQ(CallJson(&CliServer::GetRuleStats, {argument}), accumulated) << argument;
    }
    // With "total" the baseline is added back to the growth: 100 + 30 = 130 packets, 1000 + 300 =
    // 1300 bytes and 10 + 3 = 13 hits.
    EXPECT_EQ(CallJson(&CliServer::GetRuleStats, {"total"}),
              "{\"statistics\":[" + RuleJson(7, 130, 1300, 13, 13) + "]}");
    EXPECT_EQ(Logged("CliServer: getting stats for: total from Node "), 1u);
}

TEST_F(FirewallCommandsTest, AStoppedCollectorHasNoStatistics) {
    // Counts that would otherwise be reported are stored first, so that "not available" can only
    // come from the stop.
    CDFWCollector::GetInstance()->SetStats({{7, {10, 2000, 3, 4, 0}}});
    CDFWCollector::GetInstance()->SetStopping();
    EXPECT_EQ(CallJson(&CliServer::GetRuleStats, {"total"}), "{\"statistics\":[\"not available\"]}");
    EXPECT_EQ(Logged("Process is stopped. Unable to get stats."), 1u);
}

TEST_F(FirewallCommandsTest, FiltersAndTheirVifs) {
    EXPECT_EQ(CallJson(&CliServer::GetFilters), "{\"filters\":[\"none\"],\"vifs\":[\"none\"]}");
    // Given as b, a and expected as a, b. Canonical text sorts object members but not array
    // elements, so the order must come from the code under test.
    SetFilters({Filter("b", "vif-2"), Filter("a", "vif-1")});
    ASSERT_EQ(FilterTable::GetInstance()->UpdateFilters(), 0);
    EXPECT_EQ(CallJson(&CliServer::GetFilters), "{\"filters\":[\"a\",\"b\"],\"vifs\":[\"vif-1\",\"vif-2\"]}");
}

TEST_F(FirewallCommandsTest, NodeMetricsOrTheEmptyObjectWhenTheSnapshotCannotRefresh) {
    SetFilters({Filter("a")});
    ASSERT_EQ(FilterTable::GetInstance()->UpdateFilters(), 0);
    // Counts exist before the first call, so the empty object is due to the missing UUID and not
    // to missing data.
    DfwMetricsStore::GetInstance().AddRuleStats("vif-a", 4, 400);
    EXPECT_EQ(CallJson(&CliServer::GetTnMetrics), "{}") << "no node UUID yet";

    node->tnUuid = "tn-1";
    ThresholdManager& thresholds = *ThresholdManager::GetInstance().manager;
    thresholds.CreateMonitor(ThresholdMonitor("heap-a", kMonitorHeap, 90, 10));
    thresholds.CreateMonitor(ThresholdMonitor("dfw-cpu", kMonitorDfwCpu, 90, 10));
    thresholds.UpdateMonitor("heap-a", 40, 40, 512);
    thresholds.UpdateMonitor("dfw-cpu", 33, 0, 0);
    EXPECT_EQ(CallJson(&CliServer::GetTnMetrics),
              "{\"tn_byte_cnt\":400,\"tn_dfw_cpu_pct_usage\":33,\"tn_hit_cnt\":4,\"tn_top_heap\":{\"heap_max_mb\":512,"
              "\"heap_name\":\"heap-a\",\"heap_usage_pct\":40},\"tn_uuid\":\"tn-1\",\"update_time\":" +
                  std::to_string(clock) + "}");
    // The threshold manager is shared by the whole program, so the monitors created above are
    // cleared here and do not show up in a later test's metrics.
    for (int i = 0; i < 2; ++i) {
        thresholds.MarkAllStale();
        thresholds.DeleteStaleMonitors();
    }
}

TEST_F(FirewallCommandsTest, PortMetricsInKeyOrder) {
    EXPECT_EQ(CallJson(&CliServer::GetLspMetrics), "{\"lsp_metrics_list\":[]}") << "no node UUID";
    node->tnUuid = "tn-1";
    EXPECT_EQ(CallJson(&CliServer::GetLspMetrics), "{\"lsp_metrics_list\":[]}") << "no port known";

    SetFilters({Filter("a"), Filter("b")});
    ASSERT_EQ(FilterTable::GetInstance()->UpdateFilters(), 0);
    SimHost::Instance().UpdateFirewall([](FirewallState& s) {
        // Index 1 is filter b, as the filters were set in the order a, b. Only that port is given
        // drops, so the two expected entries differ in their top drop counter.
        s.filters[1].dropCounters = {{5, 3}, {40, 7}, {41, 9}};
    });
    ASSERT_TRUE(CDFWCollector::GetInstance()->UpdateKifStats());
    // Port b is added before port a, so that the reply's order is shown to follow the key and not
    // the order of insertion.
    DfwMetricsStore::GetInstance().AddRuleStats("vif-b", 5, 50);
    DfwMetricsStore::GetInstance().AddRuleStats("vif-a", 1, 10);
    // The expected entries are built from the store's own values, so this test checks which field
    // goes under which member and leaves the choice of the top drop to other code. The UUID and
    // time come from the fixture instead.
    const std::map<std::string, DfwLspMetrics> store = DfwMetricsStore::GetInstance().SnapshotForTest();
    auto port = [&](const std::string& vif) {
        const DfwLspMetrics& m = store.at(vif);
        return "{\"byte_cnt\":" + std::to_string(m.byteCount) + ",\"hit_cnt\":" + std::to_string(m.hitCount) +
               ",\"lsp_uuid\":\"" + m.lspUuid +
               "\",\"tn_uuid\":\"tn-1\",\"top_drop_counter\":{\"drop_count\":" + std::to_string(m.topDropCount) +
               ",\"drop_reason\":\"" + m.topDropReason + "\"},\"update_time\":" + std::to_string(clock) +
               ",\"vm_uuid\":\"" + m.vmUuid + "\"}";
    };
    // An empty reason would match itself in the comparison below, so the test first makes sure
    // there is one to report.
    ASSERT_FALSE(store.at("vif-b").topDropReason.empty());
    EXPECT_EQ(CallJson(&CliServer::GetLspMetrics),
              "{\"lsp_metrics_list\":[" + port("vif-a") + "," + port("vif-b") + "]}");
}

TEST_F(FirewallCommandsTest, PortDropsOfTheFilterCarryingThePort) {
    SetFilters({Filter("a")});
    ASSERT_EQ(FilterTable::GetInstance()->UpdateFilters(), 0);
    // The two counts differ so that swapped directions would show: counter 40 comes back as
    // rxPktDrop 7 and counter 41 as txPktDrop 9.
    SimHost::Instance().UpdateFirewall([](FirewallState& s) { s.filters[0].dropCounters = {{40, 7}, {41, 9}}; });
    ASSERT_TRUE(CDFWCollector::GetInstance()->UpdateKifStats());
    EXPECT_EQ(CallJson(&CliServer::GetLspDrops, {"lsp-a"}), "{\"LSP ID\":\"lsp-a\",\"rxPktDrop\":7,\"txPktDrop\":9}");
    EXPECT_EQ(CallJson(&CliServer::GetLspDrops, {"lsp-none"}), "{\"Get drop stats\":\"failed\"}");
    // The line is logged before the outcome matters: the failed lookup of "lsp-none" counts as
    // well as the successful one.
    EXPECT_EQ(Logged("CliServer: getting PYR Per LSP drops"), 2u);
}

}  // namespace
}  // namespace pyr::cli::test
