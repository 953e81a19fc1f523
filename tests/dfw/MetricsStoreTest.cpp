/*
 * Tests the metrics store singleton under a settable clock and a settable node UUID. Each test
 * starts with filters a and b loaded into the filter table, so vif-a and vif-b count as active.
 * Counters come in through AddRuleStats, the threshold manager or the simulated host, and go out
 * through GetDfwLspMetrics, GetTnStats and GetLspDfwDropStats. The metrics read also prunes the
 * store against the filter table, so the order of table updates and reads decides which entries
 * are left.
 */
#include "DfwFixture.h"
#include "dfw/DfwClock.h"
#include "dfw/ThresholdMonitor.h"

namespace pyr::dfw::test {
namespace {

using pyr::sim::FirewallState;
using pyr::sim::SimHost;

// The UUID can be changed in mid-test through the shared pointer the fixture keeps; an empty one
// makes the metrics read fail.
class NodeFlowAnalytics : public FlowAnalyticsPeer {
public:
    std::string GetTransportNodeUuid() const override { return tnUuid; }
    std::string tnUuid;
};

class MetricsStoreTest : public DfwTest {
protected:
    void SetUp() override {
        DfwTest::SetUp();
        clock = 1800000000;
        // The lambda needs no capture because clock is static. It reads the value at each call, so
        // a test moves time by assigning to clock.
        SetDfwClockForTest([] { return clock; });
        node = std::make_shared<NodeFlowAnalytics>();
        node->tnUuid = "tn-1";
        DfwPeers::SetFlowAnalytics(node);
        SetFilters({Filter("a"), Filter("b")});
        // Must follow SetFilters, since this is the step that brings the table in line with the
        // new filters.
        ASSERT_EQ(FilterTable::GetInstance()->UpdateFilters(), 0);
    }
    void TearDown() override {
        SetDfwClockForTest(nullptr);
        DfwTest::TearDown();
    }
    static DfwMetricsStore& Store() { return DfwMetricsStore::GetInstance(); }

    static inline time_t clock = 0;
    std::shared_ptr<NodeFlowAnalytics> node;
};

TEST_F(MetricsStoreTest, LspMetricsPruneInactiveVifsAndSumTheActive) {
    Store().AddRuleStats("vif-a", 10, 100);
    Store().AddRuleStats("vif-b", 5, 50);
    // No filter carries this vif, so it is the entry to be pruned. The active two add up to 10 + 5
    // = 15 hits and 100 + 50 = 150 bytes.
    Store().AddRuleStats("vif-gone", 7, 70);

    node->tnUuid.clear();
    std::map<std::string, DfwLspMetrics> out{{"keep", {}}};
    EXPECT_FALSE(Store().GetDfwLspMetrics(out));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out.count("keep"), 1u) << "the output is untouched";
    EXPECT_EQ(Store().SnapshotForTest().size(), 3u) << "nothing pruned without a node UUID";
    EXPECT_EQ(Logged("metrics:GetDfwLspMetrics: TN uuid is not valid."), 1u);
    DfwTnStats stats;
    EXPECT_FALSE(Store().GetTnStats(stats)) << "the refresh fails";

