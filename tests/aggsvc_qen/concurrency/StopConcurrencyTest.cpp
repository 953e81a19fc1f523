#include <signal.h>

#include <atomic>
#include <thread>

#include "QenClientFixture.h"
#include "aggsvc/AggServiceMgr.h"
#include "monitoring/StatusSource.h"
#include "qen/QenClientSNPrivate.h"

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
        AggServiceMgr::SetStatusSourceFactoryForTest([] { return boost::shared_ptr<pyr::StatusSource::StatusSource>(); });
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

}  // namespace
}  // namespace qentest
