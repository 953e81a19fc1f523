/*
 * Uses one vertical from two threads at once, one pulling node status, the other taking runtime
 * status with metrics, three rounds each. Each thread appends to a vector of its own, and the test
 * compares the gathered figures after both have ended.
 */
#include <gtest/gtest.h>

#include <thread>

#include "HostNodeTestSupport.h"

namespace pyr::test {
namespace {

using HostNodeConcurrencyTest = HostNodeTest;

// The aggregation-service client's pull and the status source's getters reach the vertical at the same time;
// the first of them fills the CPU count.
TEST_F(HostNodeConcurrencyTest, PullAndStatusGettersAtOnce) {
    CopySampleToolOutputs(root_);
    Logger::logLevel = 4;
    HyvHostNodeStatusVertical vertical("HostNodeStatusVertical");
    vertical.SetHostInfoForTest("c0ffee00-0000-4000-8000-0000000000c0", "dpu-1");
    constexpr int kRounds = 3;
    std::vector<boost::shared_ptr<HyvHostNodeStatusVertical::NodeStatus>> pulled;
    std::vector<boost::shared_ptr<MetricsAgentMessage>> metrics;
    std::thread puller([&] {
        for (int i = 0; i < kRounds; ++i) vertical.GetNodeStatusProperties({}, pulled);
    });
    std::thread source([&] {
        for (int i = 0; i < kRounds; ++i) {
            boost::optional<RuntimeStatus> status = vertical.GetRuntimeStatusWithMetrics(RuntimeStatusOptionsGet{true});
            RuntimeStatus written;
            // The status is compared with itself because the call matters here for the metrics it
            // puts into `written`.
            vertical.CompareRuntimeStatusWithMetrics(status->status, status->status, written);
            metrics.push_back(written.metrics);
        }
    });
    // Both joins must come before the vectors are read, as nothing else synchronises them.
    puller.join();
    source.join();
    ASSERT_EQ(pulled.size(), static_cast<size_t>(kRounds));
    ASSERT_EQ(metrics.size(), static_cast<size_t>(kRounds));
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    for (const auto& status : pulled) {
        EXPECT_EQ(status->node_status().cpu_cores(), cpus);
        EXPECT_EQ(status->file_systems_size(), 2);
        EXPECT_EQ(status->interfaces_size(), 4);
    }
    for (const auto& record : metrics) {
        ASSERT_TRUE(record);
        EXPECT_EQ(record->hyv_system().n_cpus(), static_cast<uint32_t>(cpus));
        // Two entries, admin and link status, for each of the four interfaces.
        EXPECT_EQ(record->string_key_val_size(), 8);
    }
}

}  // namespace
}  // namespace pyr::test
