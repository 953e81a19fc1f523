/*
 * Builds the virtual switching state from the sample host's tree: portsets with their uplinks and
 * LAGs, uplink aliases, and distributed switches with their teaming, BFD sessions and qrk-NICs.
 * Each nested object has its own loader that checks required names and list limits and throws on a
 * bad member, so LoadSwitching returns a whole state or none. The lookups scan the lists in input
 * order and return the first match, as a pointer into the state that lasts only until its list
 * changes.
 */
#include "platform/sim/SimSwitching.h"

#include <arpa/inet.h>

#include <cstring>
#include <limits>

#include "platform/sim/SimJson.h"

namespace pyr::sim {
namespace {

using namespace json;

constexpr size_t kMaxLagMembers = 32;
constexpr size_t kMaxTeamingEntries = 32;

// An address of either family; false when it is neither.
bool ParseAddress(const std::string& text, bool& ipv6, uint8_t (&bytes)[16]) {
    std::memset(bytes, 0, sizeof bytes);
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        ipv6 = false;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        ipv6 = true;
        return true;
    }
    return false;
}

SwitchLag LoadLag(const ptree& node) {
    SwitchLag lag;
    lag.name = Text(node, "name", 64);
    if (lag.name.empty()) {
        throw std::runtime_error("each LAG needs a \"name\"");
    }
    lag.state = static_cast<uint32_t>(Member(node, "state", 0, 0xffffffffu));
    lag.members = Texts(node, "members", 31);
    if (lag.members.size() > kMaxLagMembers) {
        throw std::runtime_error("a LAG holds at most 32 \"members\"");
    }
    // Independent of the members listed above, so a LAG can claim another count than it holds; the
    // limit of 32 applies to the real list only.
    lag.claimedMembers = static_cast<uint32_t>(Member(node, "claimedMembers", 0, 0xffffffffu));
    return lag;
}

SwitchPortset LoadPortset(const ptree& node) {
    SwitchPortset portset;
    portset.name = Text(node, "name", 127);
    if (portset.name.empty()) {
        throw std::runtime_error("each portset needs a \"name\"");
    }
    portset.distributed = Flag(node, "distributed", false);
    portset.switchName = Text(node, "switchName", 127);
    portset.switchId = Text(node, "switchId", 79);
    if (auto uplinks = node.get_child_optional(Key("uplinks"))) {
        for (const auto& entry : *uplinks) {
            SwitchUplink uplink;
            uplink.pnic = Text(entry.second, "pnic", 31);
            if (uplink.pnic.empty()) {
                throw std::runtime_error("each uplink needs a \"pnic\"");
            }
            // An uplink that does not say otherwise is down.
            uplink.linkUp = Flag(entry.second, "up", false);
            portset.uplinks.push_back(uplink);
        }
    }
    if (auto lags = node.get_child_optional(Key("lags"))) {
        for (const auto& entry : *lags) {
            portset.lags.push_back(LoadLag(entry.second));
        }
    }
    return portset;
}

BfdSession LoadSession(const ptree& node) {
    BfdSession session;
    std::string type = Text(node, "type");
    // An empty type counts as overlay; any other unknown word is refused rather than mapped to a
    // default.
    if (type.empty() || type == "overlay") {
        session.tunnelType = 1;
    } else if (type == "evpn") {
        session.tunnelType = 2;
    } else {
        throw std::runtime_error("\"type\" must be \"overlay\" or \"evpn\"");
    }
    bool localIpv6 = false;
    bool remoteIpv6 = false;
    if (!ParseAddress(Text(node, "local"), localIpv6, session.local) ||
        !ParseAddress(Text(node, "remote"), remoteIpv6, session.remote) || localIpv6 != remoteIpv6) {
        throw std::runtime_error("a BFD session needs a \"local\" and a \"remote\" address of one family");
    }
    // Both flags are equal by now, so either one gives the family: 0 for IPv4, 1 for IPv6.
    session.family = remoteIpv6 ? 1 : 0;
    session.localState = static_cast<uint16_t>(Member(node, "localState", 192, 0xffff));
    session.remoteState = static_cast<uint16_t>(Member(node, "remoteState", 192, 0xffff));
    session.localDiagnostic = static_cast<uint16_t>(Member(node, "localDiagnostic", 0, 0xffff));
    session.remoteDiagnostic = static_cast<uint16_t>(Member(node, "remoteDiagnostic", 0, 0xffff));
    session.stateUnknown = static_cast<uint8_t>(Member(node, "stateUnknown", 0, 0xff));
    session.flag = static_cast<uint8_t>(Member(node, "flag", 0, 0xff));
    session.value = Member(node, "value", 0, std::numeric_limits<uint64_t>::max());
    return session;
}

DistributedSwitch LoadSwitch(const ptree& node) {
    DistributedSwitch dvs;
    dvs.alias = Text(node, "alias", 80);
    if (dvs.alias.empty()) {
        throw std::runtime_error("each switch needs an \"alias\"");
    }
    dvs.id = Text(node, "id", 63);
    dvs.activeUplinks = Texts(node, "activeUplinks", 80);
    dvs.standbyUplinks = Texts(node, "standbyUplinks", 80);
    // The limit covers both lists together: 20 active and 13 standby uplinks make 33 and throw,
    // though each list alone would fit.
    if (dvs.activeUplinks.size() + dvs.standbyUplinks.size() > kMaxTeamingEntries) {
        throw std::runtime_error("a teaming policy holds at most 32 uplinks");
    }
    if (auto sessions = node.get_child_optional(Key("bfdSessions"))) {
        for (const auto& entry : *sessions) {
            dvs.bfdSessions.push_back(LoadSession(entry.second));
        }
    }
    if (auto qrknics = node.get_child_optional(Key("qrknics"))) {
        for (const auto& entry : *qrknics) {
            bool ipv6 = false;
            uint8_t bytes[16];
            if (!ParseAddress(Text(entry.second, "remote"), ipv6, bytes)) {
                throw std::runtime_error("each qrk-NIC needs a \"remote\" address");
            }
            // The key is the raw address, not its text, so different spellings of one IPv6 address
            // meet in one entry. The explicit length keeps zero bytes in the key, and 4 against 16
            // bytes keeps the families apart. A lookup must build its key the same way.
            std::string key(reinterpret_cast<const char*>(bytes), ipv6 ? 16 : 4);
            // A repeated remote address overwrites the earlier name.
            dvs.qrknics[key] = Text(entry.second, "name", 16);
        }
    }
    return dvs;
}

}  // namespace

