/*
 * Reports the alarm states of one feature through an EventSource. Run creates, configures and
 * starts the source, RegisterInstance ties a name to an event type and an id, and UpdateStatus
 * looks the name up, builds a JSON sample and sends it. serviceMutex_ is taken first and held for
 * a whole Run or UpdateStatus, so the source cannot be replaced during a send. mutex_ guards the
 * fields for short moments and is not held across EventSource calls.
 */
#include "monitoring/Feature.h"

#include <boost/lexical_cast.hpp>
#include <boost/thread/lock_guard.hpp>
#include <cinttypes>
#include <cstdio>
#include <exception>

#include "base/JsonEscape.h"
#include "base/Logger.h"
#include "core/NodeIdentity.h"
#include "core/UuidMsg.h"
#include "monitoring/AlarmManager.h"

namespace pyr {

namespace {

constexpr const char* kSubcomp = "agg-service";

std::string Hex(uint64_t value) {
    // Sixteen hexadecimal digits for 64 bits, plus the terminator.
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%" PRIx64, value);
    return buf;
}

}  // namespace

Feature::Feature(const AlarmFeatureConfig& config)
    : config_(config), featureId_(config.featureId), configCallback_(config.configCallback) {
    PYR_LOG(4).subcomp(kSubcomp).put("Alarm: alarm: Feature:Creating Feature with Id: %u",
                                     static_cast<unsigned>(featureId_));
}

Feature::~Feature() {
    // The feature owns its source, including one left by a Run that failed after creating it.
    if (eventSource_ != nullptr) {
        EventSource_Destroy(eventSource_);
    }
}

void Feature::Run() {
    boost::lock_guard<boost::mutex> service(serviceMutex_);
    EventSource* previous = nullptr;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (running_) {
            return;
        }
        // A source left by a failed attempt is replaced, so that the feature never holds two.
        previous = eventSource_;
        // Cleared under the lock before the source is destroyed, so eventSource_ never points at a
        // destroyed one.
        eventSource_ = nullptr;
    }
    if (previous != nullptr) {
        EventSource_Destroy(previous);
    }

    char name[64] = {};
    std::snprintf(name, sizeof(name), "PYR_EXPORTER_%d", featureId_);
    EventSourceCreateParams params{name, featureId_};
    EventSource* source = EventSource_CreateEx(&params);
    if (source == nullptr) {
        PYR_LOG(3).subcomp(kSubcomp).put("Alarm: EventSource_Create failed");
        return;
    }
    {
        // Stored before it is configured, so that if a later step fails the feature still owns it
        // and the next Run or the destructor frees it. Nothing is sent through it meanwhile,
        // because running_ is still false.
        boost::lock_guard<boost::mutex> lock(mutex_);
        eventSource_ = source;
    }
    // mutex_ is free here and during the start: UpdateEventConfig needs it, so a configuration
    // callback that leads there does not block against this thread.
    if (EventSource_SetConfigCallback(source, configCallback_) != 0) {
        PYR_LOG(3).subcomp(kSubcomp).put("Alarm: Set Config Callback failed for feature %d", featureId_);
        return;
    }
    if (EventSource_Start(source) != 0) {
        PYR_LOG(3).subcomp(kSubcomp).put("Alarm: EventSource_Start failed for feature %d", featureId_);
        return;
    }
    {
        // Set last, because UpdateStatus sends only when it finds running_ true and so never uses
        // a source that has not started.
        boost::lock_guard<boost::mutex> lock(mutex_);
        running_ = true;
    }
    PYR_LOG(4).subcomp(kSubcomp).put("Alarm: alarm:Run:Event source started for feature %d", featureId_);
}

int Feature::RegisterInstance(uint16_t eventTypeId, const std::string& name) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    // The first registration of a name stays, even when the second call gives another event type;
    // the result 1 tells the caller so.
    if (instances_.count(name) != 0) {
        return 1;
    }
    AlarmInstanceRecord record;
    record.eventTypeId = eventTypeId;
    // Only the low eight bits of the counter enter the id, so a counter of 256 contributes 0
    // again.
    record.instanceId =
        AlarmManager::MakeInstanceId(featureId_, eventTypeId, static_cast<uint8_t>(instanceCounter_ & 0xFF));
    ++instanceCounter_;
    instances_.emplace(name, record);
    PYR_LOG(4).subcomp(kSubcomp).put("Alarm: Feature registered instance with name %s", name.c_str());
    return 0;
}

