#include <gtest/gtest.h>

#include "monitoring/StatusSourceImpl.h"
#include "sim/monitoring/MonitoringProviderSim.h"
#include "tests/status/StatusTestSupport.h"
#include "tests/status_netns/Netns.h"

namespace pyr::test {
namespace {

using namespace quorin::pyr::agg_service::status;
using namespace quorin::pyr::monitoring;
using StatusSource::OptionalStatus;
using StatusSource::StatusSourceImpl;

// A vertical's status for the link tests; the getter runs on the source's thread.
class ScriptedGetter {
public:
    void Set(OptionalStatus status) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = std::move(status);
    }
    StatusSource::StatusGetter Getter() {
        return [this](bool) {
            std::lock_guard<std::mutex> lock(mutex_);
            return status_;
        };
    }

private:
    std::mutex mutex_;
    OptionalStatus status_;
};

bool SameTimestamp(const StatusPtr& a, const StatusPtr& b) { return a->timestamp() == b->timestamp(); }

// The status source against the simulated provider on 127.0.0.1:9100 of the test's own network, on the manual
// clock; the provider runs on real time.
class ProviderLinkTest : public StatusTestBase {
protected:
    void SetUp() override {
        ASSERT_TRUE(InPrivateNetwork());
        StatusTestBase::SetUp();
        sim_ = std::make_unique<sim::MonitoringProviderSim>();
        ASSERT_TRUE(sim_->Start());
        clock_ = std::make_shared<ManualClock>();
        const AsioPyrProvider::Options options = OnClock(clock_);
        source_ = boost::make_shared<StatusSourceImpl>(options);
        node_.Set(MakeStatus(5));
        vpn_.Set(MakeStatus(7));
        ASSERT_TRUE(source_->RegisterStatusCallback("HostNodeStatusVertical",
                                                    "quorin.pyr.agg_service.node.NodeStatusPropertiesMsg",
                                                    node_.Getter(), SameTimestamp));
        ASSERT_TRUE(source_->RegisterStatusCallback("HostNodeStatusVertical", "quorin.pyr.agg_service.PnicBondsMsg",
                                                    bonds_.Getter(), SameTimestamp));
        ASSERT_TRUE(source_->RegisterStatusCallback("AggSvc-Vpn", "quorin.pyr.agg_service.vpn.L2VpnSessionStatusMsg",
                                                    vpn_.Getter(), SameTimestamp));
    }
    void TearDown() override {
        if (source_) source_->Stop();
        source_.reset();
        sim_.reset();
        StatusTestBase::TearDown();
    }
    void Advance(std::chrono::nanoseconds by) { AdvanceAndSettle(*clock_, source_->provider(), by); }
    bool LogEventually(const std::string& fragment, size_t count = 1) {
        return Eventually([&] { return log_.Count(fragment) >= count; });
    }
    // The record is there and the provider's thread has finished the work that wrote it: that work may arm a
    // timer after its record, and the clock must not move before the timer is armed.
    bool LogSettled(const std::string& fragment) {
        if (!LogEventually(fragment)) return false;
        RunOn(source_->provider(), [] {});
        return true;
    }
    // The n-th message the provider received (0 first), once it is there.
    MonitoringStatusSourceMsg Message(size_t index) {
        EXPECT_TRUE(sim_->WaitReceived(index + 1, 10000));
        auto received = sim_->Received();
        return received.size() > index ? received[index].message : MonitoringStatusSourceMsg();
    }
    // The last message of that type, once count of them arrived.
    MonitoringStatusSourceMsg LastOfType(MonitoringStatusSourceMsgType type, size_t count) {
        MonitoringStatusSourceMsg last;
        EXPECT_TRUE(Eventually([&] {
            size_t n = 0;
            for (const auto& entry : sim_->Received()) {
                if (entry.message.type() != type) continue;
                ++n;
                last = entry.message;
            }
            return n >= count;
        }));
        return last;
    }
    // Moves the clock a second at a time until the fact holds.
    template <class Pred>
    bool AdvanceUntil(Pred pred, int seconds = 60) {
        for (int i = 0; i < seconds && !pred(); ++i) {
            Advance(std::chrono::seconds(1));
            Eventually(pred, 100);
        }
        return pred();
    }

