#pragma once

#include <array>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/FlatIndex.h"

namespace pyr::sim {

// The host's logical switching: the overlay segments by VNI with their bridge (MAC) and VTEP tables and their
// data-path counters (the overlay and observability libraries), and the logical ports by the distributed-switch
// port they sit on with their counters (the control-path and virtual-switch devices, the switch-security library)
// and the virtual switch's MAC table of each port.

// One entry of a segment's bridge table; addresses in network byte order.
struct BridgeEntry {
    std::array<uint8_t, 6> mac{};
    std::array<uint8_t, 6> vtepMac{};
    bool hasIpv4 = false;
    bool hasIpv6 = false;
    std::array<uint8_t, 4> ipv4{};
    std::array<uint8_t, 16> ipv6{};
    uint32_t value = 0;  // all bits set: an entry the reader leaves out; non-zero: reported instead of the VTEP
};

// One entry of a segment's VTEP table; IPv4 addresses in the first 4 bytes.
struct VtepEntry {
    std::array<uint8_t, 16> vtep{};
    std::array<uint8_t, 16> segment{};
    uint32_t value = 0;
    bool ipv6 = false;
    std::array<uint8_t, 6> vtepMac{};
};

struct CounterModule {
    std::string name;                                        // at most 63 characters
    std::vector<std::pair<std::string, uint64_t>> counters;  // names of at most 63 characters, in order
};

struct Segment {
    uint32_t vni = 0;
    std::vector<BridgeEntry> bridge;
    std::vector<VtepEntry> vteps;
    std::vector<CounterModule> counters;  // what the observability library lists for the VNI
};

// The fields of a batch record that the switch-security library writes, by record offset, in this order.
constexpr std::array<uint16_t, 23> kSwSecOffsets = {260, 204, 212, 220, 228, 116, 124, 132, 140, 148, 456, 464,
                                                    472, 480, 488, 496, 504, 512, 432, 440, 448, 520, 528};

struct MacTableEntry {
    std::array<uint8_t, 6> mac{};
    uint8_t type = 0;  // 0 learned, 2 static; others the switch's own
};

// A logical port as the data path sees it, on (DVS id, DVS port id).
struct LogicalSwitchPort {
    std::string dvsId;                       // at most 63 characters
    std::string dvsPortId;                   // at most 47 characters
    std::string logicalPortId;               // what the virtual switch keys its MAC table and MAC learning with
    uint32_t controlPathStatus = 0;          // the control-path device's record status
    std::array<uint64_t, 16> controlPath{};  // the 16 fields at record offsets 116, 124, ..., 236
    uint32_t swSecStatus = 0;                // the switch-security library's record status
    std::array<uint64_t, kSwSecOffsets.size()> swSec{};  // by kSwSecOffsets
    // MAC learning: the 32-bit field at 8 and the 64-bit fields at 12 and 20 of the device's reply.
    uint32_t macLearning8 = 0;
    uint64_t macLearning12 = 0;
    uint64_t macLearning20 = 0;
    std::vector<MacTableEntry> macTable;
    // The entry count the MAC-table reply claims; 0 claims macTable.size().
    uint32_t claimedMacEntries = 0;
};

struct LogicalSwitchingFaults {
    // A library function by name (OVL2QRK_GetSwitches, OVL2QRK_GetBridgeTable, OVL2QRK_GetVTEPTable,
    // OBSRVQRK_MonitorGetAllCounters, GetSwSecExportStats) -> the non-zero result it returns.
    std::map<std::string, int> library;
};

struct LogicalSwitchingState {
    std::vector<std::string> overlaySwitches;  // the overlay module's switch names, at most 63 characters
    std::map<uint32_t, Segment> segments;      // by VNI
    std::vector<LogicalSwitchPort> ports;
    LogicalSwitchingFaults faults;

    // Ports by (DVS id, DVS port id) and by (DVS id, logical-port id), built by Reindex: the host's model does it
    // whenever it takes a section in. A lookup on a section whose port count changed since falls back to a walk;
    // the index never answers a port whose key it does not hold. Flat and open addressed: a poll asks three times
    // per port, and a node table's nodes and key copies cost a chain of cache misses per question once 10^4 ports
    // outgrow the cache; a slot's hash tag spares the text compares of the ports it does not hold.
    using PortIndex = pyr::FlatIndex;
    PortIndex byDvsPort;
    PortIndex byLogicalPort;
    size_t indexedPorts = 0;  // the port count Reindex saw
    void Reindex();

    const Segment* FindSegment(uint32_t vni) const;
    const LogicalSwitchPort* FindPort(std::string_view dvsId, std::string_view dvsPortId) const;
    const LogicalSwitchPort* FindPortByLogicalId(std::string_view dvsId, std::string_view logicalPortId) const;
    int LibraryFault(const std::string& function) const;
};

// The sample host's "logicalSwitching" object:
// {"overlaySwitches": [...],
//  "segments": [{"vni", "bridge": [{"mac", "vtepMac", "ipv4", "ipv6", "value"}],
//                "vteps": [{"vtep", "segment" (addresses of one family), "value", "vtepMac"}],
//                "counters": [{"module", "counters": [{"name", "value"}]}]}],
//  "ports": [{"dvsId", "dvsPortId", "logicalPortId", "controlPathStatus", "controlPath": [16 numbers],
//             "swSecStatus", "switchSecurity": [23 numbers], "macLearning": [3 numbers],
//             "macTable": [{"mac", "type"}]}]}.
// MACs are "aa:bb:cc:dd:ee:ff". Throws std::runtime_error naming the bad member.
LogicalSwitchingState LoadLogicalSwitching(const boost::property_tree::ptree& node);

}  // namespace pyr::sim
