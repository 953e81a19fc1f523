#include <gtest/gtest.h>

#include <atomic>

#include "platform/rpc/ConnectionManager.h"
#include "tests/rpc/RpcTestSupport.h"

namespace pyr::test {
namespace {

// The two ids must differ: the gateway routes by them, and the tests recognise the caller by them.
const char* kIdA = "0a0a0a0a-0000-4000-8000-00000000000a";
const char* kIdB = "0b0b0b0b-0000-4000-8000-00000000000b";

// One side of the gateway: a provider serving the echo service under its id, kept connected to the gateway.
struct Side {
    // Declared first and so destroyed last, after the server and the manager built on it. In the
    // same way service outlives server, which holds a registration made from its address.
    AsioPyrProvider provider;
    EchoService service;
    std::unique_ptr<rpc::Server> server;
    std::unique_ptr<rpc::ConnectionManager> manager;
    // Held while a connection callback appends to events and while Count reads them on the test's
    // thread.
    std::mutex mutex;
    std::vector<std::string> events;

    void Start(const std::string& id, const std::string& gateway) {
        rpc::ServerBuilder builder(provider.rpc());
        // Unlike the gateway, a side adds no listening port: calls reach it over the connection it
        // dials itself, under this id.
        builder.AddLocalEndpointId(id).RegisterService(&service);
        server = builder.BuildStarted();
        ASSERT_TRUE(server);
        provider.RunAsync(1);
        manager = std::make_unique<rpc::ConnectionManager>(provider.rpc());
        rpc::ConnectionParams params;
        params.retryPolicy = RetryPolicy(5);
        params.reconnectPolicy = rpc::ReconnectPolicy(rpc::ReconnectPolicy::RECONNECT, RetryPolicy(5));
        params.rpcConnectionOptions = rpc::RpcConnectionOptions(rpc::RpcConnectionOptions::Gateway(true, true));
        // Both callbacks capture this, so a Side must stay where it is until its provider has
        // stopped.
        params.onConnectionUp = [this](const rpc::ConnectionInfo& info) {
            EXPECT_TRUE(provider.InProviderThread());
            Note("up " + info.endpoint.ToString());
        };
        params.onConnectionClosed = [this](const net::Endpoint& endpoint, rpc::CloseReason reason) {
            Note("closed " + endpoint.ToString() + " " + rpc::CloseReasonToCStr(reason));
        };
        // The first request for the address is taken; a second one is turned down while the first
        // stands, even with the same parameters.
        EXPECT_TRUE(manager->RequestConnection(net::Endpoint(gateway), params));
        EXPECT_FALSE(manager->RequestConnection(net::Endpoint(gateway), params));
    }
    void Note(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
    size_t Count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        // The comparison yields true, added as 1, when the event starts with the prefix. For "up
        // X", "closed X CONNECTION_LOST", "up X", the prefix "up" gives 2 and "closed" gives 1.
        for (const auto& e : events) n += e.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    ~Side() {
        // The manager goes while its provider still runs. The provider is then stopped before the
        // members are destroyed, since the callbacks use mutex and events.
        manager.reset();
        provider.StopAndWait(true);
    }
};

class GatewayTest : public EchoFixture {
protected:
    // EchoFixture's own set-up is not called, so these tests rely on the three providers started
    // here.
    void SetUp() override {
        gateway_ = std::make_unique<AsioPyrProvider>(AsioPyrProvider::Options(), "gateway");
        // Routing is on before the server starts, so no side can connect to a gateway that doesn't
        // route yet.
        gateway_->rpc().transport().SetRouting(true);
        rpc::ServerBuilder builder(gateway_->rpc());
        // Port 0 lets the system pick a free port; the real one is read from port() after the
        // start and goes into the address the sides dial.
        builder.AddListeningPort("tcp://127.0.0.1:0");
        gatewayServer_ = builder.BuildStarted();
        ASSERT_TRUE(gatewayServer_);
        gateway_->RunAsync(1);
        gatewayAddress_ = "tcp://127.0.0.1:" + std::to_string(gatewayServer_->port());
        a_.Start(kIdA, gatewayAddress_);
        b_.Start(kIdB, gatewayAddress_);
        // Exactly one "up" on each side is the base from which the reconnect test counts on to 2.
        ASSERT_TRUE(WaitFor([&]() { return a_.Count("up") == 1 && b_.Count("up") == 1; }));
        ASSERT_TRUE(WaitForRoutes());
    }

