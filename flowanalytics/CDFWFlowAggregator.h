#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "flowanalytics/BloomFilter.h"
#include "flowanalytics/CDFWFlowDescriptor.h"
#include "platform/tarnfw/CTarnFWAddress.h"
#include "proto/common.pb.h"

namespace quorin::pyr::keeldb {
class LumoHostConfigMsg;
class CommonAgentHostConfigMsg;
class IpPrefixMsg;
}  // namespace quorin::pyr::keeldb

namespace pyr::lumo {

// Per virtual interface flow counters between two exports.
struct LspFlowMetrics {
    char lsp_uuid[64] = {};  // at most 63 characters
    char vm_uuid[64] = {};
    uint32_t active_flows = 0;
    uint32_t active_overflow_drop = 0;
    uint32_t terminated_internal_flows = 0;
    uint32_t terminated_external_flows = 0;
    uint32_t terminated_internal_overflow_drop = 0;
    uint32_t terminated_external_overflow_drop = 0;
};

// The node's flow counters, as the export hands them over.
struct NodeFlowMetrics {
    uint64_t active_flows = 0;
    uint64_t active_overflow_drop = 0;
    uint64_t terminated_internal_flows = 0;
    uint64_t terminated_external_flows = 0;
    uint64_t terminated_internal_overflow_drop = 0;
    uint64_t terminated_external_overflow_drop = 0;
};

struct BloomFilterStats {
    double effective_fpp = 0.0;
    uint64_t size = 0;           // bits
    uint64_t element_count = 0;  // inserts since creation or the last clear
};

// A flow exclusion: a type (0 any, 1 unicast, 2 multicast, 3 broadcast destination, 4 IPv4, 5 IPv6) and a
// destination port (0 any).
struct FlowExclusion {
    uint32_t type;
    uint32_t port;
};

using FlowTable = std::map<uint64_t, std::shared_ptr<CDFWFlowDescriptor>>;
using LspMetricsMap = std::map<std::string, LspFlowMetrics>;
// Application id -> protocol key (1 any, 2 TCP, 3 UDP, 4 SCTP) -> allowed destination ports.
using AppIdPortMap = std::map<uint32_t, std::map<int, std::list<uint32_t>>>;

// The four private-address sets order their entries by value (address, then prefix length): each prefix is held
// once and the configuration display lists them in address order.
struct AddressValueLess {
    bool operator()(const std::shared_ptr<TarnFirewall::CTarnFWAddressIPv4>& a,
                    const std::shared_ptr<TarnFirewall::CTarnFWAddressIPv4>& b) const;
    bool operator()(const std::shared_ptr<TarnFirewall::CTarnFWAddressIPv4CIDR>& a,
                    const std::shared_ptr<TarnFirewall::CTarnFWAddressIPv4CIDR>& b) const;
    bool operator()(const std::shared_ptr<TarnFirewall::CTarnFWAddressIPv6>& a,
                    const std::shared_ptr<TarnFirewall::CTarnFWAddressIPv6>& b) const;
    bool operator()(const std::shared_ptr<TarnFirewall::CTarnFWAddressIPv6CIDR>& a,
                    const std::shared_ptr<TarnFirewall::CTarnFWAddressIPv6CIDR>& b) const;
};
template <typename Address>
using AddressSet = std::set<std::shared_ptr<Address>, AddressValueLess>;

// Collects the firewall's flows between two exports: active long-lived flows in the export poll, terminated and
// dropped flows aggregated by key (or in priority buckets in mode 2), bounded, with two Bloom filters for the
// flows already exported and already refused. Owned by CDFWLumoManager.
//
// mutex_ guards every field. Lock order: mutex_, then the manager's state lock or the Lumo profile's lock; never
// the reverse. SetAggregationConfig releases mutex_ around its export, Configure before the layer-7 copy mode and
// the filters, FlushBeforeConfigure before asking for an export.
class CDFWKafkaClient;

class CDFWFlowAggregator {
public:
    static constexpr uint32_t kDefaultAggregationMask = 0x8002EB00;
    static constexpr uint32_t kAggregationOn = 0x80000000;

    CDFWFlowAggregator();
    ~CDFWFlowAggregator();
    CDFWFlowAggregator(const CDFWFlowAggregator&) = delete;
    CDFWFlowAggregator& operator=(const CDFWFlowAggregator&) = delete;

    // Firewall poll thread: one filter's records (at most `count` of them within `length` bytes) and its filter
    // record. A record that does not fit ends the walk with a warning.
    bool AddRecords(const dfw::TarnFlowRecord* records, size_t length, uint32_t count,
                    const dfw::TarnFilterRecord& filter);
    bool MarkExportRound();
    bool ClearExportRound();
    bool GetAggregatedBloomFilterStats(BloomFilterStats& out);
    bool GetDroppedBloomFilterStats(BloomFilterStats& out);
    void RefreshL7CopyMode();

