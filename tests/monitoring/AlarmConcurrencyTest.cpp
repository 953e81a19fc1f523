#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "AlarmTestSupport.h"
#include "monitoring/AlarmManager.h"
#include "platform/eventsource/EventSourceControl.h"

namespace pyr {
namespace {

using test::ConfigEntry;
using test::MakeConfig;
using test::SourceName;

constexpr uint16_t kFeature = 71;
constexpr int kRounds = 300;

using AlarmConcurrencyTest = test::AlarmTest;

// The threshold thread, the Kafka delivery-report thread, configuration deliveries and the command socket all
// at once on one feature, while other components register features of their own.
TEST_F(AlarmConcurrencyTest, ReportsConfigurationAndReadersTogether) {
    AlarmManager::CreateInstance();
    AlarmManager* manager = AlarmManager::GetInstance();
    auto feature =
        manager->RegisterFeature(MakeConfig(kFeature, {{1, 50}, {3, 50}, {17, 0}}, &test::ForwardConfig<kFeature>));
    const std::vector<std::pair<uint16_t, std::string>> instances = {
        {1, "dfw-cpu"}, {3, "heap-a"}, {3, "heap-b"}, {17, "tn_flow_exporter_disconnected"}};
    for (const auto& [type, name] : instances) {
        ASSERT_EQ(feature->RegisterInstance(type, name), 0);
    }
    feature->Run();
    ASSERT_TRUE(feature->IsRunning());

    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            const auto& [type, name] = instances[t];
            for (int i = 0; i < kRounds; ++i) {
                uint16_t value = static_cast<uint16_t>((i * 7 + t * 13) % 100);
                std::string extra = "\"system_resource_usage\":\"" + std::to_string(value) + "\"";
                sent += feature->UpdateStatus(type, name, extra, value) ? 1 : 0;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::string host = i % 2 ? "" : test::kNodeUuid;
            sent += feature->UpdateStatus(17, "tn_flow_exporter_disconnected", "", host, "b:9092", i % 3 == 0) ? 1 : 0;
        }
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                uint8_t disabled = (i + t) % 5 == 0 ? 1 : 0;
                std::vector<EventSourceConfigEntry> entries = {ConfigEntry(1, disabled, 30 + i % 40),
                                                               ConfigEntry(3, 0, 40 + (i + t) % 30),
                                                               ConfigEntry(17, disabled, 0)};
                EXPECT_EQ(eventsource::FireConfigCallback(SourceName(kFeature), entries), 0);
            }
        });
    }
    // The command socket: copies of the map and of each feature's tables.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            AlarmManager::FeatureMap map;
            manager->GetConfig(map);
            for (const auto& [id, f] : map) {
                FeatureState state = f->GetState();
                EXPECT_EQ(state.featureId, id);
                EXPECT_GE(state.instanceCount, state.instances.size());
            }
        }
    });
    // Other components registering their features and instances meanwhile.
    threads.emplace_back([&] {
        for (int i = 0; i < 40; ++i) {
            auto other = manager->RegisterFeature(MakeConfig(static_cast<uint16_t>(200 + i), {{1, 1}}));
            EXPECT_EQ(other->RegisterInstance(1, "x"), 0);
            EXPECT_EQ(feature->RegisterInstance(1, "late-" + std::to_string(i)), 0);
            EXPECT_EQ(manager->GetFeature(kFeature), feature);
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }

    // Every accepted report reached the service exactly once, and each instance's recorded decision is the
    // service's final state for it.
    EXPECT_EQ(SampleLines(), static_cast<size_t>(sent.load()));
    EXPECT_GT(sent.load(), 0);
    auto raised = eventsource::RaisedInstances(SourceName(kFeature));
    FeatureState state = feature->GetState();
    EXPECT_EQ(state.instanceCount, instances.size() + 40);
    // The threshold instances (the broker one is keyed by host as well).
    for (int t = 0; t < 3; ++t) {
        const auto& [type, name] = instances[t];
        const AlarmInstanceRecord& record = state.instances[name];
        size_t inService = 0;
        for (const auto& r : raised) {
            inService += r.eventTypeId == type && r.keyFirst == record.instanceId && r.keySecond == 0 ? 1 : 0;
        }
        EXPECT_EQ(inService, record.isRaised ? 1u : 0u) << name;
    }
}

// The decisions a feature's reports record while the command socket copies its tables: with the reports alone on
// one side, only the feature's lock orders the two.
TEST_F(AlarmConcurrencyTest, RecordedDecisionsMeetTheReadersOnlyUnderTheFeaturesLock) {
    AlarmManager::CreateInstance();
    // A feature of its own: the alarm manager keeps the features of the tests before.
    auto feature = AlarmManager::GetInstance()->RegisterFeature(MakeConfig(kFeature + 1, {{1, 50}}));
    ASSERT_EQ(feature->RegisterInstance(1, "dfw-cpu"), 0);
    feature->Run();
    constexpr int kReports = 500;
    std::atomic<bool> done{false};
    int sent = 0;
    std::thread reports([&] {
        for (int i = 1; i <= kReports; ++i) sent += feature->UpdateStatus(1, "dfw-cpu", "", i % 2 ? 20 : 80) ? 1 : 0;
        done = true;
    });
    size_t reads = 0;
    std::thread reader([&] {
        do {
            FeatureState state = feature->GetState();
            EXPECT_EQ(state.instances.count("dfw-cpu"), 1u);
            ++reads;
        } while (!done);
    });
    reports.join();
    reader.join();
    EXPECT_EQ(sent, kReports);
    EXPECT_EQ(SampleLines(), static_cast<size_t>(kReports));
    EXPECT_TRUE(feature->GetState().instances.at("dfw-cpu").isRaised) << "the last report, 80, raised it";
    EXPECT_GT(reads, 0u);
}

}  // namespace
}  // namespace pyr
