/*
 * Follows configuration changes of the Keel database and decides which profile handles the flow
 * records of each vif. monitorCallback parses changes into pending lists, and barrierCallback
 * applies the whole batch through UpdateConfig and then, if needed, rebuilds the vif map.
 * Separately, UpdateFilters reports which vifs exist, AddRecords routes records to the profile of
 * their vif, and Export runs the profiles. mutex_ guards the profile table, the vif map and the
 * list of known vifs, while the pending lists and the refresh flag are used by the callbacks
 * without it. Where profiles compete for a vif, the lower priority number wins.
 */
#include "ipfix/TarnIpfixConfigManager.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <stdexcept>

#include "aggsvc/AggSvcLog.h"
#include "keeldb/KeelDbClientExporter.h"
#include "keeldb/KeelDbClientInterface.h"
#include "platform/tarnfw/TarnFWException.h"

namespace pyr::ipfix {

using quorin::pyr::firewall::LcpFirewallMsg;
using quorin::pyr::keeldb::EntityGroupRelationMsg;
using quorin::pyr::keeldb::LogSwitchConfigMsg;
using quorin::pyr::keeldb::LogSwitchPortConfigMsg;
using quorin::pyr::keeldb::MonitorUpdateMsg;
using quorin::pyr::keeldb::OperationMsg;

namespace {

// Created by static initialisation, before main; never destroyed.
Locks::Mutex* const singletonMutex = new Locks::Mutex();
// Guarded by singletonMutex and set by the first GetInstance call.
CTarnIpfixConfigManager* instance = nullptr;

// Compared with the op code in the operation header; other codes are handled as an addition or a
// change.
constexpr uint32_t kOpDelete = 8;
// Switch configurations with another transport_kind are not queued.
constexpr int kSwitchSelector = 1;

// These numbers go to the database client in the monitor statements and come back in its updates,
// so they have to match the database's own numbering.
enum ObjectType : int {
    kLogSwitch = 1,
    kLogSwitchPort = 2,
    kContainer = 31,
    kCollectorConfig = 61,
    kDfwConfig = 62,
    kEntityGroupRelation = 130,
};

// Besides the log text, this tells monitorCallback which types are known: null means an unexpected
// type. A new type needs an entry here, in the list of RegisterKeeldbMonitor and in the switch of
// createPendingUpdateMsg.
const char* ObjectName(int type) {
    switch (type) {
        case kContainer:
            return "CONTAINER";
        case kCollectorConfig:
            return "IPFIX_COLLECTOR_CONFIG";
        case kDfwConfig:
            return "IPFIX_DFW_CONFIG";
        case kEntityGroupRelation:
            return "ENTITY_GROUP_RELATION";
        case kLogSwitchPort:
            return "LOG_SWITCH_PORT_CONFIG";
        case kLogSwitch:
            return "LOG_SWITCH_CONFIG";
        default:
            return nullptr;
    }
}

// Throws rather than returning null; createPendingUpdateMsg catches it, so just the one unreadable
// value is lost.
template <typename Message>
std::unique_ptr<Message> Parse(const std::string& bytes) {
    auto message = std::make_unique<Message>();
    if (!message->ParseFromString(bytes)) throw std::runtime_error("unparsable configuration value");
    return message;
}

// Which member a firewall wrapper carries.
enum class Kind { kContainer, kCollector, kProfile, kNone };

// The numeric values of the three real kinds, 0 to 2, index the arrays in UpdateConfig, so kNone
// has to stay last.
Kind KindOf(const LcpFirewallMsg& message) {
    if (message.has_container()) return Kind::kContainer;
    if (message.has_ipfix_collector_config()) return Kind::kCollector;
    if (message.has_ipfix_dfw_config()) return Kind::kProfile;
    return Kind::kNone;
}

// A wrapper without a known member gives a value-initialised uuid. UpdateConfig filters such
// messages out before it compares uuids.
dfw::uuid_ UuidOf(const LcpFirewallMsg& message) {
    switch (KindOf(message)) {
        case Kind::kContainer:
            return ToUuid(message.container().uuid());
        case Kind::kCollector:
            return ToUuid(message.ipfix_collector_config().uuid());
        case Kind::kProfile:
            return ToUuid(message.ipfix_dfw_config().uuid());
        default:
            return dfw::uuid_{};
    }
}

// A relation is keyed by its entity (port).
dfw::uuid_ UuidOf(const EntityGroupRelationMsg& message) { return ToUuid(message.entity_id()); }
// The overloads let DropReplacedDeletions and ApplyEach work on each message type without knowing
// where its key is stored.
dfw::uuid_ UuidOf(const LogSwitchPortConfigMsg& message) { return ToUuid(message.id()); }
dfw::uuid_ UuidOf(const LogSwitchConfigMsg& message) { return ToUuid(message.id()); }

// Drops each deletion whose uuid an addition of the same pass carries: the object is updated in place.
template <typename Message>
void DropReplacedDeletions(std::list<std::unique_ptr<Message>>& deletions,
                           const std::list<std::unique_ptr<Message>>& additions, const char* format) {
    // Erasing returns the next element, so the iterator moves forward by itself in just one of the
    // two branches.
    for (auto it = deletions.begin(); it != deletions.end();) {
        dfw::uuid_ id = UuidOf(**it);
        bool replaced = std::any_of(additions.begin(), additions.end(),
                                    [&](const std::unique_ptr<Message>& added) { return UuidOf(*added) == id; });
        if (replaced) {
            AGG_LOG(aggsvc_log::kVerbose).put(format, UuidText(id).c_str());
            it = deletions.erase(it);
        } else {
            ++it;
        }
    }
}

// For operations that read the message without keeping it: the messages are freed when the list is
// cleared. Operations that take ownership have their own loops in UpdateConfig.
template <typename Message, typename Operation>
void ApplyEach(std::list<std::unique_ptr<Message>>& messages, const char* format, Operation operation) {
    for (auto& message : messages) {
        AGG_LOG(aggsvc_log::kVerbose).put(format, UuidText(UuidOf(*message)).c_str());
        operation(*message);
    }
    messages.clear();
}

}  // namespace

// UpdateConfig empties these lists as it works through them; clearing them here makes sure that
// the next batch starts from nothing.
void PendingUpdates::Clear() {
    firewallDeletions.clear();
    firewallAdditions.clear();
    relationDeletions.clear();
    relationAdditions.clear();
    portDeletions.clear();
    portAdditions.clear();
    switchDeletions.clear();
    switchAdditions.clear();
}

// Creates the manager on first use, with the mutex held throughout construction. Nothing that the
// constructor runs may call GetInstance, because instance is still null and the mutex is taken.
CTarnIpfixConfigManager* CTarnIpfixConfigManager::GetInstance() {
    Locks::ScopedLock lock(*singletonMutex);
    if (instance == nullptr) instance = new CTarnIpfixConfigManager();
    return instance;
}

CTarnIpfixConfigManager::CTarnIpfixConfigManager() : containers_(CTarnVifTables{relations_, ports_, switches_}) {
    AGG_LOG(aggsvc_log::kVerbose).put("ipfix:>>> %s ctor", "CTarnIpfixConfigManager");
}

CTarnIpfixConfigManager::~CTarnIpfixConfigManager() = default;

// An invalid holder is refused before anything is stored, so an earlier client stays in place.
void CTarnIpfixConfigManager::SetKeeldbClient(const boost::shared_ptr<keeldb::KeelDbClientExporter>& holder) {
    if (!holder || !holder->client_) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:%s invalid keeldb client.", "SetKeeldbClient");
        return;
    }
    // Stored before registering, since the registration goes through the stored holder.
    holder_ = holder;
    RegisterKeeldbMonitor(*holder_->client_);
}

