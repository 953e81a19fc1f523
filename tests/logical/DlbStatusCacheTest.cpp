// The load balancer's status cache and its fetcher thread.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <thread>

#include "DlbFakeAgent.h"
#include "DlbTestSupport.h"
#include "Eventually.h"
#include "LogCapture.h"
#include "base/Logger.h"
#include "platform/host/SNDemuxUtil.h"
#include "verticals/logical/DlbIoCtlAgent.h"
#include "verticals/logical/DlbStatusCache.h"

namespace {

using namespace dlbtest;
using pyr::test::Eventually;

// Drives a DlbStatusCache over FakeAgent, whose ready counts carry the number of the read, so a
// test can tell which read a snapshot came from. Each test builds the cache itself, after it has
// set up the agent, because the fetcher's first read starts as soon as the cache is constructed.
class DlbStatusCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log level is shared by the whole process, so the value saved here is put back in
        // TearDown.
        level_ = pyr::Logger::logLevel.load();
        pyr::Logger::logLevel = 4;
    }
    void TearDown() override {
        // The cache goes first: its destructor joins the fetcher, so the thread no longer runs
        // when the log level and the simulated host are reset.
        cache_.reset();
        pyr::Logger::logLevel = level_;
        pyr::sim::SimHost::Instance().Reset();
    }
    // The cache's snapshot once it comes from the given read.
    boost::shared_ptr<const DlbStatusList> SnapshotOf(uint32_t read) {
        boost::shared_ptr<const DlbStatusList> list;
        // The fetcher publishes on its own thread, hence the polling. The list is assigned inside
        // the predicate, so the snapshot returned is the very one that met the condition, and the
        // empty check keeps front() off an empty list.
        EXPECT_TRUE(Eventually([&] {
            list = cache_->GetStatus();
            return !list->empty() && list->front()->readyCnt == read;
        })) << "read "
            << read;
        return list;
    }

    pyr::test::LogCapture log_;
    boost::shared_ptr<FakeAgent> agent_ = boost::make_shared<FakeAgent>();
    std::unique_ptr<DlbStatusCache> cache_;
    int level_ = 4;
};

TEST_F(DlbStatusCacheTest, ReadsAtOnceAndAfterwardsOnlyWhenAsked) {
    cache_ = std::make_unique<DlbStatusCache>(agent_);
    boost::shared_ptr<const DlbStatusList> first = SnapshotOf(1);
    EXPECT_EQ(first->size(), 3u);
    EXPECT_TRUE(log_.Contains("[DLBExporter][Fetch] DLB Status cache fetcher thread started"));
    EXPECT_TRUE(log_.Contains("[DLBExporter][Fetch] DLB Status cache gets status in "));
    // Readers take the snapshot; reading does not read the kernel.
    for (int i = 0; i < 100; ++i) {
        // Compares pointers, not contents: every reader gets the same list object until the next
        // read is published.
        EXPECT_EQ(cache_->GetStatus(), first);
    }
    EXPECT_EQ(agent_->Reads(), 1u);
    cache_->RequestRefresh();
    EXPECT_EQ(SnapshotOf(2)->size(), 3u);
    EXPECT_EQ(agent_->Reads(), 2u);
}

TEST_F(DlbStatusCacheTest, AReadersSnapshotNeverChangesUnderIt) {
    cache_ = std::make_unique<DlbStatusCache>(agent_);
    boost::shared_ptr<const DlbStatusList> held = SnapshotOf(1);
    // Takes effect for the next read only; the list already handed out keeps its three entries.
    agent_->SetServices(5);
    cache_->RequestRefresh();
    boost::shared_ptr<const DlbStatusList> next = SnapshotOf(2);
    EXPECT_NE(next, held);
    EXPECT_EQ(next->size(), 5u);
    EXPECT_EQ(held->size(), 3u);
    EXPECT_TRUE(OneRead(*held));
    EXPECT_EQ(held->front()->readyCnt, 1u);
}

TEST_F(DlbStatusCacheTest, TheDestructorStopsAndJoinsTheFetcher) {
    // Idle: waiting for a request.
    cache_ = std::make_unique<DlbStatusCache>(agent_);
    SnapshotOf(1);
    cache_.reset();
    EXPECT_EQ(agent_.use_count(), 1) << "the fetcher and the cache let go of the agent";
    EXPECT_EQ(agent_->Reads(), 1u) << "stopping reads nothing more";

    // Busy: inside a read when the cache goes.
    auto agent = boost::make_shared<FakeAgent>();
    // Held before the cache exists, so the first read is sure to block. FakeAgent raises its count
    // before it waits, so WaitForReads(1) proves the fetcher is inside the read.
    agent->Hold(true);
    auto cache = std::make_unique<DlbStatusCache>(agent);
    ASSERT_TRUE(agent->WaitForReads(1));
    // The destructor has to wait for the held read, so resetting the cache on this thread would
    // never reach the release below. Whichever of the two comes first, only one read may result.
    std::thread destroy([&] { cache.reset(); });
    agent->Hold(false);
    destroy.join();
    EXPECT_EQ(agent.use_count(), 1);
    EXPECT_EQ(agent->Reads(), 1u);
}

TEST_F(DlbStatusCacheTest, AFetcherEndedByAnExceptionLeavesReadersTheSynchronousRead) {
    // The throwing read is counted too, so the readers' own reads below carry generations 2 and 3.
    agent_->ThrowNext(1);
    cache_ = std::make_unique<DlbStatusCache>(agent_);
    ASSERT_TRUE(Eventually(
        [&] { return Logged(log_, "[DLBExporter][Fetch] DLB failed to start status fetch thread", "QEN12003") == 1; }));
    // Each reader now reads for itself.
    boost::shared_ptr<const DlbStatusList> list = cache_->GetStatus();
    EXPECT_EQ(agent_->Reads(), 2u);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(list->front()->readyCnt, 2u);
    // With the fetcher gone the request starts no read of its own: the next GetStatus is read 3,
    // not 4.
    cache_->RequestRefresh();
    EXPECT_EQ(cache_->GetStatus()->front()->readyCnt, 3u);
    EXPECT_EQ(list->front()->readyCnt, 2u) << "a snapshot in hand stays as it was";
}

TEST_F(DlbStatusCacheTest, AThrowingFirewallLibraryEndsTheFetcherOfTheRealAgent) {
    // The firewall library throws from its command call: the agent lets it through, the fetcher ends.
    pyr::sim::SimHost::Instance().UpdateFirewall([](pyr::sim::FirewallState& state) {
        state.faults.library["FW_Ioctl"] = {5, pyr::sim::FirewallFaults::kStd};
    });
    SetServices({ServiceWithPorts(1, {0, 1})});
    auto agent = boost::make_shared<DlbIoCtlAgent>(boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());
    cache_ = std::make_unique<DlbStatusCache>(agent);
    ASSERT_TRUE(Eventually([&] { return log_.Contains("DLB failed to start status fetch thread"); }));
    // The reader's own read goes through the same agent, so the fault has to be cleared before it.
    pyr::sim::SimHost::Instance().UpdateFirewall([](pyr::sim::FirewallState& state) { state.faults.library.clear(); });
    boost::shared_ptr<const DlbStatusList> list = cache_->GetStatus();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front()->uuid, Service(1));
    EXPECT_EQ(list->front()->readyCnt + list->front()->notReadyCnt, 2u);
}

}  // namespace
