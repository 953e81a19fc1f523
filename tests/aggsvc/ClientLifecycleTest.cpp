/*
 * Takes an AggServiceClient through setup, queuing, opening and stopping, and checks the return
 * codes, the log records and what reached the fakes around it. A TestClient gets its
 * RecordingSender from RegisterVertical and its registrations land in a FakeStatusSource, so both
 * can be compared as plain vectors. Setup has to succeed before a message can be queued or the
 * client opened, and Stop ends the dispatcher thread that delivers the replies. The simulated host
 * and the SmartNIC flag are shared by the whole process, so the fixture puts them back after each
 * test.
 */
#include "AggTestSupport.h"
#include "ClientTestSupport.h"
#include "aggsvc/VerticalAdapter.h"
#include "platform/sim/SimHost.h"
#include "proto/agg_l3.pb.h"

namespace aggtest {
namespace {

namespace msg = quorin::pyr::agg_service::messaging;
using StatusPtr = AggServiceClient::StatusPtr;

class ClientLifecycleTest : public AggTest {
protected:
    // The persona set on the SimHost singleton and the SmartNIC flag outlive the client, so
    // without this a later test would start with the mode of an earlier one.
    void TearDown() override {
        pyr::sim::SimHost::Instance().Reset();
        SetSmartNicMode(false);
        AggTest::TearDown();
    }
    boost::shared_ptr<TestVertical> vertical_ = boost::make_shared<TestVertical>("AggSvc-Routing");
    boost::shared_ptr<FakeStatusSource> source_ = boost::make_shared<FakeStatusSource>();
};

TEST_F(ClientLifecycleTest, SetupWithoutAMessagingClientFails) {
    // A plain AggServiceClient, because a TestClient supplies a sender even for null providers and
    // its setup would return 0.
    auto client = boost::make_shared<AggServiceClient>(vertical_, source_);
    EXPECT_EQ(client->SetupAggServiceClient(nullptr, nullptr), -1);
    EXPECT_TRUE(HasRecord("ERROR", "QEN10008",
                          "[SetupAggServiceClient][AggSvc-Routing]: Failed to create QenClient "
                          "stub "));
    EXPECT_FALSE(client->HasDispatcher());
    EXPECT_EQ(client->GetDeltaStore(), nullptr);
    EXPECT_EQ(client->OpenAggServiceClient(), -1);
}

TEST_F(ClientLifecycleTest, SetupGivesTheSenderItsClientAndSmartNicModeFollowsThePersona) {
    // Only persona 2 turns the mode on, and it comes last, so the rounds for 3 and 1 run before
    // this loop has set the flag.
    for (int persona : {3, 1, 2}) {
        SCOPED_TRACE(persona);
        auto state = pyr::sim::SimHost::Instance().SmartNic();
        state.persona = persona;
        pyr::sim::SimHost::Instance().SetSmartNic(state);
        auto client = boost::make_shared<TestClient>(vertical_, source_);
        // Each round logs the same QEN10021 text, so a record left from the round before would
        // satisfy the check below.
        capture_.Clear();
        ASSERT_EQ(client->SetupAggServiceClient(nullptr, nullptr), 0);
        EXPECT_EQ(client->sender->client_.lock(), client);
        EXPECT_EQ(DeltaWorker::GetSmartNicFlag(), persona == 2);
        EXPECT_EQ(HasRecord("DEBUG", "", "[SetupAggServiceClient] AggSvc client[AggSvc-Routing] set smartnic mode"),
                  persona == 2);
        EXPECT_TRUE(client->GetDeltaStore() != nullptr);
        // Setup has already started the dispatcher thread, so a second start is refused with
        // -1010.
        EXPECT_EQ(client->StartQenDispatcherThread(), -1010);
        EXPECT_TRUE(HasRecord("ERROR", "QEN10021",
                              "[StartQenDispatcherThread][AggSvc-Routing]: qenDispatcherThread "
                              "already created "));
        client->Stop();
    }
}

TEST_F(ClientLifecycleTest, StopSendsWhatIsQueuedBeforeClosingAndLaterRepliesAreRefused) {
    auto client = boost::make_shared<TestClient>(vertical_, source_);
    ASSERT_EQ(client->SetupAggServiceClient(nullptr, nullptr), 0);
    // Nothing here waits for the dispatcher thread, so Stop may find tasks still pending and has
    // to let them go out first.
    for (int i = 0; i < 50; ++i) {
        MsgMetadata meta("T", "c" + std::to_string(i), "r");
        ASSERT_EQ(client->CreateAndEnqueueQenMessageTask("p", &meta), 0);
    }
    client->Stop();
    EXPECT_EQ(client->GetLastSummationStatus(), 1);
    auto sent = client->sender->All();
    ASSERT_EQ(sent.size(), 50u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].correlationId, "c" + std::to_string(i));
        // The flag was copied as the reply was sent, so false for all 50 shows that the sender was
        // closed only after the last one.
        EXPECT_FALSE(sent[i].closedBefore);
    }
    EXPECT_TRUE(client->sender->Closed());
    MsgMetadata meta("T", "late", "r");
    EXPECT_EQ(client->CreateAndEnqueueQenMessageTask("p", &meta), -1007);
    EXPECT_TRUE(HasRecord("ERROR", "QEN10020",
                          "[DispatchQenMessageTask][AggSvc-Routing]: qenDispatcherThread was "
                          "not initialized  "));
    client->Stop();
    EXPECT_TRUE(HasRecord("WARNING", "",
                          "[StopQenDispatcherThread][AggSvc-Routing]: QenDispatcherThread already "
                          "deleted "))
        << ::testing::PrintToString(Records("WARNING"));
    // Still 50: neither the refused late message nor the second Stop produced a reply.
    EXPECT_EQ(client->sender->All().size(), 50u);
}