// Callbacks are registered before the monitor is configured, so the first updates already have a
// receiver. Both lambdas capture this, so the manager must outlive the registration. A failure of
// either step is logged and not reported to the caller.
void CTarnIpfixConfigManager::RegisterKeeldbMonitor(keeldb::KeelDbClientInterface& client) {
    bool registered = client.RegisterMonitorCallback(
        kModuleId, [this](const MonitorUpdateMsg& update) { monitorCallback(update); }, [this]() { barrierCallback(); },
        kVdbId);
    if (!registered) {
        AGG_LOG(aggsvc_log::kError).tag("errorCode:QEN11006").put("Unable to register Keel client callback");
    }
    std::list<keeldb::MonitorStatementMsg> statements;
    // One statement per object type that ObjectName knows; changes to other types are not asked
    // for.
    for (int type : {kContainer, kCollectorConfig, kDfwConfig, kEntityGroupRelation, kLogSwitchPort, kLogSwitch}) {
        keeldb::MonitorStatementMsg statement;
        statement.mutable_statement()->set_object_type(static_cast<quorin::pyr::keeldb::ObjectType>(type));
        statement.set_initial(true);
        statements.push_back(statement);
    }
    if (!client.ConfigureMonitor(statements, {}, kModuleId, kVdbId)) {
        AGG_LOG(aggsvc_log::kError).tag("errorCode:QEN11006").put("Unable to configure Keel client monitor");
    }
}

