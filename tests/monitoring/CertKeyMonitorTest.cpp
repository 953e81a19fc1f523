/*
 * Checks that a certificate/key monitor calls its handler once after both files got new
 * modification times, and that missing files, a second Run or a failing handler do not upset it.
 * The monitor's timer runs on a one-thread provider driven by a manual clock, so a test writes
 * files with chosen times, advances the clock and then looks at the call counter, the log and the
 * number of pending timers. Run has to follow the first Write calls, because it records the times
 * that later checks compare with.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "LogCapture.h"
#include "monitoring/CertKeyMonitor.h"
#include "platform/rpc/AsioPyrProvider.h"

namespace pyr {
namespace {

namespace fs = boost::filesystem;

// Both paths are given to the monitor as they stand, while the fixture writes to root_ + path;
// they meet because PYR_HOST_ROOT is set to root_.
constexpr const char* kCert = "/etc/quorin/pyr/host-cert.pem";
constexpr const char* kKey = "/etc/quorin/pyr/host-privkey.pem";

// The monitor on a one-thread provider whose clock moves only when the test says so; the files live below a
// host root of the test's own, with last-write times the test sets.
class CertKeyMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/pyr-certmon-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        setenv("PYR_HOST_ROOT", root_.c_str(), 1);
        fs::create_directories(root_ + "/etc/quorin/pyr");
        Logger::logLevel = 5;
        // The clock is handed over in the options, before the provider is built and its thread
        // starts, so no timer is measured against real time.
        clock_ = std::make_shared<ManualClock>();
        AsioPyrProvider::Options options;
        options.manualClock = clock_;
        provider_ = std::make_unique<AsioPyrProvider>(options);
        provider_->RunAsync(1);
    }

    void TearDown() override {
        // The monitor holds a plain pointer to the provider's timers, so it goes first. The
        // provider's thread is stopped before the files and the host root disappear.
        monitor_.reset();
        provider_->StopAndWait();
        Logger::logLevel = 4;
        fs::remove_all(root_);
        unsetenv("PYR_HOST_ROOT");
    }

    void Write(const char* path, std::time_t mtime) {
        const std::string full = root_ + path;
        // The temporary stream is closed at the end of this statement. Setting the time before the
        // close would let the flush overwrite it with the current time.
        std::ofstream(full) << "pem " << mtime;
        fs::last_write_time(full, mtime);
    }
    void Remove(const char* path) { fs::remove(root_ + path); }

    void Make(std::function<void()> handler, uint32_t periodMs = 60000) {
        // The handler is moved in, and an empty one is passed on unchanged, which the
        // failing-handler test relies on.
        monitor_ = std::make_unique<CertKeyMonitor>(&provider_->timers(), periodMs, std::move(handler), kCert, kKey);
    }
    void MakeCounting() {
        // The handler runs on the provider's thread while the test thread reads the counter, hence
        // the atomic.
        Make([this] { ++calls_; });
    }
    void WriteBoth(std::time_t mtime) {
        Write(kCert, mtime);
        Write(kKey, mtime);
    }
    // Both files present with that time, a counting handler, Run.
    void RunCounting(std::time_t mtime) {
        WriteBoth(mtime);
        MakeCounting();
        monitor_->Run();
    }

    // Moves the clock and returns once every check that became due has run: the provider's one thread runs
    // what was posted in order, so a marker posted after the advance runs after them.
    void Advance(std::chrono::milliseconds delta) {
        clock_->Advance(delta);
        // The promise is shared with the posted function: if the wait times out, Advance returns
        // while that function may still run later, and it must find the promise alive.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ran = done->get_future();
        provider_->dispatcher().Post([done] { done->set_value(); });
        ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    // Exactly the default period of 60000 ms, so one Tick makes one check due.
    void Tick() { Advance(std::chrono::seconds(60)); }

    std::string root_;
    test::LogCapture capture_;
    std::shared_ptr<ManualClock> clock_;
    std::unique_ptr<AsioPyrProvider> provider_;
    std::unique_ptr<CertKeyMonitor> monitor_;
    std::atomic<int> calls_{0};
};

TEST_F(CertKeyMonitorTest, ActsOnlyOnceBothFilesWereRewritten) {
    RunCounting(1000);
    ASSERT_TRUE(monitor_->IsRunning());
    EXPECT_TRUE(capture_.Contains("CertKeyMonitor::Run started"));

    Tick();
    EXPECT_EQ(calls_, 0);
    // The certificate moves from 1000 to 2000 while the key stays at 1000, so two checks pass
    // without a call. The key's step to 2100 completes the pair, and the times 2000 and 2100
    // become the new base.
    Write(kCert, 2000);
    Tick();
    Tick();
    EXPECT_EQ(calls_, 0) << "a new certificate without its key is half a change";
    Write(kKey, 2100);
    Tick();
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(capture_.Count("Cert change detected. Processing new cert and key"), 1u);
    Tick();
    Tick();
    EXPECT_EQ(calls_, 1) << "the same change is reported once";

    // The reverse order works the same way.
    Write(kKey, 3000);
    Tick();
    EXPECT_EQ(calls_, 1);
    Write(kCert, 3100);
    Tick();
    EXPECT_EQ(calls_, 2);
}

TEST_F(CertKeyMonitorTest, MissingFilesMakeTicksSilentUntilBothComeBack) {
    RunCounting(1000);
    Remove(kCert);
    Remove(kKey);
    // Drops what Run logged, so that an empty capture below speaks for the ticks alone.
    capture_.Clear();
    Tick();
    Tick();
    EXPECT_EQ(calls_, 0);
    EXPECT_TRUE(capture_.Entries().empty());
    // One file back with a new time: still silent, the other is missing.
    Write(kCert, 5000);
    Tick();
    EXPECT_EQ(calls_, 0);
    EXPECT_TRUE(capture_.Entries().empty());
    Write(kKey, 5000);
    Tick();
    // The times recorded by Run survived the gap: both files now show 5000 against 1000, which
    // counts as a change.
    EXPECT_EQ(calls_, 1);
}

TEST_F(CertKeyMonitorTest, RunWithAMissingFileStaysIdleWithoutATimer) {
    // One round with the key missing and one with the certificate missing; either is enough to
    // keep the monitor from starting.
    for (const char* present : {kCert, kKey}) {
        Remove(kCert);
        Remove(kKey);
        Write(present, 1000);
        capture_.Clear();
        MakeCounting();
        monitor_->Run();
        EXPECT_FALSE(monitor_->IsRunning()) << present;
        EXPECT_EQ(clock_->PendingCount(), 0u) << present;
        EXPECT_EQ(
            capture_.Count("Cannot get last modified time for cert and key. Not starting cert change monitoring."), 1u);
    }
}

TEST_F(CertKeyMonitorTest, SecondRunOnlyLogs) {
    RunCounting(1000);
    // Written between the two Run calls on purpose. If the second Run took new times, 2000 would
    // become the base and the tick below would find no change.
    WriteBoth(2000);
    monitor_->Run();
    EXPECT_EQ(capture_.Count("CertKeyMonitor Service Already Running"), 1u);
    // Still one timer; a second one would make two checks fall due per period.
    EXPECT_EQ(clock_->PendingCount(), 1u);
    // The second Run recorded nothing: the change made before it is still seen.
    Tick();
    EXPECT_EQ(calls_, 1);
}

TEST_F(CertKeyMonitorTest, PeriodIsInMilliseconds) {
    RunCounting(1000);
    WriteBoth(2000);
    // One millisecond short of the period, and the next step completes it. A period taken as
    // seconds would leave the count at 0 after both steps.
    Advance(std::chrono::milliseconds(59999));
    EXPECT_EQ(calls_, 0);
    Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(calls_, 1);
}

TEST_F(CertKeyMonitorTest, FailingOrEmptyHandlerIsLoggedAndTheTimerGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> handler;
        const char* text;
    };
    int thrown = 0;
    // Calling an empty std::function throws std::bad_function_call, whose text depends on the
    // standard library, so the second case expects the message only up to that point.
    const Case cases[] = {
        {"throwing",
         [&thrown] {
             ++thrown;
             throw std::runtime_error("handler broke");
         },
         "Error processing modified cert and key. handler broke"},
        {"empty", nullptr, "Error processing modified cert and key. "},
    };
    for (const Case& c : cases) {
        WriteBoth(1000);
        Make(c.handler);
        monitor_->Run();
        capture_.Clear();
        WriteBoth(2000);
        Tick();
        EXPECT_EQ(capture_.Count(c.text), 1u) << c.name;
        // A timer is pending again after the failed call, so the exception did not end the
        // monitoring.
        EXPECT_EQ(clock_->PendingCount(), 1u) << c.name;
        // The throwing handler refers to the local counter, so the monitor that owns it is dropped
        // here rather than in TearDown, when that counter is gone.
        monitor_.reset();
    }
    EXPECT_EQ(thrown, 1);
}

}  // namespace
}  // namespace pyr
