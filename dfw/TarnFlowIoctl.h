#pragma once

#include <cstdint>

#include "dfw/RuleStatsMap.h"
#include "dfw/TarnIoctl.h"
#include "dfw/TarnRecords.h"

namespace pyr::dfw {

// Result codes of the kernel calls.
namespace tarn_result {
constexpr int kOk = 0;
constexpr int kNullArgument = 3;
constexpr int kOutOfMemory = 8;
constexpr int kOpenFailed = 11;
constexpr int kCallFailed = 19;
}  // namespace tarn_result

// What the filter table reads of the firewall module. Records handed out stay valid until the next call.
class ITarnFlowIoctl {
public:
    virtual int GetFilters(TarnFilterRecord** records, uint32_t* count) = 0;
    virtual int GetFlows(const TarnFilterRecord* filter, uint32_t max, TarnFlowRecord** records, uint32_t* count) = 0;
    // Adds the rule statistics of the filter's rulesets (rule types 0, 5 and 4) to the map.
    virtual int GetRuleStats(const TarnFilterRecord* filter, RuleStatsMap& stats) = 0;
    virtual int SetFilterCopyMode(const TarnFilterRecord* filter, uint8_t mode) = 0;
    virtual int SetSamplingConfig(uint8_t mode) = 0;
    // Fills the caller's tarn_kif::kSize-byte block.
    virtual int GetFilterStats(const TarnFilterRecord* filter, void* kifStats) = 0;
    virtual ~ITarnFlowIoctl() = default;
};

// The firewall module through "/dev/pyr-tarn" and the firewall library. Each operation holds the object's mutex
// and opens the device first when it is closed. Counts and lengths from the kernel are trusted only as far as
// the buffer the request was sized for.
class CTarnFlowIoctlHYV : public CTarnIoctlHYV, public ITarnFlowIoctl {
public:
    static constexpr uint32_t kRulesPerChunk = 1000;
    static constexpr uint32_t kRuleBytes = 1424;

    int GetFilters(TarnFilterRecord** records, uint32_t* count) override;
    int GetFlows(const TarnFilterRecord* filter, uint32_t max, TarnFlowRecord** records, uint32_t* count) override;
    int GetRuleStats(const TarnFilterRecord* filter, RuleStatsMap& stats) override;
    int GetFilterStats(const TarnFilterRecord* filter, void* kifStats) override;
    int SetFilterCopyMode(const TarnFilterRecord* filter, uint8_t mode) override;
    int SetSamplingConfig(uint8_t mode) override;

private:
    // The rule statistics of one rule type.
    int GetRuleStatsOfType(const TarnFilterRecord* filter, uint8_t ruleType, RuleStatsMap& stats);
    // Issues one TARN sub-operation prepared in the buffer; 0, 19 or the sub-header's status.
    int TarnCommand(unsigned char* block, unsigned char* payload, uint32_t payloadLength, uint16_t operation);
};

}  // namespace pyr::dfw
