/*
 * Holds the configuration needed to find out which vifs a container covers: which groups an entity
 * belongs to, which vif and logical switch a port has, which logical switches exist, and the
 * containers themselves. A lookup starts in GetContainerVifs and matches the container's uuid both
 * as a logical switch and as a group of ports. The tables lock their own mutex per call and hand
 * out copies, so a lookup across several of them is not one snapshot and may see an update arrive
 * between two steps.
 */
#include "ipfix/TarnIpfixTables.h"

#include <algorithm>
#include <exception>

#include "aggsvc/AggSvcLog.h"
#include "core/NodeIdentity.h"
#include "platform/tarnfw/TarnFWException.h"
#include "proto/firewall.pb.h"
#include "proto/keeldb.pb.h"

namespace pyr::ipfix {

using quorin::pyr::firewall::LcpFirewallMsg;
using quorin::pyr::keeldb::EntityGroupRelationMsg;
using quorin::pyr::keeldb::LogSwitchConfigMsg;
using quorin::pyr::keeldb::LogSwitchPortConfigMsg;

dfw::uuid_ ToUuid(const quorin::pyr::UuidMsg& message) { return dfw::uuid_{message.hi(), message.lo()}; }

std::string UuidText(const dfw::uuid_& uuid) { return UuidToString(uuid.hi, uuid.lo); }

void CTarnEntityGroupRelationTable::UpdateEntityGroupRelation(const EntityGroupRelationMsg& message) {
    // A message without an entity type is accepted; only an explicit type other than 1 is dropped.
    if (message.has_entity_type() && message.entity_type() != 1) {
        AGG_LOG(aggsvc_log::kVerbose)
            .put("ipfix:Entity Group Relation: Non LSP type (%d), ignored", message.entity_type());
        return;
    }
    // The list is built before the lock is taken and then replaces the old one as a whole, so maps
    // already returned by GetEntityGroupRelations keep the former list. A message without groups
    // stores an empty list and does not remove the entity.
    auto groups = std::make_shared<GroupList>();
    groups->reserve(static_cast<size_t>(message.group_ids_size()));
    for (const auto& group : message.group_ids()) groups->push_back(ToUuid(group));
    Locks::ScopedLock lock(mutex_);
    relations_[ToUuid(message.entity_id())] = std::move(groups);
}

void CTarnEntityGroupRelationTable::RemoveEntityGroupRelation(const EntityGroupRelationMsg& message) {
    Locks::ScopedLock lock(mutex_);
    relations_.erase(ToUuid(message.entity_id()));
}

bool CTarnEntityGroupRelationTable::GetEntitiesOfGroup(const dfw::uuid_& group,
                                                       std::vector<dfw::uuid_>& entities) const {
    Locks::ScopedLock lock(mutex_);
    // The map is keyed by entity, so finding a group's members means scanning all relations.
    // Matches are appended to what the caller passed, and the result is true even when there are
    // none.
    for (const auto& relation : relations_) {
        const GroupList& groups = *relation.second;
        if (std::find(groups.begin(), groups.end(), group) != groups.end()) entities.push_back(relation.first);
    }
    return true;
}

CTarnEntityGroupRelationTable::RelationMap CTarnEntityGroupRelationTable::GetEntityGroupRelations() const {
    Locks::ScopedLock lock(mutex_);
    return relations_;
}

// Exceptions are logged and end here, and each path returns true, so the result does not tell
// whether the port was stored.
bool CTarnLogicalSwitchPortTable::AddLogicalSwitchPort(const LogSwitchPortConfigMsg& message) {
    try {
        LogicalSwitchPort port;
        if (message.has_binding() && message.binding().has_attachment() && message.binding().attachment().has_id()) {
            port.vif = message.binding().attachment().id();
            if (message.has_logical_switch_id()) port.logicalSwitch = ToUuid(message.logical_switch_id());
        }
        // A port without an attached vif leaves an earlier entry as it was.
        if (port.vif.empty()) return true;
        Locks::ScopedLock lock(mutex_);
        ports_[ToUuid(message.id())] = std::move(port);
    } catch (const TarnFirewall::CTarnFWException& e) {
        AGG_LOG(aggsvc_log::kWarning).put("TARN error %u: %s", static_cast<unsigned>(e.retcode()), e.what());
    } catch (const std::exception& e) {
        AGG_LOG(aggsvc_log::kWarning).put("Caught std exception %s", e.what());
    } catch (...) {
        AGG_LOG(aggsvc_log::kWarning).put("Caught unknown exception");
    }
    return true;
}

bool CTarnLogicalSwitchPortTable::RemoveLogicalSwitchPort(const LogSwitchPortConfigMsg& message) {
    Locks::ScopedLock lock(mutex_);
    return ports_.erase(ToUuid(message.id())) != 0;
}

// Leaves `vif` untouched when the port is unknown.
bool CTarnLogicalSwitchPortTable::GetLogicalSwitchPortVif(const dfw::uuid_& port, std::string& vif) const {
    Locks::ScopedLock lock(mutex_);
    auto it = ports_.find(port);
    if (it == ports_.end()) return false;
    vif = it->second.vif;
    return true;
}

// Scans all ports and appends to `vifs` without clearing it; the result is true only if this call
// added something.
bool CTarnLogicalSwitchPortTable::GetLogicalSwitchVifs(const dfw::uuid_& logicalSwitch,
                                                       std::vector<std::string>& vifs) const {
    bool appended = false;
    Locks::ScopedLock lock(mutex_);
    for (const auto& port : ports_) {
        if (port.second.logicalSwitch == logicalSwitch) {
            vifs.push_back(port.second.vif);
            appended = true;
        }
    }
    return appended;
}

CTarnLogicalSwitchPortTable::PortMap CTarnLogicalSwitchPortTable::GetLogicalSwitchPorts() const {
    Locks::ScopedLock lock(mutex_);
    return ports_;
}

bool CTarnLogicalSwitchTable::AddLogicalSwitch(const LogSwitchConfigMsg& message) {
    dfw::uuid_ id = ToUuid(message.id());
    Locks::ScopedLock lock(mutex_);
    // The search and the insertion share one lock, which keeps each uuid in the list at most once.
    if (std::find(switches_.begin(), switches_.end(), id) == switches_.end()) switches_.push_back(id);
    return true;
}

void CTarnLogicalSwitchTable::RemoveLogicalSwitch(const LogSwitchConfigMsg& message) {
    dfw::uuid_ id = ToUuid(message.id());
    Locks::ScopedLock lock(mutex_);
    switches_.remove(id);
}

std::list<dfw::uuid_> CTarnLogicalSwitchTable::GetLogicalSwitches() const {
    Locks::ScopedLock lock(mutex_);
    return switches_;
}

// Keeps just the uuid; the message is owned by the parameter and freed with it. A null message
// leaves uuid_ at its initial value.
CTarnContainer::CTarnContainer(std::unique_ptr<LcpFirewallMsg> message) {
    AGG_LOG(aggsvc_log::kVerbose).put(">>> %s ctor", "CTarnContainer");
    if (message) uuid_ = ToUuid(message->container().uuid());
}

CTarnContainer::~CTarnContainer() { AGG_LOG(aggsvc_log::kVerbose).put("<<< %s dtor", "~CTarnContainer"); }

// The uuid may match as a switch and as a group, and duplicates are not removed: a switch with two
// ports, one of which is also in a group of the same uuid, yields three entries. The result tests
// the whole vector, so it speaks for this container only if the caller passes an empty one.
bool CTarnContainer::GetVifs(const CTarnVifTables& tables, std::vector<std::string>& vifs) const {
    std::list<dfw::uuid_> switches = tables.switches.GetLogicalSwitches();
    if (std::find(switches.begin(), switches.end(), uuid_) != switches.end()) {
        tables.ports.GetLogicalSwitchVifs(uuid_, vifs);
    }
    std::vector<dfw::uuid_> ports;
    tables.relations.GetEntitiesOfGroup(uuid_, ports);
    for (const auto& port : ports) {
        std::string vif;
        // Group members without an entry in the port table are skipped.
        if (tables.ports.GetLogicalSwitchPortVif(port, vif)) vifs.push_back(std::move(vif));
    }
    return !vifs.empty();
}

bool CTarnContainerTable::AddContainer(std::unique_ptr<LcpFirewallMsg> message) {
    auto container = std::make_shared<CTarnContainer>(std::move(message));
    Locks::ScopedLock lock(mutex_);
    // A container already stored under the same uuid is replaced.
    containers_[container->GetUuid()] = std::move(container);
    return true;
}

void CTarnContainerTable::RemoveContainer(const LcpFirewallMsg& message) {
    dfw::uuid_ id = ToUuid(message.container().uuid());
    // Declared before the lock so that it is destroyed after the mutex is released; if this was
    // the last reference, the container's destructor, which logs, then runs outside the lock.
    std::shared_ptr<CTarnContainer> removed;
    Locks::ScopedLock lock(mutex_);
    auto it = containers_.find(id);
    if (it == containers_.end()) return;
    removed = std::move(it->second);
    containers_.erase(it);
}

bool CTarnContainerTable::GetContainerVifs(const dfw::uuid_& container, std::vector<std::string>& vifs) const {
    // The shared pointer keeps the container alive if another thread removes it meanwhile. That
    // lets the table's mutex be released before GetVifs takes the mutexes of the other tables, so
    // they are never nested here.
    std::shared_ptr<CTarnContainer> found;
    {
        Locks::ScopedLock lock(mutex_);
        auto it = containers_.find(container);
        if (it == containers_.end()) return false;
        found = it->second;
    }
    return found->GetVifs(tables_, vifs);
}

std::list<dfw::uuid_> CTarnContainerTable::GetContainers() const {
    std::list<dfw::uuid_> out;
    Locks::ScopedLock lock(mutex_);
    for (const auto& entry : containers_) out.push_back(entry.first);
    return out;
}

}  // namespace pyr::ipfix
