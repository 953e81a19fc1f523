/*
 * Builds the simulated firewall state from a property tree: filters and flows become byte records
 * with fields at fixed offsets, while rules, drop counters and heaps stay plain fields.
 * LoadFirewall runs LoadFilter for each filter, which packs its record and then adds flows,
 * rulesets and counters. The Put helpers overwrite bytes in a buffer that is already sized and
 * zeroed, so fields left out read as zero. A failed check throws std::runtime_error and the state
 * built so far is discarded.
 */
#include "platform/sim/SimFirewall.h"

#include <arpa/inet.h>

#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/sim/SimJson.h"

namespace pyr::sim {
namespace {

using namespace json;

// The module's record layouts, by the module's own offsets.
constexpr size_t kFilterRecordSize = 941;
// Bytes ahead of the first attribute; LoadAttribute's results are appended after them.
constexpr size_t kFlowFixedSize = 294;

void PutText(std::string& record, size_t offset, size_t width, const std::string& text, const std::string& name) {
    // The text must be shorter than its field so that a zero byte always ends it: a 64-byte name
    // holds at most 63 characters.
    if (text.size() >= width) {
        throw std::runtime_error("\"" + name + "\" is longer than " + std::to_string(width - 1) + " characters");
    }
    // Replaces as many bytes as it inserts, so the record keeps its size and later offsets stay
    // valid.
    record.replace(offset, text.size(), text);
}

// Writes the lowest byte first, so 0x0102 in two bytes becomes 02 01. Bits above the width are
// dropped silently; callers bound the value beforehand.
void PutLittleEndian(std::string& record, size_t offset, size_t width, uint64_t value) {
    for (size_t i = 0; i < width; ++i) {
        record[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

std::string LoadFilterRecord(const ptree& node) {
    std::string record(kFilterRecordSize, '\0');
    std::string name = Text(node, "name");
    if (name.empty()) {
        throw std::runtime_error("each filter needs a \"name\"");
    }
    // The default applies only when the member is absent; one that is present is used as Text
    // returns it.
    std::string module = node.get_child_optional(Key("module")) ? Text(node, "module") : "quorin-kfw";
    PutText(record, 0, 64, name, "name");
    PutText(record, 204, 100, module, "module");
    PutText(record, 304, 128, Text(node, "vmUuid"), "vmUuid");
    PutLittleEndian(record, 432, 4, Member(node, "vnicIndex", 0, 0xffffffffu));
    PutText(record, 818, 48, Text(node, "vifId"), "vifId");
    PutText(record, 866, 75, Text(node, "lspId"), "lspId");
    return record;
}

// Place of one numeric flow member. The width decides both how many bytes are written and the
// largest value LoadFlow accepts.
struct FlowField {
    const char* name;
    size_t offset;
    size_t width;
};

// Flow fields that do not depend on the address family.
constexpr FlowField kFlowFields[] = {
    {"flowId", 3, 8},        {"vnicIndex", 75, 4},   {"startTime", 79, 4},      {"endTime", 83, 4},
    {"timeout", 87, 4},      {"idle", 91, 4},        {"state", 95, 1},          {"protocol", 97, 1},
    {"packetsIn", 113, 8},   {"packetsOut", 121, 8}, {"bytesIn", 129, 8},       {"bytesOut", 137, 8},
    {"ruleId", 146, 4},      {"jumpRuleId", 154, 4}, {"direction", 158, 1},     {"ruleAction", 159, 1},
    {"stateAction", 160, 1}, {"flags", 161, 1},      {"malicious", 169, 1},     {"srcThreatMask", 170, 4},
    {"srcScore", 174, 4},    {"srcMask", 178, 1},    {"dstThreatMask", 179, 4}, {"dstScore", 183, 4},
    {"dstMask", 187, 1},
};

void PutAddress(std::string& record, size_t offset, bool ipv6, const std::string& text, const std::string& name) {
    unsigned char bytes[16];
    if (inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), bytes) != 1) {
        throw std::runtime_error("\"" + name + "\" must be an " + (ipv6 ? "IPv6" : "IPv4") + " address");
    }
    // inet_pton yields network byte order, so the bytes are copied as they are and not passed
    // through PutLittleEndian.
    record.replace(offset, ipv6 ? 16 : 4, reinterpret_cast<const char*>(bytes), ipv6 ? 16 : 4);
}

// One layer-7 attribute in the library's value form: u16 key id, u8 value type, u8 0, u32 total length, value.
std::string LoadAttribute(const ptree& node) {
    std::string value;
    uint8_t type;
    // When both members are present "text" wins and "value" is not read. Without either, the
    // attribute takes the 8-byte number form.
    if (node.get_child_optional(Key("text"))) {
        type = 1;
        value = Text(node, "text");
    } else {
        type = 3;
        value.assign(8, '\0');
        PutLittleEndian(value, 0, 8, Member(node, "value", 0, std::numeric_limits<uint64_t>::max()));
    }
    std::string attribute(8, '\0');
    PutLittleEndian(attribute, 0, 2, Member(node, "key", 0, 0xffff));
    // An explicit "type" changes only this byte; the value keeps the form chosen above, so the two
    // can be made to disagree.
    attribute[2] = static_cast<char>(Member(node, "type", type, 0xff));
    // The length includes the 8-byte header: the text "http" gives 12.
    PutLittleEndian(attribute, 4, 4, 8 + value.size());
    return attribute + value;
}

// Fills the fixed part first and appends the attributes next; the attribute count and total length
// go in last because they depend on what was appended.
FirewallFlow LoadFlow(const ptree& node) {
    FirewallFlow flow;
    std::string group = Text(node, "group");
    if (group.empty() || group == "active") {
        flow.group = FirewallFlow::kActive;
    } else if (group == "inactive") {
        flow.group = FirewallFlow::kInactive;
    } else if (group == "dropped") {
        flow.group = FirewallFlow::kDropped;
    } else {
        throw std::runtime_error("\"group\" must be \"active\", \"inactive\" or \"dropped\"");
    }
    std::string& record = flow.record;
    record.assign(kFlowFixedSize, '\0');
    for (const FlowField& field : kFlowFields) {
        // A width of 8 is handled apart because shifting a 64-bit value by 64 is undefined. Width
        // 1 gives 255 and width 4 gives 4294967295.
        uint64_t max = field.width == 8 ? std::numeric_limits<uint64_t>::max() : (1ull << (8 * field.width)) - 1;
        PutLittleEndian(record, field.offset, field.width, Member(node, field.name, 0, max));
    }
    uint64_t family = Member(node, "family", 2, 0xff);
    record[98] = static_cast<char>(family);
    // Only families 10 and 28 select the IPv6 layout; any other value is stored as given and uses
    // the IPv4 offsets.
    bool ipv6 = family == 10 || family == 28;
    if (node.get_child_optional(Key("src"))) {
        PutAddress(record, 188, ipv6, Text(node, "src"), "src");
    }
    if (node.get_child_optional(Key("dst"))) {
        // The destination directly follows the source at 188, which takes 4 bytes for IPv4 and 16
        // for IPv6.
        PutAddress(record, ipv6 ? 204 : 192, ipv6, Text(node, "dst"), "dst");
    }
    // The block's start depends on the family, which puts the ports at 216 for IPv4 and 268 for
    // IPv6.
    size_t block = ipv6 ? 252 : 200;
    // Unlike the other numbers, ports are stored in network byte order: 443 becomes 01 BB.
    uint16_t ports[2] = {htons(static_cast<uint16_t>(Member(node, "srcPort", 0, 0xffff))),
                         htons(static_cast<uint16_t>(Member(node, "dstPort", 0, 0xffff)))};
    record.replace(block + 16, 4, reinterpret_cast<const char*>(ports), 4);
    size_t count = 0;
    if (auto attributes = node.get_child_optional(Key("attributes"))) {
        for (const auto& attribute : *attributes) {
            record += LoadAttribute(attribute.second);
            ++count;
        }
    }
    // The count has one byte and the length two, so both limits are checked before either is
    // written.
    if (count > 0xff || record.size() > 0xffff) {
        throw std::runtime_error("too many \"attributes\"");
    }
    record[2] = static_cast<char>(count);
    // Defaults to the real size, such as 306 for one attribute with the text "http". A given
    // "length" may differ from it, which lets a test describe a malformed record.
    PutLittleEndian(record, 0, 2, Member(node, "length", record.size(), 0xffff));
    return flow;
}

FirewallRule LoadRule(const ptree& node) {
    FirewallRule rule;
    rule.id = static_cast<uint32_t>(Member(node, "id", 0, 0xffffffffu));
    rule.type = static_cast<uint8_t>(Member(node, "type", 0, 7));
    rule.hits = Member(node, "hits", 0, std::numeric_limits<uint64_t>::max());
    rule.sessions = Member(node, "sessions", 0, std::numeric_limits<uint64_t>::max());
    for (const char* name : {"packets", "bytes"}) {
        // Points into the rule itself, so the loop below fills its array in place; an absent
        // member leaves both counters at zero.
        uint64_t* target = std::strcmp(name, "packets") == 0 ? rule.packets : rule.bytes;
        if (auto pair = node.get_child_optional(Key(name))) {
            // The target has exactly two slots, so the size must be checked before the loop
            // advances the index.
            if (pair->size() != 2) {
                throw std::runtime_error(std::string("\"") + name + "\" must hold the two directions' counters");
            }
            size_t i = 0;
            for (const auto& value : *pair) {
                target[i++] = Unsigned(value.second, name, std::numeric_limits<uint64_t>::max());
            }
        }
    }
    return rule;
}

FirewallFilter LoadFilter(const ptree& node) {
    FirewallFilter filter;
    filter.record = LoadFilterRecord(node);
    if (auto flows = node.get_child_optional(Key("flows"))) {
        for (const auto& flow : *flows) {
            filter.flows.push_back(LoadFlow(flow.second));
        }
    }
    if (auto rulesets = node.get_child_optional(Key("rulesets"))) {
        for (const auto& entry : *rulesets) {
            FirewallRuleset ruleset;
            ruleset.identity = Text(entry.second, "identity");
            // Here all 64 bytes may be used, unlike the text fields of the filter record, which
            // keep room for a closing zero.
            if (ruleset.identity.empty() || ruleset.identity.size() > 64) {
                throw std::runtime_error("each ruleset needs an \"identity\" of 1 to 64 characters");
            }
            if (auto rules = entry.second.get_child_optional(Key("rules"))) {
                for (const auto& rule : *rules) {
                    ruleset.rules.push_back(LoadRule(rule.second));
                }
            }
            filter.rulesets.push_back(std::move(ruleset));
        }
    }
    if (auto counters = node.get_child_optional(Key("dropCounters"))) {
        for (const auto& counter : *counters) {
            // The code is the member's key, not a value, so it is wrapped in a temporary node to
            // go through the same number check, with 50 as the highest code. A repeated code keeps
            // the last counter.
            ptree code;
            code.put_value(counter.first);
            filter.dropCounters[static_cast<uint32_t>(Unsigned(code, "dropCounters", 50))] =
                Unsigned(counter.second, counter.first, std::numeric_limits<uint64_t>::max());
        }
    }
    return filter;
}

// Reads the CPU figure and the heaps only; claimedHeaps and claimedPools keep their zero defaults,
// to be set by whoever needs them.
FirewallResources LoadFirewallResources(const ptree& node) {
    FirewallResources resources;
    resources.cpuPercent = static_cast<uint8_t>(Member(node, "cpuPercent", 0, 0xff));
    if (auto heaps = node.get_child_optional(Key("heaps"))) {
        for (const auto& entry : *heaps) {
            FirewallHeap heap;
            heap.name = Text(entry.second, "name");
            if (auto pools = entry.second.get_child_optional(Key("pools"))) {
                for (const auto& item : *pools) {
                    FirewallPool pool;
                    pool.name = Text(item.second, "name");
                    // The bound matches the signed 32-bit field, so the cast cannot turn a large
                    // value negative.
                    pool.maxEntries = static_cast<int32_t>(Member(item.second, "max", 0, 0x7fffffff));
                    pool.currentEntries = Member(item.second, "current", 0, std::numeric_limits<uint64_t>::max());
                    heap.pools.push_back(std::move(pool));
                }
            }
            resources.heaps.push_back(std::move(heap));
        }
    }
    return resources;
}

}  // namespace

std::string FirewallFilter::Name() const {
    // The search stops at 204, where the module text begins, or at the end of a shorter record, so
    // it never reads beyond the bytes held. If no zero byte is found, the whole range is the name.
    size_t width = record.size() < 204 ? record.size() : 204;
    return std::string(record.data(), strnlen(record.data(), width));
}

// An absent "filters" member gives an empty list. The resource members sit beside "filters" in the
// same node, and faults stay at their defaults.
FirewallState LoadFirewall(const ptree& node) {
    FirewallState state;
    if (auto filters = node.get_child_optional(Key("filters"))) {
        for (const auto& filter : *filters) {
            state.filters.push_back(LoadFilter(filter.second));
        }
    }
    state.resources = LoadFirewallResources(node);
    return state;
}

}  // namespace pyr::sim
