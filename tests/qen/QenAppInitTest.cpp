/*
 * Tests the app-init handshake of hub clients and their creation of stubs, under a simulated
 * clock. Proxy notifications or direct calls start the work, AdvanceMs fires the timers, and
 * results are read from the log, the record sink and test accessors. A handshake attempt takes a
 * sequence number and then waits either for an answer or for a retry; answers and timeouts
 * belonging to an older number must have no effect. Stub creation has its own back-off for each
 * ZOR. Clients, layers and the proxy singleton refer to each other, so the fixtures release them
 * before the base teardown.
 */
#include <gtest/gtest.h>

#include <set>

#include "QenTestSupport.h"
#include "qen/QenClientPrivate.h"

namespace pyr {
namespace {

using namespace test;
using Hub = QenClientPrivate<AggSvcMpServiceStub>;

constexpr const char* kApp = "AggSvc-Routing";

// A hub client whose app-init call always starts, keeping a handle per sequence number in its layer.
class HubWithCall : public Hub {
public:
    using Hub::Hub;
    // Stands in for sending the request and reports success with 0. The tests play the server
    // themselves by calling FinishInitHandshake on the layer.
    int RpcMsgHandler(const GenericUnifiedMsg&, std::string& zorUuid, RpcCallObserver* observer,
                      uint32_t seq) override {
        // The observer comes as an owning raw pointer. Nothing will call it here, so it is freed
        // at once.
        delete observer;
        zorUuid = "master";
        seqs.push_back(seq);
        // The log is shared between the handle and `calls`, so a test can still read the number of
        // cancellations after the layer has dropped the handle. `calls` and `seqs` grow together,
        // one entry for each attempt.
        std::shared_ptr<HandleLog> log;
        GenericCallHandlePtr handle = MakeHandle(log);
        calls.push_back(log);
        // The handle has to be in the layer under its sequence number, because that is where a
        // timeout looks for the call to cancel.
        if (auto layer = layerForTest.lock()) layer->AddToSeqToCallHandleMap(seq, handle);
        return 0;
    }
    std::vector<uint32_t> seqs;
    std::vector<std::shared_ptr<HandleLog>> calls;
    // Weak, so that this test hook adds no further owning link between hub and layer.
    boost::weak_ptr<QenClientAppSpecific> layerForTest;
};

// Offers two kinds of hub: RegisteredHub takes the normal path through the registry and has no
// stub to send with, while HubThatSends puts in a HubWithCall whose requests always start.
class QenAppInitTest : public QenFixture {
protected:
    void SetUp() override {
        QenFixture::SetUp();
        StartLayer(3);
        tn_ = TnProxyClientCommon::getInstance();
    }

    // A registered, opened hub client with a layer that needs the handshake.
    boost::shared_ptr<Hub> RegisteredHub() {
        QenClient::Register(provider_, sink_.Callback(kApp), kApp, "pyr", 1, 9002, 30000000, 5000000, {});
        auto client = boost::dynamic_pointer_cast<Hub>(QenClient::GetClient(kApp));
        client->Open({});
        layer_ = boost::make_shared<TestLayer>(kApp, client);
        client->SetAppSpecificForTest(layer_);
        // Clients are remembered so that TearDown can detach their layers.
        hubs_.push_back(client);
        return client;
    }

    // Builds the hub by hand and places it in the registry under the same name, without opening
    // it. Proxy events are therefore passed to it by direct calls where a test needs them. With
    // appInitRequired false, the layer asks for no handshake.
    boost::shared_ptr<HubWithCall> HubThatSends(bool appInitRequired = true) {
        auto hub = boost::make_shared<HubWithCall>(provider_, tn_->GetStubsProvider(), sink_.Callback(kApp), kApp,
                                                   "pyr", 1, 9002, QenClient::ErrorCallback());
        RegistryAccess::PutHost(kApp, hub);
        auto layer = boost::make_shared<TestLayer>(kApp, hub);
        layer->appInitRequired = appInitRequired;
        sharedLayer_ = layer;
        hub->layerForTest = layer;
        hub->SetAppSpecificForTest(layer);
        hubs_.push_back(hub);
        return hub;
    }

