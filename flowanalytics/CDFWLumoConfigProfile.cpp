/*
 * Turns host configuration profiles, delivered as updates per transport node or logical switch
 * port, into the one configuration that the Kafka client and the flow aggregator run with.
 * MonitorCallback first folds a batch of updates into the stored profiles, the set of ports and
 * two "configured" flags, then picks one profile and passes it to both consumers, or an empty
 * message when no profile is left. The maps, the port set and the node id are shared with the
 * getters under profileLock_, which is released before either consumer is called.
 * ApplyDefaultConfig reaches the same consumers with a built-in configuration and leaves the
 * stored profiles alone.
 */
#include "flowanalytics/CDFWLumoConfigProfile.h"

#include <cstring>
#include <vector>

#include "core/NodeIdentity.h"
#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "flowanalytics/LumoLog.h"
#include "proto/keeldb.pb.h"

namespace pyr::lumo {

namespace {

// The entity types given to the base class in the constructor; MonitorCallback matches
// update.entity_type against the same two values, so a type added here also needs a branch there.
constexpr int kLogicalSwitchPort = 1;
constexpr int kTransportNode = 2;

std::string ProfileIdText(const quorin::pyr::keeldb::ProfileMsg& profile) {
    return UuidToString(profile.id().hi(), profile.id().lo());
}

LumoUuidKey ProfileKey(const quorin::pyr::keeldb::ProfileMsg& profile) {
    return MakeLumoUuidKey(profile.id().hi(), profile.id().lo());
}

// Each call appends a new entry for the application, with one port map per protocol: 65 with {{2,
// {53}}, {3, {53}}} gives one entry holding two maps of one port each. Calling it twice for the
// same application would give two entries, not a merged one.
void AddPortMap(quorin::pyr::keeldb::LumoHostConfigMsg& config, uint32_t application,
                std::initializer_list<std::pair<int, std::initializer_list<uint32_t>>> maps) {
    quorin::pyr::keeldb::AppIdPortMapMsg* entry = config.add_app_id_port_maps();
    entry->set_app_id(application);
    for (const auto& [protocol, ports] : maps) {
        quorin::pyr::keeldb::PortMapMsg* map = entry->add_port_maps();
        map->set_protocol(protocol);
        for (uint32_t port : ports) {
            map->add_ports(port);
        }
    }
}

// Calls `apply` for each profile of the Lumo type; a profile of another type is logged with `unexpected` and
// skipped, one without a type skipped silently.
template <class Apply>
void ForEachLumoProfile(const std::vector<quorin::pyr::keeldb::ProfileMsg>& profiles, const char* unexpected,
                        Apply apply) {
    for (const quorin::pyr::keeldb::ProfileMsg& profile : profiles) {
        if (!profile.has_profile_type()) {
            continue;
        }
        if (profile.profile_type() != CDFWLumoConfigProfile::kProfileId) {
            LUMO_LOG(5).put(unexpected, profile.profile_type());
            continue;
        }
        apply(profile);
    }
}

}  // namespace

// The halves are copied in the machine's own byte order, high half first, so the key is not the
// textual form of the UUID: on a little-endian host a high half of 0x0102 starts the key with the
// bytes 02 01. Turn a key back with LumoUuidHalves, which reads the same layout, before printing
// it.
LumoUuidKey MakeLumoUuidKey(uint64_t high, uint64_t low) {
    LumoUuidKey key;
    std::memcpy(key.data(), &high, sizeof high);
    std::memcpy(key.data() + sizeof high, &low, sizeof low);
    return key;
}

std::pair<uint64_t, uint64_t> LumoUuidHalves(const LumoUuidKey& key) {
    std::pair<uint64_t, uint64_t> halves;
    std::memcpy(&halves.first, key.data(), sizeof halves.first);
    std::memcpy(&halves.second, key.data() + sizeof halves.first, sizeof halves.second);
    return halves;
}

CDFWLumoConfigProfile::CDFWLumoConfigProfile()
    : IDFWKPRServiceClient(kProfileId, {kLogicalSwitchPort, kTransportNode}) {}
CDFWLumoConfigProfile::~CDFWLumoConfigProfile() = default;

bool CDFWLumoConfigProfile::IsLspEnabled(const LumoUuidKey& lsp) const {
    Locks::ScopedLock lock(profileLock_);
    return appliedToLSPUuid_.count(lsp) != 0;
}

// Returns a copy, so the caller can walk the ports without the lock while MonitorCallback changes
// the set.
std::set<LumoUuidKey> CDFWLumoConfigProfile::GetAppliedLspUuids() const {
    Locks::ScopedLock lock(profileLock_);
    return appliedToLSPUuid_;
}

// Both halves are read under the lock so that they belong to the same id; {0, 0} is what a removed
// transport node profile leaves behind.
std::pair<uint64_t, uint64_t> CDFWLumoConfigProfile::GetLorixTNProfId() const {
    Locks::ScopedLock lock(profileLock_);
    return lorixTNProfId_;
}

// Keeps the rule that the flag is set exactly when the port set is not empty, but stores no
// profile for those ports.
void CDFWLumoConfigProfile::SetAppliedLspsForTest(const std::set<LumoUuidKey>& lsps) {
    Locks::ScopedLock lock(profileLock_);
    appliedToLSPUuid_ = lsps;
    appliedToLSPConfigured = !lsps.empty();
}

void CDFWLumoConfigProfile::MonitorCallback(const std::list<pyr::kpr::ProfileUpdate>& updates, bool is_fullsync) {
    LUMO_LOG(4).put("KPR LumoConfig %s: updates size = %d, is_fullsync = %d.", "MonitorCallback",
                    static_cast<int>(updates.size()), is_fullsync ? 1 : 0);
    CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
    // The shared pointers keep both objects alive until the callback ends; either may be null and
    // is checked before use.
    const std::shared_ptr<CDFWKafkaClient> client = manager->GetKafkaClient();
    const std::shared_ptr<CDFWFlowAggregator> aggregator = manager->GetAggregator();
    bool changed = false;

    for (const pyr::kpr::ProfileUpdate& update : updates) {
        quorin::pyr::UuidMsg entity;
        entity.ParseFromString(update.entity_id);
        const std::string entityText = UuidToString(entity.hi(), entity.lo());
        LUMO_LOG(4).put("KPR LumoConfig entity_type: %d, entity_id: %s", update.entity_type, entityText.c_str());
        if (update.entity_type == kTransportNode) {
            LUMO_LOG(4).put("KPR TN LumoConfig new_profile size: %d, old_profile size: %d",
                            static_cast<int>(update.new_profile.size()), static_cast<int>(update.old_profile.size()));
            // Old profiles are handled before new ones because one update can carry both.
            // Replacing A by B erases A, clears the flag and the id, then stores B and sets them
            // again; in the reverse order the node would end up unconfigured.
            ForEachLumoProfile(
                update.old_profile, "DFW KPR TN LUMO config: unexpected old profile type received: %d; ignored.",
                [&](const quorin::pyr::keeldb::ProfileMsg& profile) {
                    // The flag goes first: a reader may briefly see it clear while the profile is still stored.
                    appliedToTNConfigured = false;
                    Locks::ScopedLock lock(profileLock_);
                    if (tnProfiles_.erase(ProfileKey(profile)) != 0) {
                        LUMO_LOG(5).put("Removed TN LumoHost profile with id: %s", ProfileIdText(profile).c_str());
                    }
                    lorixTNProfId_ = {0, 0};
                    changed = true;
                });
            ForEachLumoProfile(
                update.new_profile, "DFW KPR TN LumoConfig: unexpected new profile type received: %d; ignored.",
                [&](const quorin::pyr::keeldb::ProfileMsg& profile) {
                    // The message is copied before the lock is taken, which keeps the copying out
                    // of the locked section.
                    auto config = std::make_shared<quorin::pyr::keeldb::LumoHostConfigMsg>(profile.lumo_host_config());
                    Locks::ScopedLock lock(profileLock_);
                    // The node has at most one profile, so a new one displaces whatever is stored,
                    // even when the update did not list it as old.
                    tnProfiles_.clear();
                    tnProfiles_.emplace(ProfileKey(profile), std::move(config));
                    LUMO_LOG(5).put("Updated TN LumoHost profile with id: %s", ProfileIdText(profile).c_str());
                    // This is the id of the entity the profile is applied to, not the id of the
                    // profile itself.
                    lorixTNProfId_ = {entity.hi(), entity.lo()};
                    appliedToTNConfigured = true;
                    changed = true;
                });
        } else if (update.entity_type == kLogicalSwitchPort) {
            LUMO_LOG(4).put("KPR LSP LumoConfig new_profile size: %d, old_profile size: %d",
                            static_cast<int>(update.new_profile.size()), static_cast<int>(update.old_profile.size()));
            const LumoUuidKey port = MakeLumoUuidKey(entity.hi(), entity.lo());
            ForEachLumoProfile(update.old_profile,
                               "DFW KPR LSP LumoConfig: unexpected old profile type received: %d; ignored.",
                               [&](const quorin::pyr::keeldb::ProfileMsg&) {
                                   Locks::ScopedLock lock(profileLock_);
                                   appliedToLSPUuid_.erase(port);
                                   // Ports are counted, not profiles: with two ports, removing the
                                   // first leaves the flag and the stored profiles as they are,
                                   // and removing the second clears both.
                                   if (appliedToLSPUuid_.empty()) {
                                       appliedToLSPConfigured = false;
                                       lspProfiles_.clear();
                                       LUMO_LOG(4).put("Disabled LSP LumoHost profile.");
                                   }
                                   changed = true;
                               });
            ForEachLumoProfile(
                update.new_profile, "DFW KPR LSP LumoConfig: unexpected profile type received: %d; ignored.",
                [&](const quorin::pyr::keeldb::ProfileMsg& profile) {
                    auto config = std::make_shared<quorin::pyr::keeldb::LumoHostConfigMsg>(profile.lumo_host_config());
                    Locks::ScopedLock lock(profileLock_);
                    LUMO_LOG(5).put("Updated LSP LumoHost profile with id: %s", ProfileIdText(profile).c_str());
                    // Keyed by profile, while the set below is keyed by port, so several ports can
                    // share one entry and a newer copy of the profile replaces it for all of them.
                    lspProfiles_[ProfileKey(profile)] = std::move(config);
                    appliedToLSPConfigured = true;
                    appliedToLSPUuid_.insert(port);
                    changed = true;
                });
        } else {
            LUMO_LOG(5).put("KPR service callback for LumoConfigwith invalid entity type: %d. Ignored",
                            update.entity_type);
        }
    }

    // Checked even when this batch changed nothing. The aggregator's enabled state keeps the
    // shutdown from being repeated on later callbacks.
    if (!appliedToTNConfigured && !appliedToLSPConfigured) {
        if (aggregator && aggregator->IsEnabled()) {
            LUMO_LOG(4).put("Disabling LUMO as no LumoConfig profile exists.");
            const quorin::pyr::keeldb::LumoHostConfigMsg empty;
            // The aggregator is switched off before the client receives the empty configuration,
            // since applying a disabling one makes the client drain and destroy its producer.
            aggregator->SetEnabled(false);
            if (client) {
                client->ApplyLumoConfig(empty);
            }
            aggregator->Configure(empty);
        }
    } else if (!changed) {
        LUMO_LOG(5).put("DFW KPR LUMO config: no changed received.");
    } else {
        std::shared_ptr<quorin::pyr::keeldb::LumoHostConfigMsg> config;
        LumoUuidKey id{};
        {
            Locks::ScopedLock lock(profileLock_);
            // A transport node profile wins over any port profile. With several port profiles
            // stored, just the first in the map's order is applied, to the whole host.
            const ProfileMap& chosen = tnProfiles_.empty() ? lspProfiles_ : tnProfiles_;
            if (!chosen.empty()) {
                id = chosen.begin()->first;
                // Sharing the pointer keeps the message valid after the lock is released, even if
                // the map drops it, so the lock is not held while the client drains a producer.
                config = chosen.begin()->second;
            }
        }
        // The flags can be set with both maps empty: after SetAppliedLspsForTest with two ports,
        // an update removing one of them still arrives here and finds no profile. The running
        // configuration then stays in place.
        if (!config) {
            LUMO_LOG(3).put("Failed to find an LumoConfig LSP granular profile.");
        } else {
            const auto [high, low] = LumoUuidHalves(id);
            LUMO_LOG(4).put("Configuring LumoConfig profile with id: %s", UuidToString(high, low).c_str());
            if (client) {
                client->ApplyLumoConfig(*config);
            }
            if (aggregator) {
                // The flush has to precede Configure and is given the incoming configuration, not
                // the one being replaced.
                aggregator->FlushBeforeConfigure(*config);
                aggregator->Configure(*config);
            }
        }
    }
    // Set last, so a reader that sees it knows the batch's profiles have been processed. It is set
    // even when the sync brought no profile, and a later partial update does not clear it.
    if (is_fullsync) {
        fullSync = true;
    }
}

// Everything but the prioritization mode is fixed. The topic types 1 and 3 are the configuration's
// own numbers, not the client's indexes kFlowTopic (0) and kMetricsTopic (1).
quorin::pyr::keeldb::LumoHostConfigMsg CDFWLumoConfigProfile::DefaultConfig(uint32_t prioritizationMode) {
    quorin::pyr::keeldb::LumoHostConfigMsg config;
    config.set_enabled(true);
    quorin::pyr::keeldb::KafkaTopicMsg* flows = config.add_topics();
    flows->set_name("raw_flow");
    flows->set_type(1);
    quorin::pyr::keeldb::KafkaTopicMsg* metrics = config.add_topics();
    metrics->set_name("raw_metrics");
    metrics->set_type(3);
    config.set_export_interval(5);
    config.set_max_active_flows(100);
    config.set_max_aggregated_flows(100);
    config.set_max_active_flows_host_type2(50);
    config.set_max_aggregated_flows_host_type2(50);
    config.mutable_prioritization()->set_mode(prioritizationMode);
    config.set_disable_public_ip_aggregation(true);
    AddPortMap(config, 48, {{2, {22}}});
    AddPortMap(config, 45, {{1, {21}}});
    AddPortMap(config, 74, {{3, {67, 68}}});
    AddPortMap(config, 65, {{2, {53}}, {3, {53}}});
    config.add_flow_exclusions()->set_type(3);
    return config;
}

// The stored profiles and flags stay untouched, so the next MonitorCallback that applies a profile
// replaces what is set here. With enable false both consumers get an empty message, as when the
// last profile goes.
void CDFWLumoConfigProfile::ApplyDefaultConfig(bool enable, const std::string& /*broker*/,
                                               uint32_t prioritizationMode) {
    CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
    const std::shared_ptr<CDFWKafkaClient> client = manager->GetKafkaClient();
    const std::shared_ptr<CDFWFlowAggregator> aggregator = manager->GetAggregator();
    const quorin::pyr::keeldb::LumoHostConfigMsg config =
        enable ? DefaultConfig(prioritizationMode) : quorin::pyr::keeldb::LumoHostConfigMsg();
    if (client) {
        client->ApplyLumoConfig(config);
    }
    if (aggregator) {
        aggregator->Configure(config);
    }
}

}  // namespace pyr::lumo
