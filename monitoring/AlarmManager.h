#pragma once

#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "monitoring/Feature.h"

namespace pyr {

// The process-wide registry of alarm features by feature id. Features are never removed.
class AlarmManager {
public:
    using FeatureMap = std::unordered_map<uint16_t, std::shared_ptr<Feature>>;

    // 1 when it created the manager, 0 when it existed already.
    static int CreateInstance();
    // Null before CreateInstance.
    static AlarmManager* GetInstance();

    // The feature registered under the configuration's id; when there is one already, its configuration stays
    // and the new one is ignored.
    std::shared_ptr<Feature> RegisterFeature(const AlarmFeatureConfig& config);
    // Empty when the id is not registered.
    std::shared_ptr<Feature> GetFeature(uint16_t featureId);
    // Applies one configuration entry of the event-source service; the threshold keeps its low 16 bits.
    void UpdateEventConfig(uint16_t featureId, uint16_t eventTypeId, uint8_t isDisabled, uint32_t threshold);
    // out becomes a copy of the feature map (sharing the features).
    void GetConfig(FeatureMap& out);

    // (feature id << 8) | (event type id << 4) | counter, OR-ed in 32 bits: an event type id of 16 or more
    // overlaps the feature id's bits.
    static uint64_t MakeInstanceId(uint16_t featureId, uint16_t eventTypeId, uint8_t counter);

private:
    AlarmManager() = default;

    FeatureMap features_;
};

}  // namespace pyr