    void TearDown() override {
        // Client and layer hold each other until the layer is released.
        for (auto& hub : hubs_) hub->SetAppSpecificForTest({});
        // With the layers detached, dropping these references lets the clients go before the base
        // fixture is torn down.
        hubs_.clear();
        layer_.reset();
        sharedLayer_.reset();
        tn_.reset();
        QenFixture::TearDown();
    }

    // Counts attempts by the line that carries the sequence number; the "Failed, retry" line does
    // not match.
    size_t Handshakes() { return log_.Count("QenClientPrivate AppInitHandshake : seq:"); }

    RecordSink sink_;
    boost::shared_ptr<TnProxyClientCommon> tn_;
    boost::shared_ptr<TestLayer> layer_;
    boost::shared_ptr<TestLayer> sharedLayer_;
    std::vector<boost::shared_ptr<Hub>> hubs_;
};

TEST_F(QenAppInitTest, SequenceNumbersStartAtZeroAndOnlyTheLatestIsCurrent) {
    auto client = boost::make_shared<QenClient>(provider_, QenClient::RxCallback(), "x", "pyr", 1, 9002,
                                                QenClient::ErrorCallback());
    // The call returns the counter and then raises it, so the stored number is one ahead of the
    // latest attempt. Attempt n is current while the counter is n + 1: after the second call the
    // counter is 2, and attempt 0 no longer fits.
    EXPECT_EQ(client->GetNewAppInitSequenceNumber(), 0u);
    EXPECT_EQ(client->GetAppInitSeqNum(), 1u);
    EXPECT_TRUE(client->IsAppInitSeqCurrent(0));
    EXPECT_EQ(client->GetNewAppInitSequenceNumber(), 1u);
    EXPECT_FALSE(client->IsAppInitSeqCurrent(0));
    EXPECT_TRUE(log_.Contains("[x] AppInit sequence is not current seq: (0), current: (2)"));
}

TEST_F(QenAppInitTest, UnsentRequestsAreRetriedWithGrowingDelays) {
    auto hub = RegisteredHub();
    // The connection must be reported first, since a retry timer that finds the proxy down gives
    // up.
    tn_->NotifyConnectedForTest();
    EXPECT_TRUE(hub->IsTnProxyConnected());
    hub->AppInitHandshake();  // no master stub: the request is not sent
    EXPECT_EQ(Handshakes(), 1u);
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] RpcMsgHandler for ZOR () has invalid stub"));
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] QenClientPrivate AppInitHandshake Failed, retry"));

    // 10 s, 20 s, then 30 s from there on.
    for (int64_t delay : {10000, 20000, 30000, 30000}) {
        size_t before = Handshakes();
        // Stopping one millisecond short and then advancing by one pins the delay exactly. The
        // attempt made on expiry fails again and arms the next wait.
        AdvanceMs(delay - 1);
        EXPECT_EQ(Handshakes(), before) << delay;
        AdvanceMs(1);
        EXPECT_EQ(Handshakes(), before + 1) << delay;
    }
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] Starting AppInitHandshake from timer"));

    // A disconnection ends the retries and makes every pending wait stale.
    tn_->NotifyDisconnectedForTest(rpc::CloseReason::CONNECTION_LOST);
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] TnProxy Disconnected ("));
    EXPECT_FALSE(hub->WaitTnProxyTimerForTest());
    size_t before = Handshakes();
    // 120 seconds is four times the longest delay, so a retry that was still armed would show up.
    AdvanceMs(120000);
    EXPECT_EQ(Handshakes(), before);
}

TEST_F(QenAppInitTest, RetryTimerFiringWhileTheProxyIsDownStopsRetrying) {
    auto hub = RegisteredHub();
    // The proxy was never reported connected. The unsent request still arms the 10 s timer, but on
    // expiry the timer sees no connection and neither sends nor arms another wait.
    hub->AppInitHandshake();
    AdvanceMs(10000);
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] WaitTnProxyTimeout : Not Connected with TnProxy"));
    EXPECT_EQ(Handshakes(), 1u);
    AdvanceMs(60000);
    EXPECT_EQ(Handshakes(), 1u);
}

