/*
 * Turns the sample host's list of entities into typed state, keeping entities, profiles and
 * thresholds in input order. A missing member leaves the default in place. A malformed number
 * throws, so the caller gets the full list or nothing.
 */
#include "platform/sim/SimProfiles.h"

#include <boost/property_tree/ptree.hpp>
#include <stdexcept>

#include "platform/sim/SimJson.h"

namespace pyr::sim {
namespace {

using boost::property_tree::ptree;
using json::Key;

// Signed and unbounded but by its type, unlike json::Unsigned.
template <typename T>
T Number(const ptree& node, const std::string& name) {
    // The whole text must convert and fit T, so "12x", or 3000000000 for an int32_t, yields no
    // value; the empty() test also refuses a node that has children.
    auto value = node.get_value_optional<T>();
    if (!value || !node.empty()) throw std::runtime_error("\"" + name + "\" must be an integer");
    return *value;
}

}  // namespace

ProfileManagerState LoadProfiles(const ptree& node) {
    ProfileManagerState state;
    for (const auto& entry : node) {
        const ptree& entity = entry.second;
        SimProfileEntity loaded;
        if (auto type = entity.get_child_optional(Key("entityType"))) {
            loaded.entityType = Number<int32_t>(*type, "entityType");
        }
        loaded.entityId = entity.get<std::string>(Key("entityId"), std::string());
        if (auto profiles = entity.get_child_optional(Key("profiles"))) {
            for (const auto& item : *profiles) {
                SimProfile profile;
                if (auto type = item.second.get_child_optional(Key("profileType"))) {
                    profile.profileType = Number<int32_t>(*type, "profileType");
                }
                if (auto thresholds = item.second.get_child_optional(Key("thresholds"))) {
                    // Set even when the object is empty, which keeps "no thresholds given"
                    // distinct from "an empty set given".
                    profile.hasThresholds = true;
                    for (const auto& threshold : *thresholds) {
                        // Object keys are text, so the key is wrapped in a node to pass the same
                        // integer check: "2" becomes 2, "cpu" throws.
                        ptree key;
                        key.put_value(threshold.first);
                        profile.thresholds.emplace_back(Number<int32_t>(key, "thresholds"),
                                                        Number<int64_t>(threshold.second, threshold.first));
                    }
                }
                loaded.profiles.push_back(std::move(profile));
            }
        }
        state.entities.push_back(std::move(loaded));
    }
    return state;
}

}  // namespace pyr::sim
