/*
 * Keeps the latest firewall figures per VIF and sums them into a node record on demand.
 * AddKifStats and AddRuleStats fill different fields of the same map entry, and whichever comes
 * first creates it. GetDfwLspMetrics drops entries without an active filter, totals the rest and
 * refreshes node_; GetTnStats returns that record and runs the refresh itself when it is too old.
 * The filter table, the peers and the threshold manager are consulted before the mutex is taken or
 * after it is released.
 */
#include "dfw/DfwMetricsStore.h"

#include <set>

#include "dfw/DfwClock.h"
#include "dfw/DfwLog.h"
#include "dfw/DfwPeers.h"
#include "dfw/FilterTable.h"
#include "dfw/ThresholdMonitor.h"

namespace pyr::dfw {
namespace {

struct DropReason {
    const char* name;
    // False keeps the code out of the top-reason choice in AddKifStats; DropReasonName still names
    // it.
    bool topCandidate;
};

// The position is the drop code, so the order must not change: the rx and tx rule entries have to
// stay at 40 and 41. If kDropReasonCount grew without new entries here, this would still compile
// and leave null names at the end.
constexpr DropReason kDropReasons[tarn_kif::kDropReasonCount] = {
    {"match", false},
    {"bad-offset", true},
    {"fragment", true},
    {"short", true},
    {"normalize", true},
    {"memory", true},
    {"bad-timestamp", true},
    {"congestion", true},
    {"ip-option", true},
    {"proto-cksum", true},
    {"state-mismatch", true},
    {"state-insert", true},
    {"state-limit", true},
    {"src-limit", true},
    {"synproxy", true},
    {"spoofguard", true},
    {"icmp errpkt drop", true},
    {"pkts-frag-queued-v4", false},
    {"pkts-frag-queued-v6", false},
    {"L7 pending", false},
    {"L7 alert", false},
    {"alg handler error", true},
    {"strict no syn", true},
    {"3wh error", true},
    {"icmp error", true},
    {"seqno outside window", true},
    {"seqno old retrans", true},
    {"seqno old ack", true},
    {"seqno bad ack", true},
    {"seqno gt maxack", true},
    {"seqno lt minack", true},
    {"UDP flood overlimit", true},
    {"ICMP flood overlimit", true},
    {"TCP flood overlimit", true},
    {"OTHER flood overlimit", true},
    {"SYN Expected", true},
    {"LB Reject", true},
    {"L7 attr error", true},
    {"Ignored offloaded FP", true},
    {"Ignored offloaded SP", true},
    {"match drop rule rx packets", false},
    {"match drop rule tx packets", false},
    {"FP1 lookup count", false},
};

constexpr uint32_t kRxDropCode = 40;
constexpr uint32_t kTxDropCode = 41;

// Counters are 8 bytes each, so code 40 is read 320 bytes past kDropCounters. The code is not
// range-checked, and the block must reach past the last counter read.
uint64_t DropCounter(const void* kifStats, uint32_t code) {
    return LoadUnaligned<uint64_t>(static_cast<const unsigned char*>(kifStats) + tarn_kif::kDropCounters + 8 * code);
}

}  // namespace

DfwMetricsStore& DfwMetricsStore::GetInstance() {
    static DfwMetricsStore store;
    return store;
}

const char* DfwMetricsStore::DropReasonName(uint32_t code) {
    return code < tarn_kif::kDropReasonCount ? kDropReasons[code].name : "";
}

void DfwMetricsStore::AddKifStats(const TarnFilterRecord& filter, const void* kifStats) {
    const char* topReason = "";
    uint64_t topCount = 0;
    // The strict comparison gives ties to the lower code: 7 drops at both code 3 and code 9 report
    // "short". If no candidate has a count, the reason stays empty and the count 0.
    for (uint32_t code = 1; code < tarn_kif::kDropReasonCount; ++code) {
        uint64_t counter = DropCounter(kifStats, code);
        if (kDropReasons[code].topCandidate && counter != 0 && counter > topCount) {
            topCount = counter;
            topReason = kDropReasons[code].name;
        }
    }
    std::string vifId(filter.VifId());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Values replace those of the previous call rather than adding to them. Hits, bytes and
        // updateTime belong to AddRuleStats and are left alone.
        DfwLspMetrics& metrics = vifs_[vifId];
        metrics.topDropReason = topReason;
        metrics.topDropCount = topCount;
        metrics.lspUuid = std::string(filter.LspId());
        metrics.vmUuid = std::string(filter.VmUuid());
        metrics.rxDrops = DropCounter(kifStats, kRxDropCode);
        metrics.txDrops = DropCounter(kifStats, kTxDropCode);
    }
    DFW_LOG(dfw_log::kVerbose)
        .put("metrics:%s: saved top drop: vif(%s), reason(%s), count(%lu)", "AddKifStats", vifId.c_str(), topReason,
             topCount);
}

