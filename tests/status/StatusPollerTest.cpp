/*
 * Tests the status poller, the full-sync state machine and the configuration monitor on a clock
 * that the tests move by hand. The fixture builds an AsioPyrProvider loop and a poller on it; a
 * test registers getters, starts the poller or builds one of the other two parts, and then moves
 * time with Advance. Results come back through the getters' counters, through RecordingObserver
 * standing where the status source would be, and through the captured log. Calls that start, stop,
 * reconfigure or poll go through OnLoop, so they run on the same loop as the timers' handlers.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>

#include "monitoring/StatusConfigMonitor.h"
#include "monitoring/StatusFullSyncFSM.h"
#include "monitoring/StatusPoller.h"
#include "tests/status/StatusTestSupport.h"

namespace pyr::test {
namespace {

using namespace quorin::pyr::agg_service::status;
using StatusSource::FullSyncState;
using StatusSource::OptionalStatus;
using StatusSource::StatusConfigMonitor;
using StatusSource::StatusFullSyncFSM;
using StatusSource::StatusKey;
using StatusSource::StatusPoller;

// The status source as its parts see it: records updates, answers full syncs as scripted.
class RecordingObserver : public StatusSource::StatusObserver {
public:
    // An unset optional and an optional holding a null pointer are both recorded as false, so a
    // test need not tell the two kinds of empty status apart.
    void OnStatusUpdate(const StatusKey& key, const OptionalStatus& status) override {
        updates.push_back({key, status && *status});
    }
    // The attempt is counted before the scripted result is returned, so failed syncs count too.
    // lastFullSync is left alone here, which keeps the time a test has put there.
    bool DoFullSync() override {
        ++fullSyncs;
        return fullSyncResult;
    }
    boost::posix_time::ptime GetLastFullSyncTime() override { return lastFullSync; }
    // Whole seconds of local wall-clock time, not the manual clock; the state machine test takes
    // its own reference time from the same source.
    void SetLastFullSyncTime() override { lastFullSync = boost::posix_time::second_clock::local_time(); }

    std::vector<std::pair<StatusKey, bool>> updates;  // (pair, had a status)
    int fullSyncs = 0;
    bool fullSyncResult = true;
    // A default ptime is not_a_date_time, which stands for "no full sync yet".
    boost::posix_time::ptime lastFullSync;
};

class PollerTest : public StatusTestBase {
protected:
    // The order matters: the options need the clock, and the poller takes the provider and the
    // observer by reference. The loop is already running when the poller is built, but no timer is
    // due until a test advances the clock.
    void SetUp() override {
        StatusTestBase::SetUp();
        clock_ = std::make_shared<ManualClock>();
        const AsioPyrProvider::Options options = OnClock(clock_);
        provider_ = std::make_unique<AsioPyrProvider>(options, "test");
        provider_->RunAsync(1);
        poller_ = std::make_unique<StatusPoller>(*provider_, observer_, StatusSource::kDefaultPollIntervals);
    }
    // The loop is stopped first, so that no handler can run while the objects it uses go away. The
    // monitor is then released before the poller it was given, and the provider last, since the
    // three others were built on it.
    void TearDown() override {
        provider_->StopAndWait(true);
        monitor_.reset();
        fsm_.reset();
        poller_.reset();
        provider_.reset();
        StatusTestBase::TearDown();
    }
    template <class Work>
    void OnLoop(Work work) {
        // Tests read variables written by the work right after this call, so they count on it
        // returning once the work has run.
        RunOn(*provider_, work);
    }
    // Moves the manual clock and lets the loop settle, so that the effects of the timers that came
    // due can be checked on the next line.
    void Advance(int seconds) { AdvanceAndSettle(*clock_, *provider_, std::chrono::seconds(seconds)); }
    // A getter that counts its calls and hands back a status, nothing, or an exception.
    StatusSource::StatusGetter Counting(int& calls, int mode = 1) {
        // The counter is captured by reference and has to outlive the last poll. It goes up before
        // a throw, so a failing call is counted as well. Mode 0 gives nothing, 2 a general
        // exception, 3 a bad_lexical_cast, and other values a status; the getter ignores its bool
        // argument.
        return [&calls, mode](bool) -> OptionalStatus {
            ++calls;
            if (mode == 2) throw std::runtime_error("boom");
            if (mode == 3) throw boost::bad_lexical_cast();
            if (mode == 0) return boost::none;
            return MakeStatus(1);
        };
    }

    std::shared_ptr<ManualClock> clock_;
    std::unique_ptr<AsioPyrProvider> provider_;
    RecordingObserver observer_;
    std::unique_ptr<StatusPoller> poller_;
    std::unique_ptr<StatusFullSyncFSM> fsm_;
    std::unique_ptr<StatusConfigMonitor> monitor_;
};

// The two node pairs share one vertical, so a change to that vertical's interval concerns two
// timers, while the VPN has a single pair.
const StatusKey kNodeProps{VERTICAL_HOST_NODE_STATUS, MSG_NODE_STATUS_PROPERTIES};
const StatusKey kNodeBonds{VERTICAL_HOST_NODE_STATUS, MSG_PNIC_BONDS};
const StatusKey kVpn{VERTICAL_VPN, MSG_L2VPN_SESSION_STATUS};

// Four steps of 30 s make 120 s. The node pairs have a 30 s interval and are polled at 30, 60, 90
// and 120 s; the VPN's interval is longer and comes due once in that time.
TEST_F(PollerTest, PollsEachPairAtItsVerticalsIntervalUntilStopped) {
    int props = 0, bonds = 0, vpn = 0;
    ASSERT_TRUE(poller_->RegisterStatusCallback(kNodeProps, Counting(props)));
    ASSERT_TRUE(poller_->RegisterStatusCallback(kNodeBonds, Counting(bonds, 0)));
    ASSERT_TRUE(poller_->RegisterStatusCallback(kVpn, Counting(vpn)));
    // The refused getter would count into the same variable, so the single VPN poll checked below
    // also shows that it was not added beside the first.
    EXPECT_FALSE(poller_->RegisterStatusCallback(kVpn, Counting(vpn)));
    OnLoop([&] {
        poller_->Start();
        // A second start must not arm a second set of timers; if it did, the node counters would
        // reach 8 instead of 4.
        poller_->Start();
        EXPECT_EQ(poller_->GetPolledPairs(), (std::vector<StatusKey>{kNodeProps, kNodeBonds, kVpn}));
    });
    EXPECT_EQ(log_.Count("Poller is already in running state. Skipping start"), 1u);
    EXPECT_EQ(log_.Count("StatusPoller started"), 1u);
    for (int i = 0; i < 4; ++i) Advance(30);
    EXPECT_EQ(props, 4);
    EXPECT_EQ(bonds, 4);
    EXPECT_EQ(vpn, 1);
    // An empty periodic result still reaches the observer and counts as a poll.
    OnLoop([&] {
        EXPECT_EQ(std::count(observer_.updates.begin(), observer_.updates.end(), std::make_pair(kNodeBonds, false)), 4);
        // The table is keyed by vertical, not by pair: three polled pairs leave two entries.
        EXPECT_EQ(poller_->GetLastPolledTable().size(), 2u);
        poller_->Stop();
        poller_->Stop();
        EXPECT_TRUE(poller_->GetPolledPairs().empty());
    });
    // One record for each of the three pairs, all from the first Stop; the second finds the poller
    // stopped and logs just that.
    EXPECT_EQ(log_.Count("Stopping polling for vertical:message-type: "), 3u);
    EXPECT_EQ(log_.Count("Poller is already in stopped state. Skipping stop"), 1u);
    // Another 120 s would bring four more node polls if a timer had survived the stop.
    for (int i = 0; i < 4; ++i) Advance(30);
    EXPECT_EQ(props, 4);
    EXPECT_EQ(vpn, 1);
}

// Follows one poller through interval changes while it runs, while collection is disabled and
// after it is stopped. The steps build on each other: the interval of 15 set first is the value
// that the refused updates must keep.
TEST_F(PollerTest, IntervalUpdatesRearmOnlyThatVerticalAndRespectTheFlags) {
    int props = 0, bonds = 0, vpn = 0;
    poller_->RegisterStatusCallback(kNodeProps, Counting(props));
    poller_->RegisterStatusCallback(kNodeBonds, Counting(bonds));
    poller_->RegisterStatusCallback(kVpn, Counting(vpn));
    OnLoop([&] { poller_->Start(); });
    Advance(20);
    // The update comes at 20 s, and the new 15 s count from that moment, so the VPN is next due at
    // 35 s. The last argument is true for an update that belongs to a full sync.
    OnLoop([&] { poller_->UpdatePollingConfig(VERTICAL_VPN, 15, false); });
    EXPECT_TRUE(
        log_.Contains("Restarting Poll timer for vertical:message-type : VERTICAL_VPN MSG_L2VPN_SESSION_STATUS"));
    EXPECT_FALSE(log_.Contains("Restarting Poll timer for vertical:message-type : VERTICAL_HOST_NODE_STATUS"));
    EXPECT_TRUE(log_.Contains("Update received for VERTICAL_VPN with poll interval 15"));
    Advance(15);  // 35 s: the VPN's new timer; the node's first tick at 30 s came from its old timer
    EXPECT_EQ(vpn, 1);
    EXPECT_EQ(props, 1);

    // No row may change the VPN's 15 s or re-arm a timer: the first repeats the current value, the
    // second names a vertical without a configuration, and the last two give a zero and a negative
    // interval, which are refused.
    struct Case {
        StatusSource::VerticalType vertical;
        int64_t interval;
        const char* record;
    } unchanged[] = {
        {VERTICAL_VPN, 15,
         "Polling configuration is changed for vertical VERTICAL_VPN, StatusCollection Enabled: true"},
        {VERTICAL_TYPE_NONE, 30, "PollingConfig not available for vertical: VERTICAL_TYPE_NONE "},
        {VERTICAL_VPN, 0, "Refusing poll interval 0 for vertical VERTICAL_VPN, keeping 15"},
        {VERTICAL_VPN, -30, "Refusing poll interval -30 for vertical VERTICAL_VPN, keeping 15"},
    };
    for (const Case& c : unchanged) {
        SCOPED_TRACE(c.record);
        log_.Clear();
        OnLoop([&] { poller_->UpdatePollingConfig(c.vertical, c.interval, false); });
        EXPECT_EQ(log_.Count(c.record), 1u);
        EXPECT_FALSE(log_.Contains("Restarting Poll timer"));
        // Reads the VPN's interval whichever vertical the row names, so an update that landed on
        // the wrong vertical would show here.
        OnLoop([&] { EXPECT_EQ(poller_->GetPollInterval(VERTICAL_VPN), 15u); });
    }

    // Collection disabled: the vertical's timers go and none come back.
    OnLoop([&] {
        // Clearing the flag does not itself remove timers: the VPN's stays. The node pairs lose
        // theirs when the interval update tries to re-arm them and finds collection disabled.
        poller_->SetGlobalCollectionFlag(false);
        poller_->UpdatePollingConfig(VERTICAL_HOST_NODE_STATUS, 45, false);
        EXPECT_EQ(poller_->GetPolledPairs(), std::vector<StatusKey>{kVpn});
    });
    // Two records, one for each pair of the node vertical.
    EXPECT_EQ(log_.Count("Skip restarting Poll timer for vertical:message-type : VERTICAL_HOST_NODE_STATUS"), 2u);

    // A stopped poller stays stopped; from a full sync only the interval changes.
    OnLoop([&] {
        // The flag goes back on first, so that the stopped state is the one reason left for the
        // VPN's update not to arm a timer.
        poller_->SetGlobalCollectionFlag(true);
        poller_->Stop();
        poller_->UpdatePollingConfig(VERTICAL_VPN, 40, false);
        poller_->UpdatePollingConfig(VERTICAL_HOST_NODE_STATUS, 50, true);
        EXPECT_TRUE(poller_->GetPolledPairs().empty());
        EXPECT_EQ(poller_->GetPollInterval(VERTICAL_VPN), 40u);
        EXPECT_EQ(poller_->GetPollInterval(VERTICAL_HOST_NODE_STATUS), 50u);
    });
}

// Polls directly, without Start, so the order of the polls is fixed and no timer takes part. Two
// getters throw in different ways, and the VPN after them must still be reached.
TEST_F(PollerTest, AThrowingGetterIsLoggedAndTheOtherPairsArePolled) {
    int props = 0, bonds = 0, vpn = 0;
    poller_->RegisterStatusCallback(kNodeProps, Counting(props, 2));
    poller_->RegisterStatusCallback(kNodeBonds, Counting(bonds, 3));
    poller_->RegisterStatusCallback(kVpn, Counting(vpn));
    OnLoop([&] {
        poller_->PollStatus(kNodeProps);
        poller_->PollStatus(kNodeBonds);
        poller_->PollStatus(kVpn);
        // A poll that threw leaves no entry, unlike an empty result, which counts as a poll.
        EXPECT_EQ(poller_->GetLastPolledTable().count(VERTICAL_HOST_NODE_STATUS), 0u);
        EXPECT_EQ(poller_->GetLastPolledTable().count(VERTICAL_VPN), 1u);
        // PollAll returns true although two of the three getters throw, and it also records the
        // full-sync time through the observer.
        EXPECT_TRUE(poller_->PollAll());
    });
    auto entries = log_.Entries();
    // A syslog priority holds the severity in its low three bits and the facility above them:
    // LOG_USER | LOG_WARNING is 8 + 4 = 12, and 12 & 7 gives 4, LOG_WARNING. The first matching
    // entry decides; -1 is no valid severity and means that none matched.
    auto level = [&](const std::string& fragment) {
        for (const auto& e : entries)
            if (e.line.find(fragment) != std::string::npos) return e.priority & 7;
        return -1;
    };
    EXPECT_EQ(level("Exception during status callback for VERTICAL_HOST_NODE_STATUS:MSG_NODE_STATUS_PROPERTIES - boom"),
              LOG_WARNING);
    // bad_lexical_cast is a std::exception too, yet it is logged at debug level instead of
    // warning, so it has to be told apart from the general case. The text after the dash is the
    // library's and is not checked.
    EXPECT_EQ(level("Exception during status callback for VERTICAL_HOST_NODE_STATUS:MSG_PNIC_BONDS - "), LOG_DEBUG);
    EXPECT_EQ(vpn, 2);
    EXPECT_EQ(observer_.updates.size(), 2u);  // the VPN's poll and its full-sync poll
    EXPECT_FALSE(observer_.lastFullSync.is_not_a_date_time());
}

// With nothing registered the full sync still succeeds and sets its time, so an empty poller does
// not look as if it had never synced.
TEST_F(PollerTest, FullSyncWithNoPairStillRecordsItsTime) {
    OnLoop([&] { EXPECT_TRUE(poller_->PollAll()); });
    EXPECT_FALSE(observer_.lastFullSync.is_not_a_date_time());
    EXPECT_TRUE(observer_.updates.empty());
}

// The first half follows the 60 s timer through the states; the second sends an explicit trigger
// from a prepared state and last sync time.
TEST_F(PollerTest, FullSyncStateMachineFollowsItsTable) {
    fsm_ = std::make_unique<StatusFullSyncFSM>(*provider_, observer_);
    Advance(60);
    EXPECT_EQ(observer_.fullSyncs, 0);  // a tick in FULLSYNC_INIT does nothing
    fsm_->SetFullSyncNeeded();
    observer_.fullSyncResult = false;
    // Empty work serves as a barrier: once it has run, the state change asked for before it has
    // been handled on the loop and GetState can be read.
    OnLoop([] {});
    EXPECT_EQ(fsm_->GetState(), StatusSource::FULLSYNC_NEEDED);
    Advance(60);
    Advance(60);
    EXPECT_EQ(observer_.fullSyncs, 2);  // retried at every tick
    EXPECT_EQ(fsm_->GetState(), StatusSource::FULLSYNC_NEEDED);
    observer_.fullSyncResult = true;
    // Ticks have come at 60, 120 and 180 s. This step reaches 210 s, where nothing is due, and the
    // next one 240 s, where the sync succeeds.
    Advance(30);
    EXPECT_EQ(observer_.fullSyncs, 2);  // the re-armed timer ticks a full period after the last one
    Advance(30);
    EXPECT_EQ(observer_.fullSyncs, 3);
    EXPECT_EQ(fsm_->GetState(), StatusSource::FULLSYNC_DONE);
    // A tick in FULLSYNC_DONE does not sync again.
    Advance(60);
    EXPECT_EQ(observer_.fullSyncs, 3);

    using boost::posix_time::seconds;
    auto now = boost::posix_time::second_clock::local_time();
    // A trigger in FULLSYNC_INIT runs even if the last sync was just now. In the other states a
    // sync 10 s ago makes it skip and keep its state, while 61 s ago, no time at all or a time in
    // the future lets it run. When it runs, the result alone decides between FULLSYNC_DONE and
    // FULLSYNC_NEEDED.
    struct Case {
        FullSyncState state;
        boost::posix_time::ptime last;
        bool result;
        bool runs;
        FullSyncState after;
    } cases[] = {
        {StatusSource::FULLSYNC_INIT, now, true, true, StatusSource::FULLSYNC_DONE},
        {StatusSource::FULLSYNC_INIT, now, false, true, StatusSource::FULLSYNC_NEEDED},
        {StatusSource::FULLSYNC_DONE, now - seconds(10), true, false, StatusSource::FULLSYNC_DONE},
        {StatusSource::FULLSYNC_NEEDED, now - seconds(10), true, false, StatusSource::FULLSYNC_NEEDED},
        {StatusSource::FULLSYNC_DONE, now - seconds(61), false, true, StatusSource::FULLSYNC_NEEDED},
        {StatusSource::FULLSYNC_NEEDED, boost::posix_time::ptime(), true, true, StatusSource::FULLSYNC_DONE},
        {StatusSource::FULLSYNC_DONE, now + seconds(3600), true, true, StatusSource::FULLSYNC_DONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << ", last " << c.last);
        // Declared before the state machine that refers to it, so it is destroyed after it.
        RecordingObserver observer;
        observer.lastFullSync = c.last;
        observer.fullSyncResult = c.result;
        StatusFullSyncFSM fsm(*provider_, observer);
        if (c.state == StatusSource::FULLSYNC_NEEDED) fsm.SetFullSyncNeeded();
        // FULLSYNC_DONE is reached through a successful sync, so the result is forced to true for
        // the preparation and set back to the row's value afterwards.
        if (c.state == StatusSource::FULLSYNC_DONE) {
            observer.fullSyncResult = true;
            OnLoop([&] { fsm.InvokeFullSyncReq(); });  // from FULLSYNC_INIT
            observer.fullSyncResult = c.result;
        }
        OnLoop([] {});
        ASSERT_EQ(fsm.GetState(), c.state);
        log_.Clear();
        // Rows prepared in FULLSYNC_DONE start with one sync already counted; the difference
        // leaves just what the trigger did.
        int before = observer.fullSyncs;
        fsm.TriggerFullSync();
        OnLoop([] {});
        // The request is logged in every row, including those that skip the sync.
        EXPECT_EQ(log_.Count("InvokeFullSyncReq for VIG"), 1u);
        EXPECT_EQ(observer.fullSyncs - before, c.runs ? 1 : 0);
        EXPECT_EQ(log_.Count("fullsync failed, reset to FULLSYNC_NEEDED"), c.runs && !c.result ? 1u : 0u);
        EXPECT_EQ(fsm.GetState(), c.after);
    }
    // Destroying the state machine must cancel its timer, which shows as exactly one pending timer
    // less.
    size_t pending = clock_->PendingCount();
    fsm_.reset();
    EXPECT_EQ(clock_->PendingCount(), pending - 1);
}

// The constructor decides from the host's node type whether to arm the timer. A missing file or a
// file without a node-type line means no manager and logs no node type; of two node-type lines the
// first counts, so the last row is not a manager.
TEST_F(PollerTest, ConfigurationMonitorRunsOnManagerNodesOnly) {
    struct Case {
        const char* nodeType;  // nullptr: no file
        bool manager;
        const char* record;
    } cases[] = {
        {nullptr, false, nullptr},
        {"version: 4\n", false, nullptr},
        {"version: 4\nnode-type: pyr-manager\n", true, "Running on pyr manager: True"},
        {"node-type: global-manager\n", true, "Running on pyr manager: True"},
        {"node-type: pyr-edge\nnode-type: pyr-manager\n", false, "Running on pyr manager: False"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nodeType ? c.nodeType : "(none)");
        // Takes away the previous row's file; removing a file that does not exist is no error,
        // which the first row needs.
        boost::filesystem::remove(root_ + "/etc/pyr_issue");
        if (c.nodeType) WriteHostFile("/etc/pyr_issue", c.nodeType);
        log_.Clear();
        StatusConfigMonitor monitor(*provider_, *poller_,
                                    "/var/run/quorin/pyr-monitoring/status_collection_configs.json");
        EXPECT_EQ(monitor.IsTimerArmed(), c.manager);
        EXPECT_EQ(log_.Count(c.manager ? "StatusConfigMonitor timer started"
                                       : "StatusConfigMonitor timer not started, not an MP node"),
                  1u);
        EXPECT_EQ(log_.Count("Running on pyr manager: "), c.record ? 1u : 0u);
        if (c.record) {
            EXPECT_TRUE(log_.Contains(c.record));
        }
    }
}

TEST_F(PollerTest, ConfigurationFileIsAppliedOncePerModification) {
    const std::string file = "/var/run/quorin/pyr-monitoring/status_collection_configs.json";
    WriteHostFile("/etc/pyr_issue", "node-type: pyr-manager\n");
    // An explicit modification time, raised by one second for each later write. Rewrites within
    // the same second could otherwise look unchanged to the monitor.
    std::time_t t = 1700000000;
    // Three entries with different fates: FabricStats is applied, OtherStack maps to no vertical
    // and is passed on as VERTICAL_TYPE_NONE, and the node vertical's entry is for another client,
    // so its interval stays 30.
    WriteHostFile(file,
                  R"({"FabricStats":{"clients":[{"client_type":"tlx-mp-qen","collection_frequency":120}]},)"
                  R"("OtherStack":{"clients":[{"client_type":"tlx-mp-qen","collection_frequency":30}]},)"
                  R"("HostNodeStatusVertical":{"clients":[{"client_type":"other","collection_frequency":5}]}})",
                  t);
    monitor_ = std::make_unique<StatusConfigMonitor>(*provider_, *poller_, file);
    Advance(10);
    OnLoop([&] {
        EXPECT_EQ(poller_->GetPollInterval(VERTICAL_FABRIC_STATS), 120u);
        EXPECT_EQ(poller_->GetPollInterval(VERTICAL_HOST_NODE_STATUS), 30u);
    });
    EXPECT_EQ(log_.Count("ProcessStatusCollConfig: feature_stack_name FabricStats,client_type tlx-mp-qen "
                         "polling_interval 120, is_enabled 1"),
              1u);
    EXPECT_EQ(log_.Count("PollingConfig not available for vertical: VERTICAL_TYPE_NONE "), 1u);
    EXPECT_EQ(log_.Count("client_type other"), 0u);
    Advance(10);
    // Two records from the first read, FabricStats and OtherStack; the other client's entry logs
    // none. A second read would make it four.
    EXPECT_EQ(log_.Count("ProcessStatusCollConfig: "), 2u);  // unchanged: not read again

    // The rows run in order on one monitor. Broken JSON, a missing clients list and a zero
    // frequency each keep the 120 applied earlier, and the last row shows that a good file is
    // still taken after the failures.
    struct Case {
        const char* content;
        const char* warning;
        uint64_t interval;
    } cases[] = {
        {"{not json",
         "Error processing status collection config from file: "
         "/var/run/quorin/pyr-monitoring/status_collection_configs.json. ",
         120},
        {R"({"FabricStats":{"other":1}})", "Error processing status collection config from file: ", 120},
        {R"({"FabricStats":{"clients":[{"client_type":"tlx-mp-qen","collection_frequency":0}]}})",
         "Refusing poll interval 0 for vertical VERTICAL_FABRIC_STATS, keeping 120", 120},
        {R"({"FabricStats":{"clients":[{"client_type":"tlx-mp-qen","collection_frequency":90}]}})", nullptr, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        log_.Clear();
        WriteHostFile(file, c.content, ++t);
        Advance(10);
        // The second check finds the same modification time. A failed file must be remembered as
        // seen too, or its warning would appear twice.
        Advance(10);
        if (c.warning) {
            EXPECT_EQ(log_.Count(c.warning), 1u);  // once, until the file changes
        }
        OnLoop([&] { EXPECT_EQ(poller_->GetPollInterval(VERTICAL_FABRIC_STATS), c.interval); });
    }
}

}  // namespace
}  // namespace pyr::test
