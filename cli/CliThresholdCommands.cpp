// The threshold, alarm and IP-reputation commands.
#include <cstdlib>
#include <map>
#include <string>

#include "cli/CliServer.h"
#include "core/JsonEscape.h"
#include "core/Logger.h"
#include "core/NodeIdentity.h"
#include "core/ovs/OvsLibrary.h"
#include "dfw/CTarnIpReputationTable.h"
#include "dfw/DfwClock.h"
#include "dfw/ThresholdMonitor.h"
#include "monitoring/AlarmManager.h"

namespace pyr::cli {

using pyr::ovs::Integer;

namespace {

// SetAlarm compares the operator's instance name with these two exactly; any other name is
// reported as a heap type.
constexpr const char* kCpuInstance = "dfw-cpu";
constexpr const char* kFlowExporterInstance = "tn_flow_exporter_disconnected";
// Takes the place of whatever event type the operator typed for the flow exporter, unless the
// typed value is 0.
constexpr uint16_t kFlowExporterEventType = 17;

// Operator numbers read as strtol reads them: no error for trailing text, no digits gives 0.
long ReadNumber(const char* text) { return std::strtol(text, nullptr, 10); }

}  // namespace

// Measures against DfwNow rather than a time passed in, so two calls in one reply may use slightly
// different moments.
std::string FormatTimeLapsed(time_t time) { return dfw::FormatPeakAge(dfw::DfwNow(), time); }

// Replies {"monitors": [{"monName": ..., "monitor": {...}}]}, ordered by monitor name because the
// snapshots sit in a std::map.
void CliServer::GetThresholds(unixctl_conn* conn, int, const char*[], void*) {
    PYR_LOG(4).subcomp("agg-service").put("CliServer: getting dfw threshold information");
    json* monitors = json_array_create_empty();
    // This shared pointer keeps the manager alive until the handler returns, even if the global
    // one is replaced meanwhile.
    std::shared_ptr<dfw::ThresholdManager> manager = dfw::ThresholdManager::GetInstance().manager;
    std::map<std::string, dfw::ThresholdMonitor> snapshots;
    // Without a manager the map stays empty, and the reply is the same as for a manager with no
    // monitors.
    if (manager) snapshots = manager->GetMonitorSnapshots();
    for (const auto& [name, monitor] : snapshots) {
        // Both pairs start at zero, and a time that is still 0 is shown as "--:--:--".
        uint32_t windowPeak = 0;
        time_t windowTime = 0;
        monitor.GetSamples(windowPeak, windowTime);
        uint32_t peakEver = 0;
        time_t peakEverTime = 0;
        monitor.GetPeakEver(peakEver, peakEverTime);

        json* fields = json_object_create();
        json_object_put(fields, "raised", json_boolean_create(monitor.raised));
        // Shows 0 unless the monitor is raised, so the time of an earlier event is not taken for a
        // current one.
        json_object_put(fields, "eventTime", json_integer_create(monitor.raised ? monitor.eventTime : 0));
        json_object_put(fields, "thresholdVal", Integer(monitor.threshold));
        json_object_put(fields, "currentVal", Integer(monitor.currentValue));
        json_object_put(fields, "customVal1", Integer(monitor.customValue1));
        json_object_put(fields, "customVal2", Integer(monitor.customValue2));
        json_object_put(fields, "tolerance", Integer(monitor.tolerance));
        json_object_put(fields, "peakWindowVal", Integer(windowPeak));
        json_object_put_string(fields, "peakWindowTimeLapsed", FormatTimeLapsed(windowTime).c_str());
        json_object_put(fields, "peakEverVal", Integer(peakEver));
        json_object_put_string(fields, "peakEverTimeLapsed", FormatTimeLapsed(peakEverTime).c_str());
        json* entry = json_object_create();
        json_object_put_string(entry, "monName", name.c_str());
        // The outer object takes ownership of the inner one, as the array and the reply do in
        // turn, so destroying the reply in ReplyJson frees the whole tree.
        json_object_put(entry, "monitor", fields);
        json_array_add(monitors, entry);
    }
    // Has to follow the loop, as it looks at the finished array: with no monitors the reply is
    // {"monitors": ["none"]}.
    NoneIfEmpty(monitors);
    json* reply = json_object_create();
    json_object_put(reply, "monitors", monitors);
    ReplyJson(conn, reply);
}

void CliServer::GetAllAlarmConfig(unixctl_conn* conn, int, const char*[], void*) {
    json* config = json_array_create_empty();
    // With no manager the reply is {"config": []}; unlike the thresholds, no "none" is added.
    if (AlarmManager* manager = AlarmManager::GetInstance()) {
        AlarmManager::FeatureMap features;
        manager->GetConfig(features);
        for (const auto& [featureId, feature] : features) {
            // A map entry may hold a null feature; it is left out of the reply.
            if (!feature) continue;
            // One call supplies the event types, the instances and the count, so the rows below
            // are built from a single local state.
            const FeatureState state = feature->GetState();
            json* eventTypes = json_array_create_empty();
            for (const auto& [eventTypeId, eventType] : state.eventTypes) {
                json* row = json_object_create();
                json_object_put(row, "eventTypeId", Integer(eventTypeId));
                json_object_put(row, "isDisabled", json_boolean_create(eventType.isDisabled));
                json_object_put(row, "threshold", Integer(eventType.threshold));
                json_array_add(eventTypes, row);
            }
            json* instances = json_array_create_empty();
            for (const auto& [name, instance] : state.instances) {
                json* row = json_object_create();
                json_object_put_string(row, "instanceName", name.c_str());
                json_object_put(row, "instanceId", Integer(instance.instanceId));
                json_object_put(row, "eventTypeId", Integer(instance.eventTypeId));
                json_object_put(row, "isRaised", json_boolean_create(instance.isRaised));
                json_array_add(instances, row);
            }
            json* entry = json_object_create();
            json_object_put(entry, "featureId", Integer(featureId));
            json_object_put(entry, "configMap", eventTypes);
            // The count is a field of the state, not the length of the instances array written
            // next to it.
            json_object_put(entry, "instanceCount", Integer(state.instanceCount));
            json_object_put(entry, "instances", instances);
            json_array_add(config, entry);
        }
    }
    json* reply = json_object_create();
    json_object_put(reply, "config", config);
    ReplyJson(conn, reply);
}

// Turns four operator arguments into one UpdateStatus call on a feature. Value 0 takes a path of
// its own; otherwise the instance name decides which context goes with the value.
void CliServer::SetAlarm(unixctl_conn* conn, int, const char* argv[], void*) {
    PYR_LOG(4).subcomp("agg-service").put("CliServer: setting alarm status");
    // The cast keeps the low 16 bits, so 65537 addresses feature 1. The same holds for the event
    // type and the value.
    const auto featureId = static_cast<uint16_t>(ReadNumber(argv[1]));
    auto eventTypeId = static_cast<uint16_t>(ReadNumber(argv[2]));
    const std::string instanceName = argv[3];
    auto value = static_cast<uint16_t>(ReadNumber(argv[4]));

    bool success = false;
    AlarmManager* manager = AlarmManager::GetInstance();
    // If there is no manager, or no feature comes back, neither branch runs and the reply is
    // "failed".
    std::shared_ptr<Feature> feature = manager != nullptr ? manager->GetFeature(featureId) : nullptr;
    // Tested before the instance name, so a typed 0 keeps the typed event type and sends an empty
    // context with the number 1, even for the flow exporter.
    if (feature && value == 0) {
        success = feature->UpdateStatus(eventTypeId, instanceName, "", 1);
    } else if (feature) {
        // The instance name is operator text: escaped, it stays inside its member of the sample.
        std::string context;
        if (instanceName == kCpuInstance) {
            // The context is a run of JSON members without the enclosing braces. For "dfw-cpu" and
            // 85 it is "system_resource_usage":"85", with the number as a string.
            context = "\"system_resource_usage\":\"" + std::to_string(value) + "\"";
        } else if (instanceName == kFlowExporterInstance) {
            eventTypeId = kFlowExporterEventType;
            // A typed 0 never gets here, so 3 is the way to pass 0 together with a context: 3 ends
            // as UpdateStatus(17, name, context, 0), while 5 stays 5.
            if (value == 3) value = 0;
            context = "\"dpu_id\":\"" + JsonEscape(GetNodeUuid()) + "\"";
        } else {
            // A name such as "heapA" with 70 gives
            // "heap_type":"heapA","system_resource_usage":"70".
            context = "\"heap_type\":\"" + JsonEscape(instanceName) + "\",\"system_resource_usage\":\"" +
                      std::to_string(value) + "\"";
        }
        // The context goes in as an argument of "%s", so a percent sign in the operator's text is
        // not read as a format.
        PYR_LOG(4).subcomp("agg-service").put(" alarmgr FeatCtxt %s", context.c_str());
        success = feature->UpdateStatus(eventTypeId, instanceName, context, value);
    }
    // Reports only what UpdateStatus returned; a missing feature and a refused update look the
    // same to the operator.
    ReplyMember(conn, "status", success ? "success" : "failed");
}

// Replies with the record count alone; the update time that the call also takes an address for is
// not shown.
void CliServer::GetIpReputationStats(unixctl_conn* conn, int, const char*[], void*) {
    uint64_t lastUpdate = 0;
    const int32_t count = dfw::CTarnIpReputationTable::GetInstance()->GetRecordCount(&lastUpdate);
    json* reply = json_object_create();
    json_object_put(reply, "IpReputationRecords", Integer(static_cast<uint32_t>(count)));
    ReplyJson(conn, reply);
}

}  // namespace pyr::cli
