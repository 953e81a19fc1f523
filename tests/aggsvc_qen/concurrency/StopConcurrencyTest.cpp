#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "QenClientFixture.h"
#include "aggsvc/AggServiceMgr.h"
#include "core/WorkGroup.h"
#include "monitoring/StatusSource.h"
#include "platform/metrics/MetricRegistry.h"
#include "qen/QenClientSNPrivate.h"
#include "qen/QenRpcTypes.h"

namespace qentest {
namespace {

using SNClient = pyr::QenClientSNPrivate<pyr::AggSvcMpServiceStub>;

// Stream-down notices of the SmartNIC proxy's forwarding thread, one after another, for as long as the client is
// there and the thread runs; each reaches the messaging client's receive path (a close record to the vertical),
// which times itself on the client's provider.
void PostNotices(pyr::AsioPyrProvider* stubs, const boost::weak_ptr<SNClient>& weak, std::atomic<int>* count) {
    stubs->dispatcher().Post([stubs, weak, count] {
        if (boost::shared_ptr<SNClient> client = weak.lock()) {
            client->StreamDownForTest("5a000000-0000-4000-8000-000000000005", pyr::rpc::CloseReason::CLOSED_LOCALLY);
            ++*count;
            PostNotices(stubs, weak, count);
        }
    });
}

// The manager stops a SmartNIC's client while the proxy's thread keeps delivering stream-down notices into it:
// the stop joins that thread before it releases the messaging client and the provider it was built on, so no
// notice runs on a destroyed provider, and nothing of the client is left registered.
TEST_F(QenClientTest, StreamDownNoticesWhileTheManagerStops) {
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        Reset();
        SetPersona(2);
        // Only the fatal records are built: the notices fill the receive queue, whose refusals are errors.
        pyr::Logger::logLevel = 1;
        AggServiceMgr::SetStatusSourceFactoryForTest(
            [] { return boost::shared_ptr<pyr::StatusSource::StatusSource>(); });
        AggServiceMgr::CreateInstance({boost::make_shared<ProbeVertical>(kApp)});
        AggServiceMgr* manager = AggServiceMgr::GetInstance();
        ASSERT_NE(manager, nullptr);
        boost::shared_ptr<AggServiceClient> aggClient = manager->GetClients().at(kApp);

        int result = -1;
        std::thread mainThread([&] { result = manager->Run("pyr-exporter"); });
        ASSERT_TRUE(Eventually([&] { return aggClient->HasDispatcher() && AggSvcQenClient::Find(kApp); }));
        auto client = boost::dynamic_pointer_cast<SNClient>(pyr::QenClient::GetPersonaClient(kApp));
        ASSERT_TRUE(client);
        std::atomic<int> notices{0};
        PostNotices(&pyr::SNProxyClientCommon::getInstance()->GetStubsProvider(), client, &notices);
        client.reset();
        ASSERT_TRUE(Eventually([&] { return notices.load() >= 20; }));

        AggServiceMgr::OnStopSignal(SIGTERM);
        mainThread.join();
        EXPECT_EQ(result, 0) << "round " << round;
        EXPECT_FALSE(AggSvcQenClient::Find(kApp)) << "round " << round;
        EXPECT_FALSE(pyr::QenClient::GetPersonaClient(kApp)) << "round " << round;
        EXPECT_FALSE(aggClient->HasDispatcher()) << "round " << round;
        aggClient.reset();
        AggServiceMgr::ResetForTest();
    }
}

// The stop gives up on a receive thread that is still inside its vertical (QEN10061, then QEN10052) and the
// manager ends; when the vertical returns, the thread drops its messaging client, whose metrics and timers live
// on the providers the stop was about to destroy: they are still there, and the thread ends the orderly way.
TEST_F(QenClientTest, AReceiveThreadTheStopGaveUpOnComesBackToWhatItUsed) {
    for (int persona : {3, 1}) {
        SCOPED_TRACE(persona);
        Reset();
        SetPersona(persona);
        log_.Clear();
        AggSvcQenClient::SetStopWaitForTest(1);
        boost::shared_ptr<ProbeClient> probe;
        AggServiceMgr::SetStatusSourceFactoryForTest(
            [] { return boost::shared_ptr<pyr::StatusSource::StatusSource>(); });
        AggServiceMgr::SetClientFactoryForTest([&](const boost::shared_ptr<Vertical>&,
                                                   const boost::shared_ptr<pyr::StatusSource::StatusSource>&,
                                                   const boost::shared_ptr<pyr::AggSvc::VigClientWrapper>&) {
            probe = boost::make_shared<ProbeClient>(kApp);
            return boost::shared_ptr<AggServiceClient>(probe);
        });
        AggServiceMgr::CreateInstance({boost::make_shared<ProbeVertical>(kApp)});
        AggServiceMgr* manager = AggServiceMgr::GetInstance();
        ASSERT_NE(manager, nullptr);
        int result = -1;
        std::thread mainThread([&] { result = manager->Run("pyr-exporter"); });
        // Whatever fails below, the manager is stopped and the vertical let go before the test ends.
        std::unique_ptr<std::thread, void (*)(std::thread*)> stopper(&mainThread, [](std::thread* thread) {
            if (thread->joinable()) {
                AggServiceMgr::OnStopSignal(SIGTERM);
                thread->join();
            }
        });
        // Only once the manager has opened the client is the receive thread linked to the vertical: a record it
        // took before would find no vertical and end it. Nothing clears the acknowledgement after the open.
        ASSERT_TRUE(Eventually(
            [&] { return HasRecord("INFO", "", "[StartAllAggClients] AggSvc client[AggSvc-L2-Switching] started"); }));
        boost::shared_ptr<AggSvcQenClient> qen = AggSvcQenClient::Find(kApp);
        ASSERT_TRUE(qen);
        qen->GetHostClient()->SetRegistrationAck(true);
        std::vector<boost::weak_ptr<pyr::QenClient>> messaging;
        for (const auto& client : {qen->GetHostClient(), qen->GetSNClient()}) {
            if (client) messaging.push_back(client);
        }
        ASSERT_EQ(messaging.size(), persona == 1 ? 2u : 1u);
        qen.reset();
        probe->Block();
        Delivered record(8);
        record.Header({{"__TypeId__", kPullType}, {"amqp_correlationId", "pull-1"}});
        AggSvcQenClientRxCallbackWrapper(record.get());
        ASSERT_TRUE(probe->WaitEntered(1));

        AggServiceMgr::OnStopSignal(SIGTERM);
        mainThread.join();
        EXPECT_EQ(result, 0);
        std::vector<std::string> texts = log_.Texts();
        auto at = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text) - texts.begin(); };
        const auto timeout = at("[StopRxThread] Timeout waiting for dequeue thread to end. _rxThreadState: [1]");
        const auto failed = at("[AggSvc-L2-Switching] Failed to stop AggSvcQenClient's RxThread");
        ASSERT_LT(failed, static_cast<long>(texts.size()));
        EXPECT_LT(timeout, failed);
        EXPECT_FALSE(AggSvcQenClient::Find(kApp));
        EXPECT_FALSE(pyr::QenClient::GetClient(kApp));
        EXPECT_TRUE(pyr::frameworkWorkGroup) << "the work group went while the thread still runs";

        probe->Unblock();
        EXPECT_TRUE(probe->WaitCalls(1));
        EXPECT_EQ(probe->Calls()[0].correlationId, "pull-1");
        EXPECT_TRUE(Eventually([&] {
            return HasRecord("INFO", "",
                             "[DequeueRxCallbackMsg][AggSvc-L2-Switching] DequeueRxCallbackMsg thread "
                             "exiting");
        }));
        // The thread's messaging clients stay with their providers: the thread's end dropped no last reference.
        for (const auto& weak : messaging) {
            boost::shared_ptr<pyr::QenClient> kept = weak.lock();
            ASSERT_TRUE(kept) << "a messaging client of the given-up thread was not kept";
            std::vector<std::string> names = kept->GetProvider().metrics().Names();
            EXPECT_NE(std::find(names.begin(), names.end(), pyr::MetricInstanceName("rmq/msg/rx", "app", kApp)),
                      names.end());
        }
        probe.reset();
        AggServiceMgr::ResetForTest();
        AggSvcQenClient::SetStopWaitForTest(AggSvcQenClient::kStopWaitSeconds);
    }
}

}  // namespace
}  // namespace qentest
