#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "dfw/TarnRecords.h"

namespace pyr::dfw {

// The firewall metrics of one VIF.
struct DfwLspMetrics {
    std::string tnUuid;
    std::string lspUuid;
    std::string vmUuid;
    std::string topDropReason;  // empty when no counted reason is non-zero
    uint64_t topDropCount = 0;
    uint64_t hitCount = 0;
    uint64_t byteCount = 0;
    uint64_t rxDrops = 0;   // drop reason 40
    uint64_t txDrops = 0;   // drop reason 41
    time_t updateTime = 0;  // of the last AddRuleStats
};

// The transport node's record.
struct DfwTnStats {
    std::string tnUuid;
    std::string heapName;
    uint32_t heapSize = 0;
    uint32_t heapUsage = 0;
    uint8_t dfwCpu = 0;
    uint64_t hitCount = 0;
    uint64_t byteCount = 0;
    time_t updateTime = 0;
};

// The firewall's per-VIF and per-node metrics between polls. The filter table feeds it on the poll thread; the
// layer-2 statistics and the command socket read it. It never calls out while holding its mutex, so it takes no
// part in any lock order.
class DfwMetricsStore {
public:
    static DfwMetricsStore& GetInstance();

    // The filter's top drop reason and rule-drop counters from its interface statistics block.
    void AddKifStats(const TarnFilterRecord& filter, const void* kifStats);
    // The VIF's rule hit and byte totals, stamped now.
    void AddRuleStats(const std::string& vifId, uint64_t hits, uint64_t bytes);

    // Prunes the VIFs no filter carries any more, refreshes the node totals and copies the map into out; false,
    // with nothing changed, while the transport node's UUID is unknown.
    bool GetDfwLspMetrics(std::map<std::string, DfwLspMetrics>& out);
    // The node record, refreshed first when older than 120 seconds, with the current heap and CPU figures.
    bool GetTnStats(DfwTnStats& out);
    // False when no filter carries the logical port; the outputs are written only when the VIF has an entry.
    bool GetVifDropCounters(const std::string& lspId, uint64_t& rxDrops, uint64_t& txDrops);

    static constexpr time_t kTnStatsMaxAge = 120;

    // Names of the kernel's drop-reason codes (0 to 42).
    static const char* DropReasonName(uint32_t code);

    std::map<std::string, DfwLspMetrics> SnapshotForTest() const;
    void ClearForTest();

private:
    struct NodeRecord {
        std::string tnUuid;
        uint64_t hitCount = 0;
        uint64_t byteCount = 0;
        time_t updateTime = 0;
    };

    mutable std::mutex mutex_;
    std::map<std::string, DfwLspMetrics> vifs_;  // by VIF id
    NodeRecord node_;
};

// The layer-2 statistics' entry: GetVifDropCounters on the store.
bool GetLspDfwDropStats(const std::string& lspId, uint64_t& rxDrops, uint64_t& txDrops);

}  // namespace pyr::dfw
