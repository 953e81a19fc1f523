// The load balancer's status cache under several readers and refresh requests at once, and the vertical's
// handlers overlapping its fetcher while the simulated module changes.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <thread>
#include <vector>

#include "DlbFakeAgent.h"
#include "DlbTestSupport.h"
#include "Eventually.h"
#include "base/Logger.h"
#include "platform/host/SNDemuxUtil.h"
#include "sim/support/RecordingStatsStore.h"
#include "verticals/logical/DlbExporter.h"
#include "verticals/logical/DlbStatusCache.h"

namespace {

using namespace dlbtest;
namespace agg = quorin::pyr::agg_service;

// The log level and the simulated host are shared by the whole process, so each test starts from a
// reset host and puts both back afterwards.
class DlbConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The level is saved before it is overwritten; TearDown restores it from here.
        level_ = pyr::Logger::logLevel.load();
        pyr::Logger::logLevel = 3;
        pyr::sim::SimHost::Instance().Reset();
    }
    void TearDown() override {
        pyr::Logger::logLevel = level_;
        pyr::sim::SimHost::Instance().Reset();
    }
    int level_ = 4;
};

// Four readers share one cache, ask for refreshes and check each list they get twice, with a yield
// between the two looks.
TEST_F(DlbConcurrencyTest, ReadersKeepWholeSnapshotsWhileRefreshesSwapThem) {
    auto agent = boost::make_shared<FakeAgent>();
    DlbStatusCache cache(agent);
    std::atomic<int> torn{0};
    std::atomic<int> changedUnderReader{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            for (int i = 0; i < 300; ++i) {
                // Requests are staggered: reader 0 asks at i = 0, 3, 6 and reader 1 at 1, 4, 7,
                // while reader 3 falls in step with reader 0 since 3 % 3 is 0. Each reader makes
                // 100 requests in its 300 rounds.
                if (i % 3 == r % 3) {
                    cache.RequestRefresh();
                }
                // The shared pointer keeps this list alive for the rest of the round, even if a
                // refresh replaces the cache's current one.
                boost::shared_ptr<const DlbStatusList> list = cache.GetStatus();
                uint32_t first = list->empty() ? 0 : list->front()->readyCnt;
                size_t size = list->size();
                torn += OneRead(*list) ? 0 : 1;
                // Yielding here gives a refresh the chance to land between the two looks; the list
                // already held must show the same size and first entry afterwards.
                std::this_thread::yield();
                changedUnderReader +=
                    list->size() != size || (!list->empty() && list->front()->readyCnt != first) ? 1 : 0;
            }
        });
    }
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(changedUnderReader, 0);
    // The fetcher may not have run yet while the readers asked: a request made is served sooner or later.
    EXPECT_TRUE(pyr::test::Eventually([&] { return agent->Reads() >= 2u; })) << "the requests were served";
}

TEST_F(DlbConcurrencyTest, HandlersOverlapTheFetcherWhileTheModuleChanges) {
    SetPlacement(3);
    // These two services stay in place for the whole test, which is why the readers can demand at
    // least two entries at any moment.
    SetServices({FullService(), ServiceWithPorts(2, {0, 1}, 10)});
    DlbExporter exporter(boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());
    // The host-wide answers need the fetcher's first read.
    ASSERT_TRUE(pyr::test::Eventually(
        [&] { return (*exporter.GetLbServiceStatusGenericRuntime())->entity_status_size() >= 2; }));
    constexpr int kRounds = 60;
    // The count must match the number of reader threads. Each one decrements it when its rounds
    // are over, and the writer loops until it reaches zero, so a count set too high would keep the
    // writer running and its join waiting.
    std::atomic<int> running{4};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        // The state alternates between three services and two: round 0 appends service 3, round 1
        // erases index 2, round 2 appends service 5, and so on. The first two entries are not
        // touched.
        for (int round = 0; running > 0; ++round) {
            pyr::sim::SimHost::Instance().UpdateLoadBalancer([round](pyr::sim::LoadBalancerState& state) {
                if (round % 2 == 0) {
                    state.services.push_back(ServiceWithPorts(3 + round, {2}, 100));
                } else if (state.services.size() > 2) {
                    state.services.erase(state.services.begin() + 2);
                }
            });
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> readers;
    readers.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::vector<boost::shared_ptr<agg::HostLbServiceStatusMsg>> out;
            exporter.UpdateHostLbServiceStatus({}, out);
            // The size is a lower bound because the writer's third service may or may not be
            // there. The first entry must be service 1 either way.
            bad += out.size() == 1 && out[0]->lb_service_status_size() >= 2 &&
                           out[0]->lb_service_status(0).service_id() == Service(1)
                       ? 0
                       : 1;
        }
        --running;
    });
    readers.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            boost::optional<DlbExporter::StatusPtr> status = exporter.GetLbServiceStatusGenericRuntime();
            bad += status && *status && (*status)->entity_status_size() >= 2 ? 0 : 1;
        }
        --running;
    });
    readers.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::vector<boost::shared_ptr<agg::LbServiceStatusMsg>> out;
            exporter.UpdateLbServiceStatus({boost::make_shared<PullTarget>(Service(1) + "__detail")}, out);
            bad += out.size() == 1 && out[0]->service_status() == 9 ? 0 : 1;
        }
        --running;
    });
    readers.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto store = boost::make_shared<pyr::test::RecordingStatsStore>();
            exporter.UpdateOnDemandStatistics({boost::make_shared<TargetContextNew>(Service(1), 1, Service(1))}, store);
            bad += store->Vector(3, Service(1)).size() == 9 ? 0 : 1;
        }
        --running;
    });
    // The writer ends only after all four readers have counted themselves out, so this join
    // already waits for their work.
    writer.join();
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(bad, 0);
}

}  // namespace
