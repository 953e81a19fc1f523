#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "dfw/RuleStatsMap.h"

namespace pyr::dfw {

// The owner of one DFW poll cycle and of the rule-statistics table the DFW and IDPS verticals report. The table
// mutex guards only the table; SetStats takes it inside the filter table's lock, GetStats alone.
class CDFWCollector {
public:
    static constexpr uint32_t kRuleStatsCycles = 6;
    static constexpr uint64_t kIpReputationIdleMs = 86400000;
    static constexpr uint8_t kIpfixPollSeconds = 10;

    static CDFWCollector* GetInstance();

    bool ConfigFlow();
    // One collection pass; true on full success.
    bool CollectFlows();
    bool UpdateKifStats();
    // withBaseline: each filter's first-read counts added, as the command socket's "total" asks.
    bool GetStats(RuleStatsMap& out, bool withBaseline);
    void SetStats(const RuleStatsMap& stats);
    void GetFilters(std::vector<std::string>& filters);
    int GetFilterNames(std::vector<std::string>& names);
    void DumpFilterTable();

    // Set just before the process ends itself (from any thread); nothing clears it. While set the collector
    // refuses to work.
    void SetStopping() { stopping_ = 1; }
    bool IsStopping() const { return stopping_.load() != 0; }

    uint32_t PollCount() const { return pollCount_.load(); }

    // Empties the table, zeroes the poll count and clears the stopping flag.
    void ResetForTest();

private:
    CDFWCollector() = default;

    RuleStatsMap table_;
    std::atomic<uint32_t> pollCount_{0};  // written only by the poll thread
    std::atomic<uint8_t> stopping_{0};
};

}  // namespace pyr::dfw
