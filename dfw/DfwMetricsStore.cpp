#include "dfw/DfwMetricsStore.h"

#include "dfw/DfwLog.h"

namespace pyr::dfw {
namespace {

struct DropReason {
    const char* name;
    bool topCandidate;
};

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
    time_t now = time(nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    DfwLspMetrics& metrics = vifs_[vifId];
    metrics.hitCount = hits;
    metrics.byteCount = bytes;
    metrics.updateTime = now;
}

std::map<std::string, DfwLspMetrics> DfwMetricsStore::SnapshotForTest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return vifs_;
}

void DfwMetricsStore::ClearForTest() {
    std::lock_guard<std::mutex> lock(mutex_);
    vifs_.clear();
    node_ = NodeRecord();
}

}  // namespace pyr::dfw