// Turns one database change into pending messages and notes whether the vif map has to be rebuilt.
// Tables and profiles stay as they are until the barrier.
void CTarnIpfixConfigManager::monitorCallback(const MonitorUpdateMsg& update) {
    int type = update.object_type();
    const char* name = ObjectName(type);
    bool deletion = false;
    if (name != nullptr) {
        // Every operation record of these types begins with the operation header.
        OperationMsg operation;
        // An operation that cannot be parsed or has no header counts as no deletion, so the update
        // then needs a new value to be accepted.
        deletion = operation.ParseFromString(update.operation()) && operation.has_header() &&
                   operation.header().op_code() == kOpDelete;
    }
    // A delete carries only the old value; an addition or change needs its new one.
    if (deletion ? !update.has_old_value() : !update.has_value()) {
        AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Received monitor response without a value");
        return;
    }
    AGG_LOG(aggsvc_log::kVerbose).put("ipfix:%s: keeldb object type %d", "monitorCallback", type);
    if (name == nullptr) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:%s: unexpected keeldb object type %d", "monitorCallback", type);
    } else {
        if (deletion) {
            AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Received %s delete", name);
        }
        // Collector configurations have no part in choosing the profile of a vif, so they alone
        // cause no rebuild. The flag is set before the value is parsed and therefore holds even if
        // parsing fails.
        if (type != kCollectorConfig) refresh_ = true;
    }
    // A change queues its old value as a deletion and its new one as an addition. If both have the
    // same uuid, UpdateConfig drops the deletion and updates in place; if the uuid differs, the
    // old object is removed and the new one added.
    if (update.has_old_value()) createPendingUpdateMsg(type, update.old_value(), true);
    if (!deletion) createPendingUpdateMsg(type, update.value(), false);
}

