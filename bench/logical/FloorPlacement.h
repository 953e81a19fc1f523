#pragma once

// A floor's placement table: each entity's active SmartNICs as the host's table holds them, kept in the order the
// module lists the entities and indexed by id, so that a pass in that order reads the table in order.
#include <algorithm>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/SimHost.h"
#include "platform/sim/TextIndex.h"

namespace pyr::bench {

class FloorPlacement {
public:
    FloorPlacement(const pyr::sim::SmartNicState& table, int entityType, const std::vector<std::string>& ids)
        : self_(table.smartNicUuid) {
        for (const std::string& id : ids) {
            auto placed = table.activeSmartNics.find({entityType, id});
            entries_.push_back({id, placed == table.activeSmartNics.end()
                                        ? std::vector<std::string>()
                                        : std::vector<std::string>(placed->second.begin(), placed->second.end())});
        }
        index_.Build(entries_.size(), [this](size_t i) -> std::string_view { return entries_[i].id; });
    }

    // Whether the entity is active on this SmartNIC (a persona-2 table).
    bool ActiveHere(std::string_view id) const {
        const size_t at = index_.Find(id, [this](size_t i) -> std::string_view { return entries_[i].id; });
        if (at == pyr::sim::TextIndex::kNone) return false;
        const std::vector<std::string>& smartNics = entries_[at].smartNics;
        return std::find(smartNics.begin(), smartNics.end(), self_) != smartNics.end();
    }

private:
    struct Entry {
        std::string id;
        std::vector<std::string> smartNics;
    };
    std::string self_;
    std::vector<Entry> entries_;
    pyr::sim::TextIndex index_;
};

}  // namespace pyr::bench
