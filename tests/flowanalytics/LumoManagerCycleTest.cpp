// The manager: export pacing on the poll thread, the forced export, metrics mode and the health-agent metrics,
// the layer-7 copy-mode refresh for new filters, start-up and stop.
#include "LumoTestHost.h"
#include "SamplingModeRecorder.h"
#include "dfw/DfwPeers.h"
#include "flowanalytics/CDFWCommonAgentProfile.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "flowanalytics/LumoFlowAnalyticsPeer.h"
#include "platform/sim/SimFirewall.h"
#include "platform/vig/VigPmClientControl.h"

namespace pyr::lumo::test {
namespace {

// Drives the process-wide manager through whole poll cycles and checks what it logs, counts and
// sends. A test adds ended flows to the aggregator, polls until an export falls due, then reads
// the log, the recorded VIG calls and the counters. A poll is StartExportCycle, which settles
// whether this one exports, followed by ExportCycle, which carries it out. Manager and recorded
// calls outlive a single test, so they are reset around it. A test that calls Init must point the
// fixture's aggregator at the manager's before it adds records.
class LumoManagerCycleTest : public LumoHostTest {
protected:
    void SetUp() override {
        LumoHostTest::SetUp();
        pyr::vig::ResetVigStandIn();
    }
    // The manager is a singleton, so its poll counter, mode and metrics would carry over into the
    // next test without the reset here.
    void TearDown() override {
        LumoHostTest::TearDown();
        manager->ResetForTest();
        pyr::vig::ResetVigStandIn();
    }
    // One 10-second poll as the firewall poll thread runs it; true when it was the export poll.
    bool Poll() {
        EXPECT_TRUE(manager->StartExportCycle());
        // Read between the two calls: StartExportCycle sets the mark, and it is down again once
        // ExportCycle has finished.
        const bool exportPoll = manager->IsExportPollForTest();
        manager->ExportCycle();
        return exportPoll;
    }
    // Positions count from 1 at the start of this call, not from the manager's own counter, so
    // polls made earlier bring the first position forward.
    std::vector<int> ExportPolls(int polls) {
        std::vector<int> found;
        for (int i = 1; i <= polls; ++i) {
            if (Poll()) found.push_back(i);
        }
        return found;
    }
    // The lsp id given here comes back as the object_id of the per-LSP metric. Both strings stay
    // in named locals because AddRecords gets pointers into their bytes.
    void AddFor(const std::string& vif, const std::string& lsp, const std::vector<std::string>& records) {
        const std::string filterRecord = pyr::test::FilterRecord("nic-" + vif, vif, "", lsp);
        const std::string all = Concat(records);
        aggregator->AddRecords(AsRecord(all), all.size(), static_cast<uint32_t>(records.size()),
                               *reinterpret_cast<const dfw::TarnFilterRecord*>(filterRecord.data()));
    }
    CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
};

TEST_F(LumoManagerCycleTest, AnIntervalOfFiveExportsEveryThirtiethPoll) {
    Enable();
    ASSERT_EQ(manager->GetExportInterval(), 5u);
    // An interval of 5 minutes is 300 seconds, which at 10 seconds a poll makes 30 polls. The
    // count starts over after each export, hence 60 and 90.
    EXPECT_EQ(ExportPolls(90), (std::vector<int>{30, 60, 90}));
    EXPECT_EQ(log_.Count("pyrlorix:Export cycle started."), 3u);
    EXPECT_EQ(log_.Count("pyrlorix:Export cycle ended with success."), 3u);
    EXPECT_FALSE(manager->IsExportPollForTest());

    // Interval 0 switches pacing off: 60 polls would hold two exports at the old interval, yet
    // none comes and the counter stays at 0.
    manager->SetExportInterval(0);
    EXPECT_TRUE(ExportPolls(60).empty());
    EXPECT_EQ(manager->GetPollCounterForTest(), 0u);
}

TEST_F(LumoManagerCycleTest, AForcedExportRunsAtOnceUnlessAnExportPollIsUnderWay) {
    Enable();
    // Stops one poll short, so that the next StartExportCycle opens the 30th poll and leaves its
    // export pending while ForceExport is tried.
    ExportPolls(29);
    ASSERT_TRUE(manager->StartExportCycle());
    ASSERT_TRUE(manager->IsExportPollForTest());
    manager->ForceExport();
    EXPECT_TRUE(log_.Contains("pyrlorix:Do not force export as flow export is alreday in progress."));
    EXPECT_FALSE(log_.Contains("pyrlorix:Do force export."));
    manager->ExportCycle();
    // The shortened text matches success and failure alike. One match shows that the refused force
    // added no second export to the pending one.
    EXPECT_EQ(log_.Count("pyrlorix:Export cycle ended with"), 1u);

    // Ten polls into the new interval the next paced export is 20 polls away. The forced one sets
    // the counter to 0, so it takes a full 30 again.
    ExportPolls(10);
    manager->ForceExport();
    EXPECT_TRUE(log_.Contains("pyrlorix:Do force export."));
    EXPECT_EQ(log_.Count("pyrlorix:Export cycle ended with"), 2u);
    EXPECT_EQ(manager->GetPollCounterForTest(), 0u);
    EXPECT_EQ(ExportPolls(30), (std::vector<int>{30}));  // counted again from the forced export
}

TEST_F(LumoManagerCycleTest, TheEmptyConfigurationStillPacesExportsThatSendNothing) {
    aggregator->Configure(quorin::pyr::keeldb::LumoHostConfigMsg());
    EXPECT_EQ(ExportPolls(60), (std::vector<int>{30, 60}));
    EXPECT_EQ(log_.Count("pyrlorix:Failed to send metrics topic."), 2u);
    EXPECT_EQ(log_.Count("pyrlorix:Export cycle ended with failure."), 2u);
    NodeFlowMetrics last, cumulative;
    // Starts at 1 so that the 0 expected below must have been written by GetExportCounters: a
    // failed export leaves no export time.
    uint64_t time = 1;
    manager->GetExportCounters(last, cumulative, time);
    EXPECT_EQ(time, 0u);
}

TEST_F(LumoManagerCycleTest, InitStartsTheHealthClientAndMetricsModeSendsPerExport) {
    manager->ResetForTest();
    ASSERT_TRUE(manager->Init(false));
    // Records must go to the aggregator that Init installed; the one from SetUp is no longer the
    // one the manager exports.
    aggregator = manager->GetAggregator();
    ASSERT_TRUE(aggregator && manager->GetKafkaClient() && manager->GetLumoProfile() &&
                manager->GetCommonAgentProfile());
    EXPECT_EQ(aggregator->GetAggregationConfig(), CDFWFlowAggregator::kDefaultAggregationMask);
    auto calls = pyr::vig::RecordedVigCalls();
    // Only the first three calls and their order are fixed: create the client, name the process,
    // then start it. Later calls are allowed.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].operation, "VigPmClient");
    EXPECT_EQ(calls[0].argument, "dez-eradivur");
    EXPECT_EQ(calls[1].operation, "SetProcessName");
    EXPECT_EQ(calls[1].argument, "pyr-exporter");
    EXPECT_EQ(calls[2].operation, "Start");
    EXPECT_TRUE(log_.Contains("pyrlorix:Lumo Manager initialization done"));
    manager->SetHostUuid(kHostUuid);
    manager->SetHostType(LUMO_HOST_HYV, "pyr-hyv");

    // Metrics mode alone: the aggregator applies its default configuration, with an interval of 5 minutes.
    manager->SetStatsMode(true);
    EXPECT_TRUE(manager->GetMetricsMode());
    EXPECT_EQ(manager->GetExportInterval(), 5u);
    AddFor("vif-1", "00000000-0000-0000-0000-0000000000a1", {EndedTcp(1).Build()});
    AddFor("vif-2", "00000000-0000-0000-0000-0000000000a2",
           {EndedTcp(2, "10.0.0.1", "8.8.8.8").Direction(2).Build(), EndedTcp(3, "10.0.0.1", "10.0.0.5").Build()});
    // Polls alone decide when to export. Moving the clock by 300 seconds only makes the export
    // time differ from the starting time.
    TestNow() += 300;
    EXPECT_EQ(ExportPolls(30), (std::vector<int>{30}));

    auto tn = pyr::vig::RecordedVigCalls("SendMetric");
    // One metric for the node comes first, then one for each of the two LSPs that had flows.
    ASSERT_EQ(tn.size(), 3u);
    EXPECT_EQ(tn[0].argument, "tn_security_flow_stats");
    EXPECT_EQ(tn[0].metrics->type(), 21u);
    EXPECT_EQ(tn[0].metrics->object_id(), kHostUuid);
    EXPECT_EQ(tn[0].metrics->node_id(), kHostUuid);
    EXPECT_EQ(tn[0].metrics->timestamp(), static_cast<uint32_t>(TestNow()));
    const PyrTnSecurityFlowStats& node = tn[0].metrics->tn_security_flow_stats();
    EXPECT_EQ(node.node_id(), kHostUuid);
    EXPECT_EQ(node.terminated_external_flows(), 1u);
    EXPECT_EQ(node.terminated_internal_flows(), 2u);
    EXPECT_EQ(node.terminated_flows(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(tn[i].argument, "lsp_security_flow_stats");
        EXPECT_EQ(tn[i].metrics->type(), 20u);
        EXPECT_EQ(tn[i].metrics->node_id(), kHostUuid);
    }
    EXPECT_EQ(tn[1].metrics->object_id(), "00000000-0000-0000-0000-0000000000a1");
    EXPECT_EQ(tn[2].metrics->object_id(), "00000000-0000-0000-0000-0000000000a2");
    EXPECT_EQ(tn[2].metrics->lsp_security_flow_stats().terminated_external_flows(), 1u);

    NodeFlowMetrics last, cumulative;
    uint64_t time = 0;
    manager->GetExportCounters(last, cumulative, time);
    EXPECT_EQ(time, TestNow());
    // After the first export the last interval and the running total are equal; they part from the
    // second export on.
    EXPECT_EQ(last.terminated_external_flows, 1u);
    EXPECT_EQ(cumulative.terminated_external_flows, 1u);
    LspMetricsMap lsp;
    manager->GetLspMetrics(lsp, time);
    EXPECT_EQ(lsp.size(), 2u);

    // A refused send is logged, not retried.
    pyr::vig::ScriptSendMetricResults({5});
    AddFor("vif-1", "00000000-0000-0000-0000-0000000000a1", {EndedTcp(4, "10.0.0.9", "8.8.8.8").Direction(2).Build()});
    ExportPolls(30);
    EXPECT_TRUE(log_.Contains("pyrlorix:VIG SendMetric failed for TN with rc: 5"));
    manager->GetExportCounters(last, cumulative, time);
    // Flow 4 is added to the total although its send was refused with 5: 1 + 1 = 2. Counting does
    // not depend on delivery.
    EXPECT_EQ(cumulative.terminated_external_flows, 2u);

    // Off: the counters go, the producer is torn down.
    StartProducing();
    manager->SetStatsMode(false);
    // Repeating the same mode changes nothing, which the single log line below confirms.
    manager->SetStatsMode(false);
    EXPECT_EQ(log_.Count("pyrlorix:Stats mode changed to: 0."), 1u);
    EXPECT_TRUE(log_.Contains("pyrlorix:Resetting all LUMO metrics."));
    manager->GetExportCounters(last, cumulative, time);
    EXPECT_EQ(cumulative.terminated_external_flows, 0u);
    EXPECT_EQ(time, TestNow());  // the last export time stays
    manager->GetLspMetrics(lsp, time);
    EXPECT_TRUE(lsp.empty());
    EXPECT_EQ(manager->GetKafkaClient()->GetBrokerInfo().producer, nullptr);
}

TEST_F(LumoManagerCycleTest, StandaloneKeepsCountersAndSendsNothing) {
    manager->ResetForTest();
    ASSERT_TRUE(manager->Init(true));
    aggregator = manager->GetAggregator();
    // Standalone Init creates no health client, so not even the start-up calls are recorded.
    EXPECT_TRUE(pyr::vig::RecordedVigCalls().empty());
    manager->SetStatsMode(true);
    AddFor("vif-1", "00000000-0000-0000-0000-0000000000a1", {EndedTcp(1).Build()});
    ExportPolls(30);
    EXPECT_TRUE(pyr::vig::RecordedVigCalls().empty());
    NodeFlowMetrics last, cumulative;
    uint64_t time = 0;
    manager->GetExportCounters(last, cumulative, time);
    // The flow is still aggregated and counted at the 30th poll; only the sending is left out.
    EXPECT_EQ(last.terminated_internal_flows, 1u);
}

TEST_F(LumoManagerCycleTest, AfterDeinitThePollsDoNothing) {
    manager->ResetForTest();
    ASSERT_TRUE(manager->Init(true));
    manager->SetStatsMode(true);
    EXPECT_TRUE(manager->Deinit());
    EXPECT_FALSE(manager->GetAggregator());
    EXPECT_FALSE(manager->GetKafkaClient());
    EXPECT_FALSE(manager->GetLumoProfile());
    EXPECT_FALSE(manager->GetCommonAgentProfile());
    log_.Clear();
    // Forty polls go past the 30th, where an interval of 5 would export. Both calls still return
    // true, so the poll thread sees no error after Deinit.
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(manager->StartExportCycle());
        EXPECT_TRUE(manager->ExportCycle());
    }
    manager->ForceExport();
    EXPECT_TRUE(manager->SetStatsMode(false));
    EXPECT_FALSE(log_.Contains("Export cycle"));
    EXPECT_FALSE(log_.Contains("Refreshing L7 copy mode"));
    aggregator.reset();  // the fixture's own aggregator is not the manager's any more
}

TEST_F(LumoManagerCycleTest, ANewFilterNameRefreshesTheCopyModeOnce) {
    SamplingModeRecorder sampling;
    auto filter = [](const std::string& name) {
        pyr::sim::FirewallFilter f;
        f.record = pyr::test::FilterRecord(name, "vif-" + name, "", "lsp-" + name);
        return f;
    };
    // The lambda returns void because ASSERT_EQ needs it; a failed assertion leaves only the
    // lambda, not the test. UpdateFilters has to follow SetFirewall for the table to take up the
    // new state.
    auto setFilters = [&](std::vector<pyr::sim::FirewallFilter> filters) {
        pyr::sim::FirewallState state;
        state.filters = std::move(filters);
        pyr::sim::SimHost::Instance().SetFirewall(std::move(state));
        ASSERT_EQ(dfw::FilterTable::GetInstance(false)->UpdateFilters(), 0);
    };
    Enable();  // collection on: copy mode 1
    log_.Clear();
    setFilters({filter("a"), filter("b")});
    Poll();
    // The second poll sees the same names a and b and must not refresh again.
    Poll();
    EXPECT_EQ(log_.Count("pyrlorix:Refreshing L7 copy mode: 1"), 1u);
    EXPECT_EQ(sampling.Last(), 1u);
    // Losing b is no reason to refresh. Only a name that was not there before, such as c below,
    // raises the count to 2.
    setFilters({filter("a")});
    Poll();
    EXPECT_EQ(log_.Count("pyrlorix:Refreshing L7 copy mode"), 1u);
    setFilters({filter("a"), filter("c")});
    Poll();
    EXPECT_EQ(log_.Count("pyrlorix:Refreshing L7 copy mode"), 2u);
    pyr::sim::SimHost::Instance().Reset();
}

TEST_F(LumoManagerCycleTest, TheFirewallSidesPeerDrivesTheManager) {
    manager->ResetForTest();
    RegisterFlowAnalyticsPeer();
    std::shared_ptr<dfw::FlowAnalyticsPeer> peer = dfw::DfwPeers::FlowAnalytics();
    ASSERT_TRUE(peer->Init(true));
    ASSERT_TRUE(manager->GetAggregator());
    // Export counts as enabled once there is a producer, not from Init alone, and it is off again
    // after Deinit.
    EXPECT_FALSE(peer->IsFlowExportEnabled());
    StartProducing();
    EXPECT_TRUE(peer->IsFlowExportEnabled());
    manager->SetStatsMode(true);
    aggregator = manager->GetAggregator();
    AddFor("vif-1", "00000000-0000-0000-0000-0000000000a1", {EndedTcp(1).Build()});
    // Same order as in Poll, but through the peer, so the 30th pass must reach the manager's
    // export for the flow to be counted.
    for (int i = 0; i < 30; ++i) {
        peer->StartExportCycle();
        peer->ExportCycle();
    }
    NodeFlowMetrics last, cumulative;
    uint64_t time = 0;
    manager->GetExportCounters(last, cumulative, time);
    EXPECT_EQ(last.terminated_internal_flows, 1u);
    peer->Deinit();
    EXPECT_FALSE(manager->GetAggregator());
    EXPECT_FALSE(peer->IsFlowExportEnabled());
    // The registry is shared by the process, so the peer is taken out to keep later tests from
    // finding it.
    dfw::DfwPeers::SetFlowAnalytics(nullptr);
}

}  // namespace
}  // namespace pyr::lumo::test
