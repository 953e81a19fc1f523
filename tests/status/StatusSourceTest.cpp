/*
 * Tests StatusSourceImpl as a whole: registration by name, change detection, periodic polls,
 * heartbeats, full syncs and provider configuration. The source runs its own loop on a manual
 * clock, and a CapturingFacade takes the messages it would send. ScriptedStatus supplies the
 * getter and comparer of a registered pair, so a test sets what a poll finds and then looks at the
 * messages, the push flags and the log. The poller is stopped after construction; tests that need
 * it start it on the loop, directly or through StartPeriodicPoll.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>

#include "monitoring/StatusSourceImpl.h"
#include "tests/status/StatusTestSupport.h"

namespace pyr::test {
namespace {

using namespace quorin::pyr::agg_service::status;
using quorin::pyr::monitoring::MonitoringStatusFullSyncResponseMsg;
using quorin::pyr::monitoring::MonitoringStatusProviderMsg;
using quorin::pyr::monitoring::MonitoringStatusSourceMsg;
using StatusSource::OptionalStatus;
using StatusSource::StatusKey;
using StatusSource::StatusSourceImpl;

// Registration takes full message type names, while reports and lookups use the enum values they
// map to.
const char* kL2Vpn = "quorin.pyr.agg_service.vpn.L2VpnSessionStatusMsg";
const char* kNodeProps = "quorin.pyr.agg_service.node.NodeStatusPropertiesMsg";
const char* kPnicBonds = "quorin.pyr.agg_service.PnicBondsMsg";
const char* kSoftware = "quorin.pyr.agg_service.SoftwareStatusMsg";

// A vertical's status as a test scripts it; the getter records each call's push flag.
struct ScriptedStatus {
    // The getter runs on the source's loop while the test sets and reads from its own thread; this
    // guards next and pushes.
    std::mutex mutex;
    OptionalStatus next;
    std::vector<bool> pushes;
    // Atomic because the comparer counts without taking the mutex.
    std::atomic<int> comparisons{0};

    void Set(OptionalStatus status) {
        std::lock_guard<std::mutex> lock(mutex);
        next = std::move(status);
    }
    // Returns a copy made under the lock, so the caller can compare it while the loop goes on.
    std::vector<bool> Pushes() {
        std::lock_guard<std::mutex> lock(mutex);
        return pushes;
    }
    // Captures this, so the object must outlive the last poll. Until Set is called the getter
    // returns an unset optional, which several tests use as their empty status.
    StatusSource::StatusGetter Getter() {
        return [this](bool push) {
            std::lock_guard<std::mutex> lock(mutex);
            pushes.push_back(push);
            return next;
        };
    }
    // Equal timestamps carry no difference.
    StatusSource::StatusComparer Comparer() {
        // True means "no difference" and makes the source drop the update. Both pointers are
        // dereferenced, so an empty status must be filtered out before the comparison.
        return [this](const StatusPtr& previous, const StatusPtr& current) {
            ++comparisons;
            return previous->timestamp() == current->timestamp();
        };
    }
};

class StatusSourceTest : public StatusTestBase {
protected:
    // The facade is put in place before a test can cause a message, so that everything sent lands
    // in facade_.
    void SetUp() override {
        StatusTestBase::SetUp();
        clock_ = std::make_shared<ManualClock>();
        const AsioPyrProvider::Options options = OnClock(clock_);
        source_ = boost::make_shared<StatusSourceImpl>(options);
        source_->ReplaceProviderCommunicatorForTest(&facade_);
    }
    // The source holds a pointer to facade_ and logs into the base's capture, so it goes first,
    // while both still exist.
    void TearDown() override {
        source_.reset();
        StatusTestBase::TearDown();
    }
    bool Register(const std::string& vertical, const std::string& msgType, ScriptedStatus& status) {
        return source_->RegisterStatusCallback(vertical, msgType, status.Getter(), status.Comparer());
    }
    template <class Work>
    void OnLoop(Work work) {
        // Uses the loop the source owns, so the work is serialized with the source's own timers
        // and handlers.
        RunOn(source_->provider(), work);
    }
    void Advance(int seconds) { AdvanceAndSettle(*clock_, source_->provider(), std::chrono::seconds(seconds)); }

    std::shared_ptr<ManualClock> clock_;
    CapturingFacade facade_;
    boost::shared_ptr<StatusSourceImpl> source_;
};

// A refusal can come from the name lookup, from the source or from the poller behind it. In each
// case nothing of the refused registration may remain.
TEST_F(StatusSourceTest, RegistrationRefusesUnknownNamesAndDuplicatesWithoutChangingAnything) {
    ScriptedStatus vpn, other;
    ASSERT_TRUE(Register("AggSvc-Vpn", kL2Vpn, vpn));
    EXPECT_TRUE(log_.Contains("Successfully registered VERTICAL_VPN:MSG_L2VPN_SESSION_STATUS with StatusSource"));
    // The poller holds a getter of its own for this pair: the source must not store the comparer either.
    OnLoop([&] {
        source_->poller().RegisterStatusCallback({VERTICAL_FABRIC_STATS, MSG_SOFTWARE_STATUS}, other.Getter());
    });

    // Vertical names are matched exactly, so AggSvc-VPN is unknown while AggSvc-Vpn is registered.
    // The third row is a duplicate in the source itself; the last one passes the source's check
    // and is refused by the poller.
    struct Case {
        const char* vertical;
        const char* msgType;
        const char* warning;
    } cases[] = {
        {"AggSvc-VPN", kL2Vpn, "Not registering unsupported vertical: AggSvc-VPN"},
        {"AggSvc-Vpn", "quorin.pyr.agg_service.l2.LogicalPortStateMsg",
         "Not registering unsupported message type: quorin.pyr.agg_service.l2.LogicalPortStateMsg for vertical: "
         "AggSvc-Vpn"},
        {"AggSvc-Vpn", kL2Vpn, "VERTICAL_VPN:MSG_L2VPN_SESSION_STATUS already registered with StatusSource"},
        {"FabricStats", kSoftware,
         "Status callback already registered for vertical:message-type : VERTICAL_FABRIC_STATS:MSG_SOFTWARE_STATUS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        log_.Clear();
        EXPECT_FALSE(Register(c.vertical, c.msgType, other));
        EXPECT_EQ(log_.Count(c.warning), 1u);
        EXPECT_FALSE(log_.Contains("Successfully registered"));
    }
    // The poller's own getter kept its pair; with no comparer stored, an identical status is reported again.
    OnLoop([&] {
        // Pairs are listed as polled while the poller runs, so it is started before the list is
        // compared.
        source_->poller().Start();
        EXPECT_EQ(source_->poller().GetPolledPairs(),
                  (std::vector<StatusKey>{{VERTICAL_VPN, MSG_L2VPN_SESSION_STATUS},
                                          {VERTICAL_FABRIC_STATS, MSG_SOFTWARE_STATUS}}));
        // With a stored comparer the second, identical status would be dropped and one message
        // sent; two messages show that there is none.
        source_->OnStatusUpdate({VERTICAL_FABRIC_STATS, MSG_SOFTWARE_STATUS}, MakeStatus(1));
        source_->OnStatusUpdate({VERTICAL_FABRIC_STATS, MSG_SOFTWARE_STATUS}, MakeStatus(1));
    });
    EXPECT_EQ(facade_.Sent().size(), 2u);
    EXPECT_EQ(other.comparisons, 0);
}

// Walks one pair through statuses 10, 10, 11, two kinds of empty and 12 twice. They produce three
// messages, for 10, 11 and the first 12.
TEST_F(StatusSourceTest, ReportsChangesOnlyAndKeepsUnsentStatusAsLast) {
    ScriptedStatus vpn;
    ASSERT_TRUE(Register("AggSvc-Vpn", kL2Vpn, vpn));
    const StatusKey key{VERTICAL_VPN, MSG_L2VPN_SESSION_STATUS};
    OnLoop([&] { source_->OnStatusUpdate(key, MakeStatus(10)); });
    EXPECT_EQ(vpn.comparisons, 0);  // the first status is reported without a comparison
    auto sent = facade_.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), quorin::pyr::monitoring::STATUS_SOURCE_REPORT);
    EXPECT_FALSE(sent[0].has_full_sync_response());
    ASSERT_EQ(sent[0].report().vertical_reports_size(), 1);
    // A status report carries its content in vertical_reports; vertical_types is left to
    // heartbeats.
    EXPECT_EQ(sent[0].report().vertical_types_size(), 0);
    const auto& report = sent[0].report().vertical_reports(0);
    EXPECT_EQ(report.vertical_type(), VERTICAL_VPN);
    EXPECT_EQ(report.msg_type(), MSG_L2VPN_SESSION_STATUS);
    EXPECT_EQ(report.status().timestamp(), 10u);
    EXPECT_EQ(source_->reporter().GetLastReportedTable().count(key), 1u);

    OnLoop([&] { source_->OnStatusUpdate(key, MakeStatus(10)); });
    EXPECT_EQ(facade_.Sent().size(), 1u);
    EXPECT_TRUE(log_.Contains("Dropping update as there is no difference from previous"));

    OnLoop([&] { source_->OnStatusUpdate(key, MakeStatus(11)); });
    ASSERT_EQ(facade_.Sent().size(), 2u);
    EXPECT_EQ(facade_.Sent()[1].report().vertical_reports(0).status().timestamp(), 11u);

    // The unset optional and the null pointer are treated alike: a warning, no message, and 11
    // stays the last status for the next comparison.
    for (OptionalStatus empty : {OptionalStatus(), OptionalStatus(StatusPtr())}) {
        log_.Clear();
        OnLoop([&] { source_->OnStatusUpdate(key, empty); });
        EXPECT_EQ(
            log_.Count("Empty response received for vertical:message-type: VERTICAL_VPN:MSG_L2VPN_SESSION_STATUS"), 1u);
        EXPECT_EQ(source_->GetLastStatus(key)->timestamp(), 11u);
    }

    // The facade now reports failure but still captures the message, hence three. The status
    // becomes the last one even though sending failed.
    facade_.SetResult(false);
    OnLoop([&] { source_->OnStatusUpdate(key, MakeStatus(12)); });
    EXPECT_EQ(facade_.Sent().size(), 3u);
    EXPECT_EQ(source_->GetLastStatus(key)->timestamp(), 12u);
    facade_.SetResult(true);
    OnLoop([&] { source_->OnStatusUpdate(key, MakeStatus(12)); });
    EXPECT_EQ(facade_.Sent().size(), 3u);  // taken as reported: the same status is not sent again
}

// Three conditions in turn: poller stopped, poller running, and collection disabled while running.
// The clock is not moved, so the pushes seen come from the full syncs and not from timers.
TEST_F(StatusSourceTest, FullSyncRunsOnlyWhileThePollerRuns) {
    ScriptedStatus node, bonds;
    ASSERT_TRUE(Register("HostNodeStatusVertical", kNodeProps, node));
    ASSERT_TRUE(Register("HostNodeStatusVertical", kPnicBonds, bonds));
    node.Set(MakeStatus(1));
    bool result = true;
    OnLoop([&] { result = source_->DoFullSync(); });
    // With the poller stopped the sync fails before a getter is called, and no time is recorded. A
    // false result is what keeps the state machine in FULLSYNC_NEEDED and has it retry.
    EXPECT_FALSE(result);
    EXPECT_TRUE(node.Pushes().empty());
    EXPECT_TRUE(source_->GetLastFullSyncTime().is_not_a_date_time());

    OnLoop([&] {
        source_->poller().Start();
        result = source_->DoFullSync();
    });
    EXPECT_TRUE(result);
    // Getters are called with true in a full sync and with false in a periodic poll.
    EXPECT_EQ(node.Pushes(), std::vector<bool>{true});
    EXPECT_EQ(bonds.Pushes(), std::vector<bool>{true});
    EXPECT_EQ(facade_.Sent().size(), 1u);  // the empty status is skipped, not warned
    EXPECT_FALSE(log_.Contains("Empty response received"));
    EXPECT_FALSE(source_->GetLastFullSyncTime().is_not_a_date_time());
    OnLoop([&] {
        // This kind of full sync leaves the poller and its timers running, unlike a full-sync
        // request from the provider.
        EXPECT_TRUE(source_->poller().IsRunning());
        EXPECT_EQ(source_->poller().GetPolledPairs().size(), 2u);
        EXPECT_EQ(source_->poller().GetLastPolledTable().count(VERTICAL_HOST_NODE_STATUS), 1u);
        source_->poller().SetGlobalCollectionFlag(false);
        result = source_->DoFullSync();
    });
    // Disabled collection counts as success although nothing was polled, so it does not cause
    // retries; the push count stays at 1.
    EXPECT_TRUE(result);
    EXPECT_TRUE(log_.Contains("Global data collection is disabled, skip full sync"));
    EXPECT_EQ(node.Pushes().size(), 1u);
}

// Here the statuses go into the response that the caller handed in, not out through the facade,
// and the poller is stopped afterwards.
TEST_F(StatusSourceTest, ProviderFullSyncRequestAnswersEveryStatusAndStopsPolling) {
    ScriptedStatus node, bonds, vpn;
    ASSERT_TRUE(Register("HostNodeStatusVertical", kNodeProps, node));
    ASSERT_TRUE(Register("HostNodeStatusVertical", kPnicBonds, bonds));
    ASSERT_TRUE(Register("AggSvc-Vpn", kL2Vpn, vpn));
    node.Set(MakeStatus(5));
    vpn.Set(MakeStatus(7));
    MonitoringStatusProviderMsg request;
    request.set_msg_type(quorin::pyr::monitoring::PROVIDER_FULLSYNC_REQUEST);
    MonitoringStatusFullSyncResponseMsg response;
    bool result = false;
    OnLoop([&] {
        source_->StartPeriodicPoll();
        result = source_->HandleFullSyncRequest(response, request);
        EXPECT_FALSE(source_->poller().IsRunning());
    });
    EXPECT_TRUE(result);
    // Three pairs are registered but two reports come back: the bonds' getter returns nothing, and
    // an empty status is left out of the answer.
    ASSERT_EQ(response.vertical_reports_size(), 2);
    EXPECT_EQ(response.vertical_reports(0).vertical_type(), VERTICAL_HOST_NODE_STATUS);
    EXPECT_EQ(response.vertical_reports(0).status().timestamp(), 5u);
    EXPECT_EQ(response.vertical_reports(1).vertical_type(), VERTICAL_VPN);
    EXPECT_EQ(response.vertical_reports(1).msg_type(), MSG_L2VPN_SESSION_STATUS);
    EXPECT_TRUE(log_.Contains("FullSync got status for VERTICAL_VPN:MSG_L2VPN_SESSION_STATUS"));
    // The answered status is kept as the last one, so it becomes the basis of later comparisons.
    EXPECT_EQ(source_->GetLastStatus({VERTICAL_VPN, MSG_L2VPN_SESSION_STATUS})->timestamp(), 7u);
    EXPECT_FALSE(source_->GetLastFullSyncTime().is_not_a_date_time());
    EXPECT_TRUE(facade_.Sent().empty());
    // The heartbeat stopped with the poller.
    for (int i = 0; i < 6; ++i) Advance(30);
    EXPECT_TRUE(facade_.Sent().empty());

    // Collection disabled: an empty answer, and the poller stays stopped.
    request.set_global_status_collection(false);
    // A fresh message, so that the count of zero is not mixed with the two reports of the first
    // answer.
    MonitoringStatusFullSyncResponseMsg disabled;
    OnLoop([&] { result = source_->HandleFullSyncRequest(disabled, request); });
    EXPECT_TRUE(result);
    EXPECT_EQ(disabled.vertical_reports_size(), 0);
    EXPECT_TRUE(log_.Contains("Skip FullSync as global status collection is disabled"));
    OnLoop([&] { EXPECT_FALSE(source_->poller().IsRunning()); });
}

// Sends two configurations: the first turns collection off, the second turns it on again, and just
// that second change may ask for a full sync.
TEST_F(StatusSourceTest, PollConfigurationAppliesKnownVerticalsAndReenablingAsksForAFullSync) {
    MonitoringStatusProviderMsg config;
    config.set_msg_type(quorin::pyr::monitoring::PROVIDER_POLL_CONFIG);
    // The unknown stack comes first on purpose: it is logged as an error, and the FabricStats
    // entry after it must still be applied.
    auto* nope = config.add_poll_configs();
    nope->set_feature_stack_name("NoSuchStack");
    nope->set_poll_interval(10);
    auto* fabric = config.add_poll_configs();
    fabric->set_feature_stack_name("FabricStats");
    fabric->set_poll_interval(90);
    config.set_global_status_collection(false);
    OnLoop([&] { source_->PollCfgMsgHandler(config, false); });
    EXPECT_TRUE(log_.Contains("Error PollCfgMsgHandler: feature_stack_name NoSuchStack: "));
    OnLoop([&] {
        EXPECT_EQ(source_->poller().GetPollInterval(VERTICAL_FABRIC_STATS), 90u);
        EXPECT_FALSE(source_->poller().GetGlobalCollectionFlag());
        EXPECT_FALSE(source_->poller().GetLastProviderFlag());
    });
    // Turning collection off asks for no full sync.
    EXPECT_FALSE(log_.Contains("InvokeFullSyncReq for VIG"));

    config.clear_poll_configs();
    config.clear_global_status_collection();  // absent reads as enabled
    OnLoop([&] { source_->PollCfgMsgHandler(config, false); });
    EXPECT_TRUE(log_.Contains("Global status collection config changed from disabled to enabled"));
    // The handler's request for a full sync is carried out as later work on the loop; this empty
    // work waits for it before the log is read.
    OnLoop([] {});
    EXPECT_TRUE(log_.Contains("InvokeFullSyncReq for VIG"));
    OnLoop([&] { EXPECT_TRUE(source_->poller().GetLastProviderFlag()); });
}

// Uses a status that never changes, a pair that returns nothing and a longer interval side by
// side, so that polls, reports and heartbeats can be told apart.
TEST_F(StatusSourceTest, PeriodicPollReportsChangesAndTheHeartbeatNamesRecentlyPolledVerticals) {
    ScriptedStatus transport, node, vpn;
    ASSERT_TRUE(Register("TransportNodeStatusVertical", "quorin.pyr.agg_service.TunnelsSummaryMsg", transport));
    ASSERT_TRUE(Register("HostNodeStatusVertical", kNodeProps, node));
    ASSERT_TRUE(Register("AggSvc-Vpn", kL2Vpn, vpn));
    node.Set(MakeStatus(1));
    OnLoop([&] { source_->StartPeriodicPoll(); });
    for (int i = 0; i < 4; ++i) Advance(30);  // 120 s: the 30 s verticals four times, the VPN once
    // Four periodic polls, none of them with the push flag. All return the same status, so the
    // comparer lets just the first one through as a message.
    EXPECT_EQ(node.Pushes(), std::vector<bool>(4, false));
    EXPECT_EQ(transport.Pushes().size(), 4u);
    EXPECT_EQ(vpn.Pushes().size(), 1u);
    ASSERT_EQ(facade_.Sent().size(), 1u);  // one change of the node status; the rest empty or unchanged
    // The periodic poll warns about an empty status at every tick, where a full sync skips it
    // silently.
    EXPECT_EQ(log_.Count("Empty response received for vertical:message-type: VERTICAL_TRANSPORT_NODE_STATUS"), 4u);
    // At 150 s the unchanged node status adds no message, so the second one can only be the
    // heartbeat.
    Advance(30);
    auto sent = facade_.Sent();
    ASSERT_EQ(sent.size(), 2u);
    const auto& heartbeat = sent[1];
    EXPECT_EQ(heartbeat.type(), quorin::pyr::monitoring::STATUS_SOURCE_REPORT);
    EXPECT_TRUE(heartbeat.has_report());
    EXPECT_EQ(heartbeat.report().vertical_reports_size(), 0);
    std::vector<int> types(heartbeat.report().vertical_types().begin(), heartbeat.report().vertical_types().end());
    // The types follow the order of the table's keys, not of registration, where transport came
    // first. The transport and VPN verticals are named although their polls were empty, because
    // the table records polls and not reports.
    EXPECT_EQ(types, (std::vector<int>{VERTICAL_HOST_NODE_STATUS, VERTICAL_VPN, VERTICAL_TRANSPORT_NODE_STATUS}));
}

// Calls the reporter directly with a table made by hand, so the age of a poll can be set without
// waiting. A vertical polled 301 s ago is left out, one polled now is named, and an empty table
// still produces a message with an empty report.
TEST_F(StatusSourceTest, HeartbeatLeavesOutVerticalsPolledLongAgoAndIsSentWhenEmpty) {
    auto now = std::chrono::system_clock::now();
    struct Case {
        StatusSource::LastPolledTable polled;
        std::vector<int> expected;
    } cases[] = {
        {{}, {}},
        {{{VERTICAL_HOST_NODE_STATUS, now - std::chrono::seconds(301)}, {VERTICAL_FABRIC_STATS, now}},
         {VERTICAL_FABRIC_STATS}},
    };
    for (const Case& c : cases) {
        // A facade of its own for each row keeps the message count at one; it is declared before
        // the reporter that points to it.
        CapturingFacade facade;
        StatusSource::StatusReporter reporter(&facade);
        reporter.SendHeartbeat(c.polled);
        auto sent = facade.Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent[0].has_report());
        std::vector<int> types(sent[0].report().vertical_types().begin(), sent[0].report().vertical_types().end());
        EXPECT_EQ(types, c.expected);
    }
}

// Dumps twice, before and after a full-sync time is set, to show that the line for it depends on
// that time being valid.
TEST_F(StatusSourceTest, DumperNamesReportTimesAndTheFullSyncOnlyOnceThereWasOne) {
    ScriptedStatus vpn;
    ASSERT_TRUE(Register("AggSvc-Vpn", kL2Vpn, vpn));
    OnLoop([&] {
        source_->OnStatusUpdate({VERTICAL_VPN, MSG_L2VPN_SESSION_STATUS}, MakeStatus(1));
        source_->DumpStats();
    });
    // The time comes from the real clock, so its form is checked and not its value, for example
    // 2024-Jan-05 10:20:30.
    const std::regex time(
        "Last reported time for VERTICAL_VPN:MSG_L2VPN_SESSION_STATUS - "
        "\\d{4}-[A-Z][a-z]{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");
    auto texts = log_.Texts();
    EXPECT_TRUE(
        std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return std::regex_search(t, time); }));
    EXPECT_FALSE(log_.Contains("Last full sync time - "));
    OnLoop([&] {
        source_->SetLastFullSyncTime();
        source_->DumpStats();
    });
    // One record after two dumps: the first dump left the line out.
    EXPECT_EQ(log_.Count("Last full sync time - "), 1u);
}

// Moves the clock by 360 s with the poller never started, so being alive does not depend on polls
// or heartbeats.
TEST_F(StatusSourceTest, IsAliveWhileItsLoopRuns) {
    EXPECT_TRUE(source_->IsProviderAlive());
    for (int i = 0; i < 12; ++i) Advance(30);
    EXPECT_TRUE(source_->IsProviderAlive());
}

}  // namespace
}  // namespace pyr::test