TEST_F(QenAppInitTest, SuccessfulAnswerCompletesTheHandshakeOnce) {
    auto hub = HubThatSends();
    hub->AppInitHandshake();
    // One request went out, with number 0, and the timer checked next limits the wait for its
    // answer.
    ASSERT_EQ(hub->seqs, std::vector<uint32_t>{0});
    EXPECT_TRUE(hub->WaitAppInitTimerForTest());
    EXPECT_TRUE(sharedLayer_->FinishInitHandshake(0, true));
    EXPECT_TRUE(hub->IsAppInitCompleted());
    EXPECT_FALSE(hub->WaitAppInitTimerForTest());
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] FinishInitHandshake Seq (0) (Success)"));

    // Clearing the log ties the checks below to the second answer. Number 0 is still the current
    // one, so the answer is turned down because the handshake is already complete and not because
    // it is stale.
    log_.Clear();
    EXPECT_FALSE(sharedLayer_->FinishInitHandshake(0, true));
    EXPECT_TRUE(log_.Contains("AggSvc-Routing CompleteAppInitHanshake, Seq (0) (Success)"));
    EXPECT_FALSE(log_.Contains("moved ahead"));
    // Completed: a retry arms nothing; the 30 s wait is gone.
    hub->RetryAppInitHandshake(0);
    EXPECT_TRUE(log_.Contains("not retrying app-init"));
    EXPECT_FALSE(hub->WaitTnProxyTimerForTest());
    // 60 seconds covers both the 30 s answer limit and a first retry, and no second request may
    // appear.
    AdvanceMs(60000);
    EXPECT_EQ(hub->seqs.size(), 1u);

    // Close resets the state; with no timer armed it only clears the flag.
    hub->HandleClose();
    EXPECT_FALSE(hub->IsAppInitCompleted());
}

TEST_F(QenAppInitTest, RetryDelaysStartAgainFromTheFirstAfterASuccess) {
    auto hub = HubThatSends();
    // Tells the hub directly that the proxy is up, as retries need a connection.
    hub->HandleTnProxyConnected();
    // Fails the latest attempt and returns how long the next one waits.
    auto failAndTimeRetry = [&]() -> int64_t {
        size_t before = hub->seqs.size();
        EXPECT_FALSE(sharedLayer_->FinishInitHandshake(hub->seqs.back(), false));
        // Moves in steps of one second, so the result is exact to a second, and gives up with -1
        // after 60 seconds without a new attempt.
        for (int64_t waited = 1000; waited <= 60000; waited += 1000) {
            AdvanceMs(1000);
            if (hub->seqs.size() > before) return waited;
        }
        return -1;
    };
    hub->AppInitHandshake();
    EXPECT_EQ(failAndTimeRetry(), 10000);
    EXPECT_EQ(failAndTimeRetry(), 20000);
    // Two failures have moved the delay to its third step. Without a reset the next failure would
    // wait 30000 ms and not 10000.
    ASSERT_TRUE(sharedLayer_->FinishInitHandshake(hub->seqs.back(), true));

    // The proxy connection is lost and comes back: the first failure waits the first delay again.
    hub->HandleTnProxyDisconnected();
    hub->HandleTnProxyConnected();
    hub->AppInitHandshake();
    EXPECT_EQ(failAndTimeRetry(), 10000);
    EXPECT_EQ(failAndTimeRetry(), 20000);
}

