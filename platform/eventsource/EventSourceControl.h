#pragma once

// What tests and the demo see of the simulated event-source service: the sources that exist, the instances each
// holds raised, the file of every sample received, failures on request and configuration deliveries.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/eventsource/EventSource.h"

namespace pyr::eventsource {

// Statuses of the simulated service (0 is success).
constexpr int kStatusBadArgument = -1;
constexpr int kStatusNotStarted = 2;
constexpr int kStatusNotRecorded = 3;

// Every accepted sample is appended to this file of the host root as one JSON line:
// {"source":..,"featureId":..,"eventTypeId":..,"key":["<16 hex>","<16 hex>"],"raise":..,"sample":"<text>"}
// with the sample kept verbatim as a JSON string.
constexpr const char* kSamplesFile = "/var/run/quorin/eventsource/samples.jsonl";
// kSamplesFile under the current host root.
std::string SamplesPath();

struct RaisedInstance {
    uint16_t eventTypeId;
    uint64_t keyFirst;
    uint64_t keySecond;
    std::string sample;
};

// The queries address the newest source of that name that has not been destroyed.
bool SourceExists(const std::string& name);
bool SourceStarted(const std::string& name);
// Ordered by event type id and key.
std::vector<RaisedInstance> RaisedInstances(const std::string& name);

// Delivers a configuration as the service would, on the calling thread; the callback's result, or
// kStatusBadArgument when there is no such source or it has no callback.
int FireConfigCallback(const std::string& name, const std::vector<EventSourceConfigEntry>& entries);

enum class Operation { Create, SetConfigCallback, Start, SetSample };
// Until ClearFailures, the operation fails: creation returns null, the others return the status.
void SetFailure(Operation operation, int status);
void ClearFailures();

}  // namespace pyr::eventsource
