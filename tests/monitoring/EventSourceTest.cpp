/*
 * Checks the event source the alarms report through: which calls it refuses, which instances it
 * holds as raised, what it writes to the samples file and when it hands out configuration. A
 * source is created, given its callback, started, fed with samples and destroyed, and the tests
 * probe what happens when a step is missing. The results are read through the control functions
 * and, for the file, through the fixture's jq helper. The fixture's tear-down parses the samples
 * as JSON, so accepted samples have to be valid JSON text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "AlarmTestSupport.h"
#include "platform/eventsource/EventSource.h"
#include "platform/eventsource/EventSourceControl.h"
#include "platform/sim/SimHost.h"

namespace pyr {
namespace {

using EventSourceTest = test::AlarmTest;

// Packs the number of entries and the first type id into the result, so one value proves that both
// arrived. It reads entries[0] and therefore needs at least one entry.
int CountingCallback(const EventSourceConfigEntry* entries, uint32_t count) {
    return static_cast<int>(count) * 100 + entries[0].eventTypeId;
}

TEST_F(EventSourceTest, KeepsRaisedInstancesAndRecordsEverySample) {
    EXPECT_EQ(EventSource_CreateEx(nullptr), nullptr);
    EventSourceCreateParams unnamed{nullptr, 1};
    EXPECT_EQ(EventSource_CreateEx(&unnamed), nullptr);

    // The quotes in the name must be escaped when the samples line is written, or jq could not
    // parse it.
    char name[64] = "PYR_TEST_\"quoted\"";
    EventSourceCreateParams params{name, 90};
    EventSource* source = EventSource_CreateEx(&params);
    ASSERT_NE(source, nullptr);
    // The source exists but has no callback yet, so there is nobody to deliver to.
    EXPECT_EQ(eventsource::FireConfigCallback(name, {test::ConfigEntry(1, 0, 0)}), eventsource::kStatusBadArgument);
    EXPECT_EQ(EventSource_SetConfigCallback(source, &CountingCallback), 0);
    EXPECT_EQ(EventSource_SetEventInstanceSample(source, 1, {1, 2}, true, "{}"), eventsource::kStatusNotStarted);
    EXPECT_EQ(EventSource_Start(source), 0);
    EXPECT_EQ(EventSource_SetEventInstanceSample(source, 1, {1, 2}, true, nullptr), eventsource::kStatusBadArgument);

    EXPECT_EQ(EventSource_SetEventInstanceSample(source, 1, {1, 2}, true, "{\"a\":\"1\"}"), 0);
    EXPECT_EQ(EventSource_SetEventInstanceSample(source, 2, {1, 2}, true, "{\"b\":\"2\"}"), 0);
    // Types 1 and 2 share the key {1, 2}. Clearing type 1 leaves type 2 raised, so an instance is
    // identified by type and key together.
    EXPECT_EQ(EventSource_SetEventInstanceSample(source, 1, {1, 2}, false, "{\"a\":\"0\"}"), 0);
    auto raised = eventsource::RaisedInstances(name);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].eventTypeId, 2);
    EXPECT_EQ(raised[0].keyFirst, 1u);
    EXPECT_EQ(raised[0].keySecond, 2u);
    EXPECT_EQ(raised[0].sample, "{\"b\":\"2\"}");

    // Three lines for the three accepted calls; the refused ones left nothing. The key half 2 is
    // written as a string of 16 digits padded with zeros, and the sample stays a string inside the
    // record, not a nested object.
    auto lines = RunJq("[.source, .featureId, .eventTypeId, .key[1], .raise, .sample]");
    ASSERT_EQ(lines.exitStatus, 0);
    EXPECT_EQ(lines.lines,
              (std::vector<std::string>{
                  "[\"PYR_TEST_\\\"quoted\\\"\",90,1,\"0000000000000002\",true,\"{\\\"a\\\":\\\"1\\\"}\"]",
                  "[\"PYR_TEST_\\\"quoted\\\"\",90,2,\"0000000000000002\",true,\"{\\\"b\\\":\\\"2\\\"}\"]",
                  "[\"PYR_TEST_\\\"quoted\\\"\",90,1,\"0000000000000002\",false,\"{\\\"a\\\":\\\"0\\\"}\"]"}));

    // Two entries with first type 7 give 2 * 100 + 7 = 207, which shows that the callback's result
    // is passed back.
    EXPECT_EQ(eventsource::FireConfigCallback(name, {test::ConfigEntry(7, 0, 0), test::ConfigEntry(8, 0, 0)}), 207);
    EventSource_Destroy(source);
    EXPECT_FALSE(eventsource::SourceExists(name));
    EXPECT_EQ(eventsource::FireConfigCallback(name, {test::ConfigEntry(7, 0, 0)}), eventsource::kStatusBadArgument);
}

TEST_F(EventSourceTest, UnwritableSamplesFileIsReported) {
    char name[64] = "PYR_TEST_RO";
    EventSourceCreateParams params{name, 91};
    EventSource* source = EventSource_CreateEx(&params);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(EventSource_Start(source), 0);
    // A directory where the file should be.
    std::filesystem::create_directories(eventsource::SamplesPath());
    EXPECT_EQ(EventSource_SetEventInstanceSample(source, 1, {1, 0}, true, "{}"), eventsource::kStatusNotRecorded);
    // A sample that could not be recorded does not raise the instance either, so the raised list
    // and the file stay in step.
    EXPECT_TRUE(eventsource::RaisedInstances(name).empty());
    EventSource_Destroy(source);
    // Removes the directory again: the tear-down skips jq only when nothing exists at this path,
    // and jq would fail on a directory.
    std::filesystem::remove(eventsource::SamplesPath());
}

// The callback is a plain function without a context argument, so it has to leave its findings in
// a global. The test clears it before use.
std::vector<std::string> g_delivered;

int RecordingCallback(const EventSourceConfigEntry* entries, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        // std::to_string takes the 8-bit flag as an int and so writes 0 or 1, not a character.
        g_delivered.push_back(std::to_string(entries[i].eventTypeId) + "/" + std::to_string(entries[i].isDisabled) +
                              "/" + std::to_string(entries[i].threshold));
    }
    return 0;
}

// As the host's service does, a source that starts is handed the configuration held for its name, once.
TEST_F(EventSourceTest, StartDeliversTheHostsConfigurationOfTheSource) {
    sim::HostState host;
    host.eventSources.sources["PYR_TEST_CONFIGURED"] = {{1, false, 80}, {3, true, 65}};
    host.eventSources.sources["PYR_TEST_OTHER"] = {{9, false, 1}};
    sim::SimHost::Instance().SetState(host);
    g_delivered.clear();
    for (const char* name : {"PYR_TEST_CONFIGURED", "PYR_TEST_UNLISTED"}) {
        char text[64] = {};
        std::snprintf(text, sizeof text, "%s", name);
        EventSourceCreateParams params{text, 92};
        EventSource* source = EventSource_CreateEx(&params);
        ASSERT_NE(source, nullptr);
        // Set before the start, because the configuration is handed over during EventSource_Start.
        ASSERT_EQ(EventSource_SetConfigCallback(source, &RecordingCallback), 0);
        ASSERT_EQ(EventSource_Start(source), 0);
        EventSource_Destroy(source);
    }
    sim::SimHost::Instance().Reset();
    // Just the two entries of the configured source, in their order and delivered once. The
    // unlisted source got no entries, and the ones held for PYR_TEST_OTHER did not leak into
    // either.
    EXPECT_EQ(g_delivered, (std::vector<std::string>{"1/0/80", "3/1/65"}));
}

}  // namespace
}  // namespace pyr