TEST_F(QenAppInitTest, TimeoutStartsANewAttemptAndCancelsTheAbandonedCall) {
    auto hub = HubThatSends();
    hub->AppInitHandshake();
    // The limit for an answer is 30 s, and nothing may happen one millisecond before it.
    AdvanceMs(29999);
    EXPECT_EQ(hub->seqs.size(), 1u);
    AdvanceMs(1);
    ASSERT_EQ(hub->seqs, (std::vector<uint32_t>{0, 1}));
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] AppInitHandshake timed-out. Seq (0)"));
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] Cancelling last RPC call handle for seq 0"));
    // The timeout cancels the call of attempt 0 and leaves the new one running. The timer now
    // carries number 1, so its next expiry is judged against the new attempt.
    EXPECT_EQ(hub->calls[0]->cancels, 1);
    EXPECT_EQ(hub->calls[1]->cancels, 0);
    EXPECT_EQ(hub->AppInitTimerSeqForTest(), 1u);

    // An answer for the abandoned attempt is late.
    EXPECT_FALSE(sharedLayer_->FinishInitHandshake(0, true));
    EXPECT_TRUE(
        log_.Contains("CompleteAppInitHanshake : AppInit Sequence number has moved ahead seq (0), current (2)"));
    // A failed answer for the current one waits for a retry instead.
    EXPECT_FALSE(sharedLayer_->FinishInitHandshake(1, false));
    // A failure ends the wait for an answer and arms the retry timer in its place; the two waits
    // do not run together here.
    EXPECT_FALSE(hub->WaitAppInitTimerForTest());
    EXPECT_TRUE(hub->WaitTnProxyTimerForTest());
}

TEST_F(QenAppInitTest, TimeoutOfAStaleAttemptStartsNothing) {
    auto hub = HubThatSends();
    hub->AppInitHandshake();
    // Attempt 0 expects the counter at 1. This extra call moves it to 2 without sending anything,
    // so the expiring timer finds a mismatch, 1 against 2, and must not start or cancel anything.
    hub->GetNewAppInitSequenceNumber();  // a newer attempt has begun
    AdvanceMs(30000);
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] WaitAppInitTimeout seq (1) is not current (2)"));
    EXPECT_EQ(hub->seqs.size(), 1u);
}

TEST_F(QenAppInitTest, LayerWithoutHandshakeAcknowledgesAtOnce) {
    auto hub = HubThatSends(false);
    hub->AppInitHandshake();
    // No request is sent, yet the handshake counts as complete, and the application receives one
    // record of type 2 as its acknowledgement.
    EXPECT_TRUE(hub->seqs.empty());
    EXPECT_TRUE(hub->IsAppInitCompleted());
    ASSERT_EQ(sink_.Types(), std::vector<uint32_t>{2});
}

TEST_F(QenAppInitTest, SmartNicProxyLossCleansUpEvenWithoutStubs) {
    // Uses the base class directly. It has no stub cleanup of its own and just logs that, but the
    // proxy flag and connection state must still be reset.
    auto plain = boost::make_shared<QenClient>(provider_, QenClient::RxCallback(), "p", "pyr", 1, 9002,
                                               QenClient::ErrorCallback());
    plain->OnSNProxyConnected();
    EXPECT_TRUE(plain->IsSNProxyConnected());
    // The state is first set to 2 so that its return to 1 is visible.
    plain->SetConnState(2);
    plain->OnSNProxyDisconnected(rpc::CloseReason::CLOSED_BY_PEER);
    EXPECT_FALSE(plain->IsSNProxyConnected());
    EXPECT_EQ(plain->GetConnState(), 1);
    EXPECT_TRUE(log_.Contains("[p] CleanUpForStubs: Not Implemented!"));
}

// ---- the hub client as the daemon runs it, and its messaging without stubs ----

