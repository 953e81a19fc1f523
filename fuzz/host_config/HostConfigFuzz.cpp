// The two flow-analytics host configurations as the profile manager delivers them, serialised: the bytes parse
// as a LumoHostConfigMsg (flushed for and applied) and as a CommonAgentHostConfigMsg (its private ranges). The
// settings that result obey their rules whatever the message held.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "flowanalytics/CDFWFlowAggregator.h"
#include "proto/keeldb.pb.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Limits are sized into the Bloom filters; the fuzzer keeps them to what a host could hold.
void Bound(quorin::pyr::keeldb::LumoHostConfigMsg& config) {
    if (config.max_aggregated_flows() > 100000) {
        config.set_max_aggregated_flows(100000);
    }
    if (config.max_aggregated_flows_host_type2() > 100000) {
        config.set_max_aggregated_flows_host_type2(100000);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pyr::lumo::CDFWFlowAggregator aggregator;
    quorin::pyr::keeldb::LumoHostConfigMsg lumo;
    if (lumo.ParseFromArray(data, static_cast<int>(size))) {
        Bound(lumo);
        aggregator.FlushBeforeConfigure(lumo);
        Check(aggregator.Configure(lumo));
        const auto s = aggregator.GetSettings();
        Check(s.longLivedInterval >= 3);
        Check(s.exportInterval == (lumo.has_export_interval() ? static_cast<uint16_t>(lumo.export_interval()) : 5));
        Check(s.maxActiveFlows == (lumo.has_max_active_flows() ? lumo.max_active_flows() : 25000));
        Check(s.lorixEnabledFlag == (lumo.has_enabled() && lumo.enabled()));
        Check(s.exclusions.size() <= static_cast<size_t>(lumo.flow_exclusions_size()));
        Check(s.privateIPv4.size() + s.privateIPv6.size() <= static_cast<size_t>(lumo.ip_prefixes_size()));
        Check(aggregator.GetAppIdPortMap().size() <= static_cast<size_t>(lumo.app_id_port_maps_size()));
        Check(s.aggregatedFilter == s.lorixEnabledFlag && s.droppedFilter == s.lorixEnabledFlag);
    }
    quorin::pyr::keeldb::CommonAgentHostConfigMsg common;
    if (common.ParseFromArray(data, static_cast<int>(size))) {
        Check(aggregator.SetPrivateIpPrefixes(common));
        const auto s = aggregator.GetSettings();
        Check(s.privateIPv4.size() + s.privateIPv6.size() <= static_cast<size_t>(common.ip_prefixes_size()));
    }
    return 0;
}
