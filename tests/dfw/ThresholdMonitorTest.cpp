/*
 * Exercises a threshold monitor on its own and then the manager that looks after monitors by name,
 * type and freshness. Samples go in through Update, AddSample or UpdateMonitor, and the cases read
 * back public counters, window peaks, snapshots and captured log text. The fixture replaces the
 * clock, which makes peak times and ages exact; a case moves it by hand when time has to pass.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "dfw/DfwClock.h"
#include "dfw/ThresholdMonitor.h"

namespace pyr::dfw::test {
namespace {

class ThresholdMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        now = 1700000000;
        // The lambda captures nothing and reads the static now, so a case that adds to now moves
        // the clock without installing it again.
        SetDfwClockForTest([] { return now; });
        savedLevel_ = pyr::Logger::logLevel;
        pyr::Logger::logLevel = 5;
    }
    void TearDown() override {
        SetDfwClockForTest(nullptr);
        pyr::Logger::logLevel = savedLevel_;
    }

    static inline time_t now = 0;
    pyr::test::LogCapture capture;

private:
    int savedLevel_ = 4;
};

// One sample on the other side resets the opposite count but changes no state by itself. After the
// tenth 95 raises the event, a 50 gives over 0 and below 1 with the event still up, eight samples
// of 90 bring below to 9, and the next 90 clears it.
TEST_F(ThresholdMonitorTest, RaiseAndClearFollowTheTolerance) {
    // Each step: samples fed, then whether the event is raised, over count, below count.
    struct Step {
        const char* name;
        std::vector<uint32_t> samples;
        bool raised;
        uint32_t over;
        uint32_t below;
    } steps[] = {
        {"nine above stay clear", std::vector<uint32_t>(9, 95), false, 9, 0},
        {"the tenth raises", {95}, true, 10, 0},
        {"a low sample starts the below count", {50}, true, 0, 1},
        {"a sample equal to the threshold counts as below", std::vector<uint32_t>(8, 90), true, 0, 9},
        {"the tenth at or below clears", {90}, false, 0, 10},
        {"above again restarts the over count", {91}, false, 1, 0},
    };
    // The same monitor runs through all steps, so each expected count builds on the steps before
    // it and the table cannot be reordered.
    ThresholdMonitor monitor("dfw-cpu", kMonitorDfwCpu, 90, 10);
    for (const Step& step : steps) {
        for (uint32_t sample : step.samples) monitor.Update(sample);
        EXPECT_EQ(monitor.raised, step.raised) << step.name;
        EXPECT_EQ(monitor.overCount, step.over) << step.name;
        EXPECT_EQ(monitor.belowCount, step.below) << step.name;
    }
    // A count of exactly one shows that the text is logged at the transition and not for each
    // further sample. The current value is the sample that tipped it, 95 and then 90.
    EXPECT_EQ(capture.Count("dfw-cpu threshold event is raised. Threshold value is 90; current value is 95."), 1u);
    EXPECT_EQ(capture.Count("errorCode=\"QEN11015\""), 1u);
    EXPECT_EQ(capture.Count("dfw-cpu threshold event is cleared. Threshold value is 90; current value is 90."), 1u);
}

TEST_F(ThresholdMonitorTest, ThresholdChanges) {
    ThresholdMonitor monitor("h1", kMonitorHeap, 80, 3);
    for (int i = 0; i < 3; ++i) monitor.Update(85);
    ASSERT_TRUE(monitor.raised);
    ASSERT_NE(monitor.eventTime, 0);

    // No low samples are fed here: the change itself drops the event although the tolerance is 3,
    // and the event time and both counts go back to 0.
    monitor.SetThreshold(95);
    EXPECT_FALSE(monitor.raised) << "raising the threshold clears at once";
    EXPECT_EQ(monitor.eventTime, 0);
    EXPECT_EQ(monitor.overCount, 0u);
    EXPECT_EQ(monitor.belowCount, 0u);
    EXPECT_EQ(capture.Count("Threshold for monitor(h1) changed from 80 to 95."), 1u);

    monitor.SetThreshold(50);
    EXPECT_FALSE(monitor.raised) << "lowering it raises nothing";
    monitor.SetThreshold(50);
    // The fragment leaves out the values so that it matches both real changes, 80 to 95 and 95 to
    // 50.
    EXPECT_EQ(capture.Count("Threshold for monitor(h1) changed"), 2u) << "an equal threshold logs nothing";
}

TEST_F(ThresholdMonitorTest, WindowPeaks) {
    ThresholdMonitor monitor("m", kMonitorHeap, 90, 10);
    // Fills exactly one window: kWindowSamples - 1 zeros, then the peak as the sample that closes
    // it.
    auto window = [&](uint32_t peak) {
        for (uint32_t i = 0; i + 1 < ThresholdMonitor::kWindowSamples; ++i) monitor.AddSample(0);
        monitor.AddSample(peak);
    };
    window(0);
    EXPECT_TRUE(monitor.windowPeaks.empty()) << "an all-zero window before any peak is dropped";
    EXPECT_EQ(monitor.windowCount, 0u);
    window(5);
    window(0);
    EXPECT_EQ(monitor.windowPeaks, (std::deque<uint32_t>{5, 0})) << "once a peak is held, zero windows count";

    // Peaks run from 1 to 100 and start over, so neighbours differ and a dropped entry shows at
    // the front. i = 0 gives 1, i = 1 gives 2, and i = 287 gives 88, which is also 288 % 100. The
    // earlier 5 and 0 are pushed out too.
    for (uint32_t i = 0; i < 288; ++i) window(i % 100 + 1);
    ASSERT_EQ(monitor.windowPeaks.size(), ThresholdMonitor::kMaxWindowPeaks);
    EXPECT_EQ(monitor.windowPeaks.front(), 2u) << "the oldest of the 288 windows is gone";
    EXPECT_EQ(monitor.windowPeaks.back(), 288u % 100);
}

TEST_F(ThresholdMonitorTest, PeaksAndSamples) {
    ThresholdMonitor monitor("m", kMonitorHeap, 90, 10);
    uint32_t value = 1;
    time_t when = 1;
    // The outputs start at 1, so a value left unwritten would fail. Without window peaks the
    // answer is 0 at the current time.
    monitor.GetSamples(value, when);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(when, now);

    monitor.windowPeaks = {40, 70, 70, 20};
    monitor.GetSamples(value, when);
    EXPECT_EQ(value, 70u);
    EXPECT_EQ(when, now - 900) << "the oldest of equal peaks";

    // The 70s were written straight into windowPeaks, so the peak ever comes from AddSample alone
    // and is 30, not 70.
    monitor.AddSample(30);
    time_t first = now;
    now += 10;
    monitor.AddSample(30);
    monitor.GetPeakEver(value, when);
    EXPECT_EQ(value, 30u);
    EXPECT_EQ(when, first) << "an equal sample keeps the earlier time";
}

TEST_F(ThresholdMonitorTest, PeakAgeTexts) {
    // The day part appears for 90061 seconds, 1d 01:01:01, and is left out for 3600. Age 0 reads
    // as dashes, the same text as for a monitor that was never updated, however much time has
    // passed.
    struct Case {
        time_t age;
        bool neverPeaked;
        const char* text;
    } cases[] = {
        {86400 + 3600 + 60 + 1, false, "1d 01:01:01"},
        {59, false, "00:00:59"},
        {0, false, "--:--:--"},
        {3600, false, "01:00:00"},
        {60, false, "00:01:00"},
        {100, true, "--:--:--"},
    };
    // The clock keeps advancing from case to case, which does not matter because each case builds
    // its own manager and adds the age after the update.
    for (const Case& c : cases) {
        ThresholdManager manager;
        ThresholdMonitor prototype("heap", kMonitorHeap, 90, 10);
        ASSERT_TRUE(manager.CreateMonitor(prototype));
        if (!c.neverPeaked) manager.UpdateMonitor("heap", 40, 12, 100);
        now += c.age;
        std::vector<DfwThresholdInfo> info;
        GetDfwThresholdInfo(manager, info);
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].timeSincePeak, c.text) << c.age;
        EXPECT_EQ(info[0].customValue1, c.neverPeaked ? 0u : 12u);
        EXPECT_EQ(info[0].customValue2, c.neverPeaked ? 0u : 100u);
        EXPECT_EQ(info[0].peakEver, c.neverPeaked ? 0u : 40u);
    }
}

TEST_F(ThresholdMonitorTest, ManagerCreateUpdateAndStaleDeletion) {
    ThresholdManager manager;
    EXPECT_TRUE(manager.CreateMonitor(ThresholdMonitor("b", kMonitorHeap, 80, 1)));
    EXPECT_FALSE(manager.CreateMonitor(ThresholdMonitor("b", kMonitorHeap, 10, 1)));
    EXPECT_EQ(capture.Count("Create monitor: b already existed"), 1u);
    EXPECT_EQ(capture.Count("Created monitor: N(b), V(80), T(1)"), 1u);
    EXPECT_FALSE(manager.UpdateMonitor("zz", 1, 0, 0));
    EXPECT_EQ(capture.Count("Update monitor: zz does not exist"), 1u);
    EXPECT_TRUE(manager.CreateMonitor(ThresholdMonitor("a", kMonitorDfwCpu, 80, 1)));

    // b raised; then a is updated every cycle and b no more.
    ASSERT_TRUE(manager.UpdateMonitor("b", 95, 0, 0));
    // One missed cycle is tolerated: b was updated before the first mark and outlives cycle 1,
    // then goes in cycle 2 with no update in between. The clear is logged with value 0, not with
    // the last 95.
    for (int cycle = 1; cycle <= 2; ++cycle) {
        manager.MarkAllStale();
        manager.UpdateMonitor("a", 10, 0, 0);
        manager.DeleteStaleMonitors();
        EXPECT_EQ(manager.HasMonitor("b"), cycle == 1) << "cycle " << cycle;
    }
    EXPECT_TRUE(manager.HasMonitor("a"));
    EXPECT_EQ(capture.Count("Deleting staled monitor: b"), 1u);
    EXPECT_EQ(capture.Count("b threshold event is cleared. Threshold value is 80; current value is 0."), 1u);

    manager.SetTypeThreshold(kMonitorDfwCpu, 70);
    auto snapshots = manager.GetMonitorSnapshots();
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots.at("a").threshold, 70u);
}

TEST_F(ThresholdMonitorTest, TopMonitor) {
    ThresholdManager manager;
    uint32_t value = 9;
    uint32_t size = 9;
    std::string name = "x";
    // Without a monitor of the type the call returns false and still overwrites value and name,
    // hence the start values 9 and x.
    EXPECT_FALSE(manager.GetTopMonitor(kMonitorHeap, value, size, name));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(name, "");

    for (const char* heap : {"h1", "h2", "h3"}) manager.CreateMonitor(ThresholdMonitor(heap, kMonitorHeap, 90, 10));
    manager.CreateMonitor(ThresholdMonitor("dfw-cpu", kMonitorDfwCpu, 90, 10));
    EXPECT_TRUE(manager.GetTopMonitor(kMonitorHeap, value, size, name));
    EXPECT_EQ(name, "h3") << "a monitor at 0 is still taken, the last one of a tie";

    // h1 and h2 tie at 40 and the later one wins; the size is the last argument of its update,
    // 200. dfw-cpu is higher at 95 but has another type, so it must not be picked.
    manager.UpdateMonitor("h1", 40, 4, 100);
    manager.UpdateMonitor("h2", 40, 4, 200);
    manager.UpdateMonitor("h3", 39, 4, 300);
    manager.UpdateMonitor("dfw-cpu", 95, 0, 0);
    EXPECT_TRUE(manager.GetTopMonitor(kMonitorHeap, value, size, name));
    EXPECT_EQ(name, "h2");
    EXPECT_EQ(value, 40u);
    EXPECT_EQ(size, 200u);
}

}  // namespace
}  // namespace pyr::dfw::test
