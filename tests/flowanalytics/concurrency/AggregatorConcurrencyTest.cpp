/*
 * Runs the aggregator under three threads at once and then checks that its tables stayed within
 * their limits. One thread feeds the same batch of records 60 times, another copies and prints the
 * tables and changes a limit, and the third reconfigures; the last two run until the first sets
 * pollDone. The totals are read after the joins, when none of the threads can change them any
 * more.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "FlowFixture.h"

namespace pyr::lumo::test {
namespace {

class AggregatorConcurrencyTest : public AggregatorTest {};

// The poll thread takes records while the command socket snapshots and prints the tables and changes a limit,
// and the configuration sources switch the mask, the mode and the limits (with the exports those ask for).
TEST_F(AggregatorConcurrencyTest, PollThreadAgainstSnapshotsAndConfiguration) {
    SetLumoClockForTest(nullptr);  // the real clock: the test clock is not meant to be read across threads
    Enable(300, 50, 0);
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    std::vector<std::string> records;
    // Of the 400 records, 80 get state 1. The last argument runs from 1 to 350 and starts over, so
    // the final 50 records repeat the values 1 to 50.
    for (uint32_t i = 0; i < 400; ++i) {
        FlowRecordBuilder record =
            EndedTcp(i + 1, "10.0.0.1", i % 2 ? "8.8.8.8" : "10.0.0.2", 1, static_cast<uint16_t>(i % 350 + 1));
        record.Direction(2);
        if (i % 5 == 0) {
            record.State(1).Times(now - 1000, 0, 0);
        }
        if (i % 7 == 0) {
            record.AppId(68, "APP_HTTP");
        }
        records.push_back(record.Build());
    }
    const std::string batch = Concat(records);

    constexpr int kRounds = 60;
    std::atomic<bool> pollDone{false};
    std::thread poll([&] {
        for (int round = 0; round < kRounds; ++round) {
            if (round % 3 == 0) {
                aggregator->MarkExportRound();
            }
            aggregator->AddRecords(AsRecord(batch), batch.size(), static_cast<uint32_t>(records.size()), Filter());
            aggregator->ClearExportRound();
        }
        pollDone = true;
    });
    std::thread commands([&] {
        // Summing the results gives the printing a use; the value itself is not checked.
        size_t printed = 0;
        int round = 0;
        while (!pollDone) {
            // The tables in this list are copies, but their flows are reached through pointers, so
            // WriteJson runs while the poll thread is adding records.
            for (const FlowTable& table : {aggregator->GetAggregatedFlows(), aggregator->GetActiveFlows()}) {
                for (const auto& [key, flow] : table) {
                    std::ostringstream out;
                    printed += flow->WriteJson(&out) > 0;
                }
            }
            aggregator->SetTermMax(++round % 2 ? 200 : 300);
            BloomFilterStats stats;
            aggregator->GetDroppedBloomFilterStats(stats);
        }
        (void)printed;
    });
    std::thread configuration([&] {
        int round = 0;
        while (!pollDone) {
            ++round;
            aggregator->SetAggregationConfig(round % 2 ? 0x8000EB00 : CDFWFlowAggregator::kDefaultAggregationMask);
            quorin::pyr::keeldb::LumoHostConfigMsg config;
            config.set_enabled(true);
            config.set_max_active_flows(50);
            config.set_max_aggregated_flows(round % 2 ? 250 : 300);
            config.mutable_prioritization()->set_mode(round % 3 == 0 ? 2 : 0);
            aggregator->FlushBeforeConfigure(config);
            aggregator->Configure(config);
        }
    });
    poll.join();
    commands.join();
    configuration.join();

    auto settings = aggregator->GetSettings();
    EXPECT_LE(settings.activeFlows, 50u);
    // 300 is the highest of the limits the threads set, which are 200, 250 and 300; which one came
    // last depends on timing.
    EXPECT_LE(settings.aggregatedFlows, 300u);
    size_t bucketed = 0;
    for (const auto& [bucket, size] : settings.bucketSizes) {
        bucketed += size;
    }
    EXPECT_LE(bucketed, 300u);
}

}  // namespace
}  // namespace pyr::lumo::test
