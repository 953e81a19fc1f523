/*
 * Turns the portsets' uplinks, LAGs and teaming policy into bond messages and counts the bonds by
 * status. GetPnicBondsStatus resets the counters and the alias map once, then
 * GetSwitchPnicBondsStatus handles one portset at a time in a fixed order: LAGs, leftover pNICs,
 * then the team. The LAG pass removes its members from the uplink map and, like the pNIC pass,
 * writes its matches into the teaming map, which the team pass reads. A non-empty teamName means a
 * team bond is still due.
 */
#include "verticals/node/PnicBondReporter.h"

#include <mutex>
#include <cstring>

#include "verticals/node/HeatmapLog.h"

namespace agg = quorin::pyr::agg_service;

namespace {

constexpr int kStatusUp = 1;
constexpr int kStatusDown = 2;
constexpr int kStatusDegraded = 3;
constexpr int kKindPnic = 1;
constexpr int kKindBond = 2;
constexpr int kTeamingMember = 1;
constexpr int kNotTeaming = 2;

const char* UpDown(bool up) { return up ? "up" : "down"; }

}  // namespace

PnicBondReporter::PnicBondReporter()
    : dataSource_(std::make_shared<PnicBondDataSource>(PnicBondDataSource::kVswitchPath)) {}

// Runs once before the portset walk. The alias map must be cleared because the data source keeps
// existing keys, so an old alias would outlive a changed uplink. After a failed read the walk
// still goes on.
void PnicBondReporter::Init(int tqdFd) {
    upCount_ = 0;
    downCount_ = 0;
    degradedCount_ = 0;
    uplinkAliasMap_.clear();
    if (!dataSource_->GetPyrUplinkAliasMap(tqdFd, &uplinkAliasMap_)) {
        HEATMAP_ERROR("QEN12101").put("[Heatmap][%s] unable to reset PNIC private data", "Init");
    }
}

void PnicBondReporter::GetPnicBondsStatus(std::vector<std::string> portsets, int tqdFd,
                                          boost::shared_ptr<agg::PnicBondsMsg>& msg) {
    std::lock_guard<boost::recursive_mutex> lock(mutex_);
    Init(tqdFd);
    for (const std::string& portset : portsets) {
        if (portset.compare(0, 12, "hyvioVswitch") == 0) {
            continue;
        }
        GetSwitchPnicBondsStatus(portset.c_str(), tqdFd, msg);
    }
}

