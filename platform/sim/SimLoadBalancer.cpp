/*
 * Turns the "loadBalancer" JSON object into services with their ports, virtual servers and pools,
 * and answers lookups on the result. LoadLoadBalancer calls LoadService per entry, which checks
 * ids, text lengths and counter lists on the way in and throws on the first bad member. Lists keep
 * the file's order, which matters because both lookups return the first match. The pointers they
 * return lead into the state's own vectors, so they hold only while that state lives and its lists
 * are unchanged.
 */
#include "platform/sim/SimLoadBalancer.h"

#include <cctype>

#include "platform/sim/SimJson.h"

namespace pyr::sim {
namespace {

using namespace json;

constexpr size_t kUuidLength = 36;
constexpr size_t kMaxPortIdLength = 47;  // the status reply's port field is 48 bytes wide
constexpr size_t kMaxShortText = 49;
constexpr size_t kMaxLongText = 99;
constexpr uint64_t kU64 = ~0ull;

// Accepts the 8-4-4-4-12 form, with dashes at positions 8, 13, 18 and 23 and hex digits of either
// case elsewhere. The cast to unsigned char is needed because isxdigit is undefined for negative
// char values.
bool IsUuidText(const std::string& text) {
    if (text.size() != kUuidLength) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// The module keeps its objects by UUID: an id that is not one cannot be reported.
std::string UuidId(const ptree& node, const char* what) {
    std::string id = Text(node, "id");
    // An absent id arrives as the empty text and fails the length test, so absent and malformed
    // ids give the same error.
    if (!IsUuidText(id)) {
        throw std::runtime_error(std::string("each ") + what + " needs an \"id\" that is a UUID text");
    }
    return id;
}

// A short list is allowed and the rest stays zero: with N = 4, [5, 7] gives 5, 7, 0, 0. A fifth
// value throws before it could be written past the array.
template <size_t N>
std::array<uint64_t, N> Counters(const ptree& node) {
    std::array<uint64_t, N> values{};
    if (auto list = node.get_child_optional(Key("counters"))) {
        size_t k = 0;
        for (const auto& entry : *list) {
            if (k == N) {
                throw std::runtime_error("\"counters\" holds at most " + std::to_string(N) + " values");
            }
            values[k++] = Unsigned(entry.second, "counters", kU64);
        }
    }
    return values;
}

LbService LoadService(const ptree& node) {
    LbService service;
    service.id = UuidId(node, "load-balancer service");
    service.counters = Counters<4>(node);
    if (auto ports = node.get_child_optional(Key("ports"))) {
        for (const auto& entry : *ports) {
            LbPort port;
            // A port id needs only to be present and at most 47 characters long; unlike service,
            // server and pool ids it is not checked for the UUID form.
            port.id = Text(entry.second, "id", kMaxPortIdLength);
            if (port.id.empty()) {
                throw std::runtime_error("each load-balancer port needs an \"id\"");
            }
            port.state = static_cast<uint8_t>(Member(entry.second, "state", 0, 0xff));
            service.ports.push_back(port);
        }
    }
    if (auto servers = node.get_child_optional(Key("virtualServers"))) {
        for (const auto& entry : *servers) {
            LbVirtualServer server;
            server.id = UuidId(entry.second, "virtual server");
            server.shortText = Text(entry.second, "shortText", kMaxShortText);
            server.longText = Text(entry.second, "longText", kMaxLongText);
            // An absent protocol means 6, TCP. The limit 0xff makes the cast to one byte lossless.
            server.protocol = static_cast<uint8_t>(Member(entry.second, "protocol", 6, 0xff));
            server.counters = Counters<14>(entry.second);
            service.virtualServers.push_back(server);
        }
    }
    if (auto pools = node.get_child_optional(Key("pools"))) {
        for (const auto& entry : *pools) {
            LbPool pool;
            pool.id = UuidId(entry.second, "pool");
            pool.counters = Counters<14>(entry.second);
            if (auto members = entry.second.get_child_optional(Key("members"))) {
                for (const auto& m : *members) {
                    LbPoolMember member;
                    member.shortText = Text(m.second, "shortText", kMaxShortText);
                    member.longText = Text(m.second, "longText", kMaxLongText);
                    member.counters = Counters<14>(m.second);
                    pool.members.push_back(member);
                }
            }
            service.pools.push_back(pool);
        }
    }
    return service;
}

// Letter case is ignored because IsUuidText lets both cases in, so a service loaded as "AB..." is
// still found when asked for as "ab...".
bool SameUuid(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

LoadBalancerState LoadLoadBalancer(const ptree& node) {
    LoadBalancerState state;
    if (auto services = node.get_child_optional(Key("services"))) {
        for (const auto& entry : *services) {
            state.services.push_back(LoadService(entry.second));
        }
    }
    return state;
}

// Ids are not checked for duplicates on loading; of two equal ones, the earlier service is
// returned.
const LbService* LoadBalancerState::FindService(const std::string& id) const {
    for (const LbService& service : services) {
        if (SameUuid(service.id, id)) {
            return &service;
        }
    }
    return nullptr;
}

// Each condition is either a wildcard (0, kAnyQuery, empty service) or must match, so a general
// fault placed before a specific one hides it. The query kinds share numbers: a fault with
// sub-command 0 and query 1 matches both a status summary and a statistics service request, so set
// the sub-command to tell them apart.
const LbFault* LoadBalancerState::FindFault(uint32_t subCommand, int query, const std::string& service) const {
    for (const LbFault& fault : faults) {
        if ((fault.subCommand == 0 || fault.subCommand == subCommand) &&
            (fault.query == LbFault::kAnyQuery || fault.query == query) &&
            (fault.service.empty() || SameUuid(fault.service, service))) {
            return &fault;
        }
    }
    return nullptr;
}

}  // namespace pyr::sim