void DfwMetricsStore::AddRuleStats(const std::string& vifId, uint64_t hits, uint64_t bytes) {
    // Read before locking, so a replaced clock function does not run under mutex_.
    time_t now = DfwNow();
    std::lock_guard<std::mutex> lock(mutex_);
    DfwLspMetrics& metrics = vifs_[vifId];
    metrics.hitCount = hits;
    metrics.byteCount = bytes;
    metrics.updateTime = now;
}

bool DfwMetricsStore::GetDfwLspMetrics(std::map<std::string, DfwLspMetrics>& out) {
    std::set<std::string> active;
    // Without a filter table the set stays empty, and the loop below then erases every entry.
    if (FilterTable* table = FilterTable::GetInstance(false)) table->GetFilterVifSet(active);
    std::string tnUuid = DfwPeers::FlowAnalytics()->GetTransportNodeUuid();
    if (tnUuid.empty()) {
        DFW_LOG(dfw_log::kInfo).put("metrics:%s: TN uuid is not valid.", "GetDfwLspMetrics");
        return false;
    }
    time_t now = DfwNow();
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t hits = 0;
    uint64_t bytes = 0;
    for (auto it = vifs_.begin(); it != vifs_.end();) {
        DFW_LOG(dfw_log::kVerbose).put("metrics:%s: processing vif: %s.", "GetDfwLspMetrics", it->first.c_str());
        if (active.count(it->first) == 0) {
            DFW_LOG(dfw_log::kVerbose).put("metrics:%s: This was not an active vif.", "GetDfwLspMetrics");
            // erase returns the next element, so only the path that keeps an entry advances the
            // iterator.
            it = vifs_.erase(it);
            continue;
        }
        hits += it->second.hitCount;
        bytes += it->second.byteCount;
        it->second.tnUuid = tnUuid;
        ++it;
    }
    // Copied after pruning and stamping, so out holds active VIFs only, each with the node's UUID.
    // With hits of 10 and 5 on active VIFs and 7 on a pruned one, the node total is 15.
    out = vifs_;
    node_.tnUuid = tnUuid;
    node_.hitCount = hits;
    node_.byteCount = bytes;
    node_.updateTime = now;
    return true;
}

bool DfwMetricsStore::GetTnStats(DfwTnStats& out) {
    bool stale;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An age of exactly 120 seconds still counts as fresh; 121 triggers a refresh. A record
        // never filled has time 0, so by the real clock it is stale.
        stale = DfwNow() - node_.updateTime > kTnStatsMaxAge;
    }
    if (stale) {
        std::map<std::string, DfwLspMetrics> scratch;
        // Runs with mutex_ released, because GetDfwLspMetrics locks the same non-recursive mutex.
        if (!GetDfwLspMetrics(scratch)) return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out.tnUuid = node_.tnUuid;
        out.hitCount = node_.hitCount;
        out.byteCount = node_.byteCount;
        out.updateTime = node_.updateTime;
    }
    ThresholdManager& thresholds = *ThresholdManager::GetInstance().manager;
    uint32_t value = 0;
    uint32_t size = 0;
    std::string name;
    thresholds.GetTopMonitor(kMonitorDfwCpu, value, size, name);
    // Saved before the heap query reuses value. The cast keeps only the low 8 bits.
    out.dfwCpu = static_cast<uint8_t>(value);
    thresholds.GetTopMonitor(kMonitorHeap, value, size, name);
    out.heapName = name;
    out.heapUsage = value;
    out.heapSize = size;
    return true;
}

bool DfwMetricsStore::GetVifDropCounters(const std::string& lspId, uint64_t& rxDrops, uint64_t& txDrops) {
    std::string vifId;
    if (FilterTable* table = FilterTable::GetInstance(false)) table->GetVifForLsp(lspId, vifId);
    if (vifId.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = vifs_.find(vifId);
    // A known VIF without an entry still returns true with the outputs untouched, so callers
    // should initialise them.
    if (it != vifs_.end()) {
        rxDrops = it->second.rxDrops;
        txDrops = it->second.txDrops;
    }
    return true;
}

bool GetLspDfwDropStats(const std::string& lspId, uint64_t& rxDrops, uint64_t& txDrops) {
    return DfwMetricsStore::GetInstance().GetVifDropCounters(lspId, rxDrops, txDrops);
}

std::map<std::string, DfwLspMetrics> DfwMetricsStore::SnapshotForTest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return vifs_;
}

void DfwMetricsStore::ClearForTest() {
    std::lock_guard<std::mutex> lock(mutex_);
    vifs_.clear();
    // Puts updateTime back to 0, so the next GetTnStats by the real clock refreshes first.
    node_ = NodeRecord();
}

}  // namespace pyr::dfw
