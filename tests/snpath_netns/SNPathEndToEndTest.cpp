#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "PrivateNetwork.h"
#include "proto/agg_service_unified.pb.h"
#include "sim/snproxy/SNProxyHost.h"
#include "sim/snproxy/SNProxySim.h"
#include "sim/snproxy/SNProxySmartNic.h"
#include "tests/snpath/SNPathFixture.h"

namespace pyr::test {
namespace {

const bool inPrivateNetwork = pyr::test::EnterPrivateNetwork();

using quorin::pyr::agg_service::messaging::AggSvcHostUnifiedMsg;
using quorin::pyr::agg_service::messaging::AggSvcMpUnifiedMsg;
using quorin::pyr::agg_service::messaging::SummationStatsResponseMsg;
using quorin::pyr::messaging::GenericUnifiedMsg;
using SNClient = QenClientSNPrivate<AggSvcMpServiceStub>;

const char* kLocalSN = "5a000000-0000-4000-8000-000000000005";
const char* kHost = "40000000-0000-4000-8000-000000000004";
const char* kHost2 = "42000000-0000-4000-8000-000000000042";
const char* kGhost = "6e000000-0000-4000-8000-00000000006e";
const char* kPullType = "com.quorin.pyr.management.agg.messaging.PullSummationStatsRequestMsg";
const char* kAnswerType = "com.quorin.pyr.management.agg.messaging.SummationStatsResponseMsg";
const std::string kTarget = std::string("pyr://") + "AggSvc-L2-Switching";

template <class Pred>
bool Eventually(Pred pred, int timeoutMs = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

GenericUnifiedMsg PullRequest(const std::string& correlationId, const std::string& app = "AggSvc-L2-Switching",
                              uint64_t seq = 7) {
    AggSvcHostUnifiedMsg unified;
    unified.mutable_pull_summation_stats_request_msg()->set_seq_num(seq);
    unified.set_type_name(kPullType);
    unified.set_app_name(app);
    GenericUnifiedMsg msg;
    msg.set_payload(unified.SerializeAsString());
    if (!correlationId.empty()) msg.mutable_ctrl_header()->set_correlation_id(correlationId);
    return msg;
}

sim::SNProxyReport Report(std::vector<std::string> peers) {
    sim::SNProxyReport report;
    report.localUuid = kLocalSN;
    report.peers = std::move(peers);
    report.major = 4;
    report.minor = 1;
    return report;
}

class SNPathEndToEndTest : public SNPathFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(inPrivateNetwork);
        SNPathFixture::SetUp();
        SetUpPersona(2);
    }
    void TearDown() override {
        if (auto proxy = SNProxyClientCommon::getInstance()) proxy->Stop();
        SNPathFixture::TearDown();
        host2_.reset();
        host_.reset();
        proxy_.reset();
    }

    // The SmartNIC proxy and the host are up; the application registers and the proxy client starts.
    void StartPath(const std::vector<std::string>& peers = {kHost}) {
        proxy_ = std::make_unique<sim::SNProxySim>();
        ASSERT_TRUE(proxy_->Start());
        proxy_->SetReport(Report(peers));
        host_ = std::make_unique<sim::SNProxyHost>(kHost);
        host_->Start();
        ASSERT_TRUE(host_->WaitConnected(5000));
        ASSERT_TRUE(Eventually([&] { return proxy_->KnowsPeer(kHost); }));
        client_ = RegisterApp<SNClient>();
        ASSERT_TRUE(client_);
        client_->OpenSN();
        SNProxyClientCommon::getInstance()->Start();
    }
    SNClient& Client() { return *dynamic_cast<SNClient*>(client_.get()); }

    // The application's answer to the record it received, as the messaging client sends it.
    int Answer(const DeliveredRecord& request, uint64_t seq) {
        BsonDocument header;
        header.AppendString("amqp_correlationId", request.Header("amqp_correlationId"));
        header.AppendString("__TypeId__", kAnswerType);
        SummationStatsResponseMsg answer;
        answer.set_seq_num(seq);
        std::string payload = answer.SerializeAsString();
        rmqClientMessage record;
        std::memset(&record, 0, sizeof record);
        record.type = 11;
        record.header = header.Get();
        record.payload = payload.data();
        record.payload_len = payload.size();
        return client_->SendMsgToSNHost(&record, request.Header("amqp_replyTo"));
    }

    // A pull through the host: the application receives it as a type-8 record and answers it.
    void PullAndAnswer(sim::SNProxyHost& host, const std::string& cid, uint64_t seq) {
        size_t before = sink_.Count(8);
        auto pending = std::async(std::launch::async,
                                  [&] { return host.CallRpcMsgHandler(kTarget, PullRequest(cid, kApp, seq), 10000); });
        DeliveredRecord request;
        ASSERT_TRUE(sink_.WaitFor(8, before + 1, 10000, &request));
        ASSERT_EQ(Answer(request, seq), 0);
        sim::SNHostCallResult result = pending.get();
        ASSERT_TRUE(result.finished);
        ASSERT_EQ(result.code, 0);
        ASSERT_EQ(result.responses.size(), 1u);
        AggSvcMpUnifiedMsg unified;
        ASSERT_TRUE(unified.ParseFromString(result.responses[0].payload()));
        EXPECT_EQ(unified.summation_stats_response_msg().seq_num(), seq);
        EXPECT_EQ(unified.type_name(), kAnswerType);
        EXPECT_EQ(unified.app_name(), kApp);
    }

