/*
 * Follows stub creation from the request to its single callback, against a real server but with
 * the client's timers on a manual clock. A test usually injects transport faults, calls Create,
 * waits until the expected timers are armed and then advances the clock; the result lands in
 * outcome_ and the steps in between are read from captured log records. Faults have to be set
 * before the attempt they are meant for, and a timer has to be pending before the clock moves. The
 * last two tests drive the connection keeper and the channel creator directly on the same client.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/rpc/ConnectionManager.h"
#include "tests/rpc/RpcTestSupport.h"
#include "tests/support/LogCapture.h"

namespace pyr::test {
namespace {

// Debug records of the stub creator are built only when both levels reach 5.
class DebugLevels {
public:
    // Remembers the previous levels so that the destructor can put them back; both are global and
    // would otherwise leak into later tests.
    DebugLevels() : logger_(Logger::logLevel.load()), library_(rpc::library_log_level.load()) {
        Logger::logLevel = 5;
        rpc::library_log_level = 5;
    }
    ~DebugLevels() {
        Logger::logLevel = logger_;
        rpc::library_log_level = library_;
    }

private:
    int logger_;
    int library_;
};

// Collects what the creation callback delivers on a provider thread. Tests poll Calls(), which
// takes the same mutex as Record, so once it returns 1 the other fields of that call are visible
// to the test thread. Counting the calls, and not just noting one, is what exposes a second
// callback.
struct Outcome {
    std::mutex mutex;
    int calls = 0;
    boost::optional<EchoTest::Stub> stub;
    // Starts at -1 to tell "no outcome yet" from 0 for success and 1 for failure.
    int status = -1;
    std::thread::id thread;

    void Record(const boost::optional<EchoTest::Stub>& s, rpc::StubCreationStatus st) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        stub = s;
        status = st;
        thread = std::this_thread::get_id();
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

class StubCreatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Default options leave the server on the real clock; only the client's timers wait for
        // the test.
        server_ = std::make_unique<AsioPyrProvider>();
        rpc::ServerBuilder builder(server_->rpc());
        builder.RegisterService(&service_).AddListeningPort("tcp://127.0.0.1:0");
        rpcServer_ = builder.BuildStarted();
        ASSERT_TRUE(rpcServer_);
        server_->RunAsync(1);
        clock_ = std::make_shared<ManualClock>();
        AsioPyrProvider::Options options;
        options.manualClock = clock_;
        client_ = std::make_unique<AsioPyrProvider>(options, "client");
        // With one thread, a Sync returns only after the work posted before it has finished, not
        // merely started.
        client_->RunAsync(1);
        target_ = "tcp://127.0.0.1:" + std::to_string(rpcServer_->port());
    }
    void TearDown() override {
        // The client goes first, since its callbacks write to outcome_ and it talks to the server;
        // the RPC server then goes before the provider it was built on.
        client_.reset();
        rpcServer_.reset();
        server_.reset();
    }

    void Create(const RetryPolicy& policy, int64_t timeoutMs, const std::string& target = std::string()) {
        client_->rpc().stub_factory().CreateStub<EchoTest::Stub>(
            "creator-test", target.empty() ? target_ : target, rpc::ClientContext(), policy, timeoutMs,
            rpc::RpcChannelOptions(),
            [this](const boost::optional<EchoTest::Stub>& s, rpc::StubCreationStatus st) { outcome_.Record(s, st); });
    }
    // Waits until the creator has armed the given number of timers on the manual clock.
    bool WaitPending(size_t n) {
        return WaitFor([&]() { return clock_->PendingCount() == n; });
    }
    std::string Name() const { return "RpcStubCreator[EchoTest, " + target_ + ", creator-test]"; }
    // Each call passes a complete set of faults, so arguments left out switch their fault off. The
    // refusals and failed starts are counts that get used up, while the stream rejection is a
    // plain switch.
    void Inject(int refuse, bool reject = false, int failStarts = 0) {
        rpc::FaultInjection faults;
        faults.refuseConnects = refuse;
        faults.rejectStreams = reject;
        faults.failChannelStarts = failStarts;
        client_->rpc().transport().InjectFaults(faults);
    }

    // Declared ahead of the providers and so destroyed after them: the raised levels and the log
    // capture cover everything the providers do, even if TearDown is cut short.
    DebugLevels levels_;
    LogCapture capture_;
    std::unique_ptr<AsioPyrProvider> server_;
    EchoService service_;
    std::unique_ptr<rpc::Server> rpcServer_;
    std::shared_ptr<ManualClock> clock_;
    std::unique_ptr<AsioPyrProvider> client_;
    std::string target_;
    Outcome outcome_;
};

TEST_F(StubCreatorTest, FirstAttemptIsImmediateAndPostsOnceOffTheCallersThread) {
    // The clock is never advanced in this test, so success shows that the first attempt does not
    // wait for the policy's 1000 ms.
    Create(RetryPolicy(1000, 1000, 1.0, 3), 0);
    ASSERT_TRUE(WaitFor([&]() { return outcome_.Calls() == 1; }));
    // Flushes the client so that a second callback, if one were queued, would be counted by the
    // next line.
    Sync(*client_);
    EXPECT_EQ(outcome_.Calls(), 1);
    EXPECT_EQ(outcome_.status, 0);
    ASSERT_TRUE(outcome_.stub);
    EXPECT_TRUE(outcome_.stub->channel()->IsOpen());
    EXPECT_NE(outcome_.thread, std::this_thread::get_id());
    EXPECT_EQ(clock_->PendingCount(), 0u);  // no timeout (0 means none), no retry
    EXPECT_TRUE(capture_.Contains(Name() + " Initiating stub creation"));
    EXPECT_TRUE(capture_.Contains(Name() + " Stub creation timeout is infinite"));
    EXPECT_TRUE(capture_.Contains(Name() + " Requesting new channel"));
    EXPECT_TRUE(capture_.Contains(Name() + " Got channel callback with status 0-Success"));
    EXPECT_TRUE(capture_.Contains(Name() + " Successfully created stub"));
    EXPECT_TRUE(capture_.Contains("s2comp=\"pyr-rpc\""));

    // The stub works.
    RecordingObserver<EchoResponseMsg> observer;
    EchoRequestMsg request;
    request.set_text("via created stub");
    outcome_.stub->Echo(rpc::ClientContext(), request, &observer);
    // The observer lives on this stack and the call only has its address, so the call must be over
    // before the test returns.
    ASSERT_TRUE(observer.WaitDone());
    EXPECT_EQ(observer.messages().at(0).text(), "via created stub");
}

TEST_F(StubCreatorTest, RetriesAtThePolicysDelaysUntilTheTransportConnects) {
    Inject(3);
    // Doubling from 100 to the maximum of 400 gives the delays walked through below. Five retries
    // are allowed but three refusals use only three. The timeout of -1 arms no timer, so the one
    // pending timer is the retry.
    Create(RetryPolicy(100, 400, 2.0, 5), -1);
    // Counts the immediate first attempt, which has already been requested without any timer.
    size_t attempts = 1;
    for (int64_t delay : {100, 200, 400}) {
        ASSERT_TRUE(WaitPending(1)) << delay;
        EXPECT_TRUE(capture_.Contains(Name() + " Scheduling channel request in " + std::to_string(delay) + " ms"));
        EXPECT_EQ(outcome_.Calls(), 0);
        // Stops 1 ms short; the timer must still be pending after the flush. The next millisecond
        // makes it due, which pins the delay exactly.
        clock_->Advance(std::chrono::milliseconds(delay - 1));
        Sync(*client_);
        EXPECT_EQ(clock_->PendingCount(), 1u) << "fired early";
        clock_->Advance(std::chrono::milliseconds(1));
        // The fired timer's attempt may refuse and arm the next one at once: wait for the attempt itself.
        ++attempts;
        ASSERT_TRUE(WaitFor([&]() { return capture_.Count(" Requesting new channel") == attempts; })) << delay;
    }
    ASSERT_TRUE(WaitFor([&]() { return outcome_.Calls() == 1; }));
    EXPECT_EQ(outcome_.status, 0);
    // Three scheduled retries for four attempts: the last one connects and schedules nothing more.
    EXPECT_EQ(capture_.Count("Scheduling channel request in"), 3u);
    EXPECT_EQ(capture_.Count(" Got channel callback with status 111-Connection refused"), 3u);
}

TEST_F(StubCreatorTest, ExhaustedPolicyFailsAfterExactlyOneAttempt) {
    Inject(1);
    Create(RetryPolicy(1, 1, 1.0, 0), -1);  // no retry, no timeout: the refusal alone must end it
    ASSERT_TRUE(WaitFor([&]() { return outcome_.Calls() == 1; }));
    Sync(*client_);
    // Running out of retries reports the same status 1 as a timeout does, with no stub.
    EXPECT_EQ(outcome_.status, 1);
    EXPECT_FALSE(outcome_.stub);
    EXPECT_EQ(capture_.Count(" Requesting new channel"), 1u);
    EXPECT_TRUE(capture_.Contains(Name() + " Maximum number of attempts reached"));
    EXPECT_TRUE(capture_.Contains(Name() + " Failed to create stub in time"));
}

TEST_F(StubCreatorTest, FlowControlRefusalAndFailedChannelStartsAreRetried) {
    // Two kinds of failure in turn: first the stream is rejected, then the channel does not start.
    // The faults are swapped while the creator waits on its retry timer, so each attempt meets
    // just one of them.
    Inject(0, true);
    Create(RetryPolicy(10), -1);
    ASSERT_TRUE(WaitPending(1));
    EXPECT_TRUE(capture_.Contains(Name() + " Got channel callback with status 95-Operation not supported"));
    Inject(0, false, 1);
    clock_->Advance(std::chrono::milliseconds(10));
    // The second record proves that the second attempt has failed, so the timer awaited next
    // belongs to the second retry. The record alone would not prove that this timer is armed yet.
    ASSERT_TRUE(WaitFor([&]() { return capture_.Count("Scheduling channel request in 10 ms") == 2; }));
    ASSERT_TRUE(WaitPending(1));
    clock_->Advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(WaitFor([&]() { return outcome_.Calls() == 1; }));
    EXPECT_EQ(outcome_.status, 0);
}

TEST_F(StubCreatorTest, TimeoutDuringARetryPostsOnceAndTheLateChannelIsClosedWith9) {
    Inject(1);
    // The retry is due at 1000 ms and the timeout at 500 ms, so the timeout falls between the
    // refused attempt and its retry.
    Create(RetryPolicy(1000), 500);
    // Read without waiting: the timeout is set up before Create returns.
    EXPECT_TRUE(capture_.Contains(Name() + " Scheduling stub creation timeout of 500 ms"));
    ASSERT_TRUE(WaitPending(2));  // the timeout and the retry
    clock_->Advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(WaitFor([&]() { return outcome_.Calls() == 1; }));
    // The caller hears of the failure now, although the retry is still waiting on the clock.
    EXPECT_EQ(outcome_.status, 1);
    EXPECT_TRUE(capture_.Contains(Name() + " Timeout reached (500 ms)"));

    // The pending retry still runs, connects, and its channel is closed: no second callback.
    clock_->Advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(
        WaitFor([&]() { return capture_.Contains(Name() + " Ignoring channel callback - already timed out"); }));
    ASSERT_TRUE(WaitFor(
        [&]() { return capture_.Contains(Name() + " Close Channel - Active handler invoked after stub timeout"); }));
    Sync(*client_);
    // The late connection succeeded but must not reach the caller, so the count stays at the one
    // call made by the timeout.
    EXPECT_EQ(outcome_.Calls(), 1);
    EXPECT_EQ(clock_->PendingCount(), 0u);
}

TEST_F(StubCreatorTest, DelayedConnectionWaitsOnTheClock) {
    rpc::FaultInjection faults;
    // 2,000,000,000 ns are 2 seconds. The delay is a timer on the client's manual clock, so the
    // single pending timer below is the connection itself and not a retry.
    faults.connectDelayNs = 2'000'000'000;
    client_->rpc().transport().InjectFaults(faults);
    Create(RetryPolicy(10), -1);
    ASSERT_TRUE(WaitPending(1));
    Sync(*client_);
    EXPECT_EQ(outcome_.Calls(), 0);
    clock_->Advance(std::chrono::seconds(2));
    ASSERT_TRUE(WaitFor([&]() { return outcome_.Calls() == 1; }));
    EXPECT_EQ(outcome_.status, 0);
}

TEST_F(StubCreatorTest, ShutDownTransportIsNotRetried) {
    client_->rpc().transport().Shutdown();
    // This policy would go on handing out 10 ms delays, so the one failed outcome has to come from
    // the state of the transport. The clock is not advanced, which shows that no delay is waited
    // for either.
    Create(RetryPolicy(10), -1);
    ASSERT_TRUE(WaitFor([&]() { return outcome_.Calls() == 1; }));
    EXPECT_EQ(outcome_.status, 1);
    EXPECT_TRUE(capture_.Contains(Name() + " Transport is shutdown. Not scheduling channel request."));
    bool warned = false;
    // If several lines mention the shutdown, the last one decides the result.
    for (const auto& line : capture_.Lines())
        if (line.find("Transport is shutdown") != std::string::npos)
            warned = line.find("level=\"WARNING\"") != std::string::npos;
    EXPECT_TRUE(warned);
}

TEST_F(StubCreatorTest, UnknownServiceFailsTheChannel) {
    // Names a service the server does not offer: the connection itself works and the failure
    // arises when the channel is opened on it.
    struct OtherStub : rpc::StubBase {
        using StubBase::StubBase;
        static const char* service_full_name() { return "quorin.pyr.rpctest.Nobody"; }
    };
    std::atomic<int> status{-1};
    // Zero retries turn the first channel error into the final outcome. The callback maps any stub
    // to 100, so an unexpected success cannot pass for the expected 1.
    client_->rpc().stub_factory().CreateStub<OtherStub>(
        "creator-test", target_, rpc::ClientContext(), RetryPolicy(1, 1, 1.0, 0), -1, rpc::RpcChannelOptions(),
        [&](const boost::optional<OtherStub>& s, rpc::StubCreationStatus st) { status = s ? 100 : st; });
    ASSERT_TRUE(WaitFor([&]() { return status.load() == 1; }));
    // The record shows only the last part of the dotted service name. The match ends after "38-",
    // which leaves the wording of the error open.
    EXPECT_TRUE(capture_.Contains("RpcStubCreator[Nobody, " + target_ +
                                  ", creator-test] Got channel callback with status 38-"));
}

TEST_F(StubCreatorTest, RecordsAreGatedByTheLibraryLevel) {
    // Lowers just one of the two levels that the fixture raised to 5, which is enough to silence
    // the records. The fixture's levels_ still restores the value from before the test.
    rpc::library_log_level = 4;
    Create(RetryPolicy(10), -1);
    ASSERT_TRUE(WaitFor([&]() { return outcome_.Calls() == 1; }));
    EXPECT_FALSE(capture_.Contains("Initiating stub creation"));
    EXPECT_EQ(outcome_.status, 0);
}

// The connection keeper paces its attempts by the retry policy on the provider's clock, and without the
// reconnect behaviour it stays down after a loss.
TEST_F(StubCreatorTest, ConnectionKeeperRetriesByPolicyAndReconnectsOnlyWhenAsked) {
    std::atomic<int> ups{0};
    std::atomic<int> closes{0};
    // Declared after the counters its callbacks refer to, so it is destroyed before them.
    rpc::ConnectionManager manager(client_->rpc());
    rpc::ConnectionParams params;
    params.retryPolicy = RetryPolicy(1000, 4000, 2.0, RetryPolicy::UNLIMITED);
    params.onConnectionUp = [&](const rpc::ConnectionInfo& info) {
        EXPECT_EQ(info.endpoint.ToString(), target_);
        ++ups;
    };
    params.onConnectionClosed = [&](const net::Endpoint&, rpc::CloseReason reason) {
        EXPECT_EQ(reason, rpc::CloseReason::CONNECTION_LOST);
        ++closes;
    };
    // Two refusals mean that the third attempt connects, after 1000 + 2000 = 3000 ms on the clock.
    Inject(2);
    ASSERT_TRUE(manager.RequestConnection(net::Endpoint(target_), params));
    for (int64_t delay : {1000, 2000}) {
        ASSERT_TRUE(WaitPending(1));
        clock_->Advance(std::chrono::milliseconds(delay - 1));
        Sync(*client_);
        // Also holds in the second round: the attempt made after the first 1000 ms was refused, so
        // no connection is up yet.
        EXPECT_EQ(ups.load(), 0);
        clock_->Advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(WaitFor([&]() { return ups.load() == 1; }));
    ASSERT_TRUE(manager.GetConnection(net::Endpoint(target_)));

    // Ends the connection from the client's side with the reason that the close callback expects.
    client_->rpc().transport().DropConnections(net::Endpoint(target_), rpc::CloseReason::CONNECTION_LOST);
    ASSERT_TRUE(WaitFor([&]() { return closes.load() == 1; }));
    // Lets a reconnect attempt, if there were one, arm its timer before the clock is inspected.
    Sync(*client_);
    EXPECT_EQ(clock_->PendingCount(), 0u);  // no reconnect behaviour: nothing scheduled
    EXPECT_FALSE(manager.GetConnection(net::Endpoint(target_)));
    // Still true after the loss: the request stays registered without a connection until it is
    // torn down.
    EXPECT_TRUE(manager.TeardownConnection(net::Endpoint(target_)));
    EXPECT_EQ(ups.load(), 1);
}

// The channel creator alone: one outcome per attempt, whatever the transport says.
TEST_F(StubCreatorTest, ChannelCreatorCallsBackOnceAndKeepsItselfAlive) {
    // Passes each request on to the real factory and counts it, which shows whether an attempt got
    // as far as making a channel.
    struct CountingFactory : rpc::ChannelFactory {
        rpc::ChannelFactory& real;
        std::atomic<int> made{0};
        explicit CountingFactory(rpc::ChannelFactory& r) : real(r) {}
        boost::shared_ptr<rpc::RpcChannel> Create(const net::Endpoint& e, const std::string& s,
                                                  const boost::shared_ptr<rpc::Connection>& c,
                                                  const rpc::RpcChannelOptions& o) override {
            ++made;
            return real.Create(e, s, c, o);
        }
    } factory(client_->rpc().channel_factory());
    // The refused round comes first because the factory's counter runs on across both rounds: 0
    // after the refusal, then 1 after the success.
    for (int refuse : {1, 0}) {
        std::atomic<int> calls{0};
        std::atomic<int> value{-1};
        // In the second round this passes 0, so the connection is let through.
        Inject(refuse);
        {
            auto creator = boost::make_shared<rpc::StubFactory::ChannelCreator>(
                net::Endpoint(target_), EchoTest::service_full_name(), factory, rpc::RpcChannelOptions(),
                [&](const boost::system::error_code& error, const boost::shared_ptr<rpc::RpcChannel>& channel) {
                    ++calls;
                    value = error.value();
                    // Exactly one of the two is set: a channel without an error, or an error
                    // without a channel.
                    EXPECT_EQ(!channel, !!error);
                });
            creator->Create(client_->rpc().transport());
        }  // the only outside reference is gone before the transport answers
        ASSERT_TRUE(WaitFor([&]() { return calls.load() == 1; }));
        // Catches a second callback, and does so while the counters it would write to still exist
        // in this round.
        Sync(*client_);
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(value.load(), refuse ? static_cast<int>(boost::system::errc::connection_refused) : 0);
        EXPECT_EQ(factory.made.load(), refuse ? 0 : 1);
    }
}

}  // namespace
}  // namespace pyr::test