TEST_F(QenAppInitTest, HubClientsStayIdleAsShipped) {
    std::vector<std::string> names = QenClient::AggSvcAppNames();
    ASSERT_EQ(names.size(), 20u);
    // Clients are looked up by name, so a repeated name would make two of them share one
    // registration.
    ASSERT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 20u);
    for (const std::string& name : names) {
        QenClient::Register(provider_, sink_.Callback(name), name, "pyr", 1, 9002, 30000000, 5000000, {});
        QenClient::GetClient(name)->Open({});
    }
    EXPECT_EQ(log_.Count("CreateAppSpecificInstance End (QEN_CLIENT_PURGE_TIMER: 300000)"), 20u);
    for (const std::string& name : names) {
        auto hub = boost::dynamic_pointer_cast<Hub>(QenClient::GetClient(name));
        ASSERT_TRUE(hub) << name;
        EXPECT_TRUE(hub->IsDisconnected());
        EXPECT_TRUE(hub->PurgeTimerForTest());
    }
    // One purge period of 300000 ms passes, and the timer of each of the 20 clients fires once.
    AdvanceMs(300000);
    EXPECT_EQ(log_.Count("PurgeStaleCallHandles Begin"), 20u);
    // The leading bracket matches the end of the client's name tag, so only lines where that tag
    // comes directly before the text are counted.
    EXPECT_EQ(log_.Count("] PurgeStaleCallHandles End"), 20u);
    // No proxy notification was sent, so the clients must not have asked for stubs or begun a
    // handshake.
    EXPECT_FALSE(log_.Contains("GetStub"));
    EXPECT_FALSE(log_.Contains("AppInitHandshake"));
    EXPECT_TRUE(sink_.Records().empty());

    // Unregistering cancels the purge timer.
    QenClient::UnRegister("AggSvc-Lb");
    log_.Clear();
    // The timers arm themselves again after firing, so a second period brings another round, now
    // for 20 - 1 = 19 clients.
    AdvanceMs(300000);
    EXPECT_EQ(log_.Count("PurgeStaleCallHandles Begin"), 19u);
}

TEST_F(QenAppInitTest, HubSendsNeedALayerAndAStub) {
    QenClient::Register(provider_, sink_.Callback(kApp), kApp, "pyr", 1, 9002, 30000000, 5000000, {});
    auto hub = boost::dynamic_pointer_cast<Hub>(QenClient::GetClient(kApp));
    rmqClientMessage msg;
    std::memset(&msg, 0, sizeof msg);
    msg.type = 10;
    // The client is registered but not yet opened. Type 10 is a supported message and fails for
    // want of a layer, while type 8 below is refused for its type; both return -1.
    EXPECT_EQ(hub->SendMsgViaTnProxy(&msg, "c", ""), -1);
    EXPECT_TRUE(log_.Contains("no app-specific layer"));
    msg.type = 8;
    EXPECT_EQ(hub->SendMsgViaTnProxy(&msg, "c", ""), -1);
    EXPECT_TRUE(
        log_.Contains("[AggSvc-Routing] QenClientPrivate SendMsgViaTnProxy: Unsupported message (8), "
                      "corelationId (c)."));
    GenericUnifiedMsg envelope;
    std::string zor;
    // The observer is handed over as a raw pointer that the test does not keep, even though this
    // call fails.
    EXPECT_EQ(hub->MsgHandler(envelope, zor, new VoidObserver("", 0)), -1);
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] MsgHandler : Invalid stub for Master ZOR "));
    EXPECT_FALSE(hub->GetFromAppSpecificSeqToCallHandleMap(0));

    // With a ZOR set the empty uuid becomes the master's, in the caller's string.
    hub->Open({});
    // The map marks zor-a as the master, and the last argument leaves the proxy disconnected.
    // Notifying afterwards makes the client read this state.
    tn_->SetProxyStateForTest({{"zor-b", false}, {"zor-a", true}}, "tn-1", false);
    tn_->NotifyUpdateStubsForTest();
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] performUpdateStubMap: New Master ZOR (zor-a)"));
    EXPECT_EQ(hub->GetMasterZorUuid(), "zor-a");
    EXPECT_TRUE(hub->IsMasterZor("zor-a"));
    EXPECT_FALSE(hub->IsMasterZor("zor-b"));
    // An empty uuid asks for the master. The call writes "zor-a" into the string although it then
    // fails for lack of a stub.
    zor.clear();
    EXPECT_EQ(hub->RpcMsgHandler(envelope, zor, new RpcObserver("", 0), 0), -1);
    EXPECT_EQ(zor, "zor-a");
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] RpcMsgHandler for ZOR (zor-a) has invalid stub"));

    // Both creations are scheduled after the same delay, in uuid order; the proxy is not connected, so neither
    // creation is attempted.
    auto lines = log_.Texts();
    std::vector<std::string> scheduled;
    for (const auto& line : lines) {
        if (line.find("scheduling Stub creation for ZOR") != std::string::npos) scheduled.push_back(line);
    }
    ASSERT_EQ(scheduled.size(), 2u);
    EXPECT_NE(scheduled[0].find("(zor-a)"), std::string::npos);
    EXPECT_NE(scheduled[1].find("(zor-b)"), std::string::npos);
    // Comparing the text from the delay onward shows that both delays are equal without having to
    // compute the hash behind them.
    size_t delayAt = scheduled[0].find("with delay (");
    EXPECT_EQ(scheduled[0].substr(delayAt), scheduled[1].substr(scheduled[1].find("with delay (")));
    // The first delay is 1000 plus a hash remainder below 4000, so at most 4999 ms, and 5000 is
    // enough for both timers to fire.
    AdvanceMs(5000);
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] GetStub_ ZOR (zor-a), not connected to tnProxy."));
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] GetStub_ ZOR (zor-b), not connected to tnProxy."));
    EXPECT_FALSE(log_.Contains("QenClientPrivate GetStub ("));

    // The next update that drops a ZOR keeps the master.
    tn_->SetProxyStateForTest({{"zor-a", true}}, "tn-1", false);
    tn_->NotifyUpdateStubsForTest();
    EXPECT_EQ(hub->ZorMapForTest().size(), 1u);
}

}  // namespace
}  // namespace pyr