    size_t IndexOf(const std::string& fragment) {
        auto lines = log_.Texts();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(fragment) != std::string::npos) return i;
        }
        return lines.size();
    }

    std::unique_ptr<sim::SNProxySim> proxy_;
    std::unique_ptr<sim::SNProxyHost> host_;
    std::unique_ptr<sim::SNProxyHost> host2_;
};

TEST_F(SNPathEndToEndTest, PullRequestReachesTheApplicationAndItsAnswerReturns) {
    StartPath();
    DeliveredRecord ack;
    ASSERT_TRUE(sink_.WaitFor(2, 1, 10000, &ack));
    EXPECT_EQ(ack.major, 4u);
    EXPECT_EQ(ack.minor, 1u);
    EXPECT_FALSE(Client().IsDisconnected());
    EXPECT_EQ(proxy_->SubscriberClientIds(), std::vector<std::string>{"AggSvc"});
    EXPECT_TRUE(log_.Contains(std::string("[AggSvc-L2-Switching] Stub saved for SN (") + kHost + ")."));
    size_t connect = IndexOf("NotifyClients: [AggSvc-L2-Switching] Invoking CONNECT_SNPROXY");
    size_t update = IndexOf("NotifyClients: [AggSvc-L2-Switching] Invoking UPDATE_STUB");
    EXPECT_LT(connect, update);
    EXPECT_LT(update, log_.Texts().size());

    const std::string cid = "c0000000-0000-4000-8000-0000000000c1";
    auto pending =
        std::async(std::launch::async, [&] { return host_->CallRpcMsgHandler(kTarget, PullRequest(cid), 10000); });
    DeliveredRecord request;
    ASSERT_TRUE(sink_.WaitFor(8, 1, 10000, &request));
    EXPECT_EQ(request.Keys(), (std::vector<std::string>{"__TypeId__", "amqp_correlationId", "amqp_replyTo"}));
    EXPECT_EQ(request.Header("__TypeId__"), kPullType);
    EXPECT_EQ(request.Header("amqp_correlationId"), cid);
    EXPECT_EQ(request.Header("amqp_replyTo"), kHost);
    EXPECT_EQ(request.appType, kApp);
    quorin::pyr::agg_service::messaging::PullSummationStatsRequestMsg pull;
    ASSERT_TRUE(pull.ParseFromString(request.payload));
    EXPECT_EQ(pull.seq_num(), 7u);
    ASSERT_EQ(Answer(request, 7), 0);
    sim::SNHostCallResult result = pending.get();
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.code, 0);
    ASSERT_EQ(result.responses.size(), 1u);
    AggSvcMpUnifiedMsg answer;
    ASSERT_TRUE(answer.ParseFromString(result.responses[0].payload()));
    EXPECT_EQ(answer.summation_stats_response_msg().seq_num(), 7u);
    EXPECT_EQ(answer.type_name(), kAnswerType);
}

TEST_F(SNPathEndToEndTest, PublishesAreAnsweredEmptyAndUndeliverableCallsEndWithAnApplicationError) {
    StartPath();
    ASSERT_TRUE(sink_.WaitFor(2, 1, 10000));

    sim::SNHostCallResult publish = host_->CallMsgHandler(kTarget, PullRequest(""), 10000);
    EXPECT_TRUE(publish.finished);
    EXPECT_EQ(publish.code, 0);
    DeliveredRecord published;
    ASSERT_TRUE(sink_.WaitFor(13, 1, 5000, &published));
    EXPECT_EQ(published.Keys(), std::vector<std::string>{"__TypeId__"});

    sim::SNHostCallResult unknown = host_->CallRpcMsgHandler(kTarget, PullRequest("c1", "NoSuchApp"), 10000);
    EXPECT_TRUE(unknown.finished);
    EXPECT_EQ(unknown.code, rpc::StatusCode::UNKNOWN);
    EXPECT_TRUE(log_.Contains("[NoSuchApp] QenClientHostService::MsgHandler: corelationId (c1), app not found"));

    // A second call under the correlation id of a waiting one is refused; the first still gets its answer.
    const std::string cid = "c0000000-0000-4000-8000-0000000000d0";
    auto first =
        std::async(std::launch::async, [&] { return host_->CallRpcMsgHandler(kTarget, PullRequest(cid), 10000); });
    DeliveredRecord request;
    ASSERT_TRUE(sink_.WaitFor(8, 1, 10000, &request));
    sim::SNHostCallResult duplicate = host_->CallRpcMsgHandler(kTarget, PullRequest(cid), 10000);
    EXPECT_TRUE(duplicate.finished);
    EXPECT_EQ(duplicate.code, rpc::StatusCode::UNKNOWN);
    EXPECT_TRUE(log_.Contains("corelationId (" + cid + ") already present in call handle map"));
    EXPECT_EQ(sink_.Count(8), 1u);
    ASSERT_EQ(Answer(request, 9), 0);
    sim::SNHostCallResult answered = first.get();
    EXPECT_EQ(answered.code, 0);
    EXPECT_EQ(sink_.Count(13), 1u);
}