// Parses one value and appends it to the matching deletion or addition list. Exceptions end here,
// so a bad value is logged and skipped while the rest of the batch goes on.
void CTarnIpfixConfigManager::createPendingUpdateMsg(int type, const std::string& value, bool deletion) {
    static const char kName[] = "createPendingUpdateMsg";
    try {
        switch (type) {
            case kEntityGroupRelation:
                (deletion ? pending_.relationDeletions : pending_.relationAdditions)
                    .push_back(Parse<EntityGroupRelationMsg>(value));
                refresh_ = true;
                break;
            case kLogSwitchPort:
                (deletion ? pending_.portDeletions : pending_.portAdditions)
                    .push_back(Parse<LogSwitchPortConfigMsg>(value));
                refresh_ = true;
                break;
            case kLogSwitch: {
                auto message = Parse<LogSwitchConfigMsg>(value);
                // The test applies to old and new values separately. If a switch changes from kind
                // 1 to another, its old value is queued as a deletion and the new one is left out,
                // so the switch leaves the table. In the opposite direction just the addition is
                // queued.
                if (message->transport_kind() != kSwitchSelector) break;
                (deletion ? pending_.switchDeletions : pending_.switchAdditions).push_back(std::move(message));
                refresh_ = true;
                break;
            }
            case kContainer:
            case kCollectorConfig:
            case kDfwConfig: {
                auto message = std::make_unique<LcpFirewallMsg>();
                // The database value is the bare inner message, not the wrapper. Parsing through
                // the mutable accessor also marks that member as present, which is what KindOf
                // goes by later.
                bool parsed = type == kContainer ? message->mutable_container()->ParseFromString(value)
                              : type == kCollectorConfig
                                  ? message->mutable_ipfix_collector_config()->ParseFromString(value)
                                  : message->mutable_ipfix_dfw_config()->ParseFromString(value);
                if (!parsed) throw std::runtime_error("unparsable configuration value");
                (deletion ? pending_.firewallDeletions : pending_.firewallAdditions).push_back(std::move(message));
                if (type == kContainer) refresh_ = true;
                break;
            }
            default:
                AGG_LOG(aggsvc_log::kWarning).put("ipfix:Unexpected keeldb object type in callback: %d", type);
                break;
        }
    } catch (const TarnFirewall::CTarnFWException& e) {
        // Has its own handler so that the return code is logged along with the text.
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:%s: TARN error %d: %s", kName, e.retcode(), e.what());
    } catch (const std::exception& e) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:%s: caught std exception %s", kName, e.what());
    } catch (...) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:%s: Caught unknown exception", kName);
    }
}

// Marks the end of a batch. Applying changes here rather than one at a time lets a deletion and an
// addition of the same object be seen together.
void CTarnIpfixConfigManager::barrierCallback() {
    AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Receive keeldb monitor barrier");
    UpdateConfig(pending_);
    pending_.Clear();
    if (refresh_) {
        // Runs after UpdateConfig, so the rebuild sees the relations, ports and switches of this
        // batch, which are applied after the profiles.
        RefreshVifProfileMap();
        refresh_ = false;
    }
}