// Copies what a report needs under one lock, so the threshold, the disabled flag and the running
// state belong to the same moment and the send can go on without mutex_. An unknown name leaves
// found unset; an unknown event type leaves only typeKnown unset.
Feature::ReportView Feature::View(const std::string& instanceName, uint16_t eventTypeId) const {
    ReportView view;
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto instance = instances_.find(instanceName);
    if (instance == instances_.end()) {
        return view;
    }
    view.found = true;
    view.instance = instance->second;
    view.running = running_;
    // A plain pointer that stays valid after the lock is released only because the caller holds
    // serviceMutex_, which Run needs to replace the source.
    view.source = eventSource_;
    auto type = config_.eventTypes.find(eventTypeId);
    if (type != config_.eventTypes.end()) {
        view.typeKnown = true;
        view.disabled = type->second.isDisabled;
        view.threshold = type->second.threshold;
    }
    return view;
}

// To be called with serviceMutex_ held and mutex_ free, since it takes mutex_ itself after the
// send.
int Feature::Send(const ReportView& view, const std::string& instanceName, EventSourceInstanceKey key, bool raise,
                  const std::string& sample) {
    int status = EventSource_SetEventInstanceSample(view.source, view.instance.eventTypeId, key, raise, sample.c_str());
    boost::lock_guard<boost::mutex> lock(mutex_);
    // Stored whatever the status was, so it is the last state asked for, not the last one
    // delivered. View has found the name and no method here erases one, so the lookup adds no
    // entry.
    instances_[instanceName].isRaised = raise;
    return status;
}

bool Feature::UpdateStatus(uint16_t eventTypeId, const std::string& instanceName, const std::string& extra,
                           uint16_t value) {
    try {
        boost::lock_guard<boost::mutex> service(serviceMutex_);
        ReportView view = View(instanceName, eventTypeId);
        if (!view.found) {
            PYR_LOG(3).subcomp(kSubcomp).put("Alarm: UpdateStatus(%d, %s, %s, %d) event type not found", eventTypeId,
                                             instanceName.c_str(), extra.c_str(), value);
            return false;
        }
        // The instance id was built from the registered event type, so a report under another type
        // would not match it.
        if (view.instance.eventTypeId != eventTypeId) {
            return false;
        }
        if (view.running && view.typeKnown && view.disabled) {
            PYR_LOG(5).subcomp(kSubcomp).put("Alarm: event type id (%d) is disabled.", eventTypeId);
        }
        if (!view.running || !view.typeKnown || view.disabled) {
            PYR_LOG(5).subcomp(kSubcomp).put("Alarm: EventSource_SetEventInstanceSample failed, status: %d",
                                             kStatusNotSent);
            return false;
        }

        // Reaching the threshold is enough: with 80, a value of 80 raises the alarm. A value of 79
        // is sent as well, with raise false.
        bool raise = view.threshold <= value;
        PYR_LOG(5).subcomp(kSubcomp).put("Alarm: UpdateStatus(%d, %s, %s, %d), isRaise(%d) Threshold set %d",
                                         eventTypeId, instanceName.c_str(), extra.c_str(), value, raise,
                                         view.threshold);
        // extra goes in unescaped and must already be JSON members. For "disk":"a" and a threshold
        // of 80, the sample begins {"disk":"a","system_usage_threshold":"80".
        std::string sample = "{" + extra;
        // The caller's members end without a comma; an empty extra adds none, so the object stays valid.
        if (!extra.empty()) {
            sample += ",";
        }
        sample += "\"system_usage_threshold\":\"" + std::to_string(view.threshold) + "\",\"entity_id\":\"" +
                  Hex(view.instance.instanceId) + "\",\"transport_node_name\":\"" + JsonEscape(LoadNodeUuid()) + "\"}";

        int status = Send(view, instanceName, {view.instance.instanceId, 0}, raise, sample);
        if (status == 0) {
            PYR_LOG(5).subcomp(kSubcomp).put("Alarm: EventSource_SetEventInstanceSample Success, status: %d", status);
            return true;
        }
        PYR_LOG(5).subcomp(kSubcomp).put("Alarm: EventSource_SetEventInstanceSample failed, status: %d", status);
        return false;
    } catch (const std::exception& e) {
        PYR_LOG(3).subcomp(kSubcomp).put("Alarm: UpdateStatus(%d, %s) failed: %s", eventTypeId, instanceName.c_str(),
                                         e.what());
        return false;
    }
}