namespace pyr {
namespace {

// Sets up one hub client with a connected proxy and a single unreachable ZOR, so that the tests
// can follow repeated failures of stub creation.
class QenHubStubTest : public test::QenFixture {
protected:
    void SetUp() override {
        QenFixture::SetUp();
        StartLayer(3);
        tn_ = TnProxyClientCommon::getInstance();
        QenClient::Register(provider_, sink_.Callback(kApp), kApp, "pyr", 1, 9002, 30000000, 5000000, {});
        hub_ = boost::dynamic_pointer_cast<Hub>(QenClient::GetClient(kApp));
        // The client is opened before the proxy reports anything, so that it is in place to
        // receive the notifications that follow.
        hub_->Open({});
        // A connected proxy whose one ZOR cannot be reached: every stub creation fails.
        tn_->SetProxyStateForTest({{"zor-a", true}}, "tn-1", true);
        tn_->NotifyConnectedForTest();
        tn_->NotifyUpdateStubsForTest();
    }
    void TearDown() override {
        hub_.reset();
        tn_.reset();
        QenFixture::TearDown();
    }
    size_t Creations() { return log_.Count("QenClientPrivate GetStub (zor-a)"); }
    // Repeats the client's own spreading of start times: the proxy id "tn-1" and the name "pyr"
    // are joined and hashed, giving 1000 to 4999 ms. The literal has to change together with the
    // values used in SetUp.
    int64_t FirstDelay() { return 1000 + static_cast<int64_t>(std::hash<std::string>{}("tn-1pyr") % 4000); }

