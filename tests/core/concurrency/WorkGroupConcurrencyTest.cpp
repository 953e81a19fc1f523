/*
 * Work items go into a WorkGroup, its workers run them, and the effects are read back from the
 * MetricRegistry the group was built with, by metric name. Workers run on their own threads, so a
 * value that is still settling is polled with WaitFor, while one read after Stop is compared at
 * once. The tests that count items enqueue them before Start, which makes the counts exact. The
 * framework test goes through the global frameworkWorkGroup and the provider's registry instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <thread>

#include "core/WorkGroup.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "tests/support/LogCapture.h"

namespace pyr {
namespace {

// The condition runs on the calling thread every 200 microseconds while workers change what it
// reads, so it may only use reads that are fine across threads. It is tested before the deadline,
// so one that already holds returns without a sleep.
bool WaitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

struct FunctionItem : WorkItem {
    std::function<void()> body;
    explicit FunctionItem(std::function<void()> b) : body(std::move(b)) {}
    void Run() override { body(); }
};

// The type bound here has to match the one the group registered under that name; the last test
// shows a mismatch throwing.
uint64_t Gauge(metrics::MetricRegistry& registry, const std::string& name) {
    metrics::Metric<metrics::UnitCounter> m(registry, name);
    return m->value();
}

TEST(WorkGroupTest, TenIdleWorkersShowInTheMetrics) {
    metrics::MetricRegistry registry;
    pyr::intrusive_ptr<WorkGroup> group(new WorkGroup("g", &registry));
    group->Start(10);
    EXPECT_EQ(group->threadCount(), 10u);
    EXPECT_EQ(group->running(), 1u);
    // A worker counts itself idle in two steps under the group's lock; read lock-free, the gauge may lag the
    // count for a moment, so both must settle.
    ASSERT_TRUE(WaitFor(
        [&]() { return group->idleWorkers() == 10 && Gauge(registry, "work_group/thread/idle_count") == 10u; }));
    // The two zeros below are read without polling, so Stop must not return before the workers
    // have left both the count and the gauge.
    group->Stop();
    EXPECT_EQ(group->idleWorkers(), 0u);
    EXPECT_EQ(Gauge(registry, "work_group/thread/idle_count"), 0u);
}

TEST(WorkGroupTest, ItemsUpdateTheQueueMetricsAndStopDrainsTheQueue) {
    metrics::MetricRegistry registry;
    pyr::intrusive_ptr<WorkGroup> group(new WorkGroup("g", &registry));
    // This counter is declared after the group and so destroyed before it; the explicit Stop has
    // to finish the items that refer to it.
    std::atomic<int> ran{0};
    // No worker exists yet, so nothing can leave the queue before its length is read as 3.
    for (int i = 0; i < 3; ++i) group->Enqueue(boost::make_shared<FunctionItem>([&]() { ++ran; }));
    EXPECT_EQ(Gauge(registry, "work_group/queue/length"), 3u);
    metrics::Metric<metrics::FrequencyCounter> enqueued(registry, "work_group/queue/enqueue_freq");
    EXPECT_EQ(enqueued->window(true).count, 3u);
    group->Start(1);
    group->Stop();  // queued items run before the workers leave
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(Gauge(registry, "work_group/queue/length"), 0u);
    metrics::Metric<metrics::FrequencyCounter> dequeued(registry, "work_group/queue/dequeue_freq");
    EXPECT_EQ(dequeued->window(true).count, 3u);
    metrics::Metric<metrics::LatencyCounter> queued(registry, "work_group/item/queued_time");
    metrics::Metric<metrics::LatencyCounter> processing(registry, "work_group/item/processing_time");
    EXPECT_EQ(queued->window(true).num, 3u);
    EXPECT_EQ(processing->window(true).num, 3u);
}

TEST(WorkGroupTest, AThrowingItemIsLoggedAndTheWorkerGoesOn) {
    test::LogCapture capture;
    metrics::MetricRegistry registry;
    pyr::intrusive_ptr<WorkGroup> group(new WorkGroup("g", &registry));
    std::atomic<int> ran{0};
    // The failing item goes first and there is one worker: had the exception ended that worker,
    // the second item would never raise the counter. Both items are timed, hence two samples of
    // processing time.
    group->Enqueue(boost::make_shared<FunctionItem>([]() { throw std::runtime_error("bad item"); }));
    group->Enqueue(boost::make_shared<FunctionItem>([&]() { ++ran; }));
    group->Start(1);
    group->Stop();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(capture.Contains("WorkGroup g: work item failed: bad item"));
    metrics::Metric<metrics::LatencyCounter> processing(registry, "work_group/item/processing_time");
    EXPECT_EQ(processing->window(true).num, 2u);
}

TEST(WorkGroupTest, StartWithZeroOnlySetsTheFlags) {
    metrics::MetricRegistry registry;
    pyr::intrusive_ptr<WorkGroup> group(new WorkGroup("g", &registry));
    group->Start(0);
    EXPECT_EQ(group->running(), 1u);
    EXPECT_EQ(group->idleWorkers(), 0u);
}

TEST(WorkGroupTest, SecondFrameworkInitReplacesAndStopsTheFirst) {
    AsioPyrProvider provider;
    InitFrameworkWorkGroup(&provider);
    // This second reference keeps the first group alive through the replacement, so the two
    // addresses can be compared.
    pyr::intrusive_ptr<WorkGroup> first = frameworkWorkGroup;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name(), "framework");
    ASSERT_TRUE(WaitFor([&]() { return first->idleWorkers() == 10; }));
    InitFrameworkWorkGroup(&provider);
    EXPECT_NE(frameworkWorkGroup.get(), first.get());
    first.reset();  // the last reference: its destructor stops and joins the ten workers
    // The first group's workers have left the shared gauge; the second's settle on it as in the test above.
    ASSERT_TRUE(WaitFor([&]() {
        return frameworkWorkGroup->idleWorkers() == 10 &&
               Gauge(provider.metrics(), "work_group/thread/idle_count") == 10u;
    }));
    // The group reports to the registry of the provider, which is local to this test, so the
    // global lets go of it before the provider is destroyed.
    frameworkWorkGroup.reset();
}

TEST(WorkGroupTest, BindingAMetricNameOfAnotherTypeFailsConstruction) {
    metrics::MetricRegistry registry;
    // The name is taken as a latency metric, while the group needs it as a unit counter.
    metrics::Metric<metrics::LatencyCounter> taken(registry, "work_group/queue/length");
    EXPECT_THROW(WorkGroup("g", &registry), std::runtime_error);
}

}  // namespace
}  // namespace pyr