    // The export pass: the active and aggregated tables (mode 2: buckets 0 to 6) to the Kafka client and a
    // pending dump; in metrics mode it hands the node counters and the per-interface metrics over and resets
    // them. False, touching nothing, while collection, metrics mode and dumps are all off.
    bool Export(NodeFlowMetrics& counters, LspMetricsMap& lspMetrics);
    // The metrics records of one export (the node's, then one per interface) to the Kafka client and a pending
    // JSON dump.
    bool ExportMetrics(const NodeFlowMetrics& counters, const LspMetricsMap& lspMetrics);
    // The operator's dump: at once (`now`) to `path`, or during the next five exports to path + "-<n>". Files
    // are opened without following a link; false when `path` cannot be opened.
    bool DumpFlows(bool now, bool json, const std::string& path);

    // Settings.
    bool Configure(const quorin::pyr::keeldb::LumoHostConfigMsg& config);
    bool SetPrivateIpPrefixes(const quorin::pyr::keeldb::CommonAgentHostConfigMsg& config);
    void FlushBeforeConfigure(const quorin::pyr::keeldb::LumoHostConfigMsg& config);
    bool SetMetricsMode(bool on);
    void SetEnabled(bool enabled);
    bool IsEnabled();
    uint32_t GetAggregationConfig();
    void SetAggregationConfig(uint32_t mask);
    void SetActiveMax(uint32_t limit);
    void SetTermMax(uint32_t limit);
    void SetPrioritizationMode(uint32_t mode);
    void SetLastSeenTimeout(uint32_t minutes);
    void SetL7CopyMode(uint8_t mode);
    void SetL7AttributeExport(uint8_t on);
    bool ResetDumpOptions();
    void CreateBloomFilters(bool recreate);

    // Reads for the command socket: copies taken under the lock.
    FlowTable GetAggregatedFlows();
    FlowTable GetActiveFlows();
    AppIdPortMap GetAppIdPortMap();

    // Classification (Preprocess runs them with mutex_ held).
    bool IsExcluded(const CDFWFlowDescriptor& flow);
    bool IsPrivateIPv4(uint32_t addressNetworkOrder, bool& hostPartAllOnes) const;
    bool IsPrivateIPv6(const uint8_t* address) const;
    static void MaskPublicIPv4(uint8_t* address);
    static void MaskPublicIPv6(uint8_t* address);
    bool IsAppIdPortMismatch(uint32_t appId, uint8_t ipProtocol, uint16_t destPort) const;

    // A consistent copy of the settings and counters, for the configuration display and the tests.
    struct Settings {
        uint32_t maxAggregatedFlows, maxActiveFlows;
        uint16_t exportInterval, longLivedInterval;
        uint32_t aggregationMask;
        bool collectActiveFlag, lorixEnabledFlag, disableAggrAny, metricsMode;
        uint8_t l7AttributeExport, l7CopyMode;
        uint32_t lastSeenTimeout, prioritizationMode;
        uint64_t excludedFlowCount;
        size_t vmUuidCacheSize, lspUuidCacheSize;
        std::list<FlowExclusion> exclusions;
        std::vector<std::string> privateIPv4, privateIPv6;  // prefixes ("a/len") then single addresses, set order
        bool aggregatedFilter, droppedFilter;
        NodeFlowMetrics nodeCounters;
        LspMetricsMap lspMetrics;
        std::map<uint32_t, size_t> bucketSizes;
        size_t activeFlows, aggregatedFlows;
        bool firstPublicPairSeen;
        std::string firstPublicSrc, firstPublicDest;
        bool granularProfFeatureEnabled;
        uint64_t aggregatedFilterResetTime;  // seconds since the epoch
    };
    Settings GetSettings();

    // Bucket table (mode 2), copied.
    std::map<uint32_t, FlowTable> GetBucketsForTest();
    bool DroppedFilterContainsForTest(uint64_t hash);
    void InsertAggregatedFilterForTest(uint64_t hash);
    void SetDumpPendingForTest(bool pending);
    // The kept descriptor itself (not a copy), or null.
    std::shared_ptr<CDFWFlowDescriptor> GetAggregatedFlowForTest(uint64_t hash);

private:
    friend class CDFWFlowDescriptor;

    using BucketTable = std::map<uint32_t, std::shared_ptr<FlowTable>>;