// Here the caller decides whether to raise; the configured threshold is not consulted, though a
// disabled or unknown event type still stops the report.
bool Feature::UpdateStatus(uint16_t eventTypeId, const std::string& instanceName, const std::string& extra,
                           const std::string& host, const std::string& broker, bool raise) {
    // Its callers include the Kafka delivery-report thread: nothing may escape.
    try {
        PYR_LOG(5).subcomp(kSubcomp).put("Alarm: UpdateStatus(%d, %s, %s, host=%s, messaging broker=%s raise=%d)",
                                         eventTypeId, instanceName.c_str(), extra.c_str(), host.c_str(), broker.c_str(),
                                         raise);
        boost::lock_guard<boost::mutex> service(serviceMutex_);
        ReportView view = View(instanceName, eventTypeId);
        if (!view.found) {
            return false;
        }
        if (view.instance.eventTypeId != eventTypeId) {
            PYR_LOG(3).subcomp(kSubcomp).put("Alarm: UpdateStatus(%d, %s, %s, %d) event type not found", eventTypeId,
                                             instanceName.c_str(), extra.c_str(), raise);
            return false;
        }

        // Without a host the key is the instance id and 0, as in the other overload. With one,
        // both halves come from the host's UUID, so several hosts reported under one instance name
        // keep separate states.
        EventSourceInstanceKey key{view.instance.instanceId, 0};
        if (!host.empty()) {
            quorin::pyr::UuidMsg uuid;
            // Caught close to the conversion, so that a host that is not a UUID gets its own
            // message and leaves before anything is sent.
            try {
                StringToUuidMsg(&uuid, host);
            } catch (const boost::bad_lexical_cast&) {
                PYR_LOG(3).subcomp(kSubcomp).put("Alarm: UpdateStatus(%d, %s, host=%s) host is not a UUID, not sent",
                                                 eventTypeId, instanceName.c_str(), host.c_str());
                return false;
            }
            UuidMsgToHalves(uuid, key.first, key.second);
        }

        if (!view.running || !view.typeKnown || view.disabled) {
            PYR_LOG(3).subcomp(kSubcomp).put("Alarm: EventSource_SetEventInstanceSample failed, status: %d",
                                             kStatusNotSent);
            return false;
        }

        // Unlike the other overload, this adds no comma after extra: a non-empty extra has to end
        // with its own, as in "code":1, for the object to be valid.
        std::string sample = "{" + extra + "\"entity_id\":\"" + JsonEscape(host) + "\",\"messaging_broker_info\":\"" +
                             JsonEscape(broker) + "\"}";
        int status = Send(view, instanceName, key, raise, sample);
        if (status == 0) {
            return true;
        }
        PYR_LOG(3).subcomp(kSubcomp).put("Alarm: EventSource_SetEventInstanceSample failed, status: %d", status);
        return false;
    } catch (const std::exception& e) {
        PYR_LOG(3).subcomp(kSubcomp).put("Alarm: UpdateStatus(%d, %s) failed: %s", eventTypeId, instanceName.c_str(),
                                         e.what());
        return false;
    }
}

void Feature::UpdateEventConfig(uint16_t eventTypeId, uint8_t isDisabled, uint16_t threshold) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto type = config_.eventTypes.find(eventTypeId);
    // Only event types from the configuration given at construction can be changed; an entry for
    // another type is dropped, not added.
    if (type == config_.eventTypes.end()) {
        return;
    }
    type->second.isDisabled = isDisabled != 0;
    // Applies from the next View on. A state already reported is not compared with the new
    // threshold until its next UpdateStatus.
    type->second.threshold = threshold;
}

bool Feature::IsRunning() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return running_;
}

FeatureState Feature::GetState() const {
    // One lock for all the copies, so the instance count and the instance map in the result agree
    // with each other.
    boost::lock_guard<boost::mutex> lock(mutex_);
    FeatureState state;
    state.featureId = featureId_;
    state.eventTypes = config_.eventTypes;
    state.instanceCount = instanceCounter_;
    state.instances = instances_;
    return state;
}

}  // namespace pyr
