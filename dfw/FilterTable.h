#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dfw/RuleStatsMap.h"
#include "dfw/TarnFlowIoctl.h"
#include "dfw/TarnRecords.h"

namespace pyr::dfw {

class CDFWCollector;

// Per filter: what its flow read is handed.
class FilterEngineHandle {
public:
    explicit FilterEngineHandle(CDFWCollector* collector) : collector_(collector) {}
    CDFWCollector* Collector() const { return collector_; }

private:
    CDFWCollector* collector_;
};

// One filter of the firewall module, with its rule-statistics baselines.
struct FilterEntry {
    uint8_t stale = 0;  // not in the latest filter list
    char name[128] = {};
    TarnFilterRecord record = {};  // as first seen
    std::unique_ptr<FilterEngineHandle> handle;
    RuleStatsMap cumulativeSum;  // counts of the first poll plus every delta since
    RuleStatsMap prevSum;        // absolute counts of the previous poll
    RuleStatsMap FirstPollData;  // absolute counts of the first poll
    uint8_t IsFirstPoll = 1;
};

// The mirror of the firewall module's filters and the per-filter work of every poll cycle: flows fanned out to
// IPFIX, flow analytics and the IP-reputation table (in that order), rule statistics into the collector's table,
// interface statistics into the metrics store. Every operation holds the table's data mutex for its whole
// duration; lock order: the data mutex first, then the locks of whatever it calls (IPFIX, flow analytics, the
// IP-reputation table, the metrics store, the collector's table), none of which calls back into the table.
class FilterTable {
public:
    static constexpr uint32_t kMaxFlows = 150000;
    static constexpr uint32_t kMaxIpReputationFlows = 10000;

    // Creates the table on the first call, with the given flow interface (owned) or the firewall device.
    static FilterTable* GetInstance(ITarnFlowIoctl* flowIoctl = nullptr);
    // With create false: null while no table exists.
    static FilterTable* GetInstance(bool create);

    int SetFlowEnabled(bool enabled);
    int UpdateFilters();
    int CollectFlows();
    int GetFlows(FilterEngineHandle* handle, ITarnFlowIoctl* flowIoctl, const TarnFilterRecord* filter);
    int UpdateRuleStats();
    int UpdateKifStats();
    int SetSamplingMode(uint8_t mode);
    void GetFilterKeys(std::vector<std::string>& keys);
    // The VIF ids, the names IPFIX, flow analytics and the command socket know the filters by.
    int GetFilterNames(std::vector<std::string>& names);
    void GetFilterVifSet(std::set<std::string>& vifs);
    void GetVifForLsp(const std::string& lspId, std::string& vifId);
    void AddFirstPollData(RuleStatsMap& stats);
    void Dump();

    // Drops the table, so that the next GetInstance makes a new one (with the given interface).
    static void ResetForTest();

private:
    explicit FilterTable(ITarnFlowIoctl* flowIoctl);

    std::map<std::string, std::unique_ptr<FilterEntry>> filters_;
    uint8_t FlowEnabled = 0;
    std::unique_ptr<ITarnFlowIoctl> flowIoctl_;
};

}  // namespace pyr::dfw
