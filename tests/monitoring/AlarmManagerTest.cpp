/*
 * Checks how the alarm manager packs instance ids, keeps one feature per id and passes
 * configuration updates on to it. Tests register a feature through the manager, change it directly
 * or through the event source's callback, then read a GetState snapshot, the captured log or the
 * written samples. The manager outlives a single test, so a feature id reused in another test
 * would meet the earlier registration and its thresholds.
 */
#include <gtest/gtest.h>

#include "AlarmTestSupport.h"
#include "monitoring/AlarmManager.h"
#include "platform/eventsource/EventSourceControl.h"

namespace pyr {
namespace {

using test::ConfigEntry;
using test::MakeConfig;
using test::SourceName;

// Each test registers feature ids of its own: the manager and its features live as long as the process.
class AlarmManagerTest : public test::AlarmTest {
protected:
    // The base set-up goes first, so the log level and host root are in place when the manager is
    // created. CreateInstance runs again for the next test and has to leave the existing instance
    // alone.
    void SetUp() override {
        test::AlarmTest::SetUp();
        AlarmManager::CreateInstance();
        manager_ = AlarmManager::GetInstance();
        ASSERT_NE(manager_, nullptr);
    }
    AlarmManager* manager_ = nullptr;
};

TEST(AlarmManagerIdTest, InstanceIdTable) {
    struct Case {
        uint16_t featureId;
        uint16_t eventTypeId;
        uint8_t counter;
        uint64_t id;
    };
    // The id is featureId << 8 | eventTypeId << 4 | counter, with the fields overlapping. For
    // 31/1/0 that is 0x1f00 | 0x10 = 0x1f10, and 31/17/0 gives 0x1f00 | 0x110, the same number, so
    // ids are not unique once an event type exceeds 15.
    const Case cases[] = {
        {31, 1, 0, 7952},                  // 0x1f10
        {31, 17, 0, 7952},                 // 17 << 4 overlaps 31 << 8
        {31, 3, 2, 0x1f32},                //
        {31, 5, 255, 0x1fff},              // 0x1f00 | 0x50 | 0xff
        {41, 13, 0, 0x29d0},               //
        {41, 17, 1, 0x2911},               //
        {0xffff, 0xffff, 0xff, 0xffffff},  // computed in 32 bits: nothing above bit 23
        {0, 0, 0, 0},
    };
    // The counter is printed through int, since a uint8_t would come out as a character.
    for (const Case& c : cases) {
        EXPECT_EQ(AlarmManager::MakeInstanceId(c.featureId, c.eventTypeId, c.counter), c.id)
            << c.featureId << "/" << c.eventTypeId << "/" << int(c.counter);
    }
}

TEST_F(AlarmManagerTest, CreateInstanceOnce) {
    EXPECT_EQ(AlarmManager::CreateInstance(), 0);
    EXPECT_EQ(AlarmManager::GetInstance(), manager_);
    EXPECT_TRUE(capture_.Contains("AlarmManager: creating instance"));
}

TEST_F(AlarmManagerTest, FirstConfigurationWins) {
    auto first = manager_->RegisterFeature(MakeConfig(51, {{1, 75}}));
    ASSERT_TRUE(first);
    EXPECT_TRUE(capture_.Contains("AlarmManager: registering feature: 51"));
    EXPECT_FALSE(capture_.Contains("AlarmManager: feature already exists"));

    // The second configuration differs in threshold and number of types, so a replacement or a
    // merge would both show up in the state below.
    auto second = manager_->RegisterFeature(MakeConfig(51, {{1, 10}, {2, 20}}));
    EXPECT_EQ(second, first);
    // Two records for two calls: the registering message comes out even when the feature turns out
    // to exist.
    EXPECT_EQ(capture_.Count("AlarmManager: registering feature: 51"), 2u);
    EXPECT_EQ(CountAt("AlarmManager: feature already exists", "DEBUG"), 1u);
    FeatureState state = second->GetState();
    // The size is asserted before the lookups because operator[] on the map would insert a default
    // entry for a missing type.
    ASSERT_EQ(state.eventTypes.size(), 1u);
    EXPECT_EQ(state.eventTypes[1].threshold, 75);
    EXPECT_EQ(state.eventTypes[1].param3, 60u);

    EXPECT_EQ(manager_->GetFeature(51), first);
    EXPECT_FALSE(manager_->GetFeature(52));

    AlarmManager::FeatureMap map;
    manager_->GetConfig(map);
    ASSERT_EQ(map.count(51), 1u);
    EXPECT_EQ(map[51], first);
    EXPECT_EQ(map.count(52), 0u);
}

TEST_F(AlarmManagerTest, UpdateEventConfigCutsTheThresholdAndIgnoresUnknownIds) {
    auto feature = manager_->RegisterFeature(MakeConfig(53, {{1, 75}}));
    capture_.Clear();
    // 65616 is 65536 + 80, so cutting it to 16 bits leaves 80. The log record still shows the
    // uncut value.
    manager_->UpdateEventConfig(53, 1, 0, 65616);
    EXPECT_TRUE(capture_.Contains("AlarmManager: update event cfg 53 1 0 65616"));
    EXPECT_EQ(feature->GetState().eventTypes[1].threshold, 80);

    // The disable flag is set here on purpose: if the update fell through to a registered type,
    // type 1 would end up disabled.
    manager_->UpdateEventConfig(53, 2, 1, 5);  // event type not registered
    EXPECT_EQ(feature->GetState().eventTypes.count(2), 0u);
    EXPECT_FALSE(feature->GetState().eventTypes[1].isDisabled);

    capture_.Clear();
    manager_->UpdateEventConfig(54, 1, 1, 5);  // feature not registered
    // One line in total means the unknown feature adds no record of its own beyond the update
    // message.
    EXPECT_EQ(capture_.Lines().size(), 1u);
    EXPECT_EQ(CountAt("AlarmManager: update event cfg 54 1 1 5", "INFO"), 1u);
}

// Hooked up through test::ForwardConfig, as the firewall and flow-analytics components do.
constexpr uint16_t kCallbackFeature = 55;

TEST_F(AlarmManagerTest, ConfigurationCallbackChangesTheNextReport) {
    auto feature = manager_->RegisterFeature(
        MakeConfig(kCallbackFeature, {{1, 75}, {3, 75}}, &test::ForwardConfig<kCallbackFeature>));
    ASSERT_EQ(feature->RegisterInstance(1, "dfw-cpu"), 0);
    ASSERT_EQ(feature->RegisterInstance(3, "heap-a"), 0);
    feature->Run();
    ASSERT_TRUE(feature->IsRunning());

    // Entries apply in array order: the later entry for type 1 wins. Type 9 is unknown and ignored.
    std::vector<EventSourceConfigEntry> entries = {ConfigEntry(1, 0, 50), ConfigEntry(3, 1, 75), ConfigEntry(9, 0, 1),
                                                   ConfigEntry(1, 0, 65616)};
    // The return value is the callback's own, and ForwardConfig returns 0 even though type 9 was
    // ignored.
    EXPECT_EQ(eventsource::FireConfigCallback(SourceName(kCallbackFeature), entries), 0);
    FeatureState state = feature->GetState();
    EXPECT_EQ(state.eventTypes[1].threshold, 80);
    EXPECT_TRUE(state.eventTypes[3].isDisabled);
    EXPECT_EQ(state.eventTypes.count(9), 0u);

    // The comparison includes the threshold: 79 is accepted but does not raise, 80 does.
    // UpdateStatus returns true in both cases, so its result says the report was taken, not that
    // an alarm is raised.
    EXPECT_TRUE(feature->UpdateStatus(1, "dfw-cpu", "", 79));
    EXPECT_FALSE(feature->GetState().instances["dfw-cpu"].isRaised);
    EXPECT_TRUE(feature->UpdateStatus(1, "dfw-cpu", "", 80));
    EXPECT_TRUE(feature->GetState().instances["dfw-cpu"].isRaised);
    EXPECT_FALSE(feature->UpdateStatus(3, "heap-a", "", 100));
    EXPECT_TRUE(capture_.Contains("Alarm: event type id (3) is disabled."));

    // Two samples for three reports: the report for the disabled type 3 wrote none. The threshold
    // travels as a JSON string, hence the inner quotes, and shows the cut value 80.
    auto thresholds = RunJq(".sample | fromjson | .system_usage_threshold");
    EXPECT_EQ(thresholds.lines, (std::vector<std::string>{"\"80\"", "\"80\""}));

    // Re-enabled: the heap instance is raised with the delivered threshold.
    EXPECT_EQ(eventsource::FireConfigCallback(SourceName(kCallbackFeature), {ConfigEntry(3, 0, 90)}), 0);
    EXPECT_TRUE(feature->UpdateStatus(3, "heap-a", "", 90));
    // dfw-cpu is still raised from its report of 80, and heap-a joins it at 90.
    EXPECT_EQ(eventsource::RaisedInstances(SourceName(kCallbackFeature)).size(), 2u);
}

}  // namespace
}  // namespace pyr
