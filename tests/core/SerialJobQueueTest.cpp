#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Eventually.h"
#include "LogCapture.h"
#include "core/HostFirewallQueue.h"
#include "core/Logger.h"
#include "core/SerialJobQueue.h"

namespace pyr {
namespace {

// Failures the hook was told of; "(null)" for an exception of no standard type.
struct Failures {
    std::mutex mutex;
    std::vector<std::string> seen;
    SerialJobQueue::FailureHook Hook() {
        return [this](const char* what) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(what != nullptr ? what : "(null)");
        };
    }
};

TEST(SerialJobQueueTest, RunsInOrderAJobMayPostAndIdleMeansReleased) {
    Failures failures;
    SerialJobQueue queue(failures.Hook());
    std::vector<int> order;  // only the queue's thread writes it before the idle wait
    auto held = std::make_shared<int>(0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(queue.Post([&, i, held] {
            order.push_back(i);
            // Posting from a job needs the queue's lock free while the job runs.
            if (i == 1) queue.Post([&] { order.push_back(99); });
        }));
    }
    queue.WaitUntilIdleForTest();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
    EXPECT_EQ(held.use_count(), 1) << "a job ran is destroyed before the queue reads as idle";
    EXPECT_TRUE(failures.seen.empty());
}

TEST(SerialJobQueueTest, AThrowingJobIsReportedAndTheNextRuns) {
    Failures failures;
    SerialJobQueue queue(failures.Hook());
    bool after = false;
    queue.Post([] { throw std::runtime_error("refresh failed"); });
    queue.Post([] { throw 7; });
    queue.Post([&] { after = true; });
    queue.WaitUntilIdleForTest();
    EXPECT_EQ(failures.seen, (std::vector<std::string>{"refresh failed", "(null)"}));
    EXPECT_TRUE(after);
}

TEST(SerialJobQueueTest, StopIsBoundedByAHungJobAndQueuedJobsStillRun) {
    Failures failures;
    auto queue = std::make_unique<SerialJobQueue>(failures.Hook());
    EXPECT_TRUE(queue->Stop(std::chrono::milliseconds::zero())) << "never started";
    EXPECT_FALSE(queue->Post([] {})) << "stopped";

    queue = std::make_unique<SerialJobQueue>(failures.Hook());
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> started{false};
    std::atomic<bool> behind{false};
    queue->Post([&, gate] {
        started = true;
        gate.wait();
    });
    queue->Post([&] { behind = true; });
    ASSERT_TRUE(test::Eventually([&] { return started.load(); }));
    EXPECT_FALSE(queue->Stop(std::chrono::milliseconds(1)));
    EXPECT_FALSE(queue->Post([] { ADD_FAILURE() << "ran after stop"; }));
    // The thread left behind outlives the queue.
    queue.reset();
    release.set_value();
    EXPECT_TRUE(test::Eventually([&] { return behind.load(); }));

    // A hung job with nothing queued behind it keeps the thread busy, not idle: the stop gives up on it rather
    // than joining it. Stopped on a thread of its own, so that a stop that joins is released and reported.
    queue = std::make_unique<SerialJobQueue>(failures.Hook());
    std::promise<void> releaseOnly;
    std::shared_future<void> gateOnly = releaseOnly.get_future().share();
    started = false;
    queue->Post([&, gateOnly] {
        started = true;
        gateOnly.wait();
    });
    ASSERT_TRUE(test::Eventually([&] { return started.load(); }));
    std::future<bool> stopped =
        std::async(std::launch::async, [&] { return queue->Stop(std::chrono::milliseconds(1)); });
    EXPECT_TRUE(test::Eventually([&] {
        return stopped.wait_for(std::chrono::seconds::zero()) == std::future_status::ready;
    })) << "the stop joined the hung job";
    releaseOnly.set_value();
    EXPECT_FALSE(stopped.get());
    queue.reset();

    SerialJobQueue idle(failures.Hook());
    idle.Post([] {});
    idle.WaitUntilIdleForTest();
    EXPECT_TRUE(idle.Stop(std::chrono::milliseconds::zero())) << "idle: joined whatever the bound";
    EXPECT_FALSE(idle.Post([] {}));
}

TEST(HostFirewallQueueTest, AFailedJobIsLogged) {
    test::LogCapture capture;
    HostFirewallQueue().Post([] { throw std::runtime_error("no firewall"); });
    HostFirewallQueue().Post([] { throw 1; });
    HostFirewallQueue().WaitUntilIdleForTest();
    EXPECT_EQ(capture.Count("ipfix:caught std exception no firewall"), 1u);
    EXPECT_EQ(capture.Count("ipfix:Caught unknown exception"), 1u);
}

}  // namespace
}  // namespace pyr