TEST_F(SNPathEndToEndTest, SurvivesAForwardingDropAProxyRestartAndAPeerChange) {
    StartPath();
    ASSERT_TRUE(sink_.WaitFor(2, 1, 10000));
    PullAndAnswer(*host_, "c0000000-0000-4000-8000-0000000000e1", 1);

    proxy_->DropForwarding();
    ASSERT_TRUE(sink_.WaitFor(2, 2, 15000));
    EXPECT_TRUE(log_.Contains("[AggSvc-L2-Switching] SNProxy Disconnected (CONNECTION_LOST)"));
    ASSERT_TRUE(Eventually([&] { return !Client().IsDisconnected(); }));
    PullAndAnswer(*host_, "c0000000-0000-4000-8000-0000000000e2", 2);

    proxy_->Stop();
    proxy_ = std::make_unique<sim::SNProxySim>();
    ASSERT_TRUE(Eventually([&] { return proxy_->Start(); }));
    proxy_->SetReport(Report({kHost}));
    ASSERT_TRUE(sink_.WaitFor(2, 3, 20000));
    EXPECT_EQ(proxy_->SubscribeCallCount(), 1u);
    ASSERT_TRUE(host_->WaitConnected(5000));
    ASSERT_TRUE(Eventually([&] { return !Client().IsDisconnected(); }));
    PullAndAnswer(*host_, "c0000000-0000-4000-8000-0000000000e3", 3);

    host2_ = std::make_unique<sim::SNProxyHost>(kHost2);
    host2_->Start();
    ASSERT_TRUE(host2_->WaitConnected(5000));
    proxy_->SetReport(Report({kHost2}));
    ASSERT_TRUE(Eventually(
        [&] { return log_.Contains(std::string("[AggSvc-L2-Switching] Stub saved for SN (") + kHost2 + ")."); }));
    EXPECT_TRUE(log_.Contains(std::string("performUpdateStubMap: Removing stub for SN (") + kHost + ")"));
    EXPECT_FALSE(Client().getSNStub(kHost));
    // The application's publish now goes to the new host.
    BsonDocument header;
    header.AppendString("__TypeId__", kAnswerType);
    std::string payload = SummationStatsResponseMsg().SerializeAsString();
    rmqClientMessage record;
    std::memset(&record, 0, sizeof record);
    record.type = 4;
    record.header = header.Get();
    record.payload = payload.data();
    record.payload_len = payload.size();
    EXPECT_EQ(client_->SendMsgToSNHost(&record, kHost2), 0);
    ASSERT_TRUE(host2_->WaitReceived(1, 5000));
    EXPECT_EQ(host2_->ReceivedCalls()[0].method, "MsgHandler");
    EXPECT_EQ(host2_->ReceivedCalls()[0].callerId, kApp);
}

TEST_F(SNPathEndToEndTest, VersionChangesAcknowledgeAgainAndStreamLossesFollowTheirReason) {
    StartPath();
    ASSERT_TRUE(sink_.WaitFor(2, 1, 10000));
    sim::SNProxyReport newer = Report({kHost});
    newer.minor = 2;
    proxy_->SetReport(newer);
    DeliveredRecord ack;
    ASSERT_TRUE(sink_.WaitFor(2, 2, 10000, &ack));
    EXPECT_EQ(ack.minor, 2u);
    EXPECT_TRUE(log_.Contains("[AggSvc-L2-Switching] performUpdateStubMap Sending reg ack"));
    proxy_->SetReport(newer);
    ASSERT_TRUE(
        Eventually([&] { return log_.Contains("[AggSvc-L2-Switching] performUpdateStubMap Prod version unchanged"); }));
    EXPECT_EQ(sink_.Count(2), 2u);

    // A lost stream of a peer still in the set is created again at once; the application sees a close first.
    rpc::Transport& transport = SNProxyClientCommon::getInstance()->GetStubsProvider().rpc().transport();
    transport.DropChannels(AggSvcMpServiceStub::service_full_name(), rpc::CloseReason::CONNECTION_LOST);
    ASSERT_TRUE(sink_.WaitFor(5, 1, 10000));
    ASSERT_TRUE(sink_.WaitFor(2, 3, 10000));
    EXPECT_FALSE(Client().IsDisconnected());
    // A stream the peer closed on purpose is not.
    transport.DropChannels(AggSvcMpServiceStub::service_full_name(), rpc::CloseReason::CLOSED_BY_PEER);
    ASSERT_TRUE(Eventually([&] { return log_.Contains("reason (CLOSED_BY_PEER): Nothing to do for stream down"); }));
    EXPECT_TRUE(sink_.WaitFor(5, 2, 5000));
    EXPECT_TRUE(Client().IsDisconnected());
    EXPECT_EQ(Client().StubCountForTest(), 0u);
    EXPECT_EQ(sink_.Count(2), 3u);
}

