/*
 * Loads the simulated logical switches (segments with their bridge, VTEP and counter tables, and
 * the switch ports) from JSON and finds ports by either of two ids. Small readers convert MAC and
 * IP texts to bytes and throw on bad input, and the Load functions assemble them into a
 * LogicalSwitchingState. Ports sit in a vector, with two hash indexes holding positions in it, one
 * per kind of port id, each combined with the switch id. Reindex has to run after the ports
 * change; a lookup falls back to walking the vector when the recorded count differs.
 */
#include "platform/sim/SimLogicalSwitching.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "platform/base/KeyHash.h"
#include "platform/sim/SimJson.h"

namespace pyr::sim {
namespace {

using namespace json;

constexpr uint64_t kMax32 = 0xffffffffu;
constexpr uint64_t kMax64 = ~0ull;

// An absent or empty text gives the all-zero address, not an error.
std::array<uint8_t, 6> Mac(const ptree& node, const std::string& name) {
    std::array<uint8_t, 6> mac{};
    std::string text = Text(node, name, 17);
    if (text.empty()) {
        return mac;
    }
    unsigned int b[6];
    char tail = 0;
    // "%2x" also takes a single digit, so the length test is what refuses a short form such as
    // "1:2:3:4:5:6" (11 characters). The trailing %c would make a seventh conversion if anything
    // followed the last group.
    if (text.size() != 17 ||
        std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6) {
        throw std::runtime_error("\"" + name + "\" must be a MAC address aa:bb:cc:dd:ee:ff");
    }
    for (size_t i = 0; i < 6; ++i) {
        mac[i] = static_cast<uint8_t>(b[i]);
    }
    return mac;
}

// An address of either family into 16 bytes (IPv4 in the first 4); false for the empty text.
bool Address(const ptree& node, const std::string& name, bool& ipv6, std::array<uint8_t, 16>& bytes) {
    // 45 characters is the longest textual IPv6 address. On an empty text the function returns
    // before writing, so the caller's bytes and family flag keep their values.
    std::string text = Text(node, name, 45);
    if (text.empty()) {
        return false;
    }
    // inet_pton writes just 4 bytes for IPv4, so the other 12 have to be cleared first.
    bytes.fill(0);
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        ipv6 = false;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
        ipv6 = true;
        return true;
    }
    throw std::runtime_error("\"" + name + "\" must be an IPv4 or IPv6 address");
}

// An absent list leaves `out` as the caller set it, but a present one must have exactly N numbers;
// checking the size first also keeps the index below within the array.
template <size_t N>
void Numbers(const ptree& node, const std::string& name, std::array<uint64_t, N>& out) {
    auto list = node.get_child_optional(Key(name));
    if (!list) {
        return;
    }
    if (list->size() != N) {
        throw std::runtime_error("\"" + name + "\" must list " + std::to_string(N) + " numbers");
    }
    size_t i = 0;
    for (const auto& entry : *list) {
        out[i++] = Unsigned(entry.second, name, kMax64);
    }
}

BridgeEntry LoadBridgeEntry(const ptree& node) {
    BridgeEntry entry;
    entry.mac = Mac(node, "mac");
    entry.vtepMac = Mac(node, "vtepMac");
    std::array<uint8_t, 16> bytes{};
    bool ipv6 = false;
    // Address accepts both families, so each member checks the flag it gets back. Sharing `bytes`
    // and `ipv6` between the two calls works because Address sets both anew whenever it returns
    // true.
    if (Address(node, "ipv4", ipv6, bytes)) {
        if (ipv6) {
            throw std::runtime_error("\"ipv4\" must be an IPv4 address");
        }
        entry.hasIpv4 = true;
        std::memcpy(entry.ipv4.data(), bytes.data(), 4);
    }
    if (Address(node, "ipv6", ipv6, bytes)) {
        if (!ipv6) {
            throw std::runtime_error("\"ipv6\" must be an IPv6 address");
        }
        entry.hasIpv6 = true;
        entry.ipv6 = bytes;
    }
    entry.value = static_cast<uint32_t>(Member(node, "value", 0, kMax32));
    return entry;
}

VtepEntry LoadVtepEntry(const ptree& node) {
    VtepEntry entry;
    bool vtepIpv6 = false;
    bool segmentIpv6 = false;
    bool hasVtep = Address(node, "vtep", vtepIpv6, entry.vtep);
    bool hasSegment = Address(node, "segment", segmentIpv6, entry.segment);
    // The entry has a single family flag for both addresses, so a mixed pair could not be
    // represented. The families are compared only when both addresses are present.
    if (hasVtep && hasSegment && vtepIpv6 != segmentIpv6) {
        throw std::runtime_error("\"vtep\" and \"segment\" must be of one address family");
    }
    // An absent address leaves its flag false, so the OR gives the family of the one that is
    // there: no "vtep" and a "segment" of "fe80::1" give true. With neither, the entry counts as
    // IPv4.
    entry.ipv6 = vtepIpv6 || segmentIpv6;
    entry.value = static_cast<uint32_t>(Member(node, "value", 0, kMax32));
    entry.vtepMac = Mac(node, "vtepMac");
    return entry;
}

Segment LoadSegment(const ptree& node) {
    Segment segment;
    segment.vni = static_cast<uint32_t>(Member(node, "vni", 0, kMax32));
    if (auto list = node.get_child_optional(Key("bridge"))) {
        for (const auto& entry : *list) {
            segment.bridge.push_back(LoadBridgeEntry(entry.second));
        }
    }
    if (auto list = node.get_child_optional(Key("vteps"))) {
        for (const auto& entry : *list) {
            segment.vteps.push_back(LoadVtepEntry(entry.second));
        }
    }
    if (auto list = node.get_child_optional(Key("counters"))) {
        for (const auto& entry : *list) {
            CounterModule module;
            module.name = Text(entry.second, "module", 63);
            if (auto counters = entry.second.get_child_optional(Key("counters"))) {
                for (const auto& counter : *counters) {
                    module.counters.emplace_back(Text(counter.second, "name", 63),
                                                 Member(counter.second, "value", 0, kMax64));
                }
            }
            segment.counters.push_back(std::move(module));
        }
    }
    return segment;
}

LogicalSwitchPort LoadPort(const ptree& node) {
    LogicalSwitchPort port;
    port.dvsId = Text(node, "dvsId", 63);
    port.dvsPortId = Text(node, "dvsPortId", 47);
    port.logicalPortId = Text(node, "logicalPortId", 47);
    port.controlPathStatus = static_cast<uint32_t>(Member(node, "controlPathStatus", 0, kMax32));
    Numbers(node, "controlPath", port.controlPath);
    port.swSecStatus = static_cast<uint32_t>(Member(node, "swSecStatus", 0, kMax32));
    Numbers(node, "switchSecurity", port.swSec);
    // Read into 64-bit values first because the port's three fields differ in width. Without the
    // list all three become zero.
    std::array<uint64_t, 3> learning{};
    Numbers(node, "macLearning", learning);
    // The first number goes into a 32-bit field; without this test 4294967296 would be cut to 0 by
    // the cast.
    if (learning[0] > kMax32) {
        throw std::runtime_error("the first of \"macLearning\" must be an integer from 0 to 4294967295");
    }
    port.macLearning8 = static_cast<uint32_t>(learning[0]);
    port.macLearning12 = learning[1];
    port.macLearning20 = learning[2];
    if (auto list = node.get_child_optional(Key("macTable"))) {
        for (const auto& entry : *list) {
            MacTableEntry mac;
            mac.mac = Mac(entry.second, "mac");
            mac.type = static_cast<uint8_t>(Member(entry.second, "type", 0, 255));
            port.macTable.push_back(mac);
        }
    }
    // Read on its own and not compared with the number of "macTable" entries, so the two may
    // differ.
    port.claimedMacEntries = static_cast<uint32_t>(Member(node, "claimedMacEntries", 0, kMax32));
    return port;
}

}  // namespace

