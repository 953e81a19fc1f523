/*
 * Gives the alarm and event-source tests a private host root, a known node UUID and helpers to
 * build configurations and read back samples and log records. SetUp points PYR_HOST_ROOT at a
 * fresh directory before a test touches the event source; RunJq and SampleLines then read the
 * samples file below it. TearDown reads that file once more, so the directory and the variable
 * have to last until its checks are done.
 */
#include "AlarmTestSupport.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ShellCommand.h"
#include "core/Logger.h"
#include "platform/eventsource/EventSourceControl.h"
#include "platform/sim/SimHost.h"

namespace pyr::test {

void AlarmTest::SetUp() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/pyr-alarm-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    setenv("PYR_HOST_ROOT", root_.c_str(), 1);
    // Raised from the 4 that TearDown restores, so that DEBUG records reach the capture for
    // CountAt.
    Logger::logLevel = 5;
    eventsource::ClearFailures();
    SetNodeUuid(kNodeUuid);
}

void AlarmTest::TearDown() {
    // Each sample is kept verbatim as a JSON string; fromjson fails on the first one that is not JSON.
    Jq all = RunJq(".sample | fromjson");
    EXPECT_EQ(all.exitStatus, 0) << (all.lines.empty() ? "" : all.lines.back());
    // One parsed value per line of the file. A test that wrote no samples passes as well: RunJq
    // then reports status 0 with no lines, and SampleLines counts 0.
    EXPECT_EQ(all.lines.size(), SampleLines());
    eventsource::ClearFailures();
    sim::SimHost::Instance().Reset();
    Logger::logLevel = 4;
    std::filesystem::remove_all(root_);
    unsetenv("PYR_HOST_ROOT");
}

void AlarmTest::SetNodeUuid(const std::string& uuid) {
    sim::SmartNicState smartNic;
    smartNic.persona = 2;
    smartNic.smartNicUuid = uuid;
    sim::SimHost::Instance().SetSmartNic(smartNic);
}

// Filter and path are put between single quotes for the shell, so neither may contain one. With -c
// a result takes one line, which makes lines.size() the number of results, and 2>&1 puts jq's
// error text into the same lines for the failure message.
AlarmTest::Jq AlarmTest::RunJq(const std::string& filter) const {
    Jq result{0, {}};
    std::string path = eventsource::SamplesPath();
    if (!std::filesystem::exists(path)) {
        return result;
    }
    pyr::test::ShellResult run = pyr::test::RunShell("jq -c '" + filter + "' '" + path + "' 2>&1");
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        result.lines.push_back(line);
    }
    // A negative status or an end by signal becomes -1, so it cannot be mistaken for jq's exit
    // status 0.
    result.exitStatus = run.status >= 0 && WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
    return result;
}

size_t AlarmTest::SampleLines() const {
    std::ifstream in(eventsource::SamplesPath());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
    }
    return n;
}

size_t AlarmTest::CountAt(const std::string& fragment, const std::string& levelName) const {
    size_t n = 0;
    for (const std::string& line : capture_.Lines()) {
        // The three parts must occur in the same record. The level is matched with its quotes, as
        // in level="INFO", so that a bare word in the message does not count.
        if (line.find(fragment) != std::string::npos && line.find("subcomp=\"agg-service\"") != std::string::npos &&
            line.find("level=\"" + levelName + "\"") != std::string::npos) {
            ++n;
        }
    }
    return n;
}

AlarmFeatureConfig MakeConfig(uint16_t featureId, std::initializer_list<std::pair<uint16_t, uint16_t>> types,
                              EventSourceConfigCallback callback) {
    AlarmFeatureConfig config;
    config.featureId = featureId;
    config.configCallback = callback;
    for (const auto& [id, threshold] : types) {
        AlarmEventTypeConfig type;
        type.param1 = 1;
        type.param2 = 1;
        type.param3 = 60;
        type.param4 = 100;
        type.eventTypeId = id;
        type.threshold = threshold;
        // Keyed by event type id: if the list names an id twice, the later threshold replaces the
        // earlier one.
        config.eventTypes[id] = type;
    }
    return config;
}

// The threshold stays 32 bits wide here so that tests can send values such as 65616 that do not
// fit the 16 bits a feature keeps.
EventSourceConfigEntry ConfigEntry(uint16_t eventTypeId, uint8_t isDisabled, uint32_t threshold) {
    EventSourceConfigEntry entry{};
    entry.eventTypeId = eventTypeId;
    entry.isDisabled = isDisabled;
    entry.threshold = threshold;
    return entry;
}

std::string SourceName(uint16_t featureId) { return "PYR_EXPORTER_" + std::to_string(featureId); }

}  // namespace pyr::test