// Sorts the firewall messages by kind, drops deletions that an addition replaces, then applies
// containers, collectors and profiles in that order, followed by relations, ports and switches.
// Containers and collectors of the batch are thus in place when a profile is applied. For each
// type deletions run before additions.
void CTarnIpfixConfigManager::UpdateConfig(PendingUpdates& pending) {
    using FirewallList = std::list<std::unique_ptr<LcpFirewallMsg>>;
    AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Updating config");
    // One slot per real kind. kNone would index past the end, so both loops below filter it out
    // first.
    FirewallList added[3], deleted[3];
    auto index = [](Kind kind) { return static_cast<size_t>(kind); };
    // Additions are sorted before the deletions are looked at, because the replacement test needs
    // them complete.
    for (auto& message : pending.firewallAdditions) {
        AGG_LOG(aggsvc_log::kVerbose).put("ipfix:processed a msg to add");
        Kind kind = KindOf(*message);
        // Leaves a null pointer in the pending list, which is cleared below before anything reads
        // it again.
        if (kind != Kind::kNone) added[index(kind)].push_back(std::move(message));
    }
    static const char* const kChecking[] = {"ipfix:checking container to delete: %s",
                                            "ipfix:checking collector config to delete: %s",
                                            "ipfix:checking profile to delete: %s"};
    static const char* const kIgnoring[] = {"ipfix:found container to ignore: %s",
                                            "ipfix:found collector config to ignore: %s",
                                            "ipfix:found profile to ignore: %s"};
    for (auto& message : pending.firewallDeletions) {
        Kind kind = KindOf(*message);
        if (kind == Kind::kNone) continue;
        size_t k = index(kind);
        dfw::uuid_ id = UuidOf(*message);
        std::string text = UuidText(id);
        AGG_LOG(aggsvc_log::kVerbose).put(kChecking[k], text.c_str());
        // Compares within one kind, so a container and a profile that happen to share a uuid do
        // not cancel each other.
        bool replaced = std::any_of(added[k].begin(), added[k].end(),
                                    [&](const std::unique_ptr<LcpFirewallMsg>& a) { return UuidOf(*a) == id; });
        if (replaced) {
            AGG_LOG(aggsvc_log::kVerbose).put(kIgnoring[k], text.c_str());
        } else {
            AGG_LOG(aggsvc_log::kVerbose).put("ipfix:processed a msg to delete");
            deleted[k].push_back(std::move(message));
        }
    }
    // What is freed here are the messages not moved on: ignored deletions and wrappers without a
    // known member.
    pending.firewallAdditions.clear();
    pending.firewallDeletions.clear();

    ApplyEach(deleted[index(Kind::kContainer)], "ipfix:deleting container %s",
              [this](LcpFirewallMsg& m) { containers_.RemoveContainer(m); });
    for (auto& message : added[index(Kind::kContainer)]) {
        AGG_LOG(aggsvc_log::kVerbose).put("ipfix:adding a container: %s", UuidText(UuidOf(*message)).c_str());
        // Hands over the message, which is why the uuid is logged first.
        containers_.AddContainer(std::move(message));
    }
    for (auto& message : deleted[index(Kind::kCollector)]) {
        AGG_LOG(aggsvc_log::kVerbose).put("ipfix:deleting collector config %s", UuidText(UuidOf(*message)).c_str());
        collectors_.RemoveCollectorConfig(std::move(message));
    }
    for (auto& message : added[index(Kind::kCollector)]) {
        AGG_LOG(aggsvc_log::kVerbose).put("ipfix:adding a collector: %s", UuidText(UuidOf(*message)).c_str());
        collectors_.AddCollectorConfig(std::move(message));
    }
    for (auto& message : deleted[index(Kind::kProfile)]) {
        AGG_LOG(aggsvc_log::kVerbose).put("ipfix:deleting a config profile: %s", UuidText(UuidOf(*message)).c_str());
        DeleteProfile(std::move(message));
    }
    for (auto& message : added[index(Kind::kProfile)]) {
        AGG_LOG(aggsvc_log::kVerbose).put("ipfix:adding a config profile: %s", UuidText(UuidOf(*message)).c_str());
        AddOrUpdateProfile(std::move(message));
    }

    // Same rule as for the firewall messages above. Without it, a changed port would be removed
    // and added again instead of being updated.
    DropReplacedDeletions(pending.relationDeletions, pending.relationAdditions,
                          "ipfix:found entity group relation msg to ignore: %s");
    DropReplacedDeletions(pending.portDeletions, pending.portAdditions,
                          "ipfix:found logical switch port config msg to ignore: %s");
    DropReplacedDeletions(pending.switchDeletions, pending.switchAdditions,
                          "ipfix:found logical switch config msg to ignore: %s");
    // Each call empties its list, and deletions go first for each of the three types.
    ApplyEach(pending.relationDeletions, "ipfix:deleting Entity Group Relation: %s",
              [this](EntityGroupRelationMsg& m) { relations_.RemoveEntityGroupRelation(m); });
    ApplyEach(pending.relationAdditions, "ipfix:adding Entity Group Relation: %s",
              [this](EntityGroupRelationMsg& m) { relations_.UpdateEntityGroupRelation(m); });
    ApplyEach(pending.portDeletions, "ipfix:deleting LSP config: %s",
              [this](LogSwitchPortConfigMsg& m) { ports_.RemoveLogicalSwitchPort(m); });
    ApplyEach(pending.portAdditions, "ipfix:adding LSP config: %s",
              [this](LogSwitchPortConfigMsg& m) { ports_.AddLogicalSwitchPort(m); });
    ApplyEach(pending.switchDeletions, "ipfix:deleting LS config: %s",
              [this](LogSwitchConfigMsg& m) { switches_.RemoveLogicalSwitch(m); });
    ApplyEach(pending.switchAdditions, "ipfix:adding LS config: %s",
              [this](LogSwitchConfigMsg& m) { switches_.AddLogicalSwitch(m); });
}