// Manual clock: failed creations of a peer's stub retry on timers; every 100th failure retries at once instead.
TEST_F(SNPathEndToEndTest, HundredFailedStubCreationsRestartTheBudget) {
    auto clock = std::make_shared<ManualClock>();
    AsioPyrProvider::Options options;
    options.manualClock = clock;
    SNProxyClientCommon::SetProviderOptionsForTest(options);
    proxy_ = std::make_unique<sim::SNProxySim>();
    ASSERT_TRUE(proxy_->Start());
    proxy_->SetReport(Report({kGhost}));
    client_ = RegisterApp<SNClient>();
    ASSERT_TRUE(client_);
    client_->OpenSN();
    SNProxyClientCommon::getInstance()->Start();
    const std::string armed = std::string("Starting timer for retry. SN (") + kGhost + ")";
    for (size_t failures = 1; failures <= 99; ++failures) {
        ASSERT_TRUE(Eventually([&] { return log_.Count(armed) == failures; })) << failures;
        EXPECT_EQ(Client().TimerCountForTest(), 1u);
        clock->Advance(std::chrono::seconds(5));
    }
    // Failure 100 arms no timer: its creation starts at once, and failure 101 arms the next one.
    ASSERT_TRUE(Eventually([&] { return log_.Count(armed) == 100; }));
    EXPECT_EQ(Client().StubRetryBudgetForTest(), 99);
    EXPECT_EQ(Client().InflightCountForTest(), 1u);
    EXPECT_TRUE(Client().IsDisconnected());
    EXPECT_EQ(sink_.Count(2), 0u);
}

// Keeps a provider's only thread busy until released, so that what the path posts there (stub-creation results,
// notices, due timers) waits; Flush runs everything posted before it.
class ProviderHold {
public:
    // Returns once the provider's thread is inside the hold, so nothing posted from now on runs before Release.
    explicit ProviderHold(AsioPyrProvider& provider) {
        auto released = released_.get_future().share();
        auto holding = std::make_shared<std::promise<void>>();
        auto held = holding->get_future();
        provider.dispatcher().Post([released, holding]() {
            holding->set_value();
            released.wait();
        });
        held.wait();
    }
    ~ProviderHold() { Release(); }
    void Release() {
        if (!done_) released_.set_value();
        done_ = true;
    }

private:
    std::promise<void> released_;
    bool done_ = false;
};

void Flush(AsioPyrProvider& provider) {
    auto ran = std::make_shared<std::promise<void>>();
    auto future = ran->get_future();
    provider.dispatcher().Post([ran]() { ran->set_value(); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Manual clock: the information stub fails every second; the 100th failure tears the connection down and
// reconnects 5 s later.
TEST_F(SNPathEndToEndTest, InformationStubFailuresRebuildTheConnection) {
    auto clock = std::make_shared<ManualClock>();
    AsioPyrProvider::Options options;
    options.manualClock = clock;
    SNProxyClientCommon::SetProviderOptionsForTest(options);
    proxy_ = std::make_unique<sim::SNProxySim>();
    ASSERT_TRUE(proxy_->Start());
    proxy_->SetReport(Report({kHost}));
    // The information endpoint first names the gateway, which serves no information service: every stub
    // creation fails while the connection stays up.
    proxy_->ServeInformationOnForwarding(false);
    SNProxyClientCommon::Init("AggSvc", "tcp://127.0.0.1:4999");
    auto snproxy = SNProxyClientCommon::getInstance();
    snproxy->Start();
    const std::string retry = "SNProxyClientCommon::StubCreateDone_: Starting timer for retry.";
    const std::string torn = "TeardownConnection status:0";
    // Each second of the clock ends one retry wait (or a connection attempt's); the run of failures ends with
    // the teardown, after 99 retries.
    for (int step = 0; step < 300 && log_.Count(torn) == 0; ++step) {
        size_t seen = log_.Count(retry);
        Eventually([&] { return log_.Count(retry) > seen || log_.Count(torn) > 0; }, 200);
        if (log_.Count(torn) == 0) clock->Advance(std::chrono::seconds(1));
    }
    ASSERT_EQ(log_.Count(torn), 1u);
    EXPECT_EQ(log_.Count(retry), 99u);
    EXPECT_EQ(log_.Count("Requesting connection for sn-proxy-info-service"), 1u);
    proxy_->ServeInformationOnForwarding(true);
    // The teardown is logged before the reconnect timer is armed: let the provider arm it first.
    Flush(snproxy->GetProxyProvider());
    clock->Advance(std::chrono::seconds(4));
    // Advance posts what is due to the provider's one thread before it returns: once a post behind them has run,
    // a reconnect due by now would have logged.
    Flush(snproxy->GetProxyProvider());
    EXPECT_EQ(log_.Count("Requesting connection for sn-proxy-info-service"), 1u);
    clock->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return log_.Count("Requesting connection for sn-proxy-info-service") == 2; }));
    ASSERT_TRUE(Eventually([&] { return proxy_->SubscribeCallCount() == 1; }));
    EXPECT_EQ(snproxy->StubRetriesLeftForTest(), SNProxyClientCommon::kStubRetries);
    ASSERT_TRUE(Eventually([&] { return snproxy->GetSNUuidMap().count(kHost) == 1; }));
    EXPECT_EQ(snproxy->getSNUuidStr(), kLocalSN);
    // The proxy ends the stream; the subscription's observer goes with it.
    proxy_->Stop();
    ASSERT_TRUE(Eventually([&] { return log_.Contains("SNProxyClientCommon received status"); }));
}

