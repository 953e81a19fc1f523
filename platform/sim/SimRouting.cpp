/*
 * Builds the routing state from the sample host's tree and answers lookups on it. Loading runs top
 * down, from routers to their ports and routes, and a bad member throws, so a caller gets a
 * complete state or none. Routes of both families come from one list and are split into two tables
 * by their network address. Once the lists are filled, Reindex builds the id indexes; router and
 * port lookups use them while the element counts agree and otherwise scan the lists. Returned
 * pointers refer into the state's vectors and last only until those change.
 */
#include "platform/sim/SimRouting.h"

#include <arpa/inet.h>

#include "platform/sim/SimJson.h"

namespace pyr::sim {
namespace {

using namespace json;

constexpr size_t kMaxIdLength = 63;   // the library's id fields are 64 bytes wide
constexpr size_t kMaxLrpLength = 75;  // a next hop's port id runs to the end of its slot
constexpr size_t kMaxNextHops = 7;
constexpr uint64_t kU16 = 0xffff;
constexpr uint64_t kU32 = 0xffffffffu;
constexpr uint64_t kU64 = ~0ull;

std::string Id(const ptree& node, const char* what) {
    std::string id = Text(node, "id", kMaxIdLength);
    if (id.empty()) {
        throw std::runtime_error(std::string("each ") + what + " needs an \"id\"");
    }
    return id;
}

// Counters are stored by position in the list, so a short list leaves the rest at zero. The bound
// is tested before each write, which makes a 107th value throw instead of running past the array.
RouterLif LoadLif(const ptree& node) {
    RouterLif lif;
    lif.id = Id(node, "router port");
    lif.arps = Text(node, "arps");
    lif.arpsV6 = Text(node, "arpsV6");
    if (auto counters = node.get_child_optional(Key("counters"))) {
        size_t k = 0;
        for (const auto& entry : *counters) {
            if (k == lif.counters.size()) {
                throw std::runtime_error("\"counters\" holds at most 106 values");
            }
            lif.counters[k++] = Unsigned(entry.second, "counters", kU64);
        }
    }
    return lif;
}

// A route of either family, by the family of its network.
void LoadRoute(const ptree& node, Router& router) {
    std::string network = Text(node, "network");
    size_t slash = network.find('/');
    std::string address = network.substr(0, slash);
    std::string prefixText = slash == std::string::npos ? "" : network.substr(slash + 1);
    // At most three digits and nothing else gets through, so stoul below can neither fail nor
    // overflow. The value can still be as high as 999; each family's branch applies its own limit.
    if (prefixText.empty() || prefixText.size() > 3 ||
        prefixText.find_first_not_of("0123456789") != std::string::npos) {
        throw std::runtime_error("\"network\" must be \"<address>/<prefix length>\"");
    }
    unsigned prefix = static_cast<unsigned>(std::stoul(prefixText));
    uint32_t flags = static_cast<uint32_t>(Member(node, "flags", 0, kU32));
    // Kept apart from the real hop count, so a record can claim more next hops, up to 255, than
    // the list holds.
    uint8_t claimed = static_cast<uint8_t>(Member(node, "claimedNextHops", 0, 0xff));
    std::vector<std::pair<std::string, std::string>> hops;
    if (auto list = node.get_child_optional(Key("nextHops"))) {
        for (const auto& entry : *list) {
            hops.emplace_back(Text(entry.second, "gateway"), Text(entry.second, "lrp", kMaxLrpLength));
        }
    }
    if (hops.size() > kMaxNextHops) {
        throw std::runtime_error("a route holds at most 7 \"nextHops\"");
    }
    in_addr v4{};
    // IPv4 is tried first, and text that does not parse as IPv4 falls through to the IPv6 branch.
    // The address is stored as written, without clearing the bits beyond the prefix.
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        if (prefix > 32) {
            throw std::runtime_error("an IPv4 \"network\" has a prefix length of at most 32");
        }
        RouteV4 route;
        route.destination = v4.s_addr;
        // Prefix 0 has its own case because shifting a 32-bit value by 32 is undefined. For /24
        // the shift is 8, giving 0xffffff00, which htonl turns into the bytes ff ff ff 00.
        route.netmask = htonl(prefix == 0 ? 0 : ~0u << (32 - prefix));
        route.flags = flags;
        route.claimedNextHops = claimed;
        for (const auto& [gateway, lrp] : hops) {
            in_addr at{};
            if (inet_pton(AF_INET, gateway.c_str(), &at) != 1) {
                throw std::runtime_error("\"gateway\" must be an address of the route's family");
            }
            route.nextHops.push_back({at.s_addr, lrp});
        }
        router.routes.push_back(route);
        return;
    }
    RouteV6 route;
    // Last chance for the network: text of neither family fails here, as does an IPv6 prefix above
    // 128.
    if (inet_pton(AF_INET6, address.c_str(), route.destination.data()) != 1 || prefix > 128) {
        throw std::runtime_error("\"network\" must hold an IPv4 or IPv6 address and its prefix length");
    }
    route.prefixLength = prefix;
    route.flags = flags;
    route.claimedNextHops = claimed;
    for (const auto& [gateway, lrp] : hops) {
        RouteNextHopV6 hop;
        if (inet_pton(AF_INET6, gateway.c_str(), hop.gateway.data()) != 1) {
            throw std::runtime_error("\"gateway\" must be an address of the route's family");
        }
        hop.lrp = lrp;
        route.nextHops.push_back(hop);
    }
    router.routesV6.push_back(route);
}

Router LoadRouter(const ptree& node) {
    Router router;
    router.id = Id(node, "router");
    // The counts the instance record reports are read from their own members and are not derived
    // from the lists below, so the two may differ on purpose in a sample.
    router.lifCount = static_cast<uint16_t>(Member(node, "lifCount", 0, kU16));
    router.routeCount = static_cast<uint16_t>(Member(node, "routeCount", 0, kU16));
    router.routeV6Count = static_cast<uint16_t>(Member(node, "routeV6Count", 0, kU16));
    router.holdPackets = static_cast<uint32_t>(Member(node, "holdPackets", 0, kU32));
    router.nextHopCount = static_cast<uint16_t>(Member(node, "nextHopCount", 0, kU16));
    router.arpEntries = static_cast<uint32_t>(Member(node, "arpEntries", 0, kU32));
    if (auto lifs = node.get_child_optional(Key("lifs"))) {
        for (const auto& entry : *lifs) {
            router.lifs.push_back(LoadLif(entry.second));
        }
    }
    if (auto routes = node.get_child_optional(Key("routes"))) {
        for (const auto& entry : *routes) {
            // The router itself is passed because the route's family decides which of its two
            // tables grows; order is kept within each family.
            LoadRoute(entry.second, router);
        }
    }
    return router;
}

}  // namespace

