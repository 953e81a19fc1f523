#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "ipfix/DfwUuid.h"
#include "ipfix/TarnIpfixCollectorConfig.h"
#include "ipfix/TarnIpfixConfigProfile.h"
#include "ipfix/TarnIpfixTables.h"
#include "proto/firewall.pb.h"
#include "proto/keeldb.pb.h"

namespace pyr::keeldb {
class KeelDbClientExporter;
class KeelDbClientInterface;
}  // namespace pyr::keeldb

namespace pyr::ipfix {

// The updates of the monitor responses since the last barrier, in arrival order. Configuration thread only.
struct PendingUpdates {
    std::list<std::unique_ptr<quorin::pyr::firewall::LcpFirewallMsg>> firewallDeletions;
    std::list<std::unique_ptr<quorin::pyr::firewall::LcpFirewallMsg>> firewallAdditions;
    std::list<std::unique_ptr<quorin::pyr::keeldb::EntityGroupRelationMsg>> relationDeletions;
    std::list<std::unique_ptr<quorin::pyr::keeldb::EntityGroupRelationMsg>> relationAdditions;
    std::list<std::unique_ptr<quorin::pyr::keeldb::LogSwitchPortConfigMsg>> portDeletions;
    std::list<std::unique_ptr<quorin::pyr::keeldb::LogSwitchPortConfigMsg>> portAdditions;
    std::list<std::unique_ptr<quorin::pyr::keeldb::LogSwitchConfigMsg>> switchDeletions;
    std::list<std::unique_ptr<quorin::pyr::keeldb::LogSwitchConfigMsg>> switchAdditions;

    void Clear();
};

// The IPFIX exporter's configuration: configuration-database module 3, the profiles, the collector
// configurations, the lookup tables and the vif -> profile map.
//
// Lock order: the manager mutex, then a profile's mutex, then a table's or the collector manager's mutex. The
// manager mutex is never taken with a profile or table mutex held.
class CTarnIpfixConfigManager {
public:
    using ProfilePtr = std::shared_ptr<CTarnIpfixConfigProfile>;
    using ProfileMap = std::map<dfw::uuid_, ProfilePtr, dfw::uuidTableLess>;
    using VifProfileMap = std::map<std::string, ProfilePtr>;

    static constexpr uint32_t kModuleId = 3;
    static constexpr uint16_t kVdbId = 1;

    static CTarnIpfixConfigManager* GetInstance();
    // Public for tests; the process uses the one of GetInstance.
    CTarnIpfixConfigManager();
    ~CTarnIpfixConfigManager();
    CTarnIpfixConfigManager(const CTarnIpfixConfigManager&) = delete;
    CTarnIpfixConfigManager& operator=(const CTarnIpfixConfigManager&) = delete;

    // Registers module 3 on the holder's client; before the client starts.
    void SetKeeldbClient(const boost::shared_ptr<keeldb::KeelDbClientExporter>& holder);
    void RegisterKeeldbMonitor(keeldb::KeelDbClientInterface& client);

    // Configuration thread, called by the client.
    void monitorCallback(const quorin::pyr::keeldb::MonitorUpdateMsg& update);
    void barrierCallback();

    // Poll thread.
    void UpdateFilters(std::vector<std::string>& vifs);
    void AddRecords(const dfw::TarnFlowRecord* records, uint32_t count, size_t bytes, const std::string& vif);
    void Export();

    // The vif -> profile map.
    void AddVif(const std::string& vif);
    void RemoveVif(const std::string& vif);
    bool UpdateVifsForProfile(const std::vector<std::string>& vifs, const ProfilePtr& profile);
    void ApplyGlobalProfile(const ProfilePtr& profile);
    void RefreshVifProfileMap();

    // Locked accessors returning copies.
    std::list<dfw::uuid_> GetProfiles();
    ProfilePtr GetProfile(const dfw::uuid_& uuid);
    VifProfileMap GetVifProfileMap();
    ProfilePtr GetVifProfile(const std::string& vif);
    std::vector<std::string> GetKnownVifs();
    void DumpProfiles();

    CTarnContainerTable& GetContainerTable() { return containers_; }
    CTarnIpfixCollectorManager& GetCollectorManager() { return collectors_; }
    CTarnEntityGroupRelationTable& GetEntityGroupRelationTable() { return relations_; }
    CTarnLogicalSwitchPortTable& GetLogicalSwitchPortTable() { return ports_; }
    CTarnLogicalSwitchTable& GetLogicalSwitchTable() { return switches_; }

    // Pending and not yet applied (tests).
    const PendingUpdates& Pending() const { return pending_; }

private:
    void createPendingUpdateMsg(int type, const std::string& value, bool deletion);
    void UpdateConfig(PendingUpdates& pending);
    void DeleteProfile(std::unique_ptr<quorin::pyr::firewall::LcpFirewallMsg> message);
    void AddOrUpdateProfile(std::unique_ptr<quorin::pyr::firewall::LcpFirewallMsg> message);

    CTarnContainerTable containers_;
    CTarnIpfixCollectorManager collectors_;
    CTarnEntityGroupRelationTable relations_;
    CTarnLogicalSwitchPortTable ports_;
    CTarnLogicalSwitchTable switches_;
    boost::shared_ptr<keeldb::KeelDbClientExporter> holder_;
    PendingUpdates pending_;
    bool refresh_ = false;
    Locks::Mutex mutex_;  // guards the three members below
    ProfileMap profiles_;
    VifProfileMap vifProfiles_;
    std::vector<std::string> knownVifs_;
};

}  // namespace pyr::ipfix
