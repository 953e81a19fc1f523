#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pyr::sim {

// The host's virtual switching: its portsets with their physical NICs and LAGs (the control-path and
// virtual-switch devices), its distributed switches with their teaming policies (the distributed-switch library)
// and the BFD sessions and qrk-NICs of their tunnels (the overlay library).
struct SwitchUplink {
    std::string pnic;  // at most 31 characters
    bool linkUp = false;
};

struct SwitchLag {
    std::string name;  // at most 64 characters
    uint32_t state = 0;  // 1 degraded, 2 up, anything else down
    std::vector<std::string> members;  // pNIC names, at most 32 of at most 31 characters
    // The member count the device reports; 0 reports members.size(). A count above 32 claims slots the record
    // does not have.
    uint32_t claimedMembers = 0;
};

struct SwitchPortset {
    std::string name;  // at most 127 characters
    bool distributed = false;  // what the virtual-switch device answers for it
    std::vector<SwitchUplink> uplinks;
    std::vector<SwitchLag> lags;
    // What the library's switch information gives for the portset: the switch's name and the id of the
    // distributed switch whose teaming policy applies. An empty name stands for the portset's own.
    std::string switchName;
    std::string switchId;
};

// A pNIC and the distributed switch's uplink port that it backs.
struct SwitchUplinkAlias {
    std::string pnic;        // at most 115 characters
    std::string uplinkPort;  // at most 80 characters
};

// One BFD session of a tunnel as the overlay module keeps it; addresses in network byte order.
struct BfdSession {
    uint16_t localState = 192;  // 0 admin down, 64 down, 128 init, 192 up
    uint16_t remoteState = 192;
    uint16_t localDiagnostic = 0;
    uint16_t remoteDiagnostic = 0;
    uint8_t stateUnknown = 0;
    uint8_t flag = 0;
    uint64_t value = 0;
    uint8_t tunnelType = 1;  // 1 overlay, anything else EVPN
    uint8_t family = 0;      // 0 IPv4, else IPv6
    uint8_t remote[16] = {};
    uint8_t local[16] = {};
};

struct DistributedSwitch {
    std::string alias;  // the name the library's calls take, at most 80 characters
    std::string id;     // at most 63 characters
    // The teaming policy: the uplink ports or LAG names of the active and of the standby list, at most 32 in
    // all, each at most 80 characters.
    std::vector<std::string> activeUplinks;
    std::vector<std::string> standbyUplinks;
    std::vector<BfdSession> bfdSessions;
    // Remote tunnel address (4 or 16 bytes, network order) -> the qrk-NIC that reaches it (16 bytes wide).
    std::map<std::string, std::string> qrknics;
};

// Faults the devices and libraries show until they are cleared.
struct SwitchingFaults {
    int tqdOpenErrno = 0;                // opening the control-path device fails with it
    int vswitchOpenErrno = 0;            // opening the virtual-switch device fails with it
    std::map<uint32_t, int> ioctlErrno;  // device command -> the ioctl returns -1 with it
    // Replies that claim more than they hold: command 3 reports this many more portsets, command 5 this many
    // more uplinks and LAGs, command 16 this many more aliases than the host has.
    uint32_t extraPortsets = 0;
    uint32_t extraUplinks = 0;
    uint32_t extraLags = 0;
    uint32_t extraAliases = 0;
    // The teaming policy's counts claim this many more entries than it lists.
    uint32_t extraTeamingEntries = 0;
    // A library function by name -> the non-zero result it returns (errno set to EIO).
    std::map<std::string, int> library;
};

struct SwitchingState {
    std::vector<SwitchPortset> portsets;  // in the control-path device's order
    std::vector<SwitchUplinkAlias> uplinkAliases;
    std::vector<DistributedSwitch> switches;  // in the library's order
    SwitchingFaults faults;

    const SwitchPortset* FindPortset(const std::string& name) const;
    const DistributedSwitch* FindSwitchByAlias(const std::string& alias) const;
    const DistributedSwitch* FindSwitchById(const std::string& id) const;
    // The result a library function is made to return (errno EIO), or 0.
    int LibraryFault(const std::string& function) const;
};

// The sample host's "switching" object:
// {"portsets": [{"name", "distributed", "switchName", "switchId", "uplinks": [{"pnic", "up"}],
//                "lags": [{"name", "state", "members": [...], "claimedMembers"}]}],
//  "uplinkAliases": [{"pnic", "uplinkPort"}],
//  "switches": [{"alias", "id", "activeUplinks": [...], "standbyUplinks": [...],
//                "qrknics": [{"remote": "<address>", "name"}],
//                "bfdSessions": [{"type": "overlay"|"evpn", "local", "remote" (addresses of one family),
//                                 "localState", "remoteState", "localDiagnostic", "remoteDiagnostic",
//                                 "stateUnknown", "flag", "value"}]}]}.
// Throws std::runtime_error naming the bad member.
SwitchingState LoadSwitching(const boost::property_tree::ptree& node);

}  // namespace pyr::sim