// Removes the profile and each vif entry that points to it. The vifs stay in knownVifs_, so the
// rebuild after the batch can give them to another profile. An unknown uuid is ignored.
void CTarnIpfixConfigManager::DeleteProfile(std::unique_ptr<LcpFirewallMsg> message) {
    dfw::uuid_ id = UuidOf(*message);
    ProfilePtr kept;  // released after the mutex: the profile may be destroyed here
    Locks::ScopedLock lock(mutex_);
    auto it = profiles_.find(id);
    if (it == profiles_.end()) return;
    // Also serves the loop below, which compares against this pointer after the table entry is
    // gone.
    kept = it->second;
    AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Deleting from cfg profiles for cfg uuid: %s", kept->GetUuidText().c_str());
    profiles_.erase(it);
    for (auto entry = vifProfiles_.begin(); entry != vifProfiles_.end();) {
        if (entry->second == kept) {
            AGG_LOG(aggsvc_log::kVerbose)
                .put("ipfix:Deleting from vif profiles for vif uuid: %s", entry->first.c_str());
            // Erasing returns the next entry; advancing the erased iterator would be undefined.
            entry = vifProfiles_.erase(entry);
        } else {
            ++entry;
        }
    }
}

// Reuses the profile object on an update, so vif entries that point to it remain valid.
void CTarnIpfixConfigManager::AddOrUpdateProfile(std::unique_ptr<LcpFirewallMsg> message) {
    dfw::uuid_ id = UuidOf(*message);
    ProfilePtr profile;
    {
        Locks::ScopedLock lock(mutex_);
        // Inserts an empty pointer for a new uuid and fills it under the same lock, so other
        // methods don't find a null profile.
        ProfilePtr& entry = profiles_[id];
        if (!entry) {
            entry = std::make_shared<CTarnIpfixConfigProfile>(id, *this);
            AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Added new cfg profile for %s.", entry->GetUuidText().c_str());
        }
        profile = entry;
    }
    // Called without mutex_: the profile was built with a reference to this manager, whose methods
    // take that mutex themselves. A profile whose Apply fails stays in the table.
    if (profile->Apply(*message) == 0) {
        AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Updated cfg profile for %s.", profile->GetUuidText().c_str());
    } else {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:Cfg profile applied failed for %s.", profile->GetUuidText().c_str());
    }
}

// Takes the complete current list of vifs and works out the difference. With a and b known and b
// and c passed in, a is removed and c is added. The caller's vector is left sorted.
void CTarnIpfixConfigManager::UpdateFilters(std::vector<std::string>& vifs) {
    std::vector<std::string> known;
    {
        Locks::ScopedLock lock(mutex_);
        // Copied, because RemoveVif and AddVif below lock mutex_ themselves. Sorting the copy
        // leaves the order of knownVifs_ alone.
        known = knownVifs_;
    }
    std::sort(known.begin(), known.end());
    std::sort(vifs.begin(), vifs.end());
    std::vector<std::string> removed, added;
    // Both inputs must be sorted for set_difference. A name that occurs twice in vifs but once in
    // known comes out as added; AddVif does not store it a second time.
    std::set_difference(known.begin(), known.end(), vifs.begin(), vifs.end(), std::back_inserter(removed));
    std::set_difference(vifs.begin(), vifs.end(), known.begin(), known.end(), std::back_inserter(added));
    if (removed.empty() && added.empty()) return;
    AGG_LOG(aggsvc_log::kVerbose)
        .put("ipfix:Added %d filters; removed %d filters", static_cast<int>(added.size()),
             static_cast<int>(removed.size()));
    for (const auto& vif : removed) RemoveVif(vif);
    for (const auto& vif : added) AddVif(vif);
}

