/*
 * Drives one status source from five threads: one steps a manual clock and a version number while
 * four ask for full syncs through two entry points. Both callbacks share one getter, so one atomic
 * counter covers both. The results are checked after the threads have been joined, and the source
 * is stopped last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "monitoring/StatusSourceImpl.h"
#include "tests/status/StatusTestSupport.h"

namespace pyr::test {
namespace {

using StatusSource::OptionalStatus;
using StatusSource::StatusSourceImpl;

// Full-sync requests from many threads while the source's thread runs its poll, heartbeat and state-machine
// timers.
TEST(StatusConcurrencyTest, FullSyncRequestsFromManyThreadsWhileTimersRun) {
    auto clock = std::make_shared<ManualClock>();
    const AsioPyrProvider::Options options = OnClock(clock);
    auto source = boost::make_shared<StatusSourceImpl>(options);
    CapturingFacade facade;
    source->ReplaceProviderCommunicatorForTest(&facade);
    std::atomic<int> fullSyncPolls{0};
    std::atomic<uint64_t> version{0};
    auto getter = [&](bool push) -> OptionalStatus {
        if (push) ++fullSyncPolls;
        return MakeStatus(version.load());
    };
    auto differs = [](const StatusPtr& a, const StatusPtr& b) { return a->timestamp() == b->timestamp(); };
    ASSERT_TRUE(source->RegisterStatusCallback("HostNodeStatusVertical",
                                               "quorin.pyr.agg_service.node.NodeStatusPropertiesMsg", getter, differs));
    ASSERT_TRUE(
        source->RegisterStatusCallback("FabricStats", "quorin.pyr.agg_service.SoftwareStatusMsg", getter, differs));
    RunOn(source->provider(), [&] { source->StartPeriodicPoll(); });

    std::atomic<bool> done{false};
    std::thread ticker([&] {
        for (int i = 0; i < 200; ++i) {
            ++version;
            // 200 steps of 30 seconds move the manual clock by 6000 seconds, 100 minutes.
            clock->Advance(std::chrono::seconds(30));
        }
        done = true;
    });
    std::vector<std::thread> requesters;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while the threads run; the rest is shared by
        // reference, so the threads must be joined before it goes out of scope.
        requesters.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Neighbouring threads start on opposite calls: at i = 0, t = 0 takes the else
                // branch and t = 1 the first.
                if ((i + t) % 2) {
                    source->RequestFullSync();
                } else {
                    EXPECT_TRUE(source->OnVigFullSyncRequest());
                }
                EXPECT_TRUE(source->IsProviderAlive());
            }
        });
    }
    for (auto& thread : requesters) thread.join();
    ticker.join();
    RunOn(source->provider(), [] {});
    // The exact number depends on how the threads interleave, so the check is a lower bound.
    EXPECT_GT(fullSyncPolls.load(), 0);
    EXPECT_GT(facade.Sent().size(), 0u);
    RunOn(source->provider(), [&] { EXPECT_TRUE(source->poller().IsRunning()); });
    source->Stop();
}

}  // namespace
}  // namespace pyr::test
