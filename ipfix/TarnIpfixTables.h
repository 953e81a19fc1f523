#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Locks.h"
#include "ipfix/DfwUuid.h"

namespace quorin::pyr {
class UuidMsg;
namespace firewall {
class LcpFirewallMsg;
}
namespace keeldb {
class EntityGroupRelationMsg;
class LogSwitchPortConfigMsg;
class LogSwitchConfigMsg;
}  // namespace keeldb
}  // namespace quorin::pyr

namespace pyr::ipfix {

dfw::uuid_ ToUuid(const quorin::pyr::UuidMsg& message);
std::string UuidText(const dfw::uuid_& uuid);

// The four lookup tables that turn containers and logical-switch ports into vifs. Each has its own mutex, held
// only around its own map; none is held while another table is consulted. Only the configuration thread writes.

// For each logical-switch port, the containers it belongs to. A stored list is never changed, so a copy handed
// out earlier keeps the list it had.
class CTarnEntityGroupRelationTable {
public:
    using GroupList = std::vector<dfw::uuid_>;
    using RelationMap = std::map<dfw::uuid_, std::shared_ptr<const GroupList>, dfw::uuidTableLess>;

    void UpdateEntityGroupRelation(const quorin::pyr::keeldb::EntityGroupRelationMsg& message);
    void RemoveEntityGroupRelation(const quorin::pyr::keeldb::EntityGroupRelationMsg& message);
    bool GetEntitiesOfGroup(const dfw::uuid_& group, std::vector<dfw::uuid_>& entities) const;
    RelationMap GetEntityGroupRelations() const;

private:
    mutable Locks::Mutex mutex_;
    RelationMap relations_;
};

struct LogicalSwitchPort {
    std::string vif;
    dfw::uuid_ logicalSwitch;  // zero when the port names no switch
};

class CTarnLogicalSwitchPortTable {
public:
    using PortMap = std::map<dfw::uuid_, LogicalSwitchPort, dfw::uuidTableLess>;

    bool AddLogicalSwitchPort(const quorin::pyr::keeldb::LogSwitchPortConfigMsg& message);
    bool RemoveLogicalSwitchPort(const quorin::pyr::keeldb::LogSwitchPortConfigMsg& message);
    bool GetLogicalSwitchPortVif(const dfw::uuid_& port, std::string& vif) const;
    bool GetLogicalSwitchVifs(const dfw::uuid_& logicalSwitch, std::vector<std::string>& vifs) const;
    PortMap GetLogicalSwitchPorts() const;

private:
    mutable Locks::Mutex mutex_;
    PortMap ports_;
};

// The logical switches, in insertion order, without duplicates.
class CTarnLogicalSwitchTable {
public:
    bool AddLogicalSwitch(const quorin::pyr::keeldb::LogSwitchConfigMsg& message);
    void RemoveLogicalSwitch(const quorin::pyr::keeldb::LogSwitchConfigMsg& message);
    std::list<dfw::uuid_> GetLogicalSwitches() const;

private:
    mutable Locks::Mutex mutex_;
    std::list<dfw::uuid_> switches_;
};

// The tables a container resolves its vifs through.
struct CTarnVifTables {
    const CTarnEntityGroupRelationTable& relations;
    const CTarnLogicalSwitchPortTable& ports;
    const CTarnLogicalSwitchTable& switches;
};

class CTarnContainer {
public:
    explicit CTarnContainer(std::unique_ptr<quorin::pyr::firewall::LcpFirewallMsg> message);
    ~CTarnContainer();
    CTarnContainer(const CTarnContainer&) = delete;
    CTarnContainer& operator=(const CTarnContainer&) = delete;

    const dfw::uuid_& GetUuid() const { return uuid_; }
    // Appends the vifs of the switch of the container's uuid, then those of the ports related to it; true when
    // the list is non-empty afterwards. Nothing is de-duplicated.
    bool GetVifs(const CTarnVifTables& tables, std::vector<std::string>& vifs) const;

private:
    dfw::uuid_ uuid_;
};

class CTarnContainerTable {
public:
    explicit CTarnContainerTable(const CTarnVifTables& tables) : tables_(tables) {}

    bool AddContainer(std::unique_ptr<quorin::pyr::firewall::LcpFirewallMsg> message);
    void RemoveContainer(const quorin::pyr::firewall::LcpFirewallMsg& message);
    // False, appending nothing, for an unknown container. The table mutex is released before the container
    // resolves its vifs.
    bool GetContainerVifs(const dfw::uuid_& container, std::vector<std::string>& vifs) const;
    std::list<dfw::uuid_> GetContainers() const;

private:
    CTarnVifTables tables_;
    mutable Locks::Mutex mutex_;
    std::map<dfw::uuid_, std::shared_ptr<CTarnContainer>, dfw::uuidTableLess> containers_;
};

}  // namespace pyr::ipfix
