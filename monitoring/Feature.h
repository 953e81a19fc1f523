#pragma once

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/eventsource/EventSource.h"

namespace pyr {

// One event type of an alarm feature.
struct AlarmEventTypeConfig {
    uint8_t reserved0 = 0;
    // Chosen by the registering component and kept with the event type; the features never read them.
    uint32_t param1 = 0;
    uint32_t param2 = 0;
    uint32_t param3 = 0;
    uint32_t param4 = 0;
    uint32_t reserved1 = 0;
    bool isDisabled = false;
    uint16_t eventTypeId = 0;
    // In the threshold form of UpdateStatus an instance is raised when threshold <= the reported value.
    uint16_t threshold = 0;
};

// The registration of a feature.
struct AlarmFeatureConfig {
    uint16_t featureId = 0;
    // The component's handler of configuration deliveries; it applies them through AlarmManager::UpdateEventConfig.
    EventSourceConfigCallback configCallback = nullptr;
    // Keyed by AlarmEventTypeConfig::eventTypeId.
    std::unordered_map<uint16_t, AlarmEventTypeConfig> eventTypes;
};

struct AlarmInstanceRecord {
    uint16_t eventTypeId = 0;
    uint64_t instanceId = 0;
    // The last raise decision sent.
    bool isRaised = false;
};

// A consistent copy of a feature's tables, for readers on other threads (the command socket).
struct FeatureState {
    uint16_t featureId = 0;
    std::unordered_map<uint16_t, AlarmEventTypeConfig> eventTypes;
    uint16_t instanceCount = 0;
    std::unordered_map<std::string, AlarmInstanceRecord> instances;
};

// One event source of the host's event-source service, raising and clearing named instances with JSON samples.
class Feature {
public:
    // The status a report is refused with when nothing was sent (stopped, or unknown or disabled event type).
    static constexpr int kStatusNotSent = 4;

    explicit Feature(const AlarmFeatureConfig& config);
    ~Feature();
    Feature(const Feature&) = delete;
    Feature& operator=(const Feature&) = delete;

    // Creates, hooks up and starts the event source "PYR_EXPORTER_<id>"; a failure is logged and leaves the
    // feature stopped, and a later call tries again with a new source.
    void Run();
    // 0 registered, 1 the name exists already (the registered instance is kept).
    int RegisterInstance(uint16_t eventTypeId, const std::string& name);
    // Threshold form. extra: JSON members without braces and without a trailing comma, or empty.
    bool UpdateStatus(uint16_t eventTypeId, const std::string& instanceName, const std::string& extra, uint16_t value);
    // Broker form. extra: empty or JSON members each followed by a comma. host: UUID text or empty.
    bool UpdateStatus(uint16_t eventTypeId, const std::string& instanceName, const std::string& extra,
                      const std::string& host, const std::string& broker, bool raise);
    // Ignored for an event type the feature does not have.
    void UpdateEventConfig(uint16_t eventTypeId, uint8_t isDisabled, uint16_t threshold);

    uint16_t GetFeatureId() const { return featureId_; }
    bool IsRunning() const;
    FeatureState GetState() const;

private:
    // What a report needs of the tables, copied under mutex_.
    struct ReportView {
        bool found = false;
        AlarmInstanceRecord instance;
        bool running = false;
        bool typeKnown = false;
        bool disabled = false;
        uint16_t threshold = 0;
        EventSource* source = nullptr;
    };
    ReportView View(const std::string& instanceName, uint16_t eventTypeId) const;
    // Sends the sample and records the decision on the instance, whatever the service answers.
    int Send(const ReportView& view, const std::string& instanceName, EventSourceInstanceKey key, bool raise,
             const std::string& sample);

    // Serialises Run and the reports, so that samples reach the service in the order their decisions are
    // recorded. Lock order: serviceMutex_, then mutex_. mutex_ is never held across a call into the service,
    // which may deliver a configuration (and so take mutex_) from within its own calls.
    boost::mutex serviceMutex_;
    // Guards everything below: used from the threshold thread, the Kafka delivery-report thread, the
    // event-source callback thread and the command socket.
    mutable boost::mutex mutex_;
    // Its eventTypes are the feature's live event-type table.
    AlarmFeatureConfig config_;
    const uint16_t featureId_;
    const EventSourceConfigCallback configCallback_;
    EventSource* eventSource_ = nullptr;
    bool running_ = false;
    uint16_t instanceCounter_ = 0;
    std::unordered_map<std::string, AlarmInstanceRecord> instances_;
};

}  // namespace pyr