    test::RecordSink sink_;
    boost::shared_ptr<TnProxyClientCommon> tn_;
    boost::shared_ptr<Hub> hub_;
};

TEST_F(QenHubStubTest, FailedCreationsBackOffPerZor) {
    EXPECT_TRUE(
        log_.Contains("[AggSvc-Routing] performUpdateStubMap: scheduling Stub creation for ZOR (zor-a) with "
                      "delay (" +
                      std::to_string(FirstDelay()) + ")"));
    AdvanceMs(FirstDelay() - 1);
    EXPECT_EQ(Creations(), 0u);
    AdvanceMs(1);
    ASSERT_EQ(Creations(), 1u);
    EXPECT_TRUE(log_.Contains("Stub creation failed for zor (zor-a)"));
    // After the first failure the waits double from 1000 to 8000 ms. The next would be 16000 but
    // is capped at 10000, and the repeated value shows that it stays there.
    for (int64_t delay : {1000, 2000, 4000, 8000, 10000, 10000}) {
        size_t before = Creations();
        AdvanceMs(delay - 1);
        EXPECT_EQ(Creations(), before) << delay;
        AdvanceMs(1);
        EXPECT_EQ(Creations(), before + 1) << delay;
    }
    EXPECT_TRUE(hub_->IsDisconnected());
    EXPECT_EQ(hub_->GetConnState(), 1);
}

TEST_F(QenHubStubTest, SpentBudgetRestartsAfterAJitteredDelay) {
    // The loop that follows steps by 10 s, the longest back-off, so a step always reaches a
    // further creation and the loop comes to an end.
    AdvanceMs(FirstDelay());
    while (Creations() < 100) AdvanceMs(10000);
    // The 100th failure restores the budget and reschedules outside the per-ZOR back-off.
    int64_t restart = 1000 + static_cast<int64_t>(std::hash<std::string>{}("tn-1pyr") % 10000);
    // The restart delay uses the same hash with a modulus of 10000, so it lies between 1000 and
    // 10999 ms.
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] ScheduleStubCreation : delay (" + std::to_string(restart) + ")"));
    // The first 99 failures arm the ordinary retry timer; the hundredth takes the restart path
    // instead.
    EXPECT_EQ(log_.Count("Starting timer for retry. ZOR (zor-a)"), 99u);
}

TEST_F(QenHubStubTest, ProxyLossStopsRetryingAndCleansUp) {
    AdvanceMs(FirstDelay());
    ASSERT_EQ(Creations(), 1u);
    tn_->NotifyDisconnectedForTest(rpc::CloseReason::CONNECTION_LOST);
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] CleanUpForStubs Done"));
    // The (1) is the retry timer armed by the one failed creation. It would have fired after 1000
    // ms, so the 60 s below show that it is really gone.
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] ClearTimerMap (1)"));
    AdvanceMs(60000);
    EXPECT_EQ(Creations(), 1u);

    // An update while the proxy is down schedules, but the timer finds no proxy.
    tn_->NotifyUpdateStubsForTest();
    // 5000 ms is more than the longest first delay of 4999, so the scheduled timer has fired by
    // the time the log is checked.
    AdvanceMs(5000);
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] GetStub_ ZOR (zor-a), not connected to tnProxy."));
    EXPECT_EQ(Creations(), 1u);
}

}  // namespace
}  // namespace pyr

namespace pyr {
namespace {

// A notification that races the client's removal finds it gone and does nothing.
TEST_F(QenAppInitTest, ProxyNotificationsNeverReachADestroyedClient) {
    QenClient::Register(provider_, sink_.Callback(kApp), kApp, "pyr", 1, 9002, 30000000, 5000000, {});
    // A weak pointer watches the client without keeping it alive, so its expiry below proves that
    // the registry held the last owning reference.
    boost::weak_ptr<QenClient> weak = QenClient::GetClient(kApp);
    weak.lock()->Open({});
    hubs_.clear();
    // Dropped from the registry without telling the proxy, as when UnRegister runs during a notification.
    QenClient::ResetRegistryForTest();
    ASSERT_TRUE(weak.expired());
    bool up = false, update = false, down = false;
    // The proxy still has callbacks for this name. Without that the notifications below would
    // reach nothing and the test would prove nothing.
    ASSERT_TRUE(tn_->HasCallbacksForTest(kApp, up, update, down));
    // Lines from opening the client carry its name tag too, so they are cleared before the search
    // for that tag.
    log_.Clear();
    tn_->SetProxyStateForTest({{"zor-a", true}}, "tn-1", true);
    tn_->NotifyConnectedForTest();
    tn_->NotifyUpdateStubsForTest();
    tn_->NotifyDisconnectedForTest(rpc::CloseReason::CONNECTION_LOST);
    // 600 s spans two purge periods and all first delays, so a timer left behind by the destroyed
    // client would also have run.
    AdvanceMs(600000);
    EXPECT_FALSE(log_.Contains("[AggSvc-Routing]"));
}

}  // namespace
}  // namespace pyr
