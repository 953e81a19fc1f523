#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Locks.h"

namespace pyr::lumo {

class CDFWFlowAggregator;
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
// exports on the firewall poll thread and knows the host's identity. Created on first use, never destroyed.
//
// The component pointers and the host identity are written by the start-up, the stop and the configuration
// callbacks and read by the poll thread and the command socket: each read is a copy taken under stateLock_ (the
// numbers are atomics). stateLock_ is a leaf: nothing else is taken while it is held, so the aggregator and the
// profiles may call in with their own locks held.
class CDFWLumoManager {
public:
    static CDFWLumoManager* GetInstance();

    CDFWLumoManager(const CDFWLumoManager&) = delete;
    CDFWLumoManager& operator=(const CDFWLumoManager&) = delete;

    std::shared_ptr<CDFWFlowAggregator> GetAggregator() const;
    void SetAggregator(std::shared_ptr<CDFWFlowAggregator> aggregator);
    std::shared_ptr<CDFWLumoConfigProfile> GetLumoProfile() const;
    void SetLumoProfile(std::shared_ptr<CDFWLumoConfigProfile> profile);

    // The transport node's UUID text, empty until its configuration arrives.
    std::string GetHostUuid() const;
    void SetHostUuid(const std::string& uuid);
    std::string GetHostTypeName() const;
    LumoHostType GetHostType() const { return hostType_.load(std::memory_order_relaxed); }
    void SetHostType(LumoHostType type, const std::string& name);

    // Minutes between exports; the aggregator's Configure writes it, 0 until then.
    uint16_t GetExportInterval() const { return exportInterval_.load(std::memory_order_relaxed); }
    void SetExportInterval(uint16_t minutes) { exportInterval_.store(minutes, std::memory_order_relaxed); }

    // An export now, for a configuration that would invalidate the tables. Until the export cycle is built this
    // runs the aggregator's export pass directly.
    void ForceExport();

private:
    CDFWLumoManager();

    mutable Locks::Mutex stateLock_;
    std::shared_ptr<CDFWLumoConfigProfile> lumoProfile_;  // guarded by stateLock_
    std::shared_ptr<CDFWFlowAggregator> aggregator_;      // guarded by stateLock_
    std::string hostUuid_;                                // guarded by stateLock_
    std::string hostTypeName_;                            // guarded by stateLock_
    std::atomic<LumoHostType> hostType_{LUMO_HOST_NONE};
    std::atomic<uint16_t> exportInterval_{0};
};

}  // namespace pyr::lumo
