#pragma once

#include <atomic>

#include "dfw/DFWKPRService.h"

namespace pyr::dfw {

class ITarnThresholds;

// The firewall thresholds client of the profile manager: profile type 3 for entity type 2. It hands the
// thresholds of each batch to the source and tells the monitoring cycle when the first full sync has come.
class CTarnThresholdsConfig : public IDFWKPRServiceClient {
public:
    static constexpr int32_t kProfileType = 3;
    static constexpr int32_t kEntityType = 2;

    // source: not owned; it outlives the client.
    explicit CTarnThresholdsConfig(ITarnThresholds* source);
    ~CTarnThresholdsConfig() override = default;

    void MonitorCallback(const pyr::kpr::ProfileUpdates& updates, bool is_fullsync) override;

    bool FullSyncDone() const { return fullSync_.load(); }

private:
    ITarnThresholds* source_;
    std::atomic<bool> fullSync_{false};
};

}  // namespace pyr::dfw
