// One firewall filter's kernel records through the flow aggregator: the filter record (941 bytes) and then the
// flow records as the device leaves them. The first byte picks the table mode and the limits; the active way is
// open. Whatever the bytes, the tables stay within their limits and every kept flow prints.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "dfw/TarnRecords.h"
#include "flowanalytics/CDFWFlowAggregator.h"
#include "proto/keeldb.pb.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    ++data;
    --size;
    pyr::dfw::TarnFilterRecord filter{};
    const size_t filterBytes = std::min(size, sizeof filter.bytes);
    std::memcpy(filter.bytes, data, filterBytes);
    data += filterBytes;
    size -= filterBytes;
    // The records in a buffer of their own, so that a read past it is caught.
    std::string records(reinterpret_cast<const char*>(data), size);

    const uint32_t limit = 1 + (control & 0x0F);
    pyr::lumo::CDFWFlowAggregator aggregator;
    quorin::pyr::keeldb::LumoHostConfigMsg config;
    config.set_enabled(true);
    config.set_max_aggregated_flows(limit);
    config.set_max_active_flows(limit);
    config.mutable_prioritization()->set_mode(control & 0x10 ? 2 : 0);
    config.set_export_interval(0);  // long-lived after 3 minutes
    aggregator.Configure(config);
    aggregator.SetAggregationConfig(control & 0x20 ? 0x8002EB00 : 0);
    aggregator.MarkExportRound();

    aggregator.AddRecords(reinterpret_cast<const pyr::dfw::TarnFlowRecord*>(records.data()), records.size(), 150000,
                          filter);

    const auto settings = aggregator.GetSettings();
    Check(settings.activeFlows <= limit);
    Check(settings.aggregatedFlows <= limit);
    size_t bucketed = 0;
    for (const auto& [bucket, count] : settings.bucketSizes) {
        Check(bucket <= 7);
        bucketed += count;
    }
    Check(bucketed <= limit);
    for (const pyr::lumo::FlowTable& table : {aggregator.GetAggregatedFlows(), aggregator.GetActiveFlows()}) {
        for (const auto& [key, flow] : table) {
            Check(!flow->IsAttached());
            std::ostringstream out;
            Check(flow->WriteJson(&out) > 0);
        }
    }
    return 0;
}