const Segment* LogicalSwitchingState::FindSegment(uint32_t vni) const {
    auto it = segments.find(vni);
    return it == segments.end() ? nullptr : &it->second;
}

namespace {

using PortKey = std::string LogicalSwitchPort::*;

// The switch id comes first and the port id second. Build and Probe both hash through here, so
// they cannot disagree on the order.
uint64_t KeyHash(std::string_view first, std::string_view second) {
    return pyr::TextPairHash()(std::make_pair(first, second));
}

// Settles a match by comparing the texts themselves, since two different keys may share a hash.
bool Holds(const LogicalSwitchPort& port, PortKey second, std::string_view dvsId, std::string_view id) {
    return port.*second == id && port.dvsId == dvsId;
}

// The index of the first port of the key, or npos.
size_t Probe(const LogicalSwitchingState::PortIndex& index, const std::vector<LogicalSwitchPort>& ports, PortKey second,
             std::string_view dvsId, std::string_view id) {
    // The index yields positions, not ports; the bounds test keeps a position beyond the present
    // vector from being dereferenced.
    const size_t at = index.Find(KeyHash(dvsId, id),
                                 [&](size_t i) { return i < ports.size() && Holds(ports[i], second, dvsId, id); });
    return at == pyr::FlatIndex::kNone ? std::string::npos : at;
}

// Ports are placed in ascending position, with a test for a held port of the same key, so that
// duplicates resolve to the first port as in the walk in Find.
void Build(LogicalSwitchingState::PortIndex& index, const std::vector<LogicalSwitchPort>& ports, PortKey second) {
    index.Reset(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        const LogicalSwitchPort& port = ports[i];
        index.PlaceFirst(KeyHash(port.dvsId, port.*second), i,
                         [&](size_t held) { return Holds(ports[held], second, port.dvsId, port.*second); });
    }
}

// The first port of the key: by the index when it is current, else by a walk.
const LogicalSwitchPort* Find(const LogicalSwitchingState& state, const LogicalSwitchingState::PortIndex& index,
                              PortKey second, std::string_view dvsId, std::string_view id) {
    const std::vector<LogicalSwitchPort>& ports = state.ports;
    // Currency is judged by count alone. With 3 ports indexed and a fourth appended, 3 != 4 and
    // the walk is used, which still finds the new port. Changing an id in place keeps the count
    // equal and goes unnoticed here, so Reindex must follow such an edit.
    if (state.indexedPorts == ports.size() && !ports.empty()) {
        const size_t i = Probe(index, ports, second, dvsId, id);
        return i == std::string::npos ? nullptr : &ports[i];
    }
    for (const LogicalSwitchPort& port : ports) {
        if (Holds(port, second, dvsId, id)) {
            return &port;
        }
    }
    return nullptr;
}

}  // namespace