    // A side is up once its dial completes, which can be before the gateway has read the side's announcement;
    // routing by id needs the latter.
    bool WaitForRoutes() {
        rpc::Transport& transport = gateway_->rpc().transport();
        return WaitFor([&]() { return transport.HasPeerWithId(kIdA) && transport.HasPeerWithId(kIdB); });
    }

    // Echo through a stub created for the target on the side's provider; returns the response (or fails).
    boost::optional<EchoResponseMsg> EchoVia(Side& side, const std::string& target) {
        boost::optional<EchoTest::Stub> stub = MakeStub(side.provider, target);
        if (!stub) return boost::none;
        RecordingObserver<EchoResponseMsg> observer;
        EchoRequestMsg request;
        request.set_text("through " + target);
        // The observer is a local that the call writes to, hence the wait for the call's end
        // before its results are read.
        stub->Echo(rpc::ClientContext(), request, &observer);
        EXPECT_TRUE(observer.WaitDone());
        // The order matters: statuses()[0] is read only once the list is known not to be empty. An
        // OK call without a message also counts as a failure.
        if (observer.statuses().empty() || !observer.statuses()[0].ok() || observer.messages().empty())
            return boost::none;
        return observer.messages()[0];
    }

    // Members are destroyed in reverse order, so both sides stop first, then the gateway's server,
    // and this provider last.
    std::unique_ptr<AsioPyrProvider> gateway_;
    std::unique_ptr<rpc::Server> gatewayServer_;
    std::string gatewayAddress_;
    Side a_;
    Side b_;
};

TEST_F(GatewayTest, SidesReachEachOtherByIdAndTheCallerIdReachesTheServer) {
    boost::optional<EchoResponseMsg> ab = EchoVia(a_, std::string("pyr://") + kIdB);
    ASSERT_TRUE(ab);
    EXPECT_EQ(ab->text(), std::string("through pyr://") + kIdB);
    // B is connected to the gateway and not to A, so A's id has to come through with the routed
    // call.
    EXPECT_EQ(ab->caller(), kIdA);
    boost::optional<EchoResponseMsg> ba = EchoVia(b_, std::string("pyr://") + kIdA);
    ASSERT_TRUE(ba);
    EXPECT_EQ(ba->caller(), kIdB);
}

TEST_F(GatewayTest, StreamsAreRoutedBothWays) {
    boost::optional<EchoTest::Stub> stub = MakeStub(a_.provider, std::string("pyr://") + kIdB);
    ASSERT_TRUE(stub);
    RecordingObserver<EchoResponseMsg> observer;
    rpc::CallHandlePtr<EchoRequestMsg> chat = stub->Chat(rpc::ClientContext(), &observer);
    EchoRequestMsg request;
    for (const char* t : {"1", "2", "3"}) {
        request.set_text(t);
        chat->writer()->Next(request);
    }
    chat->writer()->Done();
    ASSERT_TRUE(observer.WaitDone());
    // Three requests bring four responses. The last joins the texts, "1", "2" and "3" to "123",
    // which also shows that their order survived the route.
    ASSERT_EQ(observer.count(), 4u);
    EXPECT_EQ(observer.messages()[3].text(), "123");
    EXPECT_EQ(observer.statuses()[0].code(), 0);
}

TEST_F(GatewayTest, UnknownIdFailsTheStubCreation) {
    // No callback has run while this is -1. The callback writes to this local later, so the test
    // waits for it.
    std::atomic<int> status{-1};
    // MakeStub is bypassed because the test checks the creation status itself, which only the
    // callback receives.
    a_.provider.rpc().stub_factory().CreateStub<EchoTest::Stub>(
        "gw", "pyr://ffffffff-0000-4000-8000-000000000000", rpc::ClientContext(), RetryPolicy(1, 1, 1.0, 0), -1,
        rpc::RpcChannelOptions(),
        [&](const boost::optional<EchoTest::Stub>&, rpc::StubCreationStatus st) { status = st; });
    ASSERT_TRUE(WaitFor([&]() { return status.load() == 1; }));
}

TEST_F(GatewayTest, LostGatewayEndsRoutedCallsAndTheKeeperReconnects) {
    boost::optional<EchoTest::Stub> stub = MakeStub(a_.provider, std::string("pyr://") + kIdB);
    ASSERT_TRUE(stub);
    std::atomic<int> down{-1};
    stub->SetOnStreamDown([&](rpc::CloseReason reason) { down = static_cast<int>(reason); });
    RecordingObserver<EchoResponseMsg> held;
    EchoRequestMsg request;
    // A count of 0 makes the echo service hold the call open instead of answering, so it is still
    // running when the connection goes.
    request.set_count(0);
    stub->Repeat(rpc::ClientContext(), request, &held);
    // The call must have reached B before the drop, or B would have no held call to check.
    ASSERT_TRUE(WaitFor([&]() { return b_.service.held().size() == 1; }));

    // The default endpoint names no single peer: both sides' connections go, which is why each
    // side is expected to come up again below.
    gateway_->rpc().transport().DropConnections(net::Endpoint(), rpc::CloseReason::CONNECTION_LOST);
    ASSERT_TRUE(held.WaitDone());
    EXPECT_EQ(held.statuses()[0].code(), rpc::StatusCode::CONNECTION_LOST);
    ASSERT_TRUE(WaitFor([&]() { return down.load() == static_cast<int>(rpc::CloseReason::CONNECTION_LOST); }));
    // B's held call ends too, as lost whichever of the two connections the gateway closed first.
    ASSERT_TRUE(WaitFor([&]() { return b_.service.held()[0]->status().code() != rpc::StatusCode::OPEN; }));
    EXPECT_EQ(b_.service.held()[0]->status().code(), rpc::StatusCode::CONNECTION_LOST);
    ASSERT_TRUE(WaitFor([&]() { return a_.Count("closed") == 1 && a_.Count("up") == 2 && b_.Count("up") == 2; }));
    // A's events are now "up", "closed", "up", so index 1 is the close. The wait above ensures
    // that it exists.
    EXPECT_EQ(a_.events[1], "closed " + gatewayAddress_ + " CONNECTION_LOST");
    // Routing works again over the new connections.
    ASSERT_TRUE(WaitForRoutes());
    ASSERT_TRUE(EchoVia(a_, std::string("pyr://") + kIdB));

    // The first teardown finds a kept connection and returns true; the second finds none for that
    // address.
    EXPECT_TRUE(a_.manager->TeardownConnection(net::Endpoint(gatewayAddress_)));
    EXPECT_FALSE(a_.manager->TeardownConnection(net::Endpoint(gatewayAddress_)));
    EXPECT_EQ(a_.Count("closed"), 1u);  // a teardown tells nobody
}

TEST_F(GatewayTest, ACallerLostAtTheGatewayEndsTheCalleesCallAsLostNotCancelled) {
    boost::optional<EchoTest::Stub> stub = MakeStub(a_.provider, std::string("pyr://") + kIdB);
    ASSERT_TRUE(stub);
    RecordingObserver<EchoResponseMsg> held;
    EchoRequestMsg request;
    request.set_count(0);
    stub->Repeat(rpc::ClientContext(), request, &held);
    ASSERT_TRUE(WaitFor([&]() { return b_.service.held().size() == 1; }));

    // Only A's connection goes; B's stays up, so B learns of the loss from the gateway alone.
    a_.provider.rpc().transport().DropConnections(net::Endpoint(gatewayAddress_), rpc::CloseReason::CONNECTION_LOST);
    ASSERT_TRUE(held.WaitDone());
    EXPECT_EQ(held.statuses()[0].code(), rpc::StatusCode::CONNECTION_LOST);
    ASSERT_TRUE(WaitFor([&]() { return b_.service.held()[0]->status().code() != rpc::StatusCode::OPEN; }));
    rpc::AppStatus status = b_.service.held()[0]->status();
    // A caller that vanished must look different to the callee from one that cancelled, so the
    // code is checked and not just the end of the call.
    EXPECT_EQ(status.code(), rpc::StatusCode::CONNECTION_LOST);
    EXPECT_EQ(status.message(), "route lost: CONNECTION_LOST");
    // With no close on B's side, the status above can't come from a failure of B's own connection.
    EXPECT_EQ(b_.Count("closed"), 0u);
}

}  // namespace
}  // namespace pyr::test