    node->tnUuid = "tn-1";
    // The map still holds "keep" here. A size of 2 afterwards, with vif-a and vif-b present, shows
    // that a successful read replaces the old content.
    ASSERT_TRUE(Store().GetDfwLspMetrics(out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.at("vif-a").tnUuid, "tn-1");
    EXPECT_EQ(out.at("vif-b").hitCount, 5u);
    EXPECT_EQ(Store().SnapshotForTest().count("vif-gone"), 0u);
    EXPECT_EQ(Logged("metrics:GetDfwLspMetrics: This was not an active vif."), 1u);

    // The clock has not moved since the failed call above, so a failed refresh does not start the
    // 120-second wait.
    ASSERT_TRUE(Store().GetTnStats(stats));
    EXPECT_EQ(stats.tnUuid, "tn-1");
    EXPECT_EQ(stats.hitCount, 15u);
    EXPECT_EQ(stats.byteCount, 150u);
    EXPECT_EQ(stats.updateTime, clock);
}

TEST_F(MetricsStoreTest, TnStatsRefreshOnlyAfter120Seconds) {
    Store().AddRuleStats("vif-a", 1, 10);
    DfwTnStats stats;
    ASSERT_TRUE(Store().GetTnStats(stats));
    ASSERT_EQ(stats.hitCount, 1u);
    // The later figure replaces the earlier one for this vif: the refreshed total is 2, not 1 + 2
    // = 3.
    Store().AddRuleStats("vif-a", 2, 20);

    struct Step {
        time_t after;
        uint64_t hits;
    } steps[] = {{120, 1}, {121, 2}};
    time_t start = clock;
    for (const Step& step : steps) {
        // The age must exceed 120 seconds. At 120 the cached 1 is still returned and the update
        // time stays put, so the next step is 121 seconds old and refreshes.
        clock = start + step.after;
        ASSERT_TRUE(Store().GetTnStats(stats));
        EXPECT_EQ(stats.hitCount, step.hits) << step.after;
    }
    EXPECT_EQ(stats.updateTime, start + 121);
}

TEST_F(MetricsStoreTest, TnStatsCarryTheTopCpuAndHeap) {
    ThresholdManager& manager = *ThresholdManager::GetInstance().manager;
    for (const char* heap : {"heap-a", "heap-b"}) manager.CreateMonitor(ThresholdMonitor(heap, kMonitorHeap, 90, 10));
    manager.CreateMonitor(ThresholdMonitor("dfw-cpu", kMonitorDfwCpu, 90, 10));
    // Both heaps stand at 40 percent, 40 of 100 and 80 of 200, so usage alone cannot choose
    // between them.
    manager.UpdateMonitor("heap-a", 40, 40, 100);
    manager.UpdateMonitor("heap-b", 40, 80, 200);
    manager.UpdateMonitor("dfw-cpu", 33, 0, 0);

    DfwTnStats stats;
    ASSERT_TRUE(Store().GetTnStats(stats));
    EXPECT_EQ(stats.heapName, "heap-b") << "of equal usage, the name sorting last";
    EXPECT_EQ(stats.heapUsage, 40u);
    EXPECT_EQ(stats.heapSize, 200u);
    EXPECT_EQ(stats.dfwCpu, 33u);

    // Two cycles without update empty the shared manager again.
    for (int i = 0; i < 2; ++i) {
        manager.MarkAllStale();
        manager.DeleteStaleMonitors();
    }
    // The clock is still the same, yet the CPU and heap fields change, so they are not held back
    // by the 120-second wait as the rule counters are.
    ASSERT_TRUE(Store().GetTnStats(stats));
    EXPECT_EQ(stats.heapName, "");
    EXPECT_EQ(stats.dfwCpu, 0u);
}

TEST_F(MetricsStoreTest, DropStatsOfAVanishedFilter) {
    // Only filter a gets counters; the 7 under 40 is read back as rx and the 9 under 41 as tx.
    SimHost::Instance().UpdateFirewall([](FirewallState& s) { s.filters[0].dropCounters = {{40, 7}, {41, 9}}; });
    ASSERT_TRUE(CDFWCollector::GetInstance()->UpdateKifStats());

    uint64_t rx = 1;
    uint64_t tx = 1;
    EXPECT_FALSE(GetLspDfwDropStats("lsp-none", rx, tx));
    // A known port without drop counters still counts as found; only an unknown one returns false.
    EXPECT_TRUE(GetLspDfwDropStats("lsp-b", rx, tx));
    ASSERT_TRUE(GetLspDfwDropStats("lsp-a", rx, tx));
    EXPECT_EQ(rx, 7u);
    EXPECT_EQ(tx, 9u);

    SetFilters({Filter("b")});
    ASSERT_EQ(FilterTable::GetInstance()->UpdateFilters(), 0);
    // The 5s show that a failed lookup leaves both outputs alone.
    rx = tx = 5;
    EXPECT_FALSE(GetLspDfwDropStats("lsp-a", rx, tx)) << "the table no longer knows the port";
    EXPECT_EQ(rx, 5u);
    EXPECT_EQ(tx, 5u);
    EXPECT_EQ(Store().SnapshotForTest().count("vif-a"), 1u) << "the entry stays until the next metrics read";
    std::map<std::string, DfwLspMetrics> out;
    ASSERT_TRUE(Store().GetDfwLspMetrics(out));
    EXPECT_EQ(Store().SnapshotForTest().count("vif-a"), 0u);
}

}  // namespace
}  // namespace pyr::dfw::test