TEST_F(ClientLifecycleTest, OpenRegistersTheGenericAdaptersInKeyOrderUntilARefusal) {
    auto client = boost::make_shared<TestClient>(vertical_, source_);
    auto status = boost::make_shared<quorin::pyr::agg_service::status::GenericRuntimeStatusUpdateMsg>();
    int compared = 0;
    auto getter = [status]() { return boost::optional<StatusPtr>(status); };
    // Returns true and counts its calls, so the end of the test can tell that this very lambda was
    // reached.
    auto comparer = [&compared](const StatusPtr&, const StatusPtr&) { return ++compared > 0; };
    client->RegisterGenericStatusHandler<quorin::pyr::agg_service::l3::RouteTableMsg>(getter, comparer);
    client->RegisterGenericStatusHandler<quorin::pyr::agg_service::l3::BgpNeighborMsg>(getter, comparer);
    client->RegisterGenericStatusHandler<quorin::pyr::agg_service::l3::McastRouteMsg>(getter, comparer);
    ASSERT_EQ(client->SetupAggServiceClient(nullptr, nullptr), 0);
    // A sender that cannot open ends the call before anything is registered, which is why the list
    // is still empty below.
    client->sender->openResult = false;
    EXPECT_EQ(client->OpenAggServiceClient(), -1);
    EXPECT_TRUE(source_->registrations.empty());
    client->sender->openResult = true;
    // The fake records a registration before it answers, so the third one is refused and still
    // appears in the order checked below.
    source_->refuseAfter = 2;
    EXPECT_EQ(client->OpenAggServiceClient(), -1);
    EXPECT_TRUE(HasRecord("WARNING", "", "Registering AggSvc-Routing with StatusSource failed"));
    std::vector<std::string> order;
    for (const auto& r : source_->registrations) {
        EXPECT_EQ(r.vertical, "AggSvc-Routing");
        order.push_back(r.msgType);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"quorin.pyr.agg_service.l3.BgpNeighborMsg",
                                               "quorin.pyr.agg_service.l3.McastRouteMsg",
                                               "quorin.pyr.agg_service.l3.RouteTableMsg"}));
    // The bound callables reach the adapter, and keep it after the client is gone.
    auto registration = source_->registrations.front();
    client->Stop();
    client.reset();
    ASSERT_TRUE(registration.getter(false).has_value());
    EXPECT_EQ(*registration.getter(false), status);
    EXPECT_TRUE(registration.comparer(status, status));
    // One direct call and one count, so opening the client registered the comparer without running
    // it.
    EXPECT_EQ(compared, 1);
}

}  // namespace
}  // namespace aggtest