// The path on a manual clock, with its first peer connected and acknowledged, and a second host joined.
class SNPathTimersTest : public SNPathEndToEndTest {
protected:
    void StartOnManualClock(const std::vector<std::string>& peers = {kHost}) {
        clock_ = std::make_shared<ManualClock>();
        AsioPyrProvider::Options options;
        options.manualClock = clock_;
        SNProxyClientCommon::SetProviderOptionsForTest(options);
        StartPath(peers);
        ASSERT_TRUE(sink_.WaitFor(2, 1, 10000));
        host2_ = std::make_unique<sim::SNProxyHost>(kHost2);
        host2_->Start();
        ASSERT_TRUE(host2_->WaitConnected(5000));
        ASSERT_TRUE(Eventually([&] { return proxy_->KnowsPeer(kHost2); }));
    }
    AsioPyrProvider& Stubs() { return SNProxyClientCommon::getInstance()->GetStubsProvider(); }
    // A new report, once the proxy client has queued the client's stub-map update behind a hold.
    void Report2(const std::vector<std::string>& peers) {
        const std::string queued = "NotifyClients: [AggSvc-L2-Switching] Invoking UPDATE_STUB";
        size_t before = log_.Count(queued);
        proxy_->SetReport(Report(peers));
        ASSERT_TRUE(Eventually([&] { return log_.Count(queued) == before + 1; }));
    }
    std::string Saved(const char* peer) {
        return std::string("[AggSvc-L2-Switching] Stub saved for SN (") + peer + ").";
    }

    std::shared_ptr<ManualClock> clock_;
};

