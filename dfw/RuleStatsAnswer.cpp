/*
 * Answers statistics polls by copying the collector's per-rule counters into one target store per
 * rule id. Both entry points refuse a poll type other than summation, have CDFWCollector fill a
 * local map, pick out their own rule types and write each remaining rule to the store the factory
 * gives for it. The firewall answer chooses between named counters and an unnamed list by the
 * management plane's version, while the intrusion answer uses the list throughout.
 */
#include "dfw/RuleStatsAnswer.h"

#include <cstdio>
#include <vector>

#include "aggsvc/IStatsStoreFactory.h"
#include "dfw/CDFWCollector.h"
#include "dfw/DfwLog.h"

namespace pyr::dfw {
namespace {

bool RefuseOtherThanSummation(int pollType) {
    if (pollType == kPollSummation) {
        return false;
    }
    DFW_LOG_ERROR("QEN11007")
        .put("[%s] Got pull request for unknown/unsupported PollStatType: %d", "GetPollStatistics", pollType);
    return true;
}

std::string TargetId(uint32_t ruleId) {
    char text[32];
    snprintf(text, sizeof text, "%u", ruleId);
    return text;
}

// The list carries no names, so the order packets, bytes, hits, sessions is its whole meaning;
// RuleStatsEntry declares sessions before hits.
std::vector<int64_t> Vector(const RuleStatsEntry& rule) {
    return {static_cast<int64_t>(rule.packets), static_cast<int64_t>(rule.bytes), static_cast<int64_t>(rule.hits),
            static_cast<int64_t>(rule.sessions)};
}

}  // namespace

void FillDfwPollStatistics(int pollType, int mpMajor, int mpMinor, IStatsStoreFactory& store) {
    if (RefuseOtherThanSummation(pollType)) {
        return;
    }
    DFW_LOG(dfw_log::kInfo).put("DFWStats: summation");
    RuleStatsMap rules;
    if (!CDFWCollector::GetInstance()->GetStats(rules, false) || rules.empty()) {
        return;
    }
    int processed = 0;
    for (const auto& [ruleId, rule] : rules) {
        if (rule.ruleType != 0 && rule.ruleType != 5) {
            continue;
        }
        std::string target = TargetId(ruleId);
        // Versions 2.0 to 2.3 take named counters: 2.2 gets the long names, 2.3 the short ones,
        // and 2.4 or 3.0 the list. Below major 2 nothing is stored, yet the rule is still logged
        // and counted.
        bool named = mpMajor == 2 && mpMinor <= 3;
        if (mpMajor >= 2) {
            boost::shared_ptr<ITargetStatsStore> stats =
                named ? (mpMinor < 3 ? store.GetTargetStatsStore(target, "FirewallRule", "DFW", "Layer3")
                                     : store.GetTargetStatsStore(target, "FR", "D", "L3"))
                      : store.GetTargetStatsStore(0, target, "D");
            // A rule without a store is neither logged nor counted.
            if (!stats) {
                continue;
            }
            // Hits are not among the named counters; they are passed on only in the list.
            if (named) {
                bool shortNames = mpMinor == 3;
                stats->AddStat(shortNames ? "p" : "packetCount", static_cast<int64_t>(rule.packets), false);
                stats->AddStat(shortNames ? "b" : "byteCount", static_cast<int64_t>(rule.bytes), false);
                stats->AddStat(shortNames ? "s" : "sessionCount", static_cast<int64_t>(rule.sessions), false);
            } else {
                std::vector<int64_t> values = Vector(rule);
                // From 3.2 on the list has seven values, the four counters and three zeros; 3.1
                // still gets four.
                if ((mpMajor == 3 && mpMinor >= 2) || mpMajor >= 4) {
                    values.insert(values.end(), 3, 0);
                }
                stats->AddStats(values, false);
            }
        }
        DFW_LOG(dfw_log::kVerbose)
            .put("DFWStats:[ruleID-%s]: pktCount=%lu, byteCount=%lu, sesCount=%lu, hitCount=%lu", target.c_str(),
                 rule.packets, rule.bytes, rule.sessions, rule.hits);
        ++processed;
    }
    DFW_LOG(dfw_log::kInfo).put("DFWStats: Processed %d rules\n", processed);
}

void FillIdpsPollStatistics(int pollType, IStatsStoreFactory& store) {
    if (RefuseOtherThanSummation(pollType)) {
        return;
    }
    DFW_LOG(dfw_log::kVerbose).put("IDPSStats: summation");
    RuleStatsMap rules;
    // Unlike the firewall answer, an empty map goes on and logs 0 processed rules.
    if (!CDFWCollector::GetInstance()->GetStats(rules, false)) {
        return;
    }
    int processed = 0;
    for (const auto& [ruleId, rule] : rules) {
        if (rule.ruleType != 4) {
            continue;
        }
        std::string target = TargetId(ruleId);
        boost::shared_ptr<ITargetStatsStore> stats = store.GetTargetStatsStore(0, target, "D");
        if (!stats) {
            continue;
        }
        stats->AddStats(Vector(rule), false);
        DFW_LOG(dfw_log::kVerbose)
            .put("IDPSStats:[ruleID-%s]: ruleType=%u, pktCount=%lu, byteCount=%lu, sesCount=%lu, hitCount=%lu",
                 target.c_str(), rule.ruleType, rule.packets, rule.bytes, rule.sessions, rule.hits);
        ++processed;
    }
    DFW_LOG(dfw_log::kVerbose).put("IDPSStats: Processed %d rules\n", processed);
}

}  // namespace pyr::dfw
