/*
 * Takes threshold profiles pushed by the profile manager and hands the resulting CPU and memory
 * limits to the source. MonitorCallback reduces a batch to one set of thresholds, calls
 * SetThresholds at most once, and only then marks a full sync as done. That order matters because
 * the monitoring cycle starts sampling once FullSyncDone returns true.
 */
#include "dfw/TarnThresholdsConfig.h"

#include "dfw/DfwLog.h"
#include "dfw/TarnThresholds.h"

namespace pyr::dfw {
namespace {

constexpr int32_t kCpuKey = 1;
constexpr int32_t kMemKey = 2;

}  // namespace

CTarnThresholdsConfig::CTarnThresholdsConfig(ITarnThresholds* source) : source_(source) {
    profileType = kProfileType;
    entityTypes = {kEntityType};
}

void CTarnThresholdsConfig::MonitorCallback(const pyr::kpr::ProfileUpdates& updates, bool is_fullsync) {
    DFW_LOG(dfw_log::kVerbose)
        .put("Thresholds config %s: updates size = %d, is_fullsync = %d.", "MonitorCallback",
             static_cast<int>(updates.size()), is_fullsync ? 1 : 0);
    if (updates.empty()) {
        if (is_fullsync) {
            DFW_LOG(dfw_log::kVerbose)
                .put("Thresholds config %s: Rejecting fullsync with no update profile.", "MonitorCallback");
            // A full sync without updates still opens the monitoring cycle, which then runs with
            // the thresholds the source already has.
            fullSync_ = true;
        }
        return;
    }
    // The set applied is the one the last contributing update built: an update of another entity type, or
    // whose profiles carry no thresholds, leaves the thresholds as they are.
    bool changed = false;
    TarnThresholds applied;
    for (const pyr::kpr::ProfileUpdate& update : updates) {
        if (update.entity_type != kEntityType) {
            DFW_LOG(dfw_log::kVerbose)
                .put("KPR service callback for Thresholds with invalid entity type: %d. Ignored", update.entity_type);
            continue;
        }
        if (update.new_profile.empty()) {
            // An update that carries no profiles selects this fixed set instead of keeping the
            // source's current figures.
            applied = TarnThresholds{90, 90, 80};
            changed = true;
            continue;
        }
        DFW_LOG(dfw_log::kInfo).put("KPR threshold new_profile size: %d", static_cast<int>(update.new_profile.size()));
        for (const quorin::pyr::keeldb::ProfileMsg& profile : update.new_profile) {
            // A profile with no type at all is accepted; only a type that is present and different
            // is skipped.
            if (profile.has_profile_type() && profile.profile_type() != kProfileType) {
                DFW_LOG(dfw_log::kVerbose)
                    .put("DFW Thresholds: Invalid profile type received: %d.", profile.profile_type());
                continue;
            }
            if (!profile.has_thresholds()) continue;
            TarnThresholds built;
            // Starting from the source's figures means an entry for key 1 alone changes cpu and
            // leaves mem as it was.
            source_->GetThresholds(built);
            for (const auto& entry : profile.thresholds().entries()) {
                if (!entry.has_key() || !entry.has_value()) continue;
                if (entry.key() == kCpuKey) {
                    built.cpu = static_cast<uint32_t>(entry.value());
                } else if (entry.key() == kMemKey) {
                    built.mem = static_cast<uint32_t>(entry.value());
                } else {
                    DFW_LOG(dfw_log::kWarning).put("DFW Thresholds: unknown type: %d.", entry.key());
                }
            }
            applied = built;
            changed = true;
            // Only the first profile with thresholds counts in each update.
            break;
        }
    }
    if (changed && source_->SetThresholds(applied) != 0) {
        DFW_LOG(dfw_log::kWarning).put("Failed to set updated thresholds");
    }
    // Set even when SetThresholds failed, so a refused set does not hold monitoring back.
    if (is_fullsync) fullSync_ = true;
}

}  // namespace pyr::dfw