TEST_F(SNPathTimersTest, AnUpdateWaitsForInFlightCreationsAndRunsAgainEvery500ms) {
    StartOnManualClock();
    {
        ProviderHold hold(Stubs());
        Report2({kHost, kHost2});
        // This update starts the second host's creation, which cannot end while the provider is held.
        Client().updateStubMap();
        ASSERT_EQ(Client().InflightCountForTest(), 1u);
        Client().updateStubMap();
        EXPECT_TRUE(log_.Contains("[AggSvc-L2-Switching] Waiting for (1) stub creation request(s) to finish."));
        EXPECT_TRUE(log_.Contains(std::string("stub-creation pending for SN (") + kHost2 + ")"));
        EXPECT_TRUE(Client().UpdatePendingForTest());
        Client().updateStubMap();
        EXPECT_EQ(log_.Count("[AggSvc-L2-Switching] updateStubMap: Already Pending"), 1u);
    }
    // The creation ends while the update waits: its stub is dropped, and the queued notice finds it pending.
    ASSERT_TRUE(Eventually(
        [&] { return log_.Contains(std::string("Dropping Stub for SN (") + kHost2 + "), update stub is pending."); }));
    Flush(Stubs());
    EXPECT_EQ(log_.Count("[AggSvc-L2-Switching] updateStubMap: Already Pending"), 2u);
    EXPECT_EQ(Client().InflightCountForTest(), 0u);
    EXPECT_FALSE(Client().getSNStub(kHost2));
    EXPECT_EQ(log_.Count("performUpdateStubMap: Re-scheduling self on provider thread"), 1u);

    clock_->Advance(std::chrono::milliseconds(499));
    Flush(Stubs());
    EXPECT_TRUE(Client().UpdatePendingForTest());
    EXPECT_FALSE(log_.Contains(Saved(kHost2)));
    clock_->Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(Eventually([&] { return log_.Contains(Saved(kHost2)); }));
    EXPECT_FALSE(Client().UpdatePendingForTest());
    EXPECT_TRUE(Client().getSNStub(kHost));
    EXPECT_TRUE(Client().getSNStub(kHost2));
    EXPECT_EQ(Client().StubCountForTest(), 2u);

    // A run that still finds a creation in flight waits another 500 ms.
    {
        ProviderHold hold(Stubs());
        Client().StreamDownForTest(kHost2, rpc::CloseReason::CONNECTION_LOST);
        ASSERT_EQ(Client().InflightCountForTest(), 1u);
        Client().updateStubMap();
        // The due run is queued ahead of the creation's result.
        clock_->Advance(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(Eventually([&] { return Client().InflightCountForTest() == 0; }));
    EXPECT_EQ(log_.Count("performUpdateStubMap: Re-scheduling self on provider thread"), 3u);
    clock_->Advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(Eventually([&] { return log_.Count(Saved(kHost2)) == 2; }));
    EXPECT_FALSE(Client().UpdatePendingForTest());
}

TEST_F(SNPathTimersTest, AClientDestroyedDuringACreationDropsTheResult) {
    StartOnManualClock();
    boost::weak_ptr<QenClient> weak = client_;
    {
        ProviderHold hold(Stubs());
        Report2({kHost, kHost2});
        Client().updateStubMap();
        ASSERT_EQ(Client().InflightCountForTest(), 1u);
        // The service's registry holds the layer, which holds the client.
        QenClient::UnRegisterSN(kApp);
        AggSvcHostService::ResetForTest();
        registered_.clear();
        client_.reset();
        EXPECT_TRUE(weak.expired());
    }
    ASSERT_TRUE(Eventually([&] {
        return log_.Contains(std::string("StubCreateDone: QenClientSNPrivate has been destroyed already (") + kHost2 +
                             ")");
    }));
    Flush(Stubs());
    EXPECT_FALSE(log_.Contains(Saved(kHost2)));
}

TEST_F(SNPathTimersTest, StreamLossesOfARemovedPeerOrWithARetryPendingStartOneCreation) {
    StartOnManualClock();
    proxy_->SetReport(Report({kHost, kHost2}));
    ASSERT_TRUE(Eventually([&] { return Client().StubCountForTest() == 2; }));
    proxy_->SetReport(Report({kHost}));
    ASSERT_TRUE(Eventually(
        [&] { return log_.Contains(std::string("performUpdateStubMap: Removing stub for SN (") + kHost2 + ")"); }));
    Flush(Stubs());
    // A connection loss of a peer that left the set does not bring its stub back.
    Client().StreamDownForTest(kHost2, rpc::CloseReason::CONNECTION_LOST);
    EXPECT_TRUE(log_.Contains(std::string("OnStreamDown for SN (") + kHost2 +
                              "), reason (CONNECTION_LOST): SN was removed from cluster"));
    EXPECT_EQ(Client().InflightCountForTest(), 0u);
    EXPECT_EQ(Client().StubCountForTest(), 1u);
    EXPECT_TRUE(Client().getSNStub(kHost));

    // A peer whose creations fail has a retry pending when its stream is reported lost: the loss replaces
    // that retry with one creation at once, so only one retry is ever armed.
    proxy_->SetReport(Report({kHost, kGhost}));
    const std::string armed = std::string("Starting timer for retry. SN (") + kGhost + ")";
    ASSERT_TRUE(Eventually([&] { return log_.Count(armed) == 1; }));
    Flush(Stubs());
    EXPECT_EQ(Client().TimerCountForTest(), 1u);
    Client().StreamDownForTest(kGhost, rpc::CloseReason::CONNECTION_LOST);
    ASSERT_TRUE(Eventually([&] { return log_.Count(armed) == 2; }));
    Flush(Stubs());
    EXPECT_EQ(Client().TimerCountForTest(), 1u);
    EXPECT_TRUE(Client().getSNStub(kHost));
    const std::string fired = std::string("GetStub_ for SN (") + kGhost + ")";
    clock_->Advance(std::chrono::seconds(10));
    ASSERT_TRUE(Eventually([&] { return log_.Count(armed) == 3; }));
    Flush(Stubs());
    EXPECT_EQ(log_.Count(fired), 1u);
    EXPECT_FALSE(log_.Contains("is not present in timer_map_"));
    EXPECT_EQ(Client().TimerCountForTest(), 1u);
}

TEST_F(SNPathTimersTest, NoRetryIsArmedAfterStop) {
    StartOnManualClock({kHost, kGhost});
    const std::string armed = std::string("Starting timer for retry. SN (") + kGhost + ")";
    ASSERT_TRUE(Eventually([&] { return log_.Count(armed) == 1; }));
    ASSERT_TRUE(Eventually([&] { return Client().getSNStub(kHost).has_value(); }));
    Flush(Stubs());
    auto snproxy = SNProxyClientCommon::getInstance();
    {
        // One creation is in flight when the proxy client stops.
        ProviderHold hold(Stubs());
        Client().StreamDownForTest(kGhost, rpc::CloseReason::CONNECTION_LOST);
        ASSERT_EQ(Client().InflightCountForTest(), 1u);
        snproxy->Stop();
    }
    ASSERT_TRUE(Eventually([&] { return Client().InflightCountForTest() == 0; }));
    Flush(Stubs());
    EXPECT_FALSE(snproxy->IsConnectedForForwarding());
    EXPECT_EQ(Client().TimerCountForTest(), 0u);
    size_t creations = log_.Count(std::string("QenClientSNPrivate GetStub (") + kGhost + ")");
    for (int i = 0; i < 3; ++i) {
        clock_->Advance(std::chrono::seconds(10));
        Flush(Stubs());
        Flush(snproxy->GetProxyProvider());
    }
    EXPECT_EQ(log_.Count(armed), 1u);
    EXPECT_EQ(log_.Count(std::string("QenClientSNPrivate GetStub (") + kGhost + ")"), creations);
    EXPECT_EQ(Client().TimerCountForTest(), 0u);
}

// The information stub keeps failing; once stopped, neither a retry nor a reconnect is armed.
TEST_F(SNPathEndToEndTest, TheProxyClientArmsNothingAfterStop) {
    auto clock = std::make_shared<ManualClock>();
    AsioPyrProvider::Options options;
    options.manualClock = clock;
    SNProxyClientCommon::SetProviderOptionsForTest(options);
    proxy_ = std::make_unique<sim::SNProxySim>();
    ASSERT_TRUE(proxy_->Start());
    proxy_->SetReport(Report({kHost}));
    proxy_->ServeInformationOnForwarding(false);
    SNProxyClientCommon::Init("AggSvc", "tcp://127.0.0.1:4999");
    auto snproxy = SNProxyClientCommon::getInstance();
    snproxy->Start();
    const std::string retry = "SNProxyClientCommon::StubCreateDone_: Starting timer for retry.";
    const std::string attempt = "SNProxyClientCommon GetStub : Stub creation scheduled";
    ASSERT_TRUE(Eventually([&] { return log_.Count(retry) == 1; }));
    // The retry is logged before its timer is armed: let the provider finish arming it before the clock moves.
    Flush(snproxy->GetProxyProvider());
    clock->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return log_.Count(retry) == 2; }));
    {
        // The stop lands while the next attempt is due and its result still to come.
        ProviderHold hold(snproxy->GetProxyProvider());
        clock->Advance(std::chrono::seconds(1));
        snproxy->Stop();
    }
    // Every attempt made has its result before the clock moves on.
    const std::string failed = "SNProxyClientCommon::StubCreateDone_: Stub creation failed";
    ASSERT_TRUE(Eventually([&] { return log_.Count(failed) == log_.Count(attempt); }));
    Flush(snproxy->GetProxyProvider());
    size_t attempts = log_.Count(attempt);
    for (int i = 0; i < 3; ++i) {
        clock->Advance(std::chrono::seconds(5));
        Flush(snproxy->GetProxyProvider());
    }
    EXPECT_EQ(log_.Count(retry), 2u);
    EXPECT_EQ(log_.Count(attempt), attempts);
    EXPECT_EQ(log_.Count("Requesting connection for sn-proxy-info-service"), 1u);
    EXPECT_EQ(proxy_->SubscribeCallCount(), 0u);
}

