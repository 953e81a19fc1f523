#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pyr::sim {

// The profile manager of the simulated host: the profiles that apply to each entity, as its service hands them
// out in a full synchronisation.
struct SimProfile {
    int32_t profileType = 0;
    bool hasThresholds = false;
    std::vector<std::pair<int32_t, int64_t>> thresholds;  // (key, value): 1 CPU, 2 MEM
};

struct SimProfileEntity {
    int32_t entityType = 0;
    std::string entityId;
    std::vector<SimProfile> profiles;
};

struct ProfileManagerState {
    std::vector<SimProfileEntity> entities;
};

// The sample host's "profiles" list: [{"entityType", "entityId", "profiles": [{"profileType",
// "thresholds": {"<key>": value}}]}]. Throws std::runtime_error naming the bad member.
ProfileManagerState LoadProfiles(const boost::property_tree::ptree& node);

}  // namespace pyr::sim