// Records of a vif without a profile are dropped.
void CTarnIpfixConfigManager::AddRecords(const dfw::TarnFlowRecord* records, uint32_t count, size_t bytes,
                                         const std::string& vif) {
    ProfilePtr profile;
    {
        Locks::ScopedLock lock(mutex_);
        auto it = vifProfiles_.find(vif);
        if (it == vifProfiles_.end()) return;
        // The copied pointer keeps the profile alive after the lock is released, even if
        // DeleteProfile removes it meanwhile, and the profile's work does not hold up other users
        // of the map.
        profile = it->second;
    }
    profile->AddRecords(records, count, bytes, vif);
}

// Holds mutex_ until the last profile has finished, so adding records, changing vifs and deleting
// profiles wait for the export.
void CTarnIpfixConfigManager::Export() {
    Locks::ScopedLock lock(mutex_);
    for (auto& entry : profiles_) entry.second->Export();
}

// Gives a vif to the covering profile with the lowest priority number. Among priorities 20, 10 and
// 10 the first of the two tens in table order wins, because a later equal value does not replace
// it.
void CTarnIpfixConfigManager::AddVif(const std::string& vif) {
    Locks::ScopedLock lock(mutex_);
    // A mapped vif is also in knownVifs_: entries are made for known vifs, or together with the
    // addition below, and RemoveVif erases from both. Returning early therefore leaves nothing
    // out.
    if (vifProfiles_.count(vif) != 0) {
        AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Vif already exists: %s. Not added.", vif.c_str());
        return;
    }
    ProfilePtr chosen;
    uint32_t chosenPriority = 0;
    for (auto& entry : profiles_) {
        if (!entry.second->CoversVif(vif)) continue;
        uint32_t priority = entry.second->GetPriority();
        // The first covering profile is taken whatever its priority; chosenPriority has no meaning
        // before that.
        if (!chosen || priority < chosenPriority) {
            chosen = entry.second;
            chosenPriority = priority;
        }
    }
    if (chosen) {
        vifProfiles_[vif] = chosen;
        chosen->SetInUse(true);
        AGG_LOG(aggsvc_log::kVerbose)
            .put("ipfix:Added vif %s, ipfix profile priority is %u.", vif.c_str(), chosenPriority);
    } else {
        AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Added vif %s is not covered by any ipfix profile.", vif.c_str());
    }
    // Done for uncovered vifs as well, so that a profile arriving later can claim them through
    // UpdateVifsForProfile. The search keeps names unique.
    if (std::find(knownVifs_.begin(), knownVifs_.end(), vif) == knownVifs_.end()) knownVifs_.push_back(vif);
}

// Forgets the vif in both places. The profile's in-use flag is left alone here;
// RefreshVifProfileMap computes it anew.
void CTarnIpfixConfigManager::RemoveVif(const std::string& vif) {
    Locks::ScopedLock lock(mutex_);
    if (vifProfiles_.erase(vif) != 0) {
        AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Removed vif %s from profile map", vif.c_str());
    } else {
        AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Vif %s is not covered by any profile.", vif.c_str());
    }
    knownVifs_.erase(std::remove(knownVifs_.begin(), knownVifs_.end(), vif), knownVifs_.end());
}

// Offers a list of vifs to one profile. Names not in knownVifs_ are skipped, and false is returned
// just for a null profile, not when nothing changed.
bool CTarnIpfixConfigManager::UpdateVifsForProfile(const std::vector<std::string>& vifs, const ProfilePtr& profile) {
    if (!profile) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:Invalid profile for update.");
        return false;
    }
    Locks::ScopedLock lock(mutex_);
    uint32_t priority = profile->GetPriority();
    for (const auto& vif : vifs) {
        auto it = vifProfiles_.find(vif);
        if (it != vifProfiles_.end()) {
            uint32_t old = it->second->GetPriority();
            // Strictly lower numbers win: a profile of priority 10 replaces one of 20, while
            // against another 10 the present one stays.
            if (old > priority) {
                it->second = profile;
                profile->SetInUse(true);
                AGG_LOG(aggsvc_log::kInfo)
                    .put("ipfix:Replaced vif profile map entry: priority old(%u), new (%u)", old, priority);
            }
        } else if (std::find(knownVifs_.begin(), knownVifs_.end(), vif) != knownVifs_.end()) {
            // The vif is known but had no profile, so no priorities are compared.
            vifProfiles_[vif] = profile;
            profile->SetInUse(true);
            AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Created new profile list for vif: %s", vif.c_str());
        }
    }
    return true;
}

