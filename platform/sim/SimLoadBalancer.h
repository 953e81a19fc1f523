#pragma once

#include <array>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pyr::sim {

// The firewall module's distributed load balancer: its services with the logical switch ports they serve, and
// the traffic counters of each service, virtual server, pool and pool member, as the firewall library's command
// 44 reports them (platform/tarnfw).

// The module's statistics block of a virtual server, pool or pool member: counters k0-k13 in block order.
using LbKernelCounters = std::array<uint64_t, 14>;

struct LbPort {
    std::string id;     // the port's UUID text, at most 47 characters
    uint8_t state = 0;  // 0 ready, 1 not ready, any other value conflict
};

struct LbVirtualServer {
    std::string id;         // UUID text
    std::string shortText;  // at most 49 characters
    std::string longText;   // at most 99 characters
    uint8_t protocol = 6;   // 6 TCP, 17 UDP
    LbKernelCounters counters{};
};

struct LbPoolMember {
    std::string shortText;  // at most 49 characters
    std::string longText;   // at most 99 characters
    LbKernelCounters counters{};
};

struct LbPool {
    std::string id;  // UUID text
    LbKernelCounters counters{};
    std::vector<LbPoolMember> members;
};

struct LbService {
    std::string id;  // UUID text
    std::vector<LbPort> ports;
    // The four service counters, in the reply's order (offsets 169, 177, 185, 193).
    std::array<uint64_t, 4> counters{};
    std::vector<LbVirtualServer> virtualServers;
    std::vector<LbPool> pools;
};

// A fault of the module: it shapes every request it matches. The first matching fault of the list applies.
struct LbFault {
    // Which requests: by sub-command (12 status, 6 statistics step 1, 7 statistics step 2; 0 any) and by kind.
    enum Query { kAnyQuery = 0, kSummary = 1, kDetail = 2, kService = 1, kVirtualServers = 2, kPools = 3 };
    uint32_t subCommand = 0;
    int query = kAnyQuery;  // status: kSummary or kDetail; statistics: kService, kVirtualServers or kPools
    std::string service;    // only requests that name this service (empty: any)

    int error = 0;  // the call fails: FW_Ioctl returns -1 with this errno, the reply untouched
    // Status replies claim this many entries, whatever they carry.
    std::optional<uint32_t> claimedEntries;
    // Statistics replies claim these record counts (virtual servers, pools, members), whatever they carry.
    std::optional<std::array<uint32_t, 3>> claimedRecords;
    // When set, the reply's payload is these bytes (cut to the buffer, the rest zero) instead of the module's.
    std::optional<std::string> reply;
};

struct LoadBalancerState {
    std::vector<LbService> services;  // in the module's order
    std::vector<LbFault> faults;

    const LbService* FindService(const std::string& id) const;
    // The first fault that matches the request, or null.
    const LbFault* FindFault(uint32_t subCommand, int query, const std::string& service) const;
};

// The sample host's "loadBalancer" object:
// {"services": [{"id", "counters": [4 integers], "ports": [{"id", "state"}],
//                "virtualServers": [{"id", "shortText", "longText", "protocol", "counters": [up to 14 integers]}],
//                "pools": [{"id", "counters": [...], "members": [{"shortText", "longText", "counters": [...]}]}]}]}.
// Faults are set through the C++ API only. Throws std::runtime_error naming the bad member.
LoadBalancerState LoadLoadBalancer(const boost::property_tree::ptree& node);

}  // namespace pyr::sim
