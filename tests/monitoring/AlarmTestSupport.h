#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "monitoring/AlarmManager.h"
#include "monitoring/Feature.h"

namespace pyr::test {

constexpr const char* kNodeUuid = "6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b";

// A host root of its own (where the event-source stand-in writes its samples), verbose logging captured, no
// injected failures, a fixed node UUID. On tear-down every sample written must parse as JSON.
class AlarmTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    struct Jq {
        int exitStatus;
        std::vector<std::string> lines;
    };
    // The node the samples name: a SmartNIC of the simulated host with that UUID.
    static void SetNodeUuid(const std::string& uuid);
    // jq -c <filter> over the samples file.
    Jq RunJq(const std::string& filter) const;
    size_t SampleLines() const;
    // Captured records holding the fragment, emitted at that level ("WARNING", "INFO", "DEBUG").
    size_t CountAt(const std::string& fragment, const std::string& levelName) const;

    std::string root_;
    LogCapture capture_;
};

// Event types as {id, threshold}; the four parameters as the firewall passes them.
AlarmFeatureConfig MakeConfig(uint16_t featureId, std::initializer_list<std::pair<uint16_t, uint16_t>> types,
                              EventSourceConfigCallback callback = nullptr);

EventSourceConfigEntry ConfigEntry(uint16_t eventTypeId, uint8_t isDisabled, uint32_t threshold);

std::string SourceName(uint16_t featureId);

// A configuration callback as the components write theirs: every entry, in order, to the manager.
template <uint16_t FeatureId>
int ForwardConfig(const EventSourceConfigEntry* entries, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        AlarmManager::GetInstance()->UpdateEventConfig(FeatureId, entries[i].eventTypeId, entries[i].isDisabled,
                                                       entries[i].threshold);
    }
    return 0;
}

}  // namespace pyr::test