    // With mutex_ held. Converts a table, hands it to the client and/or writes it to `out`, and empties it
    // unless collection is on and there was no client to take it; adds to the two counts.
    bool ExportFlowRecords(FlowTable& table, const std::shared_ptr<CDFWKafkaClient>& client, std::ostream* out,
                           bool json, uint32_t& recordCount, uint32_t& byteCount);
    bool DumpFlowsToFile(bool json, const std::string& path);
    // One export's counting of an aggregated flow, from the merged buckets or bucket 7.
    void CountExported(const CDFWFlowDescriptor& flow);
    struct RecordCounts {
        uint32_t zeroRule = 0;
        uint32_t validatorBlocked = 0;
        uint32_t allowRuleDrop = 0;
    };
    // What the Lumo profile says of one port: read through the manager, with mutex_ held.
    struct LspState {
        bool transportNodeProfile = false;
        bool granularProfiles = false;
        bool enabled = false;
    };

    void TakeRecord(const dfw::TarnFlowRecord* record, uint32_t length, const char* vifId, const std::string& vmUuid,
                    const quorin::pyr::UuidMsg& lsp, LspFlowMetrics& vifMetrics, RecordCounts& skipped,
                    bool& activeLimitLogged, bool& aggregatedLimitLogged, uint64_t now);
    bool Bucketize(const std::shared_ptr<CDFWFlowDescriptor>& flow);
    bool okToAddFlow(uint32_t bucket);
    void CountOverflow(uint32_t destIpMask, LspFlowMetrics& vifMetrics);
    // A terminated flow the table has no room for: counted once per key while the drop filter remembers it.
    void RefuseOverflow(uint64_t hash, uint32_t destIpMask, LspFlowMetrics& vifMetrics, bool& aggregatedLimitLogged);
    void RememberDropped(uint64_t hash);
    LspFlowMetrics& VifMetrics(const std::string& vifId);
    LspState GetLspState(const quorin::pyr::UuidMsg& lsp);
    // No transport-node profile, granular profiles, and this port not among them.
    bool LspFilteredOut(const quorin::pyr::UuidMsg& lsp);
    std::string NormalizeVmUuid(const std::string& text);
    quorin::pyr::UuidMsg GetLspUuid(const std::string& text);
    void LoadPrefix(const quorin::pyr::keeldb::IpPrefixMsg& prefix);
    void ClearPrivateAddresses();
    FlowTable Snapshot(const FlowTable& table);
    static void FillStats(const bloom_filter& filter, BloomFilterStats& out);

    AddressSet<TarnFirewall::CTarnFWAddressIPv4CIDR> privateIPv4Prefixes_;
    AddressSet<TarnFirewall::CTarnFWAddressIPv4> privateIPv4Addresses_;
    AddressSet<TarnFirewall::CTarnFWAddressIPv6CIDR> privateIPv6Prefixes_;
    AddressSet<TarnFirewall::CTarnFWAddressIPv6> privateIPv6Addresses_;
    uint32_t maxAggregatedFlows_ = 0;
    uint32_t maxActiveFlows_ = 0;
    uint16_t exportInterval_ = 0;
    uint16_t longLivedInterval_ = 0;
    FlowTable activeTable_;
    FlowTable aggregatedTable_;
    BucketTable bucketTable_;
    uint32_t aggregationMask_ = 0;
    bool collectActiveFlag_ = false;
    bool lorixEnabledFlag_ = false;
    uint8_t l7AttributeExport_ = 1;
    uint8_t l7CopyMode_ = 0;
    bool disableAggrAny_ = false;
    uint8_t dumpRemaining_ = 0;
    bool dumpPending_ = false;
    bool dumpJson_ = false;
    std::string dumpPath_;
    Locks::Mutex mutex_;
    std::map<std::string, std::string> vmUuidCache_;
    std::map<std::string, quorin::pyr::UuidMsg> lspUuidCache_;
    AppIdPortMap appIdPortMap_;
    std::list<FlowExclusion> exclusions_;
    uint64_t excludedFlowCount_ = 0;
    uint32_t lastSeenTimeout_ = 0;
    uint32_t prioritizationMode_ = 0;
    bool firstPublicPairSeen_ = false;
    std::string firstPublicSrc_;
    std::string firstPublicDest_;
    bool metricsMode_ = false;
    NodeFlowMetrics nodeCounters_;
    LspMetricsMap lspMetrics_;
    bool granularProfFeatureEnabled_ = true;
    uint64_t aggregatedFilterResetTime_ = 0;
    std::shared_ptr<bloom_filter> aggregatedFilter_;
    std::shared_ptr<bloom_filter> droppedFilter_;
};

}  // namespace pyr::lumo
