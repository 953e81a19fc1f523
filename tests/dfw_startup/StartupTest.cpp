/*
 * Checks the DFW start-up and shutdown functions: what they hand to the peers, which threads they
 * create, how they react when a thread cannot be created, and what a certificate change sets off.
 * Recording peers write into one ordered event list, and hooks replace thread creation, sleeping
 * and process exit. The threads are real, so the hooks and peers must stay in place until the last
 * one has returned. Much of the tested state is global to the process, and the fixture resets it
 * on both sides of a case.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "ExitRecorder.h"
#include "LogCapture.h"
#include "core/ProcessExit.h"
#include "dfw/CDFWCollector.h"
#include "dfw/DFWKPRService.h"
#include "dfw/DfwPeers.h"
#include "dfw/DfwPollThread.h"
#include "dfw/DfwStartup.h"
#include "keeldb/KeelDbClientExporter.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "platform/sim/SimHost.h"

namespace pyr::dfw::test {
namespace {

using pyr::test::Eventually;
using pyr::test::ExitRecorder;

// What the start-up hands the upper folders, in order.
class Events {
public:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

class RecordingFlowAnalytics : public FlowAnalyticsPeer {
public:
    explicit RecordingFlowAnalytics(Events& events) : events_(events) {}
    bool Init(bool standalone) override {
        events_.Add(std::string("lumo init ") + (standalone ? "true" : "false"));
        return true;
    }
    void SetKeeldbClient(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>&) override {
        events_.Add("lumo keeldb");
    }
    void Deinit() override { events_.Add("lumo deinit"); }
    bool IsFlowExportEnabled() const override { return exportEnabled; }
    // Off by default; the certificate case turns it on between two calls to get both reactions.
    bool exportEnabled = false;

private:
    Events& events_;
};

class RecordingIpfix : public IpfixPeer {
public:
    explicit RecordingIpfix(Events& events) : events_(events) {}
    void SetKeeldbClient(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>&) override {
        events_.Add("ipfix keeldb");
    }
    void StackPollThread() override { events_.Add("stack poll thread"); }

private:
    Events& events_;
};

class RecordingCli : public CliPeer {
public:
    explicit RecordingCli(Events& events) : events_(events) {}
    void GetInstance() override { events_.Add("cli instance"); }
    void RegisterCommands() override { events_.Add("cli commands"); }

private:
    Events& events_;
};

// The DFW threads' sleeps wait for the test: each thread's sleep blocks until the test lets the sleeps go.
class SleepGate {
public:
    void Sleep(unsigned seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        slept_.push_back(seconds);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    // True once at least count threads are inside Sleep together, false after 20 seconds.
    bool WaitForSleepers(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= count; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
    std::vector<unsigned> slept_;
};

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedLevel_ = pyr::Logger::logLevel;
        pyr::Logger::logLevel = 5;
        sim::SimHost::Instance().Reset();
        ResetDfwStartForTest();
        CDFWCollector::GetInstance()->ResetForTest();
        // The fixture keeps its own pointer to this peer so that a case can change exportEnabled
        // later.
        flowAnalytics = std::make_shared<RecordingFlowAnalytics>(events);
        DfwPeers::SetFlowAnalytics(flowAnalytics);
        DfwPeers::SetIpfix(std::make_shared<RecordingIpfix>(events));
        DfwPeers::SetCli(std::make_shared<RecordingCli>(events));
        ExitRecorder::calls = 0;
        // Starts at -1 so that a recorded status of 0 can be told from no exit at all.
        ExitRecorder::status = -1;
        previousExit_ = SetExitFunction(&ExitRecorder::Record);
    }
    void TearDown() override {
        // The threads see the stop flag after a sleep that returns at once.
        SetDfwStopFlag(1);
        SetDfwSleepForTest([](unsigned) {});
        // Nothing below may run earlier, because a live thread could still use the peers, the
        // sleep hook or the collector.
        EXPECT_TRUE(Eventually([] { return running.load() == 0; }));
        SetExitFunction(previousExit_);
        SetDfwThreadCreatorForTest(nullptr);
        SetDfwSleepForTest(nullptr);
        DfwPeers::SetFlowAnalytics(nullptr);
        DfwPeers::SetIpfix(nullptr);
        DfwPeers::SetCli(nullptr);
        ResetDfwStartForTest();
        CDFWCollector::GetInstance()->ResetForTest();
        pyr::Logger::logLevel = savedLevel_;
    }

    // Thread creation recorded by name; the named one fails with EAGAIN, the others start for real and are
    // counted until their body returns, so that no test ends while one of them runs.
    void CreateThreads(const std::string& failing = std::string()) {
        // The name is captured by value because the hook outlives this call. The default empty
        // name matches no thread, so all of them start.
        SetDfwThreadCreatorForTest([this, failing](const char* name, pthread_t* thread, void* (*body)(void*)) {
            // Recorded before the failure is decided, so an attempt that fails is in the list too.
            events.Add(std::string("thread ") + name);
            if (failing == name) return EAGAIN;
            // Counted before the thread exists, since a short body could return and count down
            // before pthread_create comes back. A failed creation takes the count back.
            ++running;
            // Belongs to the new thread, which deletes it through the unique_ptr in Run. If the
            // creation fails no thread will do so, and it is deleted here.
            auto* started = new Body{body};
            int rc = pthread_create(thread, nullptr, &Body::Run, started);
            if (rc != 0) {
                delete started;
                --running;
            }
            return rc;
        });
    }
    // pthread_create passes on a single pointer, so the real body travels in this object and Run
    // can count down after it returns.
    struct Body {
        void* (*body)(void*);
        static void* Run(void* arg) {
            std::unique_ptr<Body> self(static_cast<Body*>(arg));
            self->body(nullptr);
            --running;
            return nullptr;
        }
    };
    // Static because Body::Run has no fixture to refer to.
    static inline std::atomic<int> running{0};
    size_t Logged(const std::string& fragment) const { return capture.Count(fragment); }

    Events events;
    std::shared_ptr<RecordingFlowAnalytics> flowAnalytics;
    pyr::test::LogCapture capture;

private:
    int savedLevel_ = 4;
    ExitFunction previousExit_ = nullptr;
};

std::vector<std::string> Threads(const std::vector<std::string>& events) {
    std::vector<std::string> threads;
    for (const std::string& event : events) {
        // Matches only at the start of the text, so the peer's event "stack poll thread" is not
        // counted as a created thread.
        if (event.rfind("thread ", 0) == 0) threads.push_back(event);
    }
    return threads;
}

TEST_F(StartupTest, RegisterCliAndInitInOrder) {
    dfwRegisterCLI();
    EXPECT_EQ(Logged("dfwRegisterCLI called"), 1u);
    auto holder = boost::make_shared<pyr::keeldb::KeelDbClientExporter>(false, true);
    EXPECT_EQ(dfwStatsInit(holder), 0);
    // The order is part of the check: CLI registration first, then flow analytics is initialized
    // before either peer receives the client.
    EXPECT_EQ(events.Get(), (std::vector<std::string>{"cli instance", "cli commands", "lumo init false", "ipfix keeldb",
                                                      "lumo keeldb"}));
    EXPECT_EQ(Logged("TARN Threshold Manager started."), 1u);
    EXPECT_EQ(Logged("Created KPR Service instance"), 1u);
    EXPECT_EQ(Logged("Added KPR Service monitor for entity type 2."), 1u);
    // No host certificate below the host root: the monitor stays idle, installed once.
    EXPECT_EQ(Logged("Installed certificate/key monitor."), 1u);
    // A repeated initialization succeeds as well, but must not install a second certificate
    // monitor.
    EXPECT_EQ(dfwStatsInit(holder), 0);
    EXPECT_EQ(Logged("Installed certificate/key monitor."), 1u) << "the monitor is installed once";
    CDFWKPRService::GetInstance()->ResetForTest();
}

TEST_F(StartupTest, SecondStartIsRefused) {
    SleepGate gate;
    SetDfwSleepForTest([&](unsigned seconds) { gate.Sleep(seconds); });
    CreateThreads();
    // Without the aggregation service three threads are created, and aggSvcThread is not among
    // them.
    EXPECT_EQ(dfwStatsStart(false), 0);
    EXPECT_TRUE(IsDfwStarted());
    EXPECT_EQ(Threads(events.Get()), (std::vector<std::string>{"thread dfwStatsPollThread", "thread dfwThMonitorThread",
                                                               "thread opsStackPollThr"}));
    EXPECT_EQ(Logged("Launching polling thread completed."), 1u);
    EXPECT_EQ(Logged("Launching threshold monitor thread completed."), 1u);
    EXPECT_EQ(Logged(" OpsStackPollThr thread launch completed."), 1u);

    EXPECT_EQ(dfwStatsStart(false), -1);
    EXPECT_EQ(Logged("start failed - already started."), 1u);
    EXPECT_EQ(Threads(events.Get()).size(), 3u) << "no thread is created";

    // Stop: the cycles in progress end, both threads see the flag after their sleep and log their exit.
    ASSERT_TRUE(gate.WaitForSleepers(2));
    // The gate is still closed, so neither loop can end yet. That the stop returns at all shows
    // that it does not wait for them.
    EXPECT_EQ(dfwStatsStop(), 0);
    std::vector<std::string> texts = capture.Texts();
    EXPECT_EQ(
        std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("completed", 0) == 0; }),
        1);
    gate.Open();
    // Both exits are awaited inside the case because the sleep hook refers to the local gate.
    EXPECT_TRUE(Eventually([&] { return Logged("Exiting dfwStatsPollThread") == 1; }));
    EXPECT_TRUE(Eventually([&] { return Logged("Exiting dfwThMonitorThread") == 1; }));
    EXPECT_TRUE(IsDfwStarted()) << "the stop does not clear the started flag";
    // As the started flag survives the stop, another start in the same process is refused just
    // like the second one.
    EXPECT_EQ(dfwStatsStart(false), -1);
    std::vector<std::string> all = events.Get();
    EXPECT_NE(std::find(all.begin(), all.end(), "lumo deinit"), all.end());
    // dfwRegisterCLI is not called in this case, so the start or the stop asks for the CLI
    // instance itself.
    EXPECT_NE(std::find(all.begin(), all.end(), "cli instance"), all.end());
}

TEST_F(StartupTest, FailingThreadsAreLoggedAndTheStackPollThreadStillStarts) {
    // What follows a failure depends on the thread. A failed polling thread skips the aggregation
    // and threshold threads and leaves DFW not started; a failed threshold thread also leaves it
    // not started; a failed aggregation thread is only logged. The stack poll thread is tried in
    // all four cases, and its error alone becomes the return value, although DFW then counts as
    // started.
    struct Case {
        const char* failing;
        bool aggSvc;
        std::vector<std::string> threads;
        const char* text;
        int result;
        bool started;
    } cases[] = {
        {"dfwThMonitorThread",
         false,
         {"thread dfwStatsPollThread", "thread dfwThMonitorThread", "thread opsStackPollThr"},
         "Launching threshold monitor thread failed with rc(11).",
         0,
         false},
        {"dfwStatsPollThread",
         true,
         {"thread dfwStatsPollThread", "thread opsStackPollThr"},
         "Launching polling thread failed with rc(11).",
         0,
         false},
        {"aggSvcThread",
         true,
         {"thread dfwStatsPollThread", "thread aggSvcThread", "thread dfwThMonitorThread", "thread opsStackPollThr"},
         "Launching AggSvc thread failed with rc(11).",
         0,
         true},
        {"opsStackPollThr",
         false,
         {"thread dfwStatsPollThread", "thread dfwThMonitorThread", "thread opsStackPollThr"},
         "Launching opsStackPollThr thread failed with rc (11) error Resource temporarily unavailable",
         EAGAIN,
         true},
    };
    // The started threads end at once: the stop flag is set before their first sleep returns.
    SetDfwSleepForTest([](unsigned) {});
    for (const Case& c : cases) {
        ResetDfwStartForTest();
        SetDfwStopFlag(1);
        // The event list grows over all cases, so each one compares just the part added after this
        // point.
        size_t before = Threads(events.Get()).size();
        CreateThreads(c.failing);
        EXPECT_EQ(dfwStatsStart(c.aggSvc), c.result) << c.failing;
        std::vector<std::string> threads = Threads(events.Get());
        EXPECT_EQ(std::vector<std::string>(threads.begin() + before, threads.end()), c.threads) << c.failing;
        // The hook returns EAGAIN, which is the 11 in these texts. Each text belongs to one case,
        // so a count of 1 also holds after the later cases.
        EXPECT_EQ(Logged(c.text), 1u) << c.failing;
        EXPECT_EQ(IsDfwStarted(), c.started) << c.failing;
    }
    // One error record for each of the four failures.
    EXPECT_EQ(capture.Count("errorCode=\"QEN11006\""), 4u);
}

// The certificate restart runs on a timer thread of the holder's provider, the very provider it stops.
TEST_F(StartupTest, StopFromATimerOfTheHoldersProviderReturns) {
    auto holder = boost::make_shared<pyr::keeldb::KeelDbClientExporter>(false, true);
    ResetDfwStartForTest();
    EXPECT_EQ(dfwStatsInit(holder), 0);
    CDFWKPRService::GetInstance()->ResetForTest();
    // With a single provider thread, the timer callback below occupies the only thread that the
    // stop could wait for.
    holder->provider_->RunAsync(1);
    std::atomic<bool> wentOn{false};
    auto timer = holder->provider_->timers().Schedule(std::chrono::milliseconds(1), [&] {
        dfwStatsStop();
        // Set only if dfwStatsStop returned. A stop that waited for its own thread would leave it
        // false, and the check below would fail.
        wentOn = true;
    });
    EXPECT_TRUE(Eventually([&] { return wentOn.load(); }));
    EXPECT_FALSE(holder->provider_->IsRunning());
}

TEST_F(StartupTest, CertificateChange) {
    std::vector<unsigned> sleeps;
    // Records the length and returns at once, so the 10 seconds before the exit cost no time here.
    SetDfwSleepForTest([&](unsigned seconds) { sleeps.push_back(seconds); });
    OnHostCertificateChanged();
    EXPECT_EQ(capture.Count("Host certificate or key was changed. LUMO was not enabled. Ignored."), 1u);
    // Without flow export the change has no effect beyond the log record: no sleep and no exit.
    EXPECT_EQ(ExitRecorder::calls.load(), 0);
    EXPECT_TRUE(sleeps.empty());

    flowAnalytics->exportEnabled = true;
    // The exit function only records here, so the call returns and the steps before the exit can
    // be checked: the collector is stopping, the stop flag is set, and there was a single sleep of
    // 10 seconds.
    OnHostCertificateChanged();
    EXPECT_EQ(capture.Count("Host certificate or key was changed. Exiting and restarting exporter."), 1u);
    EXPECT_TRUE(CDFWCollector::GetInstance()->IsStopping());
    EXPECT_EQ(GetDfwStopFlag(), 1);
    EXPECT_EQ(sleeps, std::vector<unsigned>{10});
    EXPECT_EQ(ExitRecorder::calls.load(), 1);
    EXPECT_EQ(ExitRecorder::status.load(), 0);
}

}  // namespace
}  // namespace pyr::dfw::test
