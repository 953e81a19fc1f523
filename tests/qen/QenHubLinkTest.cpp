/*
 * Runs a hub client end to end over loopback TCP: an in-process server plays the ZOR, the proxy's
 * stubs provider is the client side, and a manual clock decides when stubs are created. SetUp
 * brings up the server, the gateway connection, the client with its layer and finally the proxy
 * state, in that order. A test then advances the clock, and the handshake result travels from the
 * server's reply through the observer to the layer and on to the record sink. Replies arrive on
 * provider threads, so tests poll for an outcome before they check values. TearDown takes the
 * pieces down in an order that keeps the layer alive until no observer can call it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "QenTestSupport.h"
#include "platform/rpc/Server.h"
#include "qen/BsonHeader.h"
#include "qen/QenClientPrivate.h"

namespace pyr {
namespace {

using namespace test;
using Hub = QenClientPrivate<AggSvcMpServiceStub>;
using quorin::pyr::messaging::GenericUnifiedMsg;

constexpr const char* kApp = "AggSvc-Routing";
// Given both to the server as its endpoint id and to the proxy state as the ZOR key, so the two
// must stay equal.
constexpr const char* kZor = "0a0a0a0a-0000-4000-8000-00000000000a";

// Polls every 2 ms of real time, independent of the manual clock, and gives up after 10 seconds.
// The condition is tested before the deadline, so one that already holds returns true without a
// sleep. It runs on the calling thread.
bool WaitUntil(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A ZOR endpoint: answers every request, counts the publishes.
class ZorService : public rpc::ServiceBase {
public:
    // Registers under the protobuf service name, the same name the stream-loss test passes to
    // DropChannels.
    ZorService() : ServiceBase(quorin::pyr::agg_service::messaging::AggSvcMpService::service_full_name()) {
        rpc::server::Handle(this, AggSvcMpServiceStub::method_RpcMsgHandler(), &ZorService::Rpc);
        rpc::server::Handle(this, AggSvcMpServiceStub::method_MsgHandler(), &ZorService::Publish);
    }
    // The request is stored before the reply goes out, so a client that has seen the answer can
    // rely on finding its request here. The lock ends before the reply is written.
    void Rpc(const rpc::ServerContext& context, const GenericUnifiedMsg& request,
             rpc::CallHandlePtr<GenericUnifiedMsg> call) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(request);
            clientIds.push_back(context.client_id());
        }
        call->writer()->Last(GenericUnifiedMsg());
    }
    void Publish(const rpc::ServerContext&, const GenericUnifiedMsg&, rpc::CallHandlePtr<quorin::pyr::VoidMsg> call) {
        ++publishes;
        call->writer()->Last(quorin::pyr::VoidMsg());
    }
    size_t Requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests.size();
    }
    // Guards requests and clientIds, which grow together: index i in both belongs to the same
    // call. The publish counter is atomic and needs no lock.
    std::mutex mutex;
    std::vector<GenericUnifiedMsg> requests;
    std::vector<std::string> clientIds;
    std::atomic<int> publishes{0};
};

// Ends the app-init call as the aggregation-service layers do: the outcome completes the handshake.
class FinishingObserver : public rpc::CallObserver<GenericUnifiedMsg> {
public:
    // Holds the layer as a raw pointer, so the layer has to outlive each call still in flight.
    FinishingObserver(QenClientAppSpecific* layer, uint32_t seq) : layer_(layer), seq_(seq) {}
    void Next(GenericUnifiedMsg const&) override {}
    void CallStatus(rpc::Status const& status) override {
        // Sequence 0 has no entry in the call handle map, so only other sequences are removed.
        if (seq_ != 0) layer_->DeleteFromSeqToCallHandleMap(seq_);
        if (layer_->FinishInitHandshake(seq_, status.ok())) layer_->SendRegistrationAckToVertical(false);
        // Created with new by the layer and owned by nobody else. This must stay the last
        // statement, as no member may be touched afterwards.
        delete this;
    }

private:
    QenClientAppSpecific* layer_;
    uint32_t seq_;
};

// Ignores the outcome of a publish and frees itself when the call ends.
class PublishObserver : public rpc::CallObserver<quorin::pyr::VoidMsg> {
public:
    void Next(quorin::pyr::VoidMsg const&) override {}
    void CallStatus(rpc::Status const&) override { delete this; }
};

// Swaps the recording observers of TestLayer, which wait for their owner to delete them, for ones
// that delete themselves at the end of a real call.
class FinishingLayer : public TestLayer {
public:
    using TestLayer::TestLayer;
    VoidCallObserver* GetVoidCallObserver(const std::string&) override { return new PublishObserver; }
    RpcCallObserver* GetRpcCallObserver(rmqClientMessage*, const std::string&, uint32_t seq) override {
        return new FinishingObserver(this, seq);
    }
};

class QenHubLinkTest : public QenFixture {
protected:
    void SetUp() override {
        QenFixture::SetUp();
        zorProvider_ = std::make_unique<AsioPyrProvider>(AsioPyrProvider::Options(), "zor");
        rpc::ServerBuilder builder(zorProvider_->rpc());
        // Port 0 lets the system choose a free port; the connection below reads it back from the
        // server.
        builder.AddLocalEndpointId(kZor).RegisterService(&zor_).AddListeningPort("tcp://127.0.0.1:0");
        server_ = builder.BuildStarted();
        ASSERT_TRUE(server_);
        zorProvider_->RunAsync(1);

        StartLayer(3);
        tn_ = TnProxyClientCommon::getInstance();
        tn_->GetStubsProvider().RunAsync(1);
        // The proxy's forwarding connection: a gateway link on the stubs provider.
        std::atomic<bool> up{false};
        tn_->GetStubsProvider().rpc().transport().GetConnection(
            net::Endpoint("tcp://127.0.0.1:" + std::to_string(server_->port())),
            rpc::RpcConnectionOptions(rpc::RpcConnectionOptions::Gateway(true, true)),
            [&up](const boost::system::error_code& error, const boost::shared_ptr<rpc::Connection>&) { up = !error; });
        // The callback writes to a local variable through a reference, so the wait also keeps that
        // variable alive until the connection is reported.
        ASSERT_TRUE(WaitUntil([&] { return up.load(); }));

        // Port 9002 selects the RPC client. The two durations are in microseconds: 30 s of
        // acknowledgement wait and 5 s of reconnect delay.
        QenClient::Register(provider_, sink_.Callback(kApp), kApp, "pyr", 1, 9002, 30000000, 5000000, {});
        hub_ = boost::dynamic_pointer_cast<Hub>(QenClient::GetClient(kApp));
        layer_ = boost::make_shared<FinishingLayer>(kApp, hub_);
        // Installed before Open and the proxy notifications, so the handshake gets its observers
        // from this layer.
        hub_->SetAppSpecificForTest(layer_);
        hub_->Open({});
        // "tn-1" is the node id the server later sees as client id, and it also feeds the retry
        // delay. The state is set before the notifications that act on it.
        tn_->SetProxyStateForTest({{kZor, true}}, "tn-1", true);
        tn_->NotifyConnectedForTest();
        tn_->NotifyUpdateStubsForTest();
    }
    void TearDown() override {
        // No call may end into a layer that is gone: the stubs go, then the providers stop.
        if (tn_ && server_) {
            tn_->GetStubsProvider().rpc().transport().DropConnections(
                net::Endpoint("tcp://127.0.0.1:" + std::to_string(server_->port())), rpc::CloseReason::CLOSED_LOCALLY);
            WaitUntil([&] { return hub_->IsDisconnected(); });
        }
        if (hub_) hub_->CleanUpForStubs();
        if (tn_) tn_->GetStubsProvider().StopAndWait(true);
        // The stubs provider has stopped by now, so no observer can still use its raw layer
        // pointer and the references can go.
        if (hub_) hub_->SetAppSpecificForTest({});
        layer_.reset();
        hub_.reset();
        QenClient::ResetRegistryForTest();
        tn_.reset();
        if (zorProvider_) zorProvider_->StopAndWait(true);
        server_.reset();
        zorProvider_.reset();
        QenFixture::TearDown();
    }
    // Fires the first stub creation and waits for its outcome.
    void CreateMasterStub() {
        // Advance takes nanoseconds: 5000 ms times 1000000 is 5 s.
        clock_->Advance(5000LL * 1000000);
        ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Stub created for Master ZOR"); }));
    }

    // Declared before server_ and so destroyed after it, because the server was given its address.
    ZorService zor_;
    std::unique_ptr<AsioPyrProvider> zorProvider_;
    std::unique_ptr<rpc::Server> server_;
    RecordSink sink_;
    boost::shared_ptr<TnProxyClientCommon> tn_;
    boost::shared_ptr<Hub> hub_;
    boost::shared_ptr<FinishingLayer> layer_;
};

TEST_F(QenHubLinkTest, MasterStubConnectsAndCompletesTheHandshake) {
    CreateMasterStub();
    ASSERT_TRUE(WaitUntil([&] { return hub_->IsAppInitCompleted(); }));
    EXPECT_FALSE(hub_->IsDisconnected());
    EXPECT_EQ(hub_->GetConnState(), 2);
    ASSERT_EQ(zor_.Requests(), 1u);
    EXPECT_EQ(zor_.clientIds[0], "tn-1");
    quorin::pyr::agg_service::messaging::AggSvcMpUnifiedMsg unified;
    ASSERT_TRUE(unified.ParseFromString(zor_.requests[0].payload()));
    EXPECT_EQ(unified.app_init_msg().app_name(), kApp);
    ASSERT_TRUE(WaitUntil([&] { return !sink_.Records().empty(); }));
    // Type 2 is the registration acknowledgement that the observer triggered.
    EXPECT_EQ(sink_.Types(), std::vector<uint32_t>{2});
    EXPECT_FALSE(layer_->GetFromSeqToCallHandleMap(0)) << "sequence 0 is never stored";

    // Records of the application now reach the master ZOR.
    rmqClientMessage msg;
    std::memset(&msg, 0, sizeof msg);
    msg.type = 12;
    bson_t* header = NewBsonDocument();
    BsonAppendString(header, "__TypeId__", QenClientAppSpecific::kAppInitTypeName);
    msg.header = header;
    EXPECT_EQ(hub_->SendMsg(&msg), 0);
    // The test still owns the header after SendMsg and frees it before the publish is awaited.
    DestroyBsonDocument(header);
    ASSERT_TRUE(WaitUntil([&] { return zor_.publishes.load() == 1; }));
}

TEST_F(QenHubLinkTest, LosingTheMasterStreamDisconnectsAndTellsTheApplication) {
    CreateMasterStub();
    ASSERT_TRUE(WaitUntil([&] { return hub_->IsAppInitCompleted(); }));
    // The acknowledgement has to be in the sink before the drop, or the expected order 2, 5 would
    // not be certain.
    ASSERT_TRUE(WaitUntil([&] { return !sink_.Records().empty(); }));
    tn_->GetStubsProvider().rpc().transport().DropChannels(
        quorin::pyr::agg_service::messaging::AggSvcMpService::service_full_name(), rpc::CloseReason::CONNECTION_LOST);
    // The close record reaches the application before the stream-down handling ends: wait for its last step,
    // the retry armed on the clock, so that advancing the clock below cannot come first.
    ASSERT_TRUE(WaitUntil([&] { return hub_->StubCreationScheduledForTest(kZor); }));
    ASSERT_TRUE(log_.Contains("] OnStreamDown for ZOR (" + std::string(kZor)));
    ASSERT_EQ(sink_.Records().size(), 2u);
    EXPECT_EQ(sink_.Types(), (std::vector<uint32_t>{2, 5}));
    EXPECT_TRUE(hub_->IsDisconnected());
    EXPECT_EQ(hub_->GetConnState(), 1);
    EXPECT_FALSE(hub_->IsAppInitCompleted());
    // The ZOR is still in the set: its stub is created again after the jittered delay.
    int64_t restart = 1000 + static_cast<int64_t>(std::hash<std::string>{}("tn-1pyr") % 10000);
    // The delay is 1000 ms plus a hash remainder from 0 to 9999. A remainder of 2345 gives 3345
    // ms, and the clock then moves 3345000000 ns.
    EXPECT_TRUE(log_.Contains("[AggSvc-Routing] ScheduleStubCreation : delay (" + std::to_string(restart) + ")"));
    // The message from the first creation would satisfy the next wait at once, so the log is
    // emptied before the clock moves.
    log_.Clear();
    clock_->Advance(restart * 1000000);
    ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Stub created for Master ZOR"); }));
    ASSERT_TRUE(WaitUntil([&] { return hub_->IsAppInitCompleted(); }));
    // One app-init request for each of the two handshakes.
    EXPECT_EQ(zor_.Requests(), 2u);
}

}  // namespace
}  // namespace pyr