    std::unique_ptr<sim::MonitoringProviderSim> sim_;
    std::shared_ptr<ManualClock> clock_;
    boost::shared_ptr<StatusSourceImpl> source_;
    ScriptedGetter node_, bonds_, vpn_;
};

TEST_F(ProviderLinkTest, DrivenByTheProviderThroughFullSyncPeriodicPollAndConfiguration) {
    source_->Start();
    EXPECT_EQ(Message(0).type(), STATUS_SOURCE_REGISTRATION);
    EXPECT_EQ(sim_->StreamCount(), 1u);

    ASSERT_TRUE(sim_->SendFullSyncRequest());
    MonitoringStatusSourceMsg answer = Message(1);
    EXPECT_EQ(answer.type(), STATUS_SOURCE_FULLSYNC_RESPONSE);
    EXPECT_FALSE(answer.has_report());
    EXPECT_TRUE(answer.full_sync_response().success());
    ASSERT_EQ(answer.full_sync_response().vertical_reports_size(), 2);  // the bonds have no status
    EXPECT_EQ(answer.full_sync_response().vertical_reports(0).msg_type(), MSG_NODE_STATUS_PROPERTIES);
    EXPECT_EQ(answer.full_sync_response().vertical_reports(0).status().timestamp(), 5u);
    EXPECT_EQ(answer.full_sync_response().vertical_reports(1).vertical_type(), VERTICAL_VPN);

    ASSERT_TRUE(sim_->SendStartPeriodicPoll());
    ASSERT_TRUE(LogEventually("StatusPoller started"));
    node_.Set(MakeStatus(6));
    Advance(std::chrono::seconds(30));
    MonitoringStatusSourceMsg report = Message(2);
    EXPECT_EQ(report.type(), STATUS_SOURCE_REPORT);
    ASSERT_EQ(report.report().vertical_reports_size(), 1);
    EXPECT_EQ(report.report().vertical_reports(0).status().timestamp(), 6u);
    for (int i = 0; i < 4; ++i) Advance(std::chrono::seconds(30));
    MonitoringStatusSourceMsg heartbeat = Message(3);
    EXPECT_EQ(heartbeat.report().vertical_reports_size(), 0);
    std::vector<int> types(heartbeat.report().vertical_types().begin(), heartbeat.report().vertical_types().end());
    EXPECT_EQ(types, (std::vector<int>{VERTICAL_HOST_NODE_STATUS, VERTICAL_VPN}));

    // A poll configuration changes intervals and writes nothing.
    ASSERT_TRUE(sim_->SendPollConfig({{"HostNodeStatusVertical", 45}}));
    ASSERT_TRUE(LogEventually("Update received for VERTICAL_HOST_NODE_STATUS with poll interval 45"));
    ASSERT_TRUE(sim_->Send(MonitoringStatusProviderMsg()));
    ASSERT_TRUE(LogEventually("Inbound message from provider doesn't contain msg_type"));
    RunOn(source_->provider(), [] {});
    EXPECT_EQ(sim_->Received().size(), 4u);

    // 300 s after Start the dumper names what was reported and the full sync.
    Advance(std::chrono::seconds(150));
    EXPECT_TRUE(LogEventually("Last reported time for VERTICAL_HOST_NODE_STATUS:MSG_NODE_STATUS_PROPERTIES - "));
    EXPECT_TRUE(LogEventually("Last full sync time - "));

    // Collection disabled: an empty, successful answer, and the poller stays stopped.
    ASSERT_TRUE(sim_->SendFullSyncRequest(false));
    answer = LastOfType(STATUS_SOURCE_FULLSYNC_RESPONSE, 2);
    EXPECT_TRUE(answer.full_sync_response().success());
    EXPECT_EQ(answer.full_sync_response().vertical_reports_size(), 0);
    RunOn(source_->provider(), [&] { EXPECT_FALSE(source_->poller().IsRunning()); });

    // A completion of an older stub creation changes nothing.
    RunOn(source_->provider(), [&] { source_->communicator().StubCreateDone(0, boost::none, rpc::STUB_NOT_CREATED); });
    EXPECT_TRUE(log_.Contains(
        "StubCreateDone called with with seq: 0. Higher sequence number already handled. Current seq: 1"));
    EXPECT_EQ(sim_->StreamCount(), 1u);

    // A stream the provider ended refuses writes with a warning, not as a stale stream.
    ASSERT_TRUE(sim_->EndStream());
    ASSERT_TRUE(LogEventually("RegisterStatusSource CallStatus "));
    bool sent = true;
    RunOn(source_->provider(),
          [&] { sent = source_->communicator().SendStatusSourceMsg(MonitoringStatusSourceMsg()); });
    EXPECT_FALSE(sent);
    EXPECT_TRUE(log_.Contains("Error sending status report to provider. "));
    EXPECT_FALSE(log_.Contains("Stale stream: skipping reporting."));
}

TEST_F(ProviderLinkTest, FailedStubCreationIsRetriedAfterFiveSecondsOnlyWhileConnected) {
    source_->provider().rpc().transport().InjectFaults(rpc::FaultInjection{0, 0, false, 1 << 30});
    source_->Start();
    ASSERT_TRUE(LogSettled("Scheduling stub create for MonitoringProviderService with seq: 1"));
    Advance(std::chrono::seconds(30));  // the creation's timeout
    ASSERT_TRUE(LogSettled("(StatusSource) Stub creation failed. Current seq: 1. Retrying"));
    Advance(std::chrono::seconds(5));
    ASSERT_TRUE(LogSettled("Scheduling stub create for MonitoringProviderService with seq: 2"));

    sim_->Stop();
    ASSERT_TRUE(LogSettled("Connection Closed  with endpoint (tcp://127.0.0.1:9100), reason ("));
    Advance(std::chrono::seconds(30));
    ASSERT_TRUE(LogSettled("(StatusSource) Stub creation failed. Current seq: 2. Retrying"));
    Advance(std::chrono::seconds(5));
    Advance(std::chrono::seconds(5));
    EXPECT_FALSE(log_.Contains("with seq: 3"));

    // The next connection creates the stub.
    source_->provider().rpc().transport().InjectFaults(rpc::FaultInjection{});
    ASSERT_TRUE(sim_->Start());
    ASSERT_TRUE(AdvanceUntil([&] { return sim_->StreamCount() == 1; }));
    EXPECT_TRUE(log_.Contains("Scheduling stub create for MonitoringProviderService with seq: 3"));
    EXPECT_EQ(Message(0).type(), STATUS_SOURCE_REGISTRATION);
}

TEST_F(ProviderLinkTest, RestartedProviderGetsANewStreamAndRegistration) {
    source_->Start();
    ASSERT_EQ(Message(0).type(), STATUS_SOURCE_REGISTRATION);
    sim_->Stop();
    ASSERT_TRUE(LogEventually("Connection Closed  with endpoint (tcp://127.0.0.1:9100)"));
    ASSERT_TRUE(sim_->Start());
    ASSERT_TRUE(AdvanceUntil([&] { return sim_->Received().size() == 2; }));
    auto received = sim_->Received();
    EXPECT_EQ(received[1].stream, 2u);
    EXPECT_EQ(received[1].message.type(), STATUS_SOURCE_REGISTRATION);
    EXPECT_EQ(log_.Count("Connection Up with endpoint ("), 2u);
}

}  // namespace
}  // namespace pyr::test
