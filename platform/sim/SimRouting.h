#pragma once

#include <array>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/TextIndex.h"

namespace pyr::sim {

// The host's distributed router module: its routers with their ports (LIFs), route tables, neighbours and
// counters, and the host switches' connections to it (the router module's library, platform/lrt).
struct RouteNextHopV4 {
    uint32_t gateway = 0;  // network byte order
    std::string lrp;       // the router port's id
};

struct RouteV4 {
    uint32_t destination = 0;              // network byte order
    uint32_t netmask = 0;                  // network byte order
    uint32_t flags = 0;                    // 0x10 connected, 0x800 user, 0x1000 blackhole
    std::vector<RouteNextHopV4> nextHops;  // the record holds at most 7
    // The next-hop count the record claims; 0 claims nextHops.size(). Above 7 it claims slots the record lacks.
    uint8_t claimedNextHops = 0;
};

struct RouteNextHopV6 {
    std::array<uint8_t, 16> gateway{};
    std::string lrp;
};

struct RouteV6 {
    std::array<uint8_t, 16> destination{};
    uint32_t prefixLength = 0;
    uint32_t flags = 0;
    std::vector<RouteNextHopV6> nextHops;  // at most 7, as for IPv4
    uint8_t claimedNextHops = 0;
};

struct RouterLif {
    std::string id;
    // The 106 counters of the port's statistics record, in record order.
    std::array<uint64_t, 106> counters{};
    // The neighbour text the library writes for the port, one "<ip> <mac> ..." line each.
    std::string arps;
    std::string arpsV6;
};

struct Router {
    std::string id;
    std::vector<RouterLif> lifs;
    std::vector<RouteV4> routes;
    std::vector<RouteV6> routesV6;
    // What the router's instance record reports.
    uint16_t lifCount = 0;
    uint16_t routeCount = 0;
    uint16_t routeV6Count = 0;
    uint32_t holdPackets = 0;
    uint16_t nextHopCount = 0;
    uint32_t arpEntries = 0;
};

struct HostSwitchConnection {
    std::string switchId;
    uint64_t rxErrors = 0;
    uint64_t txErrors = 0;
    uint64_t dispatchQueueLen = 0;
    uint64_t dispatchQueueMaxUsedLen = 0;
    uint64_t dispatchQueueOverflows = 0;
};

struct RoutingState {
    std::vector<Router> routers;  // in the module's order
    std::vector<HostSwitchConnection> connections;
    // A library function by name -> the non-zero result it returns (errno EIO).
    std::map<std::string, int> libraryFaults;

    // Routers by id and each router's LIFs by id, built by Reindex: the host's model does it whenever it takes a
    // section in. A lookup on a section changed since falls back to a walk.
    TextIndex routerIndex;
    std::vector<TextIndex> lifIndex;  // by router position
    void Reindex();

    const Router* FindRouter(std::string_view id) const;
    const RouterLif* FindLif(std::string_view routerId, std::string_view lifId) const;
    const HostSwitchConnection* FindConnection(const std::string& switchId) const;
    int LibraryFault(const std::string& function) const;
};

// The sample host's "routing" object:
// {"routers": [{"id", "lifCount", "routeCount", "routeV6Count", "holdPackets", "nextHopCount", "arpEntries",
//               "lifs": [{"id", "arps", "arpsV6", "counters": [up to 106 integers]}],
//               "routes": [{"network": "<address>/<prefix>" (either family), "flags", "claimedNextHops",
//                           "nextHops": [{"gateway", "lrp"}]}]}],
//  "connections": [{"switchId", "rxErrors", "txErrors", "dispatchQueueLen", "dispatchQueueMaxUsedLen",
//                   "dispatchQueueOverflows"}]}.
// Throws std::runtime_error naming the bad member.
RoutingState LoadRouting(const boost::property_tree::ptree& node);

}  // namespace pyr::sim
