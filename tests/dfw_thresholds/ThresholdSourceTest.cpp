/*
 * Tests how device figures and heap script output become monitors, and what follows from them: log
 * lines, alarms, removal of monitors and the exit of the process. The fixture writes the simulated
 * firewall state and the script's text, then calls a single check on the source or a whole cycle
 * on its own ThresholdManager instance, and reads copies of the monitors. Cycles sample nothing
 * until a full sync has been delivered, so SetUp sends an empty one. Sleeping and exiting go
 * through replaceable functions that record the call, which lets a test go on past the point where
 * the process would end. Two tests also check the parsers on their own.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AlarmTestSupport.h"
#include "ExitRecorder.h"
#include "core/ProcessExit.h"
#include "dfw/CDFWCollector.h"
#include "dfw/DfwClock.h"
#include "dfw/DfwPollThread.h"
#include "dfw/TarnThresholds.h"
#include "dfw/TarnThresholdsConfig.h"
#include "dfw/ThresholdMonitor.h"
#include "platform/eventsource/EventSourceControl.h"
#include "platform/host/QrkuserCompat.h"
#include "platform/sim/SimHost.h"

namespace pyr::dfw::test {
namespace {

using pyr::test::ExitRecorder;

// Collects the requested pauses, so tests can check them without waiting. At file scope a lambda
// without captures can reach it.
std::vector<unsigned> sleeps;

// The firewall side's threshold set-up of its own on the simulated device, with the sample host's heap script
// below a host root of the test's own, alarms recorded by the event-source stand-in.
class ThresholdSourceTest : public pyr::test::AlarmTest {
protected:
    void SetUp() override {
        AlarmTest::SetUp();
        AlarmManager::CreateInstance();
        std::filesystem::create_directories(root_ + "/bin");
        std::filesystem::copy_file(std::string(PYR_SOURCE_DIR) + "/sim/hosts/smartnic/bin/tarn_heap_stats.sh",
                                   root_ + "/bin/tarn_heap_stats.sh");
        // No script lines by default, so a test sees only the heap monitors it asks for.
        SetHeapStats("");
        SetDevice(50, 1000, 250);
        instance = ThresholdManager::MakeInstance();
        // The cast is unchecked and relies on MakeInstance building this very class. The pointer
        // is borrowed from the instance and must not be used after the reset in TearDown.
        source = static_cast<CTarnThresholdsHYV*>(instance->source.get());
        manager = instance->manager;
        // Without this empty full sync each Cycle would be skipped. It carries no profile, so the
        // thresholds stay at the defaults 90, 90 and 80.
        instance->config->MonitorCallback({}, true);
        sleeps.clear();
        SetDfwSleepForTest([](unsigned seconds) { sleeps.push_back(seconds); });
        ExitRecorder::calls = 0;
        ExitRecorder::status = -1;
        // From here on an exit is only recorded and control returns to the caller. The former
        // function is kept so that TearDown can put it back.
        previousExit_ = SetExitFunction(&ExitRecorder::Record);
        CDFWCollector::GetInstance()->ResetForTest();
    }
    void TearDown() override {
        SetExitFunction(previousExit_);
        SetDfwSleepForTest(nullptr);
        QrkuserCompat_SetForkExecFailureForTest(0);
        instance.reset();
        CDFWCollector::GetInstance()->ResetForTest();
        AlarmTest::TearDown();
    }

    // Replaces the whole text. The temporary stream is destroyed at the end of the statement,
    // which writes and closes the file before a check can run the script.
    void SetHeapStats(const std::string& text) {
        std::ofstream(root_ + "/bin/tarn_heap_stats.txt", std::ios::trunc) << text;
    }
    // The module's CPU figure and its "tarn-state" heap with the session pool "pfstatepl".
    static void SetDevice(uint8_t cpu, int32_t maxSessions, uint64_t sessions) {
        sim::SimHost::Instance().UpdateFirewall([&](sim::FirewallState& state) {
            // Starts from fresh resources, which also drops claimed counts set earlier. Faults are
            // held apart from the resources and stay as they are.
            state.resources = sim::FirewallResources();
            state.resources.cpuPercent = cpu;
            // Another heap and another pool stand before the wanted ones, so a lookup that took
            // the first entry instead of comparing names would fail.
            state.resources.heaps = {{"tarn-flows", {{"flowpl", 100, 5}}},
                                     {"tarn-state", {{"rulepl", 10, 9}, {"pfstatepl", maxSessions, sessions}}}};
        });
    }
    ThresholdMonitor Monitor(const std::string& name) {
        auto snapshots = manager->GetMonitorSnapshots();
        auto it = snapshots.find(name);
        EXPECT_NE(it, snapshots.end()) << name;
        // An unknown name fails the test but still returns a blank monitor, so the end iterator is
        // not dereferenced. The result is a copy and does not follow later samples.
        return it == snapshots.end() ? ThresholdMonitor("", 0, 0, 0) : it->second;
    }
    bool Has(const std::string& name) { return manager->HasMonitor(name); }
    void Cycle() { ThresholdManager::MonitorThresholds(*instance); }
    size_t Logged(const std::string& fragment) const { return capture_.Count(fragment); }

    std::unique_ptr<ThresholdManager::Instance> instance;
    CTarnThresholdsHYV* source = nullptr;
    std::shared_ptr<ThresholdManager> manager;

private:
    ExitFunction previousExit_ = nullptr;
};

TEST_F(ThresholdSourceTest, CpuByteFromTheDevice) {
    source->CheckCpu();
    EXPECT_EQ(Monitor("dfw-cpu").currentValue, 50u);
    EXPECT_EQ(Monitor("dfw-cpu").threshold, 90u);
    EXPECT_EQ(Monitor("dfw-cpu").tolerance, 10u);
    EXPECT_EQ(Logged("CPU monitor current value: 50"), 1u);

    // One above the highest percentage that is accepted. The sample is dropped as a whole, so the
    // 50 from before remains.
    SetDevice(101, 1000, 250);
    source->CheckCpu();
    EXPECT_EQ(Logged("Invalid threshold monitor value (101) for dfw-cpu. Ignored."), 1u);
    EXPECT_EQ(Monitor("dfw-cpu").currentValue, 50u) << "an invalid figure leaves the monitor";

    sim::SimHost::Instance().UpdateFirewall([](sim::FirewallState& state) { state.faults.ioctlErrno[{29, 0}] = EIO; });
    source->CheckCpu();
    EXPECT_EQ(Logged("Failed to read CPU thresholds"), 1u);
    EXPECT_EQ(capture_.Count("errorCode=\"QEN11012\""), 1u);
}

TEST_F(ThresholdSourceTest, SessionUsageFromThePool) {
    // Usage is current * 100 / max in whole numbers: 1 of 3 gives 33. Unlike the CPU figure it may
    // pass 100, so 1500 of 1000 is stored as 150.
    struct Case {
        int32_t max;
        uint64_t current;
        uint32_t usage;
    } cases[] = {{1000, 250, 25}, {1000, 1500, 150}, {3, 1, 33}};
    for (const Case& c : cases) {
        SetDevice(10, c.max, c.current);
        source->CheckSessions();
        ThresholdMonitor monitor = Monitor("dfw-session");
        EXPECT_EQ(monitor.currentValue, c.usage) << c.current << " of " << c.max;
        EXPECT_EQ(monitor.threshold, 80u);
        EXPECT_EQ(monitor.tolerance, 3u);
    }
    SetDevice(10, 1000, 1500);
    // The loop above ended with a 33, so these three samples in a row are what reaches the
    // tolerance of 3 and raises the event.
    for (int i = 0; i < 3; ++i) source->CheckSessions();
    EXPECT_TRUE(Monitor("dfw-session").raised) << "150 is a sample like any other";

    // A maximum of 0 must be turned away before it becomes the divisor.
    SetDevice(10, 0, 5);
    source->CheckSessions();
    EXPECT_EQ(Logged("Invalid max session count: 0"), 1u);

    sim::SimHost::Instance().UpdateFirewall([](sim::FirewallState& state) { state.resources.heaps[1].pools.clear(); });
    source->CheckSessions();
    EXPECT_EQ(Logged("Failed to find heap or pool to collect session counts"), 1u) << "the heap without pools";

    // Keeps only the first heap, "tarn-flows", so the name is missing altogether.
    sim::SimHost::Instance().UpdateFirewall([](sim::FirewallState& state) { state.resources.heaps.resize(1); });
    source->CheckSessions();
    EXPECT_EQ(Logged("Failed to find heap or pool to collect session counts"), 2u) << "no such heap";

    sim::SimHost::Instance().UpdateFirewall([](sim::FirewallState& state) {
        // The claimed counts are far larger than the lists behind them. A search that believed
        // them would run past the end of the reply buffer.
        state.resources.claimedHeaps = 5000;
        state.resources.claimedPools = 5000;
    });
    source->CheckSessions();
    EXPECT_EQ(Logged("Failed to find heap or pool to collect session counts"), 3u)
        << "counts beyond what the request held are clamped";

    // A failed request has its own message, distinct from a reply that lacks the pool.
    sim::SimHost::Instance().UpdateFirewall([](sim::FirewallState& state) { state.faults.ioctlErrno[{37, 0}] = EIO; });
    source->CheckSessions();
    EXPECT_EQ(Logged("Failed to read session counts"), 1u);
}

// Builds the device's reply by hand to test the limits of the search. The heap count is at offset
// 12 and the slots start at 16; within a slot the name is at 8, the pool count at 44 and the pools
// follow from 48.
TEST_F(ThresholdSourceTest, SessionReplyIsReadWithinWhatTheRequestHeld) {
    std::vector<uint8_t> reply(CTarnThresholdsHYV::kSessionBufferLength, 0);
    // Copies bytes because the buffer promises no alignment for a 32-bit write.
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&reply[at], &v, 4); };
    auto slot = [](size_t h) { return 16 + h * CTarnThresholdsHYV::kHeapSlotBytes; };
    auto pool = [&](size_t h, size_t p) { return slot(h) + 48 + p * CTarnThresholdsHYV::kPoolBytes; };
    // A "pfstatepl" pool at index 44 (past the 44 pools a slot holds) and a full-width heap name.
    std::memcpy(&reply[slot(0) + 8], "tarn-state", 10);
    std::memcpy(&reply[pool(0, 44) + 4], "pfstatepl", 9);
    put32(pool(0, 44) + 40, 100);
    put32(12, 1);
    // Claims 45 pools although a slot holds 44. Index 44 would then be read from beyond the slot,
    // so the matching name placed there must not be found.
    put32(slot(0) + 44, 45);
    int32_t max = 0;
    uint64_t current = 0;
    EXPECT_EQ(FindSessionPool(reply.data(), reply.size(), max, current), SessionLookup::kNotFound);
    // With 44 pools the last valid index is 43. The match there must be found, and the maximum of
    // 200 instead of 100 shows which entry was read.
    put32(slot(0) + 44, 44);
    std::memcpy(&reply[pool(0, 43) + 4], "pfstatepl", 9);
    put32(pool(0, 43) + 40, 200);
    EXPECT_EQ(FindSessionPool(reply.data(), reply.size(), max, current), SessionLookup::kFound);
    EXPECT_EQ(max, 200);
    // A name that fills its field without a terminator is not "tarn-state" followed by anything.
    std::memset(&reply[slot(0) + 8], 'x', 36);
    EXPECT_EQ(FindSessionPool(reply.data(), reply.size(), max, current), SessionLookup::kNotFound);
}

TEST_F(ThresholdSourceTest, HeapScriptLines) {
    // Used share is (total - free) * 100 / total: (1048576 - 262144) * 100 / 1048576 = 75, and the
    // same for 512 of 2048. The two custom values fit used and total in larger units, rounded
    // down: the heap's 786432 becomes 0 and its total 1, the process's 1536 becomes 1 and its 2048
    // becomes 2.
    SetHeapStats("heap-a:HEAP,262144,1048576\nproc-b:PROC,512,2048\n");
    source->checkMemory();
    ThresholdMonitor heap = Monitor("heap-a");
    EXPECT_EQ(heap.type, static_cast<uint32_t>(kMonitorHeap));
    EXPECT_EQ(heap.threshold, 90u);
    EXPECT_EQ(heap.currentValue, 75u);
    EXPECT_EQ(heap.customValue1, 0u);
    EXPECT_EQ(heap.customValue2, 1u);
    ThresholdMonitor proc = Monitor("proc-b");
    EXPECT_EQ(proc.type, static_cast<uint32_t>(kMonitorProcessMemory));
    EXPECT_EQ(proc.threshold, 100u);
    EXPECT_EQ(proc.currentValue, 75u);
    EXPECT_EQ(proc.customValue1, 1u);
    EXPECT_EQ(proc.customValue2, 2u);
    EXPECT_EQ(source->HeapNames(), (std::vector<std::string>{"heap-a", "proc-b"}));

    // One bad line must not stop the ones after it: a total of 0, a line without a colon, an
    // unknown kind, more free than total, and an empty line.
    SetHeapStats("x:HEAP,10,0\nno colon here\ny:SWAP,1,2\nz:HEAP,200,100\n\n");
    source->checkMemory();
    // The monitor is made before its figures are judged, so x exists with the value 0 although its
    // total cannot be divided by.
    EXPECT_TRUE(Has("x"));
    EXPECT_EQ(Monitor("x").currentValue, 0u);
    EXPECT_EQ(Logged("Failed to get mem stats for x."), 1u);
    EXPECT_EQ(Logged("Invalid mem stats output : no colon here"), 1u);
    EXPECT_EQ(Logged("Unrecognized memory type: SWAP. Ignored"), 1u);
    EXPECT_FALSE(Has("y"));
    // (100 - 200) * 100 / 100 wraps in 64 bits; its low 16 bits are far above 100.
    EXPECT_EQ(Logged("for z. Ignored."), 1u);
    // Here too the monitor exists, but its only sample was rejected.
    EXPECT_EQ(Monitor("z").currentValue, 0u);
}

TEST_F(ThresholdSourceTest, MemThresholdZeroSkipsEveryHeap) {
    SetHeapStats("heap-a:HEAP,262144,1048576\nproc-b:PROC,512,2048\n");
    Cycle();
    ASSERT_TRUE(Has("heap-a"));
    // A memory threshold of 0 stops heap lines from being sampled, while process lines go on. The
    // monitor that is already there then goes stale like one whose script line has vanished.
    source->SetThresholds(TarnThresholds{90, 0, 80});
    Cycle();
    EXPECT_TRUE(Has("heap-a")) << "one cycle without an update";
    Cycle();
    EXPECT_FALSE(Has("heap-a")) << "deleted in the second";
    EXPECT_EQ(Logged("Deleting staled monitor: heap-a"), 1u);
    EXPECT_TRUE(Has("proc-b"));
    // A third cycle shows that the script line, still present, does not bring the monitor back.
    Cycle();
    EXPECT_FALSE(Has("heap-a")) << "no heap monitor is made again";
}

TEST_F(ThresholdSourceTest, PersistentOomEndsTheProcessAfter200Runs) {
    QrkuserCompat_SetForkExecFailureForTest(QRKUSER_STATUS_NO_MEMORY);
    // Stays below the limit of 200, so the count can be watched without ending the process.
    for (int i = 0; i < 150; ++i) source->checkMemory();
    EXPECT_EQ(source->OomCount(), 150u);
    // A failure with other output leaves the count; a successful run resets it.
    QrkuserCompat_SetForkExecFailureForTest(QRKUSER_STATUS_FAILURE);
    source->checkMemory();
    EXPECT_EQ(source->OomCount(), 150u);
    QrkuserCompat_SetForkExecFailureForTest(0);
    source->checkMemory();
    EXPECT_EQ(source->OomCount(), 0u);

    QrkuserCompat_SetForkExecFailureForTest(QRKUSER_STATUS_NO_MEMORY);
    // Starts from the 0 left by the successful run. Had the 150 been kept, the limit would have
    // been passed within this loop.
    for (int i = 0; i < 199; ++i) source->checkMemory();
    EXPECT_EQ(ExitRecorder::calls.load(), 0) << "199 runs";
    EXPECT_FALSE(CDFWCollector::GetInstance()->IsStopping());
    // The count reaches 200: the collector is told to stop, one pause of 5 seconds is asked for
    // and the exit status is 0.
    source->checkMemory();
    EXPECT_EQ(ExitRecorder::calls.load(), 1) << "the 200th";
    EXPECT_EQ(ExitRecorder::status.load(), 0);
    EXPECT_TRUE(CDFWCollector::GetInstance()->IsStopping());
    EXPECT_EQ(sleeps, std::vector<unsigned>{5});
    EXPECT_EQ(Logged("checkMemory: Detected persistent OOM condition (200 times); stopping and restarting exporter"),
              1u);
}

TEST_F(ThresholdSourceTest, OwnMemoryOverNinetyRestartsAfterTwentyOneCycles) {
    // 50 free of 1000 is 95 percent used for both, so only the name tells them apart.
    SetHeapStats("pyr-exporter:PROC,50,1000\nother:PROC,50,1000\n");
    // Twenty cycles over 90 are still tolerated; the next one brings the count to 21 and the exit.
    for (int i = 0; i < 20; ++i) Cycle();
    EXPECT_EQ(Monitor("pyr-exporter").over90Count, 20u);
    EXPECT_EQ(ExitRecorder::calls.load(), 0);
    Cycle();
    EXPECT_EQ(ExitRecorder::calls.load(), 1);
    EXPECT_EQ(ExitRecorder::status.load(), 0);
    EXPECT_EQ(sleeps, std::vector<unsigned>{5});
    EXPECT_EQ(Logged("pyr-exporter Memory Threshold has exceeded 90 percent for 21 times, current value is 95."), 1u);
    EXPECT_EQ(Logged("Detected OOM condition doing exiting and restarting exporter CheckProcAction"), 1u);
    EXPECT_EQ(Monitor("other").over90Count, 21u) << "another process only counts";

    // Half free gives 50 percent, and one such cycle is enough to start the count again from 0.
    SetHeapStats("pyr-exporter:PROC,500,1000\n");
    Cycle();
    EXPECT_EQ(Monitor("pyr-exporter").over90Count, 0u) << "a cycle at or below 90 resets the count";
}

TEST_F(ThresholdSourceTest, NothingIsSampledBeforeTheFirstFullSync) {
    // A second instance is needed because the fixture's own has already had its full sync.
    auto fresh = ThresholdManager::MakeInstance();
    ThresholdManager::MonitorThresholds(*fresh);
    EXPECT_EQ(Logged("MonitorThresholds: skipped while waiting for full-sync to be completed."), 1u);
    EXPECT_FALSE(fresh->manager->HasMonitor("dfw-cpu"));
    fresh->config->MonitorCallback({}, false);
    ThresholdManager::MonitorThresholds(*fresh);
    EXPECT_FALSE(fresh->manager->HasMonitor("dfw-cpu")) << "an incremental batch is no full sync";
    // Counted beforehand because the empty full sync in SetUp may have logged the same line.
    size_t rejected = Logged("Thresholds config MonitorCallback: Rejecting fullsync with no update profile.");
    // The log speaks of rejecting, yet the sync counts as done: the next cycle samples and makes
    // the CPU monitor.
    fresh->config->MonitorCallback({}, true);
    EXPECT_EQ(Logged("Thresholds config MonitorCallback: Rejecting fullsync with no update profile."), rejected + 1);
    ThresholdManager::MonitorThresholds(*fresh);
    EXPECT_TRUE(fresh->manager->HasMonitor("dfw-cpu"));
}

// Feature 31, its instances and its samples: registered after the first cycle, reported from the second.
TEST_F(ThresholdSourceTest, AlarmFeature) {
    SetHeapStats("heap-a:HEAP,262144,1048576\npyr-exporter:PROC,512,2048\n");
    // Chosen against the alarm thresholds checked below: CPU 80 over 75, sessions 85 over 80. The
    // heap at 75 percent sits exactly on its threshold.
    SetDevice(80, 1000, 850);
    Cycle();
    EXPECT_EQ(pyr::test::AlarmTest::SampleLines(), 0u) << "the first cycle only registers";
    EXPECT_FALSE(source->AlarmsPending());
    auto feature = AlarmManager::GetInstance()->GetFeature(31);
    ASSERT_TRUE(feature);
    FeatureState state = feature->GetState();
    EXPECT_TRUE(feature->IsRunning());
    EXPECT_EQ(state.eventTypes.size(), 3u);
    for (auto [id, threshold] : {std::pair<uint16_t, uint16_t>{17, 75}, {19, 75}, {5, 80}}) {
        ASSERT_EQ(state.eventTypes.count(id), 1u) << id;
        const AlarmEventTypeConfig& type = state.eventTypes.at(id);
        EXPECT_EQ(type.threshold, threshold) << id;
        // The same four parameters are expected for the three event types.
        EXPECT_EQ(std::vector<uint32_t>({type.param1, type.param2, type.param3, type.param4}),
                  std::vector<uint32_t>({1, 1, 60, 100}));
        EXPECT_FALSE(type.isDisabled);
    }
    EXPECT_EQ(state.instances.at("dfw-cpu").eventTypeId, 17);
    EXPECT_EQ(state.instances.at("heap-a").eventTypeId, 19);
    EXPECT_EQ(state.instances.at("pyr-exporter").eventTypeId, 19) << "process-memory names are registered too";
    EXPECT_EQ(state.instances.at("dfw-session").eventTypeId, 5);

    Cycle();
    // CPU 80 and sessions 85 raise (threshold at or below the value), the heap at 75 raises too.
    Jq cpu = RunJq("select(.eventTypeId == 17) | .sample | fromjson | [.system_resource_usage, .dpu_id] | tostring");
    ASSERT_EQ(cpu.exitStatus, 0);
    EXPECT_EQ(cpu.lines,
              std::vector<std::string>{"\"[\\\"80\\\",\\\"" + std::string(pyr::test::kNodeUuid) + "\\\"]\""});
    // The exporter's own memory is also at 75 percent and registered under 19, yet only heap-a
    // appears, so process memory sends no samples.
    Jq heap = RunJq("select(.eventTypeId == 19) | [.raise, (.sample | fromjson | .heap_type, .system_resource_usage)]");
    EXPECT_EQ(heap.lines, std::vector<std::string>{"[true,\"heap-a\",\"75\"]"});
    Jq session = RunJq("select(.eventTypeId == 5) | .sample | fromjson | [.system_resource_usage, has(\"dpu_id\")]");
    EXPECT_EQ(session.lines, std::vector<std::string>{"[\"85\",false]"});

    // The service lowers nothing and raises the CPU threshold: the next CPU sample clears.
    EventSourceConfigEntry entries[] = {pyr::test::ConfigEntry(17, 0, 90), pyr::test::ConfigEntry(5, 1, 80)};
    // Event type 17 gets the threshold 90 and type 5 is disabled; the stored settings change at
    // once, before any cycle runs.
    EXPECT_EQ(eventsource::FireConfigCallback("PYR_EXPORTER_31", {entries[0], entries[1]}), 0);
    EXPECT_EQ(Logged("DFWAlarmCfg: Received config cb with 2 configs"), 1u);
    EXPECT_EQ(Logged("DFWAlarmCfg: Event type: 17"), 1u);
    EXPECT_EQ(Logged("DFWAlarmCfg: isDisabled: 1"), 1u);
    EXPECT_EQ(Logged("DFWAlarmCfg: thresholdValue: 90"), 1u);
    EXPECT_EQ(feature->GetState().eventTypes.at(17).threshold, 90);
    EXPECT_TRUE(feature->GetState().eventTypes.at(5).isDisabled);
    // CPU is still at 80, now below 90, so the sample that was raised before is followed by one
    // that clears.
    Cycle();
    Jq cleared = RunJq("select(.eventTypeId == 17) | .raise");
    EXPECT_EQ(cleared.lines, (std::vector<std::string>{"true", "false"}));

    // A heap that the script no longer lists goes after two cycles, and its alarm instance is cleared.
    SetHeapStats("pyr-exporter:PROC,512,2048\n");
    Cycle();
    Cycle();
    EXPECT_FALSE(Has("heap-a"));
    Jq gone = RunJq("select(.eventTypeId == 19) | .raise");
    // The two raises come from the second and third cycle. In the two cycles after that the heap
    // has no line, and removing its monitor sends the clear.
    EXPECT_EQ(gone.lines, (std::vector<std::string>{"true", "true", "false"}));
    // Asks the event service itself, since an instance left raised there would outlive its
    // monitor.
    for (const auto& raised : eventsource::RaisedInstances("PYR_EXPORTER_31")) {
        EXPECT_NE(raised.eventTypeId, 19) << raised.sample;
    }
}

TEST(HeapStatsLineTest, ParsesAsTheScanFormatDoes) {
    // The C library's sscanf serves as the reference for the parser. Lines may stop early, as
    // "a:b,1 ,2" does with 3 fields because a space stands where the comma is due, or have a tail
    // that is ignored, as in "a:b,1,2,3" with 4. Signs are accepted too, and -2 wraps to a huge
    // unsigned value.
    const char* lines[] = {
        "heap-a:HEAP,262144,1048576",
        "a:b,1,2 trailing",
        "a:b, 1,\t2",
        "a:b,+1,-2",
        "a:b,1,",
        "a:b,1",
        "a:b,",
        "a:b",
        "a:",
        ":b,1,2",
        "a",
        "a:b,x,2",
        "a:b:c,1,2",
        "a:,1,2",
        "a:b,99999999999999999999999,1",
        "a:b,1,2,3",
        "a b:c d,1,2",
        "a:b,-,2",
        "a:b,1 ,2",
    };
    for (const char* line : lines) {
        // The unbounded %[ conversions write here, so a new test line must stay shorter than 128
        // characters.
        char name[128] = {}, kind[128] = {};
        unsigned long free = 0, total = 0;
        int expected = std::sscanf(line, "%[^:]:%[^,],%lu,%lu", name, kind, &free, &total);
        // sscanf returns EOF when the input ends before the first conversion; the parser reports
        // that as 0 fields.
        if (expected == EOF) expected = 0;
        HeapStatsLine parsed;
        EXPECT_EQ(ParseHeapStatsLine(line, parsed), expected) << line;
        // The fields are compared only after a complete match; for shorter ones just the number of
        // fields has to agree.
        if (expected == 4) {
            EXPECT_EQ(parsed.name, name) << line;
            EXPECT_EQ(parsed.kind, kind) << line;
            EXPECT_EQ(parsed.free, free) << line;
            EXPECT_EQ(parsed.total, total) << line;
        }
    }
}

}  // namespace
}  // namespace pyr::dfw::test