// Persona 1: the host's application asks a SmartNIC through the gateway and gets the answer as a reply record.
class SNHostPathEndToEndTest : public SNPathEndToEndTest {
protected:
    using HostClient = QenClientSNPrivate<AggSvcHostServiceStub>;
    static constexpr const char* kSN = "5b000000-0000-4000-8000-00000000005b";

    void SetUp() override {
        SNPathEndToEndTest::SetUp();
        SetUpPersona(1, 1);
    }
    void TearDown() override {
        if (auto proxy = SNProxyClientCommon::getInstance()) proxy->Stop();
        SNPathFixture::TearDown();
        nic_.reset();
        proxy_.reset();
    }
    void StartHostPath() {
        proxy_ = std::make_unique<sim::SNProxySim>();
        ASSERT_TRUE(proxy_->Start());
        sim::SNProxyReport report = Report({kSN});
        report.localUuid = kHost;
        proxy_->SetReport(report);
        nic_ = std::make_unique<sim::SNProxySmartNic>(kSN);
        nic_->Start();
        ASSERT_TRUE(nic_->WaitConnected(5000));
        ASSERT_TRUE(Eventually([&] { return proxy_->KnowsPeer(kSN); }));
        client_ = RegisterApp<HostClient>();
        ASSERT_TRUE(client_);
        client_->OpenSN();
        SNProxyClientCommon::getInstance()->Start();
        ASSERT_TRUE(
            Eventually([&] { return log_.Contains(std::string("[") + kApp + "] Stub saved for SN (" + kSN + ")."); }));
    }
    HostClient& Client() { return *dynamic_cast<HostClient*>(client_.get()); }

    // The application's request record to the SmartNIC; type 8 asks for an answer, type 4 publishes.
    int Send(uint32_t type, const std::string& cid, uint64_t seq) {
        BsonDocument header;
        header.AppendString("__TypeId__", kPullType);
        if (!cid.empty()) header.AppendString("amqp_correlationId", cid);
        quorin::pyr::agg_service::messaging::PullSummationStatsRequestMsg pull;
        pull.set_seq_num(seq);
        std::string payload = pull.SerializeAsString();
        rmqClientMessage record;
        std::memset(&record, 0, sizeof record);
        record.type = type;
        record.header = header.Get();
        record.payload = payload.data();
        record.payload_len = payload.size();
        return client_->SendMsgViaSNProxy(&record, kSN);
    }
    // The pull the SmartNIC received in call `index`.
    AggSvcHostUnifiedMsg Received(size_t index) {
        AggSvcHostUnifiedMsg unified;
        auto calls = nic_->ReceivedCalls();
        EXPECT_LT(index, calls.size());
        if (index < calls.size()) {
            EXPECT_TRUE(unified.ParseFromString(calls[index].request.payload()));
        }
        return unified;
    }

