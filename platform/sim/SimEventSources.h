#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pyr::sim {

// The configuration the host's event-source service holds for an event type of a source.
struct SimEventTypeConfig {
    uint16_t eventTypeId = 0;
    bool disabled = false;
    uint32_t threshold = 0;
};

// By source name, the event types' configuration that the service hands a source when it starts.
struct EventSourceServiceState {
    std::map<std::string, std::vector<SimEventTypeConfig>> sources;
};

// The sample host's "eventSources" object: {"<source name>": [{"eventTypeId", "disabled", "threshold"}]}.
// Throws std::runtime_error naming the bad member.
EventSourceServiceState LoadEventSources(const boost::property_tree::ptree& node);

}  // namespace pyr::sim
