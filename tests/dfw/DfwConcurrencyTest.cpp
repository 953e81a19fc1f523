#include <array>
#include <atomic>
#include <thread>

#include "DfwFixture.h"
#include "Eventually.h"
#include "aggsvc/ProtoStoreFactoryImpl.h"
#include "dfw/RuleStatsAnswer.h"
#include "dfw/ThresholdMonitor.h"

namespace pyr::dfw::test {
namespace {

using pyr::sim::FirewallFlow;
using pyr::sim::FirewallRule;
using pyr::sim::FirewallState;
using pyr::sim::SimHost;
using pyr::test::FlowRecordBuilder;

// The reads of each reader thread. A writer waits halfway through its cycles until every reader has read once:
// on a single CPU the writer may otherwise finish before any reader is scheduled, and nothing ran concurrently.
template <size_t N>
class ReaderCounts {
public:
    void Read(size_t reader) { ++reads_[reader]; }
    bool EachReadOnce() const {
        for (const auto& reads : reads_) {
            if (reads == 0) return false;
        }
        return true;
    }
    // Bounded only so that a hung reader fails the test instead of stalling the run.
    void WaitUntilEachReadOnce() const {
        EXPECT_TRUE(pyr::test::Eventually([this] { return EachReadOnce(); }, 120000));
    }
    void ExpectEachRead() const {
        for (size_t reader = 0; reader < N; ++reader) {
            EXPECT_GT(reads_[reader].load(), 0u) << "reader " << reader;
        }
    }

private:
    std::array<std::atomic<uint64_t>, N> reads_{};
};

// Poll cycles on the poll thread body while the command socket, the aggregation-service client and the
// IP-reputation server read what the cycles write.
TEST_F(DfwTest, CyclesRunWhileOthersReadTheirTables) {
    pyr::Logger::logLevel = 3;
    std::vector<pyr::sim::FirewallFilter> filters;
    for (int f = 0; f < 3; ++f) {
        auto filter = Filter("filter-" + std::to_string(f));
        for (uint64_t i = 1; i <= 50; ++i) {
            std::string src = "10.0." + std::to_string(f) + "." + std::to_string(i);
            filter.flows.push_back(
                {FirewallFlow::kActive, FlowRecordBuilder::MaliciousTcp(i, src, "10.9.9.9").Build()});
        }
        filter.rulesets.resize(1);
        filter.rulesets[0].identity = "rs";
        for (uint32_t r = 0; r < 20; ++r) {
            FirewallRule rule;
            rule.id = r;
            rule.type = r % 3 == 0 ? 4 : 0;
            filter.rulesets[0].rules.push_back(rule);
        }
        filters.push_back(filter);
    }
    SetFilters(filters);

    constexpr int kCycles = 30;
    std::atomic<int> cycles{0};
    std::atomic<bool> done{false};
    ReaderCounts<3> reads;
    SetDfwSleepForTest([&](unsigned) {
        // Traffic between cycles; a filter comes and goes.
        int cycle = ++cycles;
        SimHost::Instance().UpdateFirewall([&](FirewallState& s) {
            for (auto& filter : s.filters) {
                for (auto& rule : filter.rulesets[0].rules) {
                    rule.hits += 1;
                    rule.packets[0] += 3;
                }
            }
            if (cycle % 5 == 0) {
                s.filters.pop_back();
            } else if (s.filters.size() < 3) {
                s.filters.push_back(filters.back());
            }
        });
        if (cycle == kCycles / 2) {
            reads.WaitUntilEachReadOnce();
        }
        if (cycle == kCycles) {
            SetDfwStopFlag(1);
        }
    });
    std::thread poll([&] {
        dfwStatsPollThread(nullptr);
        done = true;
    });

    std::vector<std::thread> readers;
    readers.emplace_back([&] {  // the aggregation-service client through the verticals' answers
        while (!done) {
            ProtoStoreFactoryImpl store;
            FillDfwPollStatistics(kPollSummation, 3, 2, store);
            FillIdpsPollStatistics(kPollSummation, store);
            reads.Read(0);
        }
    });
    readers.emplace_back([&] {  // the command socket
        while (!done) {
            std::vector<std::string> names, keys;
            CDFWCollector::GetInstance()->GetFilterNames(names);
            CDFWCollector::GetInstance()->GetFilters(keys);
            // Two reads, so a cycle may change the filters between them; each read is whole.
            EXPECT_LE(names.size(), 3u);
            EXPECT_LE(keys.size(), 3u);
            for (const std::string& name : names) {
                EXPECT_EQ(name.rfind("vif-filter-", 0), 0u) << name;
            }
            RuleStatsMap total;
            CDFWCollector::GetInstance()->GetStats(total, true);
            CDFWCollector::GetInstance()->DumpFilterTable();
            uint64_t last = 0;
            CTarnIpReputationTable::GetInstance()->GetRecordCount(&last);
            reads.Read(1);
        }
    });
    readers.emplace_back([&] {  // the IP-reputation server
        while (!done) {
            IpReputationMap out;
            CTarnIpReputationTable::GetInstance()->GetRecords(out, 1000);
            CTarnIpReputationTable::GetInstance()->Purge();
            reads.Read(2);
        }
    });
    poll.join();
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(cycles.load(), kCycles);
    EXPECT_EQ(CDFWCollector::GetInstance()->PollCount(), static_cast<uint32_t>(kCycles));
    reads.ExpectEachRead();
    RuleStatsMap stats;
    ASSERT_TRUE(CDFWCollector::GetInstance()->GetStats(stats, false));
    EXPECT_EQ(stats.size(), 20u);
}

class TnUuidPeer : public FlowAnalyticsPeer {
public:
    std::string GetTransportNodeUuid() const override { return "tn-1"; }
};

// Threshold cycles change the monitors while the host status, the command socket and the layer-2 statistics
// read them and the metrics store.
TEST_F(DfwTest, ThresholdCyclesRunWhileReadersTakeSnapshots) {
    pyr::Logger::logLevel = 3;
    DfwPeers::SetFlowAnalytics(std::make_shared<TnUuidPeer>());
    SetFilters({Filter("a"), Filter("b")});
    ASSERT_EQ(FilterTable::GetInstance()->UpdateFilters(), 0);
    ThresholdManager& manager = *ThresholdManager::GetInstance().manager;
    constexpr int kCycles = 300;
    std::atomic<bool> done{false};
    ReaderCounts<2> reads;
    std::thread cycles([&] {
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            if (cycle == kCycles / 2) reads.WaitUntilEachReadOnce();
            manager.MarkAllStale();
            manager.CreateMonitor(ThresholdMonitor("dfw-cpu", 1, 90, 10));
            manager.UpdateMonitor("dfw-cpu", cycle % 100, 0, 0);
            // Every other cycle heap-b is left out, so it is deleted and made again.
            for (const char* heap : {"heap-a", "heap-b"}) {
                if (cycle % 4 >= 2 && std::string(heap) == "heap-b") continue;
                manager.CreateMonitor(ThresholdMonitor(heap, 2, 90, 3));
                manager.UpdateMonitor(heap, (cycle * 7) % 100, cycle, 512);
            }
            manager.DeleteStaleMonitors();
            DfwMetricsStore::GetInstance().AddRuleStats("vif-a", cycle, cycle * 10);
        }
        done = true;
    });
    std::thread profiles([&] {
        for (uint32_t t = 0; !done; ++t) manager.SetTypeThreshold(2, 50 + t % 40);
    });
    std::vector<std::thread> readers;
    readers.emplace_back([&] {
        while (!done) {
            std::vector<DfwThresholdInfo> info;
            GetDfwThresholdInfo(info);
            DfwTnStats stats;
            DfwMetricsStore::GetInstance().GetTnStats(stats);
            reads.Read(0);
        }
    });
    readers.emplace_back([&] {
        while (!done) {
            for (const auto& entry : manager.GetMonitorSnapshots()) {
                uint32_t value = 0;
                time_t when = 0;
                entry.second.GetSamples(value, when);
            }
            std::map<std::string, DfwLspMetrics> metrics;
            DfwMetricsStore::GetInstance().GetDfwLspMetrics(metrics);
            uint64_t rx = 0;
            uint64_t tx = 0;
            GetLspDfwDropStats("lsp-a", rx, tx);
            reads.Read(1);
        }
    });
    cycles.join();
    profiles.join();
    for (std::thread& reader : readers) reader.join();
    reads.ExpectEachRead();
    EXPECT_TRUE(manager.HasMonitor("heap-a"));
    // Leave the process-wide manager empty for whatever runs next.
    for (int i = 0; i < 2; ++i) {
        manager.MarkAllStale();
        manager.DeleteStaleMonitors();
    }
    EXPECT_TRUE(manager.GetMonitorSnapshots().empty());
}

}  // namespace
}  // namespace pyr::dfw::test
