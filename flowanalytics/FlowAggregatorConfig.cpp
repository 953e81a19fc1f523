// Applying the two host-configuration messages to the flow aggregator.
#include <arpa/inet.h>

#include <exception>

#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "flowanalytics/LumoLog.h"
#include "platform/tarnfw/TarnFWException.h"
#include "proto/keeldb.pb.h"

namespace pyr::lumo {

using quorin::pyr::keeldb::CommonAgentHostConfigMsg;
using quorin::pyr::keeldb::IpPrefixMsg;
using quorin::pyr::keeldb::LumoHostConfigMsg;

namespace {

// Applies host settings to the aggregator's state under mutex_: collection on or off, intervals,
// flow limits, private addresses, port maps, exclusions and prioritization. Configure() works
// through its message section by section, notes in a local flag whether the filters must be
// created again, and does that once the lock is released. The private address sets are filled from
// two messages, by Configure() and SetPrivateIpPrefixes(), through the same helpers.
// FlushBeforeConfigure() compares a message with the current settings, so it has to run before
// Configure() stores the new ones.
constexpr uint32_t kDefaultMaxActiveFlows = 25000;
constexpr uint32_t kDefaultMaxAggregatedFlows = 50000;
constexpr uint16_t kDefaultExportInterval = 5;
constexpr uint16_t kMinLongLivedInterval = 3;
constexpr uint32_t kDefaultLastSeenTimeout = 60;

// Runs one address insertion and logs a refusal with the texts of its kind; loading goes on either way.
template <typename Insert>
void LoadOne(Insert insert, const char* refused, const char* stdText, const char* unknownText) {
    // The return code can be read only from CTarnFWException, so its handler comes first. The last
    // handler takes whatever is left, so one refused address does not end the caller's loop over
    // the prefixes.
    try {
        insert();
    } catch (const TarnFirewall::CTarnFWException& e) {
        LUMO_LOG(3).put(refused, static_cast<unsigned>(e.retcode()), e.what());
    } catch (const std::exception& e) {
        LUMO_LOG(4).put(stdText, e.what());
    } catch (...) {
        LUMO_LOG(3).put("%s", unknownText);
    }
}

}  // namespace

void CDFWFlowAggregator::ClearPrivateAddresses() {
    privateIPv4Prefixes_.clear();
    privateIPv4Addresses_.clear();
    privateIPv6Prefixes_.clear();
    privateIPv6Addresses_.clear();
}

// Sorts one prefix into one of four sets by family and length; length 0 stands for a single
// address. A message with both families is loaded as IPv4, one with neither is ignored. The caller
// holds mutex_.
void CDFWFlowAggregator::LoadPrefix(const IpPrefixMsg& prefix) {
    const uint32_t length = prefix.prefix_length();
    if (prefix.has_ipv4()) {
        // The address classes get the number in network order: 0x0A000000 has to lie in memory as
        // the bytes 0A 00 00 00.
        const uint32_t address = htonl(prefix.ipv4());
        LoadOne(
            [&] {
                if (length == 0) {
                    privateIPv4Addresses_.insert(std::make_shared<TarnFirewall::CTarnFWAddressIPv4>(address));
                } else {
                    privateIPv4Prefixes_.insert(
                        std::make_shared<TarnFirewall::CTarnFWAddressIPv4CIDR>(address, length));
                }
            },
            "pyrlorix:V4 mask error %u: %s", "pyrlorix:Set Mask4 Caught std exception %s",
            "pyrlorix:Set Mask4 Caught unknown exception");
        return;
    }
    if (!prefix.has_ipv6()) {
        return;
    }
    const std::string& bytes = prefix.ipv6();
    const bool single = length == 0;
    LoadOne(
        [&] {
            // A shorter field names no address: refused like any other bad value, never read past its end.
            if (bytes.size() < 16) {
                throw TarnFirewall::CTarnFWException("IPv6 address of " + std::to_string(bytes.size()) + " bytes", 22);
            }
            // The constructors get a bare pointer without a length, so the size check has to come
            // first.
            const auto* address = reinterpret_cast<const uint8_t*>(bytes.data());
            if (single) {
                privateIPv6Addresses_.insert(std::make_shared<TarnFirewall::CTarnFWAddressIPv6>(address));
            } else {
                privateIPv6Prefixes_.insert(std::make_shared<TarnFirewall::CTarnFWAddressIPv6CIDR>(address, length));
            }
        },
        single ? "pyrlorix:V6 error %u: %s" : "pyrlorix:V6 mask error %u: %s",
        single ? "pyrlorix:Set IP6 Caught std exception %s" : "pyrlorix:Set Mask Caught std exception %s",
        single ? "pyrlorix:Set IP6 Caught unknown exception" : "pyrlorix:Set Mask Caught unknown exception");
}

bool CDFWFlowAggregator::Configure(const LumoHostConfigMsg& config) {
    bool changed = false;
    uint8_t copyMode;
    {
        Locks::ScopedLock lock(mutex_);
        // Without the enabled field the message is a reset: the caches are emptied and the filters
        // created again even if collection was already off. The sections below still run and fill
        // in their defaults.
        if (!config.has_enabled()) {
            lorixEnabledFlag_ = false;
            disableAggrAny_ = false;
            vmUuidCache_.clear();
            lspUuidCache_.clear();
            excludedFlowCount_ = 0;
            changed = true;
            copyMode = 0;
        } else {
            // The comparison must come before the assignment overwrites the old value.
            changed = config.enabled() != lorixEnabledFlag_;
            lorixEnabledFlag_ = config.enabled();
            copyMode = config.has_l7_copy() ? config.l7_copy() : 1;
        }
        LUMO_LOG(4).put("pyrlorix:LUMO collection is %s", lorixEnabledFlag_ ? "enabled" : "disabled");

        if (config.has_export_interval()) {
            exportInterval_ = static_cast<uint16_t>(config.export_interval());
            // Half the export interval, but at least 3: 20 gives 10, while 5 gives 2 in integer
            // division and is raised to 3.
            longLivedInterval_ = std::max<uint16_t>(exportInterval_ / 2, kMinLongLivedInterval);
        } else {
            exportInterval_ = kDefaultExportInterval;
            longLivedInterval_ = kMinLongLivedInterval;
        }
        CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
        manager->SetExportInterval(exportInterval_);

        // The message has two pairs of limits. The host type picks the pair, and presence and
        // value must be read from the same one.
        const bool hostType2 = manager->GetHostType() == LUMO_HOST_BMS;
        const bool hasActive = hostType2 ? config.has_max_active_flows_host_type2() : config.has_max_active_flows();
        const uint32_t active = hostType2 ? config.max_active_flows_host_type2() : config.max_active_flows();
        const bool hasAggregated =
            hostType2 ? config.has_max_aggregated_flows_host_type2() : config.has_max_aggregated_flows();
        const uint32_t aggregated =
            hostType2 ? config.max_aggregated_flows_host_type2() : config.max_aggregated_flows();
        maxActiveFlows_ = hasActive ? active : kDefaultMaxActiveFlows;
        if (!hasAggregated) {
            maxAggregatedFlows_ = kDefaultMaxAggregatedFlows;
        } else if (aggregated != maxAggregatedFlows_) {
            maxAggregatedFlows_ = aggregated;
            changed = true;
        }

        // An empty list keeps the loaded private addresses, including those from
        // SetPrivateIpPrefixes(); a list with entries replaces them.
        if (config.ip_prefixes_size() > 0) {
            ClearPrivateAddresses();
            for (const IpPrefixMsg& prefix : config.ip_prefixes()) {
                LoadPrefix(prefix);
            }
        }

        // Rebuilt from nothing, so an application missing from the message loses its entry. If an
        // application id, or a protocol within one entry, comes twice, the later one replaces the
        // earlier; ports are not merged.
        appIdPortMap_.clear();
        for (const auto& entry : config.app_id_port_maps()) {
            std::map<int, std::list<uint32_t>> protocols;
            for (const auto& portMap : entry.port_maps()) {
                protocols[portMap.protocol()] = std::list<uint32_t>(portMap.ports().begin(), portMap.ports().end());
            }
            appIdPortMap_[entry.app_id()] = std::move(protocols);
        }
        LUMO_LOG(4).put("pyrlorix:Added %u APP-ID Port Map entries.", static_cast<unsigned>(appIdPortMap_.size()));

        if (config.has_disable_public_ip_aggregation()) {
            disableAggrAny_ = config.disable_public_ip_aggregation();
            LUMO_LOG(4).put("pyrlorix:Configuring disable public IP aggregation: %d", disableAggrAny_);
        }

        exclusions_.clear();
        for (const auto& exclusion : config.flow_exclusions()) {
            if (!exclusion.has_type() && !exclusion.has_port()) {
                LUMO_LOG(3).put("pyrlorix:Flow exclude list has nothing being set.");
                continue;
            }
            exclusions_.push_back({exclusion.type(), exclusion.port()});
        }
        LUMO_LOG(4).put("pyrlorix:Configuring number of flow exclusions: %d", static_cast<int>(exclusions_.size()));

        const uint32_t mode = config.has_prioritization() ? config.prioritization().mode() : 0;
        if (mode != prioritizationMode_) {
            prioritizationMode_ = mode;
            changed = true;
            LUMO_LOG(4).put("pyrlorix:Configuring new prioritization mode: %d", static_cast<int>(mode));
        }

        lastSeenTimeout_ = config.has_last_seen_timeout() ? config.last_seen_timeout() : kDefaultLastSeenTimeout;
        LUMO_LOG(4).put("pyrlorix:Configuring last seen timeout (min): %u", lastSeenTimeout_);
    }
    LUMO_LOG(4).put("pyrlorix:Configurng L7 copy mode: %d.", copyMode);
    // copyMode and changed are declared outside the block so that these calls can use them after
    // mutex_ is released.
    SetL7CopyMode(copyMode);
    if (changed) {
        CreateBloomFilters(true);
    }
    return true;
}

// Unlike in Configure(), an empty list clears the private addresses here. Clearing and loading
// share one lock, so no reader holding mutex_ sees a half-filled set.
bool CDFWFlowAggregator::SetPrivateIpPrefixes(const CommonAgentHostConfigMsg& config) {
    Locks::ScopedLock lock(mutex_);
    ClearPrivateAddresses();
    for (const IpPrefixMsg& prefix : config.ip_prefixes()) {
        LoadPrefix(prefix);
    }
    return true;
}

// Asks for an export of the flows held so far if the message would change one of four settings. A
// field missing from the message does not count as a difference.
void CDFWFlowAggregator::FlushBeforeConfigure(const LumoHostConfigMsg& config) {
    bool holdsFlows;
    {
        Locks::ScopedLock lock(mutex_);
        const bool differs =
            (config.has_enabled() && config.enabled() != lorixEnabledFlag_) ||
            (config.has_max_active_flows() && config.max_active_flows() != maxActiveFlows_) ||
            (config.has_max_aggregated_flows() && config.max_aggregated_flows() != maxAggregatedFlows_) ||
            (config.has_prioritization() && config.prioritization().mode() != prioritizationMode_);
        if (!differs) {
            return;
        }
        bool bucketed = false;
        for (const auto& [bucket, flows] : bucketTable_) {
            bucketed = bucketed || (flows && !flows->empty());
        }
        holdsFlows =
            aggregatedFilter_ && droppedFilter_ && (bucketed || !activeTable_.empty() || !aggregatedTable_.empty());
    }
    // The decision was made under the lock, but the export is requested with mutex_ released,
    // because Export() takes the same mutex.
    if (holdsFlows) {
        CDFWLumoManager::GetInstance()->ForceExport();
    }
}

// Switching off discards the gathered counters. Switching on leaves a running collection alone;
// otherwise it applies an empty message, which takes the reset branch of Configure(). That method
// locks mutex_ itself, so the block here ends before the call.
bool CDFWFlowAggregator::SetMetricsMode(bool on) {
    {
        Locks::ScopedLock lock(mutex_);
        metricsMode_ = on;
        if (!on) {
            nodeCounters_ = NodeFlowMetrics();
            lspMetrics_.clear();
            return true;
        }
        if (lorixEnabledFlag_) {
            return true;
        }
    }
    if (!Configure(LumoHostConfigMsg())) {
        LUMO_LOG(3).put("pyrlorix:failed to set default lumo config in metrics mode");
    }
    return true;
}

}  // namespace pyr::lumo