// Records the count that Find compares and rebuilds both indexes together, because that one count
// vouches for both.
void LogicalSwitchingState::Reindex() {
    indexedPorts = ports.size();
    Build(byDvsPort, ports, &LogicalSwitchPort::dvsPortId);
    Build(byLogicalPort, ports, &LogicalSwitchPort::logicalPortId);
}

// The result points into `ports`, so it is valid only while this state lives and the vector is not
// changed; null when no port matches. The same holds for FindPortByLogicalId.
const LogicalSwitchPort* LogicalSwitchingState::FindPort(std::string_view dvsId, std::string_view dvsPortId) const {
    return Find(*this, byDvsPort, &LogicalSwitchPort::dvsPortId, dvsId, dvsPortId);
}

const LogicalSwitchPort* LogicalSwitchingState::FindPortByLogicalId(std::string_view dvsId,
                                                                    std::string_view logicalPortId) const {
    return Find(*this, byLogicalPort, &LogicalSwitchPort::logicalPortId, dvsId, logicalPortId);
}

// 0 stands for no fault set for this function name.
int LogicalSwitchingState::LibraryFault(const std::string& function) const {
    auto it = faults.library.find(function);
    return it == faults.library.end() ? 0 : it->second;
}

LogicalSwitchingState LoadLogicalSwitching(const ptree& node) {
    LogicalSwitchingState state;
    state.overlaySwitches = Texts(node, "overlaySwitches", 63);
    if (auto list = node.get_child_optional(Key("segments"))) {
        for (const auto& entry : *list) {
            Segment segment = LoadSegment(entry.second);
            uint32_t vni = segment.vni;
            // If two segments carry the same vni, the later one replaces the earlier one whole;
            // nothing is merged. A segment without "vni" goes under 0.
            state.segments[vni] = std::move(segment);
        }
    }
    if (auto list = node.get_child_optional(Key("ports"))) {
        for (const auto& entry : *list) {
            state.ports.push_back(LoadPort(entry.second));
        }
    }
    // Must come after the last port is added, because the indexes cover the vector as it is now.
    // SimHost::SetState publishes a loaded state without reindexing it, so it is done here.
    state.Reindex();
    return state;
}

}  // namespace pyr::sim