void PnicBondReporter::GetSwitchPnicBondsStatus(const char* portset, int tqdFd,
                                                boost::shared_ptr<agg::PnicBondsMsg>& msg) {
    static const char* const kName = "GetSwitchPnicBondsStatus";
    // GetPnicBondsStatus already holds this mutex when it calls here, so it has to be recursive.
    std::lock_guard<boost::recursive_mutex> lock(mutex_);
    const bool isVswitch = dataSource_->isAsyncSwitch(portset);
    HEATMAP_LOG(aggsvc_log::kInfo)
        .put("[Heatmap][%s] get %s (vswitch:%s) pnic message", kName, portset, isVswitch ? "true" : "false");

    PnicBondDataSource::UplinkMap uplinks;
    PnicBondDataSource::LagMap lags;
    dataSource_->GetPnicLagMap(portset, tqdFd, &uplinks, &lags);

    std::string teamName;
    uint32_t entryCount = 0;
    PnicBondDataSource::TeamingMap teaming;
    if (isVswitch) {
        dataSource_->GetPYRTeamingMap(portset, &teaming, &teamName, &entryCount);
    }

    for (const auto& [name, lag] : lags) {
        const uint32_t state = lag.State();
        agg::PnicBondMsg* bond = msg->add_pnic_bond();
        bond->set_name(name);
        bond->set_type(kKindBond);
        uint32_t members = lag.MemberCount();
        HEATMAP_LOG(aggsvc_log::kInfo)
            .put("[Heatmap][%s] Got LAG %s, numbers %d state %s", kName, name.c_str(), static_cast<int>(members),
                 state == 1 ? "degraded" : state == 2 ? "up" : "down");
        // LAGs are matched to teaming entries by their own name. An empty teamName means there is
        // no team left to match.
        auto entry = teamName.empty() ? teaming.end() : teaming.find(name);
        if (entry == teaming.end()) {
            bond->set_teaming(kNotTeaming);
        } else {
            // The entry has its own state order, so device state 1 (degraded) becomes 2, 2 (up)
            // becomes 3 and the rest becomes 1 (down).
            entry->second = {2, state == 1 ? 2u : state == 2 ? 3u : 1u};
            HEATMAP_LOG(aggsvc_log::kInfo).put("[Heatmap][%s] LAG %s in teaming", kName, name.c_str());
            // With a single entry the LAG's own bond already stands for the team; clearing the
            // name stops later matches and the team bond at the end.
            if (entryCount == 1) {
                teamName.clear();
            }
            bond->set_teaming(kTeamingMember);
        }
        if (state == 2) {
            bond->set_status(kStatusUp);
            ++upCount_;
        } else if (state == 1) {
            bond->set_status(kStatusDegraded);
            ++degradedCount_;
        } else {
            bond->set_status(kStatusDown);
            ++downCount_;
        }
        // The record has room for 32 names, so a larger count would make Member read beyond it.
        if (members > tqd::kLagMemberSlots) {
            HEATMAP_LOG(aggsvc_log::kWarning)
                .put("[Heatmap][%s] LAG %s claims %u members, reading its %u slots", kName, name.c_str(), members,
                     static_cast<unsigned>(tqd::kLagMemberSlots));
            members = tqd::kLagMemberSlots;
        }
        for (uint32_t i = 0; i < members; ++i) {
            const std::string member = lag.Member(i);
            auto uplink = uplinks.find(member);
            const bool up = uplink != uplinks.end() && uplink->second;
            agg::PnicBondMsg* part = bond->add_members();
            part->set_name(member);
            part->set_type(kKindPnic);
            part->set_status(up ? kStatusUp : kStatusDown);
            HEATMAP_LOG(aggsvc_log::kInfo)
                .put("[Heatmap][%s] %d -> %s state %s", kName, static_cast<int>(i), member.c_str(), UpDown(up));
            // Taking the pNIC out keeps the next loop from reporting it again as a bond of its
            // own.
            if (uplink != uplinks.end()) {
                uplinks.erase(uplink);
            }
        }
    }

    for (const auto& [pnic, up] : uplinks) {
        HEATMAP_LOG(aggsvc_log::kInfo).put("[Heatmap][%s] Got pnic %s state %s", kName, pnic.c_str(), UpDown(up));
        int teamingFlag = kNotTeaming;
        if (!teamName.empty()) {
            // Teaming entries for pNICs are keyed by uplink port, so the pNIC name goes through
            // the alias map first.
            auto alias = uplinkAliasMap_.find(pnic);
            const std::string uplinkPort = alias == uplinkAliasMap_.end() ? std::string() : alias->second;
            auto entry = teaming.find(uplinkPort);
            if (entry != teaming.end()) {
                entry->second = {1, up ? 3u : 1u};
                HEATMAP_LOG(aggsvc_log::kInfo)
                    .put("[Heatmap][%s] teaming %s -> %s", kName, uplinkPort.c_str(), pnic.c_str());
                // In a team of two or more the pNIC gets no bond and is not counted itself; its
                // state reaches the counters only through the team's status.
                if (entryCount != 1) {
                    continue;  // carried as a member of the team's bond
                }
                teamName.clear();
                teamingFlag = kTeamingMember;
            }
        }
        agg::PnicBondMsg* bond = msg->add_pnic_bond();
        bond->set_name(pnic);
        bond->set_type(kKindPnic);
        bond->set_status(up ? kStatusUp : kStatusDown);
        bond->set_teaming(teamingFlag);
        ++(up ? upCount_ : downCount_);
    }

    // teamName is empty when the switch is not distributed, its policy has no entries, or its sole
    // entry was matched above. A sole entry that matched nothing still gets a team bond.
    if (teamName.empty()) {
        return;
    }
    agg::PnicBondMsg* team = msg->add_pnic_bond();
    team->set_name(teamName);
    team->set_type(kKindBond);
    team->set_teaming(kTeamingMember);
    int teamUp = 0;
    int teamDown = 0;
    int teamDegraded = 0;
    for (const auto& [name, entry] : teaming) {
        // Indexed by TeamingEntry::state, whose order differs from the message's status: state 3
        // (up) gives status 1. An unmatched entry keeps state 0 and adds to none of the three
        // tallies.
        static const int kStatusOfState[] = {0, kStatusDown, kStatusDegraded, kStatusUp};
        static const char* const kTextOfState[] = {"unknown", "down", "degraded", "up"};
        const uint32_t state = entry.state < 4 ? entry.state : 0;
        agg::PnicBondMsg* member = team->add_members();
        member->set_name(name);
        member->set_type(static_cast<int>(entry.kind));
        member->set_status(kStatusOfState[state]);
        HEATMAP_LOG(aggsvc_log::kInfo).put("[Heatmap][%s] teaming %s %s", kName, name.c_str(), kTextOfState[state]);
        teamUp += kStatusOfState[state] == kStatusUp;
        teamDown += kStatusOfState[state] == kStatusDown;
        teamDegraded += kStatusOfState[state] == kStatusDegraded;
    }
    // One up and one down member make the team degraded; two up and one unmatched make it up; with
    // nothing up or degraded, unmatched entries included, it is down.
    if ((teamUp > 0 && teamDown > 0) || teamDegraded != 0) {
        team->set_status(kStatusDegraded);
        ++degradedCount_;
        HEATMAP_LOG(aggsvc_log::kInfo)
            .put("[Heatmap][%s] teaming degraded up:%d down:%d degraded:%d", kName, teamUp, teamDown, teamDegraded);
    } else if (teamUp != 0) {
        team->set_status(kStatusUp);
        ++upCount_;
        HEATMAP_LOG(aggsvc_log::kInfo).put("[Heatmap][%s] teaming up %d", kName, teamUp);
    } else {
        team->set_status(kStatusDown);
        ++downCount_;
        HEATMAP_LOG(aggsvc_log::kInfo).put("[Heatmap][%s] teaming down", kName);
    }
}