RoutingState LoadRouting(const ptree& node) {
    RoutingState state;
    if (auto routers = node.get_child_optional(Key("routers"))) {
        for (const auto& entry : *routers) {
            state.routers.push_back(LoadRouter(entry.second));
        }
    }
    if (auto connections = node.get_child_optional(Key("connections"))) {
        for (const auto& entry : *connections) {
            HostSwitchConnection connection;
            connection.switchId = Text(entry.second, "switchId", kMaxIdLength);
            if (connection.switchId.empty()) {
                throw std::runtime_error("each connection needs a \"switchId\"");
            }
            connection.rxErrors = Member(entry.second, "rxErrors", 0, kU64);
            connection.txErrors = Member(entry.second, "txErrors", 0, kU64);
            connection.dispatchQueueLen = Member(entry.second, "dispatchQueueLen", 0, kU64);
            connection.dispatchQueueMaxUsedLen = Member(entry.second, "dispatchQueueMaxUsedLen", 0, kU64);
            connection.dispatchQueueOverflows = Member(entry.second, "dispatchQueueOverflows", 0, kU64);
            state.connections.push_back(connection);
        }
    }
    // Must come after the last router is added, since the indexes hold positions in the finished
    // vectors.
    state.Reindex();
    return state;
}

// The indexes yield positions and read the ids through the callback. Run this again after editing
// an id in place, because the lookups compare only counts to decide whether an index still fits.
void RoutingState::Reindex() {
    routerIndex.Build(routers.size(), [this](size_t r) -> std::string_view { return routers[r].id; });
    // Replaces every old port index with an empty one, so the vector matches the routers one to
    // one before the loop fills it.
    lifIndex.assign(routers.size(), TextIndex());
    for (size_t r = 0; r < routers.size(); ++r) {
        const std::vector<RouterLif>& lifs = routers[r].lifs;
        lifIndex[r].Build(lifs.size(), [&lifs](size_t i) -> std::string_view { return lifs[i].id; });
    }
}

const Router* RoutingState::FindRouter(std::string_view id) const {
    // Both counts must match the router list; a state that was filled but never indexed fails the
    // test and is scanned instead.
    if (lifIndex.size() == routers.size() && routerIndex.Count() == routers.size()) {
        const size_t at = routerIndex.Find(id, [this](size_t r) -> std::string_view { return routers[r].id; });
        return at == TextIndex::kNone ? nullptr : &routers[at];
    }
    for (const Router& router : routers) {
        if (router.id == id) {
            return &router;
        }
    }
    return nullptr;
}

const RouterLif* RoutingState::FindLif(std::string_view routerId, std::string_view lifId) const {
    const Router* router = FindRouter(routerId);
    if (router == nullptr) {
        return nullptr;
    }
    // FindRouter returns a pointer into routers, so the subtraction gives the router's position,
    // which is also its slot in lifIndex: the third router gives 2.
    const size_t position = static_cast<size_t>(router - routers.data());
    const std::vector<RouterLif>& lifs = router->lifs;
    // The size test comes first so that lifIndex[position] is not read when the indexes were not
    // built for this router list.
    if (lifIndex.size() == routers.size() && lifIndex[position].Count() == lifs.size()) {
        const size_t at = lifIndex[position].Find(lifId, [&lifs](size_t i) -> std::string_view { return lifs[i].id; });
        return at == TextIndex::kNone ? nullptr : &lifs[at];
    }
    for (const RouterLif& lif : lifs) {
        if (lif.id == lifId) {
            return &lif;
        }
    }
    return nullptr;
}

const HostSwitchConnection* RoutingState::FindConnection(const std::string& switchId) const {
    for (const HostSwitchConnection& connection : connections) {
        if (connection.switchId == switchId) {
            return &connection;
        }
    }
    return nullptr;
}

// 0 means no fault is set for the function, so callers can use the result directly as the return
// code.
int RoutingState::LibraryFault(const std::string& function) const {
    auto it = libraryFaults.find(function);
    return it == libraryFaults.end() ? 0 : it->second;
}

}  // namespace pyr::sim