const SwitchPortset* SwitchingState::FindPortset(const std::string& name) const {
    for (const SwitchPortset& portset : portsets) {
        if (portset.name == name) {
            return &portset;
        }
    }
    return nullptr;
}

// Aliases are required on load but not checked for duplicates, so the earliest switch wins.
const DistributedSwitch* SwitchingState::FindSwitchByAlias(const std::string& alias) const {
    for (const DistributedSwitch& dvs : switches) {
        if (dvs.alias == alias) {
            return &dvs;
        }
    }
    return nullptr;
}

// Unlike the alias, the id may be left empty on load, so an empty argument matches the first
// switch without an id.
const DistributedSwitch* SwitchingState::FindSwitchById(const std::string& id) const {
    for (const DistributedSwitch& dvs : switches) {
        if (dvs.id == id) {
            return &dvs;
        }
    }
    return nullptr;
}

// Returns 0 when no fault is set for the function. LoadSwitching leaves the fault table empty, so
// entries have to be put in separately.
int SwitchingState::LibraryFault(const std::string& function) const {
    auto it = faults.library.find(function);
    return it == faults.library.end() ? 0 : it->second;
}

// Each section is optional, and a missing one leaves its list empty. The sections are not checked
// against each other: an alias may name a pnic that no portset has.
SwitchingState LoadSwitching(const ptree& node) {
    SwitchingState state;
    if (auto portsets = node.get_child_optional(Key("portsets"))) {
        for (const auto& entry : *portsets) {
            state.portsets.push_back(LoadPortset(entry.second));
        }
    }
    if (auto aliases = node.get_child_optional(Key("uplinkAliases"))) {
        for (const auto& entry : *aliases) {
            SwitchUplinkAlias alias;
            alias.pnic = Text(entry.second, "pnic", 115);
            alias.uplinkPort = Text(entry.second, "uplinkPort", 80);
            state.uplinkAliases.push_back(alias);
        }
    }
    if (auto switches = node.get_child_optional(Key("switches"))) {
        for (const auto& entry : *switches) {
            state.switches.push_back(LoadSwitch(entry.second));
        }
    }
    return state;
}

}  // namespace pyr::sim
