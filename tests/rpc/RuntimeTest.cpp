/*
 * Exercises the pieces the RPC layer runs on: retry delays, timers, the dispatcher, the provider's
 * life cycle, weak callbacks and endpoint parsing. The TimerTest cases advance a manual clock from
 * the test thread while the callbacks run on provider threads, so a test first moves the clock,
 * then waits with WaitFor or Sync, and only then reads its counters. Checks that something did not
 * run use the same flush, as a bare read could come too early.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/rpc/WeakCallback.h"
#include "tests/rpc/RpcTestSupport.h"

namespace pyr::test {
namespace {

// The arguments are the initial delay, the maximum, the multiplier and the number of retries. With
// 100, 1000, 2.0 and 5 the delay doubles up to 800, and the next step of 1600 is cut to 1000.
TEST(RetryPolicyTest, DelaySequences) {
    struct Case {
        RetryPolicy policy;
        std::vector<int64_t> delays;  // then negative
    } cases[] = {
        {RetryPolicy(100, 1000, 2.0, 5), {100, 200, 400, 800, 1000}},
        {RetryPolicy(1, 1, 1.0, 0), {}},
        {RetryPolicy(1000, 5000, 2.0, 2), {1000, 2000}},
        {RetryPolicy(50, 10, 3.0, 3), {50, 50, 50}},  // a maximum below the initial delay keeps the initial
    };
    for (auto& c : cases) {
        for (int64_t d : c.delays) EXPECT_EQ(c.policy.NextDelay(), d);
        // Asked twice, as a spent policy has to stay spent and not start over by itself.
        EXPECT_LT(c.policy.NextDelay(), 0);
        EXPECT_LT(c.policy.NextDelay(), 0);
        // Reset restores both the retries and the initial delay, so the first value comes back. A
        // policy without retries has no first value to compare.
        c.policy.Reset();
        if (!c.delays.empty()) {
            EXPECT_EQ(c.policy.NextDelay(), c.delays.front());
        }
    }
    // With one argument the delay stays constant, and a thousand calls do not use it up.
    RetryPolicy one(250);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(one.NextDelay(), 250);
    RetryPolicy unlimited(1000, 5000, 2.0, RetryPolicy::UNLIMITED);
    for (int i = 0; i < 100; ++i) ASSERT_GT(unlimited.NextDelay(), 0);
    // The sequence runs 1000, 2000, 4000 and then stays at 5000, since 8000 exceeds the maximum.
    EXPECT_EQ(unlimited.NextDelay(), 5000);
    // A copy takes over the current position as well as the settings: it goes on at 5000, not at
    // 1000.
    RetryPolicy copy = unlimited;
    EXPECT_EQ(copy.NextDelay(), 5000);
}

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_shared<ManualClock>();
        AsioPyrProvider::Options options;
        options.manualClock = clock_;
        provider_ = std::make_unique<AsioPyrProvider>(options, "timers");
        // Two threads mean that callbacks may overlap, so the tests below count in atomics.
        provider_->RunAsync(2);
    }
    std::shared_ptr<ManualClock> clock_;
    std::unique_ptr<AsioPyrProvider> provider_;
};

TEST_F(TimerTest, FunctionsRunLaterOnAProviderThreadNeverInsideTheCall) {
    std::mutex mutex;  // held across the calls, as the stub creator holds its own
    std::atomic<int> ran{0};
    std::atomic<bool> onProvider{false};
    TimerPtr timer;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto body = [&]() {
            std::lock_guard<std::mutex> inner(mutex);  // would deadlock if run inline
            onProvider = provider_->InProviderThread();
            ++ran;
        };
        timer = provider_->timers().Schedule(0, body);
        provider_->dispatcher().Post(body);
        // This read cannot race with a provider thread: the body raises the counter only after
        // taking the mutex, which is still held here.
        EXPECT_EQ(ran.load(), 0);
        clock_->Advance(0);
        EXPECT_EQ(ran.load(), 0);
    }
    ASSERT_TRUE(WaitFor([&]() { return ran.load() == 2; }));
    EXPECT_TRUE(onProvider.load());
    EXPECT_TRUE(timer->HasFired());
}

TEST_F(TimerTest, ReleasedOrCancelledOneShotNeverFires) {
    std::atomic<int> ran{0};
    // The surviving timer adds 100 and the other two add 1, so a total of exactly 100 shows which
    // one fired.
    TimerPtr kept = provider_->timers().Schedule(std::chrono::seconds(300), [&]() { ran += 100; });
    TimerPtr cancelled = provider_->timers().Schedule(std::chrono::seconds(300), [&]() { ++ran; });
    provider_->timers().Schedule(std::chrono::seconds(300), [&]() { ++ran; });  // handle dropped at once
    cancelled->Cancel();
    EXPECT_TRUE(cancelled->IsCancelled());
    // Cancelling and dropping the handle both take a timer off the clock at once, which leaves one
    // of three.
    EXPECT_EQ(clock_->PendingCount(), 1u);
    // One second short of the due time, to catch a timer that fires early.
    clock_->Advance(std::chrono::seconds(299));
    Sync(*provider_);
    EXPECT_EQ(ran.load(), 0);
    clock_->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(WaitFor([&]() { return ran.load() == 100; }));
    // Gives a wrongly fired timer the chance to show up before the final count.
    Sync(*provider_);
    EXPECT_EQ(ran.load(), 100);
}

TEST_F(TimerTest, FiredAndCancelledTimersReleaseTheirFunctions) {
    auto owner = std::make_shared<int>(7);
    std::weak_ptr<int> weak = owner;
    TimerPtr fired = provider_->timers().Schedule(std::chrono::minutes(5), [owner]() {});
    TimerPtr cancelled = provider_->timers().Schedule(std::chrono::minutes(5), [owner]() {});
    // From here on only the two timer functions keep the object alive, so the weak pointer expires
    // only when both have been released, one by firing and one by Cancel.
    owner.reset();
    cancelled->Cancel();
    clock_->Advance(std::chrono::minutes(5));
    ASSERT_TRUE(WaitFor([&]() { return fired->HasFired(); }));
    ASSERT_TRUE(WaitFor([&]() { return weak.expired(); }));  // both handles still held, the functions are gone
}

TEST_F(TimerTest, RepeatedTimerFiresOncePerPeriodUntilReleased) {
    std::atomic<int> ran{0};
    TimerPtr timer = provider_->timers().ScheduleRepeated(std::chrono::minutes(30), [&]() { ++ran; });
    for (int i = 1; i <= 3; ++i) {
        clock_->Advance(std::chrono::minutes(30));
        // Waiting for the count alone is not enough: the next period must also be armed, or the
        // following Advance could find no timer to fire.
        ASSERT_TRUE(WaitFor([&]() { return ran.load() == i && clock_->PendingCount() == 1; }));
    }
    timer.reset();
    EXPECT_EQ(clock_->PendingCount(), 0u);
    clock_->Advance(std::chrono::minutes(30));
    Sync(*provider_);
    EXPECT_EQ(ran.load(), 3);
}

TEST(RealClockTimerTest, SteadyTimersFireAndCancel) {
    AsioPyrProvider provider;
    provider.RunAsync(1);
    std::atomic<int> ran{0};
    TimerPtr fired = provider.timers().Schedule(std::chrono::milliseconds(1), [&]() { ++ran; });
    TimerPtr cancelled = provider.timers().Schedule(std::chrono::milliseconds(1), [&]() { ran += 100; });
    // Dropping the handle cancels the timer, which is also why the other handle is kept in a
    // variable until the end.
    cancelled.reset();
    ASSERT_TRUE(WaitFor([&]() { return ran.load() == 1; }));
    provider.StopAndWait(false);
    EXPECT_EQ(ran.load(), 1);
}

TEST(DispatcherTest, PostsRunInOrderAndNothingRunsAfterStopAndWait) {
    auto provider = std::make_unique<AsioPyrProvider>();
    // A single thread is what makes the order checkable; with two, neighbouring functions could
    // overtake each other.
    provider->RunAsync(1);
    std::vector<int> order;
    std::mutex mutex;
    for (int i = 0; i < 100; ++i)
        provider->dispatcher().Post([&, i]() {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
        });
    // Its own post queues behind the hundred, so they have all run when it returns.
    Sync(*provider);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(order.size(), 100u);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    }
    provider->StopAndWait(true);
    std::atomic<bool> late{false};
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> posted = sentinel;
    // The function owns a copy of the sentinel, so the weak pointer tells whether the function
    // itself was destroyed, not merely left unrun.
    provider->dispatcher().Post([&late, sentinel]() { late = true; });
    sentinel.reset();
    provider->RunAsync(1);  // a stopped provider does not start again
    EXPECT_FALSE(provider->IsRunning());
    // Once the provider is gone no callback of it can run any more: the function was dropped unrun.
    provider.reset();
    EXPECT_TRUE(posted.expired());
    EXPECT_FALSE(late.load());
}

TEST(ProviderTest, RunBlocksTheCallingThreadUntilStopped) {
    AsioPyrProvider provider;
    std::atomic<bool> ran{false};
    provider.dispatcher().Post([&]() { ran = true; });
    std::thread stopper([&]() {
        // Stops the provider only after the queued function ran; should it not run, the time limit
        // still lets Run return and the test fail instead of hang.
        WaitFor([&]() { return ran.load(); });
        provider.StopAndWait(false);
    });
    provider.Run(1);
    stopper.join();
    EXPECT_TRUE(ran.load());
}

TEST(WeakCallbackTest, DoesNothingOnceTheOwnerIsGone) {
    struct Owner {
        int zero = 0, one = 0, two = 0;
        void Zero() { ++zero; }
        void One(int a) { one += a; }
        void Two(const std::string& a, int b) { two += static_cast<int>(a.size()) + b; }
    };
    auto owner = boost::make_shared<Owner>();
    WeakCallback0<Owner> c0(owner, &Owner::Zero);
    WeakCallback1<Owner, int> c1(owner, &Owner::One);
    WeakCallback2<Owner, const std::string&, int> c2(owner, &Owner::Two);
    boost::function<void(int)> f1 = c1;
    c0();
    f1(5);
    c2(std::string("abc"), 1);
    EXPECT_EQ(owner->zero, 1);
    EXPECT_EQ(owner->one, 5);
    // The length of "abc" plus 1 gives 4.
    EXPECT_EQ(owner->two, 4);
    // Drops the last strong reference, so this also shows that the callbacks, including the copy
    // inside f1, do not keep their owner alive.
    owner.reset();
    c0();
    f1(5);
    c2(std::string("abc"), 1);  // nothing to reach, nothing happens
}

TEST(EndpointTest, ParsesTheTwoForms) {
    net::Endpoint tcp("tcp://127.0.0.1:2480");
    EXPECT_TRUE(tcp.IsTcp());
    EXPECT_EQ(tcp.host(), "127.0.0.1");
    EXPECT_EQ(tcp.port(), 2480);
    EXPECT_TRUE(tcp.IsLoopback());
    net::Endpoint peer("pyr://0f0e0d0c-0b0a-0908-0706-050403020100");
    EXPECT_TRUE(peer.IsPeerId());
    EXPECT_EQ(peer.id(), "0f0e0d0c-0b0a-0908-0706-050403020100");
    // In order: nothing at all, no host, no port, a port above 65535, a negative port, an unknown
    // scheme and an empty peer id.
    for (const char* bad : {"", "tcp://", "tcp://host", "tcp://h:70000", "tcp://h:-1", "udp://h:1", "pyr://"})
        EXPECT_FALSE(net::Endpoint(bad).valid()) << bad;
    EXPECT_FALSE(net::Endpoint("tcp://10.0.0.1:1").IsLoopback());
    // An IPv6 host stands in brackets so that its colons are not taken for the port separator.
    EXPECT_TRUE(net::Endpoint("tcp://[::1]:1").IsLoopback());
}

}  // namespace
}  // namespace pyr::test
