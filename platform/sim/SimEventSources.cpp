/*
 * Turns the event-source property tree into per-source lists of settings. LoadEventSources walks
 * the sources and their entries and checks the ids and thresholds through the local Unsigned
 * before narrowing them; the first bad one throws, so no partial state is returned.
 */
#include "platform/sim/SimEventSources.h"

#include <boost/property_tree/ptree.hpp>
#include <limits>
#include <stdexcept>

#include "platform/sim/SimJson.h"

namespace pyr::sim {
namespace {

using boost::property_tree::ptree;
using json::Key;

// Stricter than json::Unsigned: a minus sign is refused even where the stream would wrap it into range ("-0").
uint64_t Unsigned(const ptree& node, const std::string& name, uint64_t max) {
    auto value = node.get_value_optional<uint64_t>();
    // A node with children is no plain number. The range check comes before the caller's cast:
    // 65536 against 0xffff throws here instead of becoming 0.
    if (!value || !node.empty() || *value > max || node.data().find('-') != std::string::npos) {
        throw std::runtime_error("\"" + name + "\" must be an integer from 0 to " + std::to_string(max));
    }
    return *value;
}

}  // namespace

EventSourceServiceState LoadEventSources(const ptree& node) {
    EventSourceServiceState state;
    for (const auto& source : node) {
        // Elements of a JSON array have empty keys in a property tree, so a list given in place of
        // the object ends here.
        if (source.first.empty()) throw std::runtime_error("\"eventSources\" must be an object of source names");
        // Creates the entry even when the source lists no event types; a repeated name appends to
        // the same vector.
        std::vector<SimEventTypeConfig>& types = state.sources[source.first];
        for (const auto& entry : source.second) {
            SimEventTypeConfig type;
            const ptree& item = entry.second;
            auto id = item.get_child_optional(Key("eventTypeId"));
            if (!id) throw std::runtime_error("an event type of \"" + source.first + "\" has no \"eventTypeId\"");
            type.eventTypeId = static_cast<uint16_t>(Unsigned(*id, "eventTypeId", 0xffff));
            type.disabled = json::Flag(item, "disabled", type.disabled);
            if (auto threshold = item.get_child_optional(Key("threshold"))) {
                type.threshold =
                    static_cast<uint32_t>(Unsigned(*threshold, "threshold", std::numeric_limits<uint32_t>::max()));
            }
            types.push_back(type);
        }
    }
    return state;
}

}  // namespace pyr::sim
