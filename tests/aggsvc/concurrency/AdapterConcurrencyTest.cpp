/*
 * Drives one vertical adapter from three threads: two readers fetch and compare runtime statuses
 * while a third flips the health agent's wrapper on and off. Both callbacks and the wrapper are
 * installed before the threads start, so only the calls themselves overlap. The readers' call
 * counts must come out exact, and the recorded metric sends are checked for their key after the
 * joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <thread>

#include "aggsvc/VerticalAdapter.h"
#include "platform/vig/VigPmClientControl.h"
#include "proto/agg_service_status.pb.h"

namespace {

using quorin::pyr::agg_service::ControlConnStatusesMsg;
using StatusPtr = AggServiceClient::StatusPtr;

// The request handler and the status source read one adapter at the same time while the health agent's channel
// is switched on and off: the adapter takes no lock, the wrapper guards its flag.
TEST(AdapterConcurrencyTest, GetterAndComparerWhileTheWrapperIsToggled) {
    pyr::vig::ResetVigStandIn();
    auto wrapper = boost::make_shared<pyr::AggSvc::VigClientWrapper>();
    AggServiceClient::VerticalAdapter<ControlConnStatusesMsg> adapter;
    adapter.SetHealthAgentClient(wrapper);
    auto status = boost::make_shared<quorin::pyr::agg_service::status::GenericRuntimeStatusUpdateMsg>();
    std::atomic<int> gets{0};
    std::atomic<int> compares{0};
    adapter.SetExtendedStatusGetter([&](const RuntimeStatusOptionsGet& options) {
        ++gets;
        RuntimeStatus result{status, nullptr};
        // Odd rounds of the receiver ask without metrics and the poller always asks with them, so
        // both shapes of result are in flight together.
        if (options.includeMetrics) {
            result.metrics = boost::make_shared<MetricsAgentMessage>();
        }
        return boost::optional<RuntimeStatus>(result);
    });
    adapter.SetExtendedStatusComparer([&](const StatusPtr&, const StatusPtr&, RuntimeStatus& record) {
        ++compares;
        record.metrics = boost::make_shared<MetricsAgentMessage>();
        return false;
    });

    constexpr int kRounds = 2000;
    std::atomic<bool> running{true};
    std::thread toggler([&] {
        bool on = false;
        while (running.load()) {
            on = !on;
            wrapper->SetEnabledForTest(on);
        }
    });
    std::thread receiver([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto result = adapter.GetRuntimeStatus(i % 2 == 0);
            // A failing ASSERT leaves only this lambda; the shortfall then also shows in the count
            // of gets.
            ASSERT_TRUE(result && *result == status);
        }
    });
    std::thread poller([&] {
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_FALSE(adapter.CompareRuntimeStatus(status, status));
            adapter.GetRuntimeStatus(true);
        }
    });
    receiver.join();
    poller.join();
    // Cleared only after both readers are joined, so the toggling spans their whole run.
    running = false;
    toggler.join();
    // 2000 gets from the receiver plus 2000 from the poller; the comparisons must add none.
    EXPECT_EQ(gets.load(), 2 * kRounds);
    EXPECT_EQ(compares.load(), kRounds);
    // Every send that happened went under the type's key.
    for (const auto& call : pyr::vig::RecordedVigCalls("SendMetric")) {
        ASSERT_EQ(call.argument, "tsdb.quorin.pyr.agg_service.ControlConnStatusesMsg");
    }
}

}  // namespace