    std::unique_ptr<sim::SNProxySmartNic> nic_;
};

TEST_F(SNHostPathEndToEndTest, RequestsReachTheSmartNicAndItsAnswersReturnAsReplyRecords) {
    StartHostPath();
    const std::string cids[] = {"c0000000-0000-4000-8000-0000000001a1", "c0000000-0000-4000-8000-0000000001a2"};
    // Two requests in flight at once: each answer is delivered under its own correlation id.
    ASSERT_EQ(Send(8, cids[0], 21), 0);
    ASSERT_EQ(Send(8, cids[1], 22), 0);
    ASSERT_TRUE(nic_->WaitReceived(2, 10000));
    auto calls = nic_->ReceivedCalls();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(calls[i].method, "RpcMsgHandler");
        AggSvcHostUnifiedMsg asked = Received(i);
        EXPECT_EQ(asked.type_name(), kPullType);
        EXPECT_EQ(asked.app_name(), kApp);
        EXPECT_EQ(asked.pull_summation_stats_request_msg().seq_num(), 21u + i);
    }
    ASSERT_TRUE(sink_.WaitFor(11, 2, 10000));
    std::vector<DeliveredRecord> replies;
    for (const auto& r : sink_.Records()) {
        if (r.type == 11) replies.push_back(r);
    }
    ASSERT_EQ(replies.size(), 2u);
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.Keys(), (std::vector<std::string>{"amqp_correlationId", "__TypeId__", "amqp_routing_key"}));
        EXPECT_EQ(reply.Header("__TypeId__"), kAnswerType);
        EXPECT_EQ(reply.appType, kApp);
        SummationStatsResponseMsg answer;
        ASSERT_TRUE(answer.ParseFromString(reply.payload));
        // The answer carries the sequence number of the request whose correlation id it is delivered under.
        const std::string cid = reply.Header("amqp_correlationId");
        ASSERT_TRUE(cid == cids[0] || cid == cids[1]) << cid;
        EXPECT_EQ(answer.seq_num(), cid == cids[0] ? 21u : 22u);
    }
    EXPECT_NE(replies[0].Header("amqp_correlationId"), replies[1].Header("amqp_correlationId"));
}

TEST_F(SNHostPathEndToEndTest, PublishesAreDeliveredAndRefusedRequestsDeliverNoReply) {
    StartHostPath();
    // A publish's end and a request's failure are reported to the application's error callback (the publish's
    // with code 0); none is registered here, so each leaves this line.
    const std::string ended = std::string("[") + kApp + "] SN host, No error callback registered";
    ASSERT_EQ(Send(4, "", 5), 0);
    ASSERT_TRUE(nic_->WaitReceived(1, 10000));
    EXPECT_EQ(nic_->ReceivedCalls()[0].method, "MsgHandler");
    EXPECT_EQ(Received(0).pull_summation_stats_request_msg().seq_num(), 5u);
    ASSERT_TRUE(Eventually([&] { return log_.Count(ended) == 1; }));

    // A SmartNIC that fails the call: the application gets no reply record, and the path still serves the next.
    nic_->FailRequestsWith(rpc::StatusCode::INTERNAL);
    ASSERT_EQ(Send(8, "c0000000-0000-4000-8000-0000000001b1", 6), 0);
    ASSERT_TRUE(Eventually([&] { return log_.Count(ended) == 2; }));
    EXPECT_TRUE(log_.Contains("AggMpServiceObserver::CallStatus (code: 13"));
    EXPECT_EQ(nic_->ReceivedCalls().size(), 2u);
    EXPECT_EQ(Received(1).pull_summation_stats_request_msg().seq_num(), 6u);
    nic_->FailRequestsWith(0);
    ASSERT_EQ(Send(8, "c0000000-0000-4000-8000-0000000001b2", 7), 0);
    DeliveredRecord reply;
    ASSERT_TRUE(sink_.WaitFor(11, 1, 10000, &reply));
    EXPECT_EQ(reply.Header("amqp_correlationId"), "c0000000-0000-4000-8000-0000000001b2");
    SummationStatsResponseMsg answer;
    ASSERT_TRUE(answer.ParseFromString(reply.payload));
    EXPECT_EQ(answer.seq_num(), 7u);
    EXPECT_EQ(nic_->ReceivedCalls().size(), 3u);
    // An answered request is no error.
    EXPECT_EQ(log_.Count(ended), 2u);
    EXPECT_EQ(sink_.Count(11), 1u);
}

}  // namespace
}  // namespace pyr::test