// Gives each known vif to this profile without comparing priorities, unlike UpdateVifsForProfile.
// Vifs that appear later are not covered by this call; they go through AddVif.
void CTarnIpfixConfigManager::ApplyGlobalProfile(const ProfilePtr& profile) {
    if (!profile) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:Invalid profile for update.");
        return;
    }
    Locks::ScopedLock lock(mutex_);
    for (const auto& vif : knownVifs_) vifProfiles_[vif] = profile;
    // Without known vifs the profile got no entry, so its flag stays as it was.
    if (!knownVifs_.empty()) profile->SetInUse(true);
    AGG_LOG(aggsvc_log::kInfo)
        .put("ipfix:Replaced all existing vif profile map entries (%u) with a global profile.",
             static_cast<unsigned>(vifProfiles_.size()));
}

// Rebuilds the vif map from nothing: it is cleared, each profile claims its vifs again through
// UpdateVifs, and the in-use flags are then set from the result. Until a vif has an entry again,
// AddRecords drops its records.
void CTarnIpfixConfigManager::RefreshVifProfileMap() {
    ProfileMap profiles;
    {
        Locks::ScopedLock lock(mutex_);
        vifProfiles_.clear();
        // The copy allows the loop below to run without mutex_, which UpdateVifsForProfile and
        // ApplyGlobalProfile take themselves.
        profiles = profiles_;
    }
    for (auto& entry : profiles) entry.second->UpdateVifs();
    Locks::ScopedLock lock(mutex_);
    for (auto& entry : profiles) {
        // Claiming sets the flag but losing a vif does not clear it. If a profile of priority 20
        // claims a vif and one of 10 then takes it, the first is still marked in use; this search
        // finds no entry for it and clears the flag.
        bool used = std::any_of(vifProfiles_.begin(), vifProfiles_.end(),
                                [&](const VifProfileMap::value_type& vif) { return vif.second == entry.second; });
        entry.second->SetInUse(used);
    }
}

// Returns the uuids in table order; GetProfile gives the object, or null if it was deleted in
// between.
std::list<dfw::uuid_> CTarnIpfixConfigManager::GetProfiles() {
    std::list<dfw::uuid_> out;
    Locks::ScopedLock lock(mutex_);
    for (const auto& entry : profiles_) out.push_back(entry.first);
    return out;
}

CTarnIpfixConfigManager::ProfilePtr CTarnIpfixConfigManager::GetProfile(const dfw::uuid_& uuid) {
    Locks::ScopedLock lock(mutex_);
    auto it = profiles_.find(uuid);
    return it == profiles_.end() ? nullptr : it->second;
}

// A snapshot: later changes to the map don't reach it, but the profiles in it are the shared live
// objects.
CTarnIpfixConfigManager::VifProfileMap CTarnIpfixConfigManager::GetVifProfileMap() {
    Locks::ScopedLock lock(mutex_);
    return vifProfiles_;
}

// Null both for an unknown vif and for a known one that no profile covers; GetKnownVifs tells the
// two apart.
CTarnIpfixConfigManager::ProfilePtr CTarnIpfixConfigManager::GetVifProfile(const std::string& vif) {
    Locks::ScopedLock lock(mutex_);
    auto it = vifProfiles_.find(vif);
    return it == vifProfiles_.end() ? nullptr : it->second;
}

// In the order in which the vifs were added, not sorted.
std::vector<std::string> CTarnIpfixConfigManager::GetKnownVifs() {
    Locks::ScopedLock lock(mutex_);
    return knownVifs_;
}

// Holds mutex_ over the whole dump, so the output reflects one state of the profile table.
void CTarnIpfixConfigManager::DumpProfiles() {
    Locks::ScopedLock lock(mutex_);
    for (auto& entry : profiles_) entry.second->Dump();
}

}  // namespace pyr::ipfix
