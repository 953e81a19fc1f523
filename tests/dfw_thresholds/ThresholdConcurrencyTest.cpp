/*
 * Runs the threshold code from several threads at once and then checks that the state left behind
 * is consistent. The first test uses the process-wide instance with the simulated host: cycles,
 * profile batches, alarm configuration and readers overlap until the last cycle is done. The
 * second narrows this to one ThresholdManager and one monitor. In both, a single worker sets an
 * atomic flag that ends the other loops, and the results are read after the threads have been
 * joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "TempPaths.h"
#include "core/Logger.h"
#include "dfw/DFWKPRService.h"
#include "dfw/DfwMetricsStore.h"
#include "dfw/TarnThresholds.h"
#include "dfw/TarnThresholdsConfig.h"
#include "dfw/ThresholdMonitor.h"
#include "keeldb/KeelDbClientExporter.h"
#include "monitoring/AlarmManager.h"
#include "platform/eventsource/EventSourceControl.h"
#include "platform/kpr/KPRService.h"
#include "platform/sim/SimHost.h"

namespace pyr::dfw::test {
namespace {

// Makes a single update for entity type 2 whose profile sets both thresholds, so a reader that
// sees one new and one old value has seen a torn update.
pyr::kpr::ProfileUpdates Batch(int64_t cpu, int64_t mem) {
    quorin::pyr::keeldb::ProfileMsg profile;
    profile.set_profile_type(3);
    for (auto [key, value] : {std::pair<int32_t, int64_t>{1, cpu}, {2, mem}}) {
        auto* entry = profile.mutable_thresholds()->add_entries();
        entry->set_key(key);
        entry->set_value(value);
    }
    pyr::kpr::ProfileUpdate update;
    update.entity_type = 2;
    update.new_profile.push_back(profile);
    return {update};
}

// The process-wide set-up with its profile service: the threshold cycles, the profile delivery thread, the
// event-source service's configuration deliveries and every reader, at once.
TEST(ThresholdConcurrencyTest, CyclesProfilesAlarmConfigurationAndReaders) {
    const pyr::test::TempDir temp("pyr-dfw-conc");
    ASSERT_FALSE(temp.path().empty());
    const char* dir = temp.path().c_str();
    std::string root = dir;
    // Set before the test starts its threads, because setenv must not run while another thread
    // reads the environment.
    setenv("PYR_HOST_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::copy_file(std::string(PYR_SOURCE_DIR) + "/sim/hosts/smartnic/bin/tarn_heap_stats.sh",
                               root + "/bin/tarn_heap_stats.sh");
    // Each line gives name, kind, free and total. The heaps are 90 percent used and pyr-exporter
    // 50 percent, which keeps its count of cycles over 90 at zero.
    std::ofstream(root + "/bin/tarn_heap_stats.txt") << "heap-a:HEAP,100,1000\nheap-b:HEAP,100,1000\n"
                                                        "pyr-exporter:PROC,500,1000\n";
    // CPU at 95 and sessions at 90 of 100. The batches below move the CPU threshold between 96 and
    // 60, so the same figure falls on either side of it.
    sim::SimHost::Instance().UpdateFirewall([](sim::FirewallState& state) {
        state.resources.cpuPercent = 95;
        state.resources.heaps = {{"tarn-state", {{"pfstatepl", 100, 90}}}};
    });
    AlarmManager::CreateInstance();

    ThresholdManager::Instance& instance = ThresholdManager::GetInstance();
    auto holder = boost::make_shared<pyr::keeldb::KeelDbClientExporter>(false, true);
    CDFWKPRService::GetInstance()->SetKeeldbClient(holder);
    // The empty sample host's full sync starts the monitoring.
    ASSERT_TRUE(pyr::test::Eventually([&] { return instance.config->FullSyncDone(); }));

    constexpr int kCycles = 25;
    std::atomic<bool> done{false};
    std::thread cycles([&] {
        for (int i = 0; i < kCycles; ++i) ThresholdManager::MonitorThresholds();
        done = true;
    });
    std::thread profiles([&] {
        for (int i = 0; !done; ++i) {
            // Even rounds send 96 and 95, odd rounds 60 and 70; the check at the end relies on
            // these being the only two pairs.
            pyr::kpr::KPRService::DeliverForTest(2, Batch(i % 2 ? 60 : 96, i % 2 ? 70 : 95), false);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread configuration([&] {
        EventSourceConfigEntry entries[2] = {};
        entries[0].eventTypeId = 17;
        entries[1].eventTypeId = 19;
        for (uint32_t i = 0; !done; ++i) {
            // Runs through 70 to 89 while the other entry is switched off and on in turn.
            entries[0].threshold = 70 + i % 20;
            entries[1].isDisabled = static_cast<uint8_t>(i % 2);
            eventsource::FireConfigCallback("PYR_EXPORTER_31", {entries[0], entries[1]});
            std::this_thread::yield();
        }
    });
    // A plain counter is enough: one thread writes it, and it is read after that thread has been
    // joined.
    size_t reads = 0;
    std::thread readers([&] {
        while (!done) {
            std::vector<DfwThresholdInfo> info;
            GetDfwThresholdInfo(info);
            auto snapshots = instance.manager->GetMonitorSnapshots();
            DfwTnStats stats;
            DfwMetricsStore::GetInstance().GetTnStats(stats);
            uint32_t value = 0, custom = 0;
            std::string name;
            instance.manager->GetTopMonitor(kMonitorHeap, value, custom, name);
            ++reads;
        }
    });
    // This thread sets done, so it is joined first; the other loops run until then.
    cycles.join();
    profiles.join();
    configuration.join();
    readers.join();
    // The last batches may still be queued after their sender has ended, so the thresholds are
    // stable only from here on.
    pyr::kpr::KPRService::WaitIdleForTest();

    auto monitors = instance.manager->GetMonitorSnapshots();
    for (const char* name : {"dfw-cpu", "dfw-session", "heap-a", "heap-b", "pyr-exporter"}) {
        EXPECT_EQ(monitors.count(name), 1u) << name;
    }
    EXPECT_EQ(monitors.at("pyr-exporter").over90Count, 0u);
    TarnThresholds thresholds;
    instance.source->GetThresholds(thresholds);
    // Either pair may have come last, but a mixture such as 60 with 95 would mean that the two
    // values were not stored together.
    EXPECT_TRUE((thresholds.cpu == 60 && thresholds.mem == 70) || (thresholds.cpu == 96 && thresholds.mem == 95));
    EXPECT_GT(reads, 0u);
    CDFWKPRService::GetInstance()->ResetForTest();
    unsetenv("PYR_HOST_ROOT");
}

// One monitor updated by the threshold cycle over and over while the command socket reads it and the profiles
// change its threshold: with nothing else between them, only the manager's lock orders their accesses.
TEST(ThresholdConcurrencyTest, UpdatesOfAMonitorMeetItsReadersOnlyUnderTheManagersLock) {
    pyr::Logger::logLevel = 1;  // quiet: the cycle raises and clears the event many times
    ThresholdManager manager;
    ASSERT_TRUE(manager.CreateMonitor(ThresholdMonitor("heap-a", kMonitorHeap, 90, 3)));
    constexpr uint32_t kUpdates = 2000;
    std::atomic<bool> done{false};
    std::thread cycle([&] {
        // Values run from 0 to 99 again and again, while the third argument keeps rising and so
        // shows which update was the last.
        for (uint32_t i = 1; i <= kUpdates; ++i) manager.UpdateMonitor("heap-a", i % 100, i, 512);
        done = true;
    });
    std::thread profiles([&] {
        for (uint32_t t = 0; !done; ++t) manager.SetTypeThreshold(kMonitorHeap, 50 + t % 40);
    });
    size_t reads = 0;
    std::thread readers([&] {
        // The body runs before the flag is tested, so at least one read takes place even if the
        // updates finish first.
        do {
            auto snapshots = manager.GetMonitorSnapshots();
            uint32_t value = 0, custom = 0;
            std::string name;
            manager.GetTopMonitor(kMonitorHeap, value, custom, name);
            ++reads;
        } while (!done);
    });
    cycle.join();
    profiles.join();
    readers.join();
    pyr::Logger::logLevel = 4;

    const ThresholdMonitor monitor = manager.GetMonitorSnapshots().at("heap-a");
    // The last update is number 2000, which leaves 2000 % 100 = 0 as the current value, while the
    // peak stays at the 99 reached earlier.
    EXPECT_EQ(monitor.currentValue, kUpdates % 100);
    EXPECT_EQ(monitor.customValue1, kUpdates);
    EXPECT_EQ(monitor.peakEver, 99u);
    EXPECT_GT(reads, 0u);
}

}  // namespace
}  // namespace pyr::dfw::test
