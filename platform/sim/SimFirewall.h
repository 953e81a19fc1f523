#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pyr::sim {

// The firewall kernel module of the simulated host: its filters with their flow records, rulesets and interface
// ("KIF") counters, as the firewall device and the firewall user library report them. Records are held as the
// module's own bytes, so tests can hand the daemon any record, malformed ones included.
struct FirewallFlow {
    enum Group : uint8_t { kActive = 0, kInactive = 1, kDropped = 2 };
    Group group = kActive;
    std::string record;  // the flow record's bytes, attributes included
};

struct FirewallRule {
    uint32_t id = 0;
    uint8_t type = 0;  // 0 and 5 firewall rules, 4 intrusion detection and prevention rules
    uint64_t hits = 0;
    uint64_t sessions = 0;
    uint64_t packets[2] = {0, 0};
    uint64_t bytes[2] = {0, 0};
};

struct FirewallRuleset {
    std::string identity;  // up to 64 bytes, handed back by the device padded with zeros
    std::vector<FirewallRule> rules;
};

struct FirewallFilter {
    std::string record;  // the 941-byte filter record
    std::vector<FirewallFlow> flows;
    std::vector<FirewallRuleset> rulesets;
    std::map<uint32_t, uint64_t> dropCounters;  // drop-reason code -> counter of the KIF statistics block

    // The name the device and the library know the filter by (record offset 0).
    std::string Name() const;
};

// Faults the simulated module and library show until they are cleared. Steps: for command 22 the operation
// (1 count, 2 copy), for command 15 the TARN sub-operation; step 0 matches every step of the command.
struct FirewallFaults {
    int openErrno = 0;                                         // opening the device fails with it
    std::map<std::pair<uint32_t, uint32_t>, int> ioctlErrno;   // (command, step) -> the ioctl returns -1 with it
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> status;  // (command, step) -> status written back
    uint32_t extraFilters = 0;       // command 21 reports this many more filters than it copied
    uint32_t extraFlows = 0;         // phase 2 reports this many more flows (in the first copied group) than it copied
    uint32_t extraRules = 0;         // sub-operation 11 reports n and m this much above what it was asked and copied
    uint32_t claimedGroupBytes = 0;  // when set, phase 1 reports every group's record bytes as this

    // The firewall user library: a call returns the result, or throws when throwKind is set.
    enum Throw : uint8_t { kNoThrow = 0, kTarnFW = 1, kOutOfMemory = 2, kStd = 3, kUnknown = 4 };
    struct LibraryFault {
        int result = 0;
        Throw throwKind = kNoThrow;
    };
    // "FW_GetDefaultLibHandle" (a non-zero result gives a null handle), "FW_GetKifStat", "FW_SetL7CopyMode",
    // "FW_Ioctl".
    std::map<std::string, LibraryFault> library;
};

// The module's resource figures: its CPU use (command 29) and its heaps with their pools (command 37).
struct FirewallPool {
    std::string name;
    int32_t maxEntries = 0;
    uint64_t currentEntries = 0;
};

struct FirewallHeap {
    std::string name;
    std::vector<FirewallPool> pools;
};

struct FirewallResources {
    uint8_t cpuPercent = 0;
    std::vector<FirewallHeap> heaps;
    // When set, the reply claims this many heap slots (and every heap this many pools) whatever it filled.
    uint32_t claimedHeaps = 0;
    uint32_t claimedPools = 0;
};

struct FirewallState {
    std::vector<FirewallFilter> filters;  // in the module's own order
    FirewallFaults faults;
    FirewallResources resources;
};

// What the daemon wrote into the simulated module; kept apart from the model so writes never copy the flows.
struct FirewallWrites {
    struct RuleChunk {
        uint32_t count;          // n, the rules asked for
        uint32_t start;          // s, the index of the first
        uint32_t requestLength;  // of the whole TARN request
    };
    std::vector<RuleChunk> ruleChunks;           // every rules request (TARN sub-operation 11), in order
    std::string samplingBlock;                   // the data block of the last sampling command (47)
    std::map<std::string, uint8_t> l7CopyModes;  // filter name -> layer-7 copy mode last set
    uint32_t samplingCommands = 0;
};

// The sample host's "firewall" object: {"filters": [{"name", "module" (default "quorin-kfw"), "vmUuid",
// "vnicIndex", "vifId", "lspId", "flows": [{"group": "active"|"inactive"|"dropped", flow fields by name}],
// "rulesets": [{"identity", "rules": [{"id", "type", "hits", "sessions", "packets": [a, b], "bytes": [a, b]}]}],
// "dropCounters": {"<code>": counter}}], "cpuPercent", "heaps": [{"name", "pools": [{"name", "max", "current"}]}]}.
// Throws std::runtime_error naming the bad member.
FirewallState LoadFirewall(const boost::property_tree::ptree& node);

}  // namespace pyr::sim
