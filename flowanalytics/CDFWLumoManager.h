#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "flowanalytics/CDFWFlowAggregator.h"

namespace quorin::pyr::keeldb {
class MonitorUpdateMsg;
}
namespace pyr::keeldb {
class KeelDbClientExporter;
}
namespace pyr::vig {
class VigPmClient;
}

namespace pyr::lumo {

class CDFWCommonAgentProfile;
class CDFWKafkaClient;
class CDFWLumoConfigProfile;

// The host kind that flow analytics reports, from the transport-node type of the configuration database.
enum LumoHostType : uint8_t {
    LUMO_HOST_NONE = 0,
    LUMO_HOST_HYV = 1,   // "pyr-hyv", transport-node type 7
    LUMO_HOST_BMS = 2,   // "pyr-bms", 6
    LUMO_HOST_BMC = 3,   // "pyr-bmc", 5
    LUMO_HOST_KVM = 4,   // "pyr-kvm", 8
    LUMO_HOST_EDGE = 5,  // "pyr-edge", 2
};

// The process-wide owner of flow analytics: it holds the profiles, the aggregator and the Kafka client, times the
// exports on the firewall poll thread, follows the transport-node and global configuration of the configuration
// database, keeps the node's flow metrics and sends them to the health agent. Created on first use, never
// destroyed.
//
// Locks, in the order they are taken: cycleLock_ (the poll counter and the forced export), metricsLock_ (metrics
// mode, counters, per-interface metrics, filter statistics, the health-agent client), then the aggregator's and
// the Kafka client's own locks. stateLock_ guards the component pointers and the host identity and is a leaf:
// nothing else is taken while it is held, so the aggregator and the profiles may call in with their locks held.
class CDFWLumoManager {
public:
    static constexpr int kLumoProfileId = 8;
    static constexpr int kCommonAgentProfileId = 15;
    static constexpr uint32_t kKeelDbModule = 6;
    static constexpr uint16_t kKeelDbVdb = 1;

    static CDFWLumoManager* GetInstance();

    CDFWLumoManager(const CDFWLumoManager&) = delete;
    CDFWLumoManager& operator=(const CDFWLumoManager&) = delete;

    // Start-up: creates what is missing of the profiles, the aggregator and the Kafka client, sets the default
    // aggregation mask, resets metrics mode and the counters and, unless standalone, starts the health-agent
    // client. False only when the Common Agent profile's registration was refused.
    bool Init(bool standalone);
    // Watches the transport-node and global configuration through the holder's client (module 6, vdb 1).
    void SetKeeldbClient(boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder);
    // Stop: drops the profiles, the aggregator and the Kafka client, stopped (its producer drained) on the calling
    // thread first.
    bool Deinit();

    // The firewall poll thread, at the start and at the end of every 10-second poll.
    bool StartExportCycle();
    bool ExportCycle();
    // An export now, for a configuration that would invalidate the tables.
    void ForceExport();

    // Metrics mode: from the global configuration's TSDB flag or the operator. Always true.
    bool SetStatsMode(bool on);
    bool GetMetricsMode();
    void GetExportCounters(NodeFlowMetrics& last, NodeFlowMetrics& cumulative, uint64_t& lastExportTime);
    void GetLspMetrics(LspMetricsMap& out, uint64_t& lastExportTime);
    void GetAggregatedBloomFilterStats(BloomFilterStats& out);
    void GetDroppedBloomFilterStats(BloomFilterStats& out);

    // The configuration database's callbacks, on its event-loop thread.
    void monitorCallback(const quorin::pyr::keeldb::MonitorUpdateMsg& update);
    void barrierCallback();

    // Components: copies of the shared pointers, empty before Init and after Deinit.
    std::shared_ptr<CDFWFlowAggregator> GetAggregator() const;
    void SetAggregator(std::shared_ptr<CDFWFlowAggregator> aggregator);
    std::shared_ptr<CDFWLumoConfigProfile> GetLumoProfile() const;
    void SetLumoProfile(std::shared_ptr<CDFWLumoConfigProfile> profile);
    std::shared_ptr<CDFWCommonAgentProfile> GetCommonAgentProfile() const;
    void SetCommonAgentProfile(std::shared_ptr<CDFWCommonAgentProfile> profile);
    std::shared_ptr<CDFWKafkaClient> GetKafkaClient() const;
    void SetKafkaClient(std::shared_ptr<CDFWKafkaClient> client);

    // The transport node's UUID text, empty until its configuration arrives.
    std::string GetHostUuid() const;
    void SetHostUuid(const std::string& uuid);
    std::string GetHostTypeName() const;
    LumoHostType GetHostType() const { return hostType_.load(std::memory_order_relaxed); }
    void SetHostType(LumoHostType type, const std::string& name);

    // Minutes between exports; the aggregator's Configure writes it, 0 until then.
    uint16_t GetExportInterval() const { return exportInterval_.load(std::memory_order_relaxed); }
    void SetExportInterval(uint16_t minutes) { exportInterval_.store(minutes, std::memory_order_relaxed); }

    uint64_t GetPollCounterForTest();
    bool IsExportPollForTest() const { return exportPoll_.load(); }
    // Back to the state of a first GetInstance: components, identity, counters, modes and the health-agent
    // client dropped.
    void ResetForTest();

private:
    CDFWLumoManager();

    void ConfigureKeeldbMonitor();
    bool sendLumoMetrics();  // with metricsLock_ held
    void RefreshFilterNames(CDFWFlowAggregator& aggregator);

    mutable Locks::Mutex stateLock_;
    std::shared_ptr<CDFWLumoConfigProfile> lumoProfile_;           // guarded by stateLock_
    std::shared_ptr<CDFWCommonAgentProfile> commonAgentProfile_;   // guarded by stateLock_
    std::shared_ptr<CDFWKafkaClient> kafkaClient_;                 // guarded by stateLock_
    std::shared_ptr<CDFWFlowAggregator> aggregator_;               // guarded by stateLock_
    boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> keeldb_;  // guarded by stateLock_
    std::string hostUuid_;                                         // guarded by stateLock_
    std::string hostTypeName_;                                     // guarded by stateLock_
    std::atomic<LumoHostType> hostType_{LUMO_HOST_NONE};
    std::vector<std::string> filterNames_;  // the poll thread's own
    std::atomic<uint16_t> exportInterval_{0};

    Locks::Mutex cycleLock_;
    uint64_t pollCounter_ = 0;  // guarded by cycleLock_
    // Set by StartExportCycle and ForceExport, read by the poll thread's ExportCycle without the cycle lock.
    std::atomic<bool> exportPoll_{false};

    Locks::Mutex metricsLock_;
    bool metricsMode_ = false;  // guarded by metricsLock_, and so is everything down to vigClient_
    uint64_t lastExportTime_ = 0;
    NodeFlowMetrics lastCounters_;
    NodeFlowMetrics cumulativeCounters_;
    LspMetricsMap lspMetrics_;
    BloomFilterStats aggregatedFilterStats_;
    BloomFilterStats droppedFilterStats_;
    std::shared_ptr<pyr::vig::VigPmClient> vigClient_;
    std::atomic<bool> standalone_{false};
};

}  // namespace pyr::lumo
