/*
 * Holds the single alarm manager and its map of features, with one mutex for the instance pointer
 * and another for the map. Lookups hand out shared pointers, so callers work on a feature after
 * the map lock is released, and the feature guards its own settings. GetInstance yields a usable
 * pointer only after CreateInstance has run.
 */
#include "monitoring/AlarmManager.h"

#include <boost/thread/lock_guard.hpp>

#include "base/Logger.h"

namespace pyr {

namespace {

constexpr const char* kSubcomp = "agg-service";

// Function-local, so that they exist before any static initialiser that might reach the manager.
boost::mutex& InstanceMutex() {
    static boost::mutex mutex;
    return mutex;
}

boost::mutex& MapMutex() {
    static boost::mutex mutex;
    return mutex;
}

AlarmManager* g_instance = nullptr;

}  // namespace

int AlarmManager::CreateInstance() {
    PYR_LOG(4).subcomp(kSubcomp).put("AlarmManager: creating instance");
    // Covers the test and the creation together, so two simultaneous first calls cannot both
    // create a manager.
    boost::lock_guard<boost::mutex> lock(InstanceMutex());
    if (g_instance != nullptr) {
        return 0;
    }
    PYR_LOG(5).subcomp(kSubcomp).put("AlarmManager: instantiating");
    // Lives until the process ends, like its features.
    g_instance = new AlarmManager();
    return 1;
}

AlarmManager* AlarmManager::GetInstance() {
    boost::lock_guard<boost::mutex> lock(InstanceMutex());
    return g_instance;
}

std::shared_ptr<Feature> AlarmManager::RegisterFeature(const AlarmFeatureConfig& config) {
    PYR_LOG(4).subcomp(kSubcomp).put("AlarmManager: registering feature: %d", config.featureId);
    boost::lock_guard<boost::mutex> lock(MapMutex());
    auto found = features_.find(config.featureId);
    if (found != features_.end()) {
        PYR_LOG(5).subcomp(kSubcomp).put("AlarmManager: feature already exists");
        return found->second;
    }
    // The new entry holds an empty pointer until the next statement; the map lock keeps GetFeature
    // and GetConfig from seeing it.
    std::shared_ptr<Feature>& feature = features_[config.featureId];
    feature = std::make_shared<Feature>(config);
    PYR_LOG(5).subcomp(kSubcomp).put("AlarmManager : %d %p %p", config.featureId, static_cast<void*>(&feature),
                                     static_cast<void*>(feature.get()));
    return feature;
}

std::shared_ptr<Feature> AlarmManager::GetFeature(uint16_t featureId) {
    boost::lock_guard<boost::mutex> lock(MapMutex());
    auto found = features_.find(featureId);
    return found == features_.end() ? std::shared_ptr<Feature>() : found->second;
}

void AlarmManager::UpdateEventConfig(uint16_t featureId, uint16_t eventTypeId, uint8_t isDisabled, uint32_t threshold) {
    PYR_LOG(4).subcomp(kSubcomp).put("AlarmManager: update event cfg %d %d %d %d", featureId, eventTypeId, isDisabled,
                                     threshold);
    // GetFeature has released the map lock by now, so it is not held while waiting for the
    // feature's own lock. An unregistered id is ignored. A threshold of 65616 arrives as 80.
    if (std::shared_ptr<Feature> feature = GetFeature(featureId)) {
        feature->UpdateEventConfig(eventTypeId, isDisabled, static_cast<uint16_t>(threshold & 0xFFFF));
    }
}

void AlarmManager::GetConfig(FeatureMap& out) {
    boost::lock_guard<boost::mutex> lock(MapMutex());
    out = features_;
}

uint64_t AlarmManager::MakeInstanceId(uint16_t featureId, uint16_t eventTypeId, uint8_t counter) {
    // Feature 3, event type 2 and counter 5 give 0x300 | 0x20 | 0x05 = 0x325. A counter of 16 or
    // more reaches into the event type's bits: 18 gives 0x332.
    uint32_t id = (static_cast<uint32_t>(featureId) << 8) | (static_cast<uint32_t>(eventTypeId) << 4) |
                  (static_cast<uint32_t>(counter) & 0xFF);
    return id;
}

}  // namespace pyr
