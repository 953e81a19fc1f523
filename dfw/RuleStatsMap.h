#pragma once

#include <cstdint>
#include <map>

namespace pyr::dfw {

// Rule types as the kernel classes its rules: 0 and 5 firewall rules, 4 intrusion detection and prevention.
struct RuleStatsEntry {
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t sessions = 0;
    uint64_t hits = 0;
    uint32_t ruleType = 0;
};

// Per rule id, in rule-id order.
using RuleStatsMap = std::map<uint32_t, RuleStatsEntry>;

// Adds the counters into the rule's entry, whose type stays; a rule not yet there is inserted with its own type.
inline void AddRuleCounters(RuleStatsMap& into, uint32_t ruleId, const RuleStatsEntry& counters) {
    auto [it, inserted] = into.emplace(ruleId, counters);
    if (!inserted) {
        it->second.packets += counters.packets;
        it->second.bytes += counters.bytes;
        it->second.sessions += counters.sessions;
        it->second.hits += counters.hits;
    }
}

inline void AddRuleCounters(RuleStatsMap& into, const RuleStatsMap& from) {
    for (const auto& [ruleId, counters] : from) {
        AddRuleCounters(into, ruleId, counters);
    }
}

}  // namespace pyr::dfw
