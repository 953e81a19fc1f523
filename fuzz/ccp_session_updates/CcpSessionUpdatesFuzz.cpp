// The configuration database's monitor responses of control-plane sessions: the input is a MonitorResponseMsg as
// the server streams it, each update handed to the vertical as the client does (a channel-up first, so the first
// update rebuilds the cache). Whatever the records hold, the cache reports at most one entry per stored session,
// the summary counts what it lists, a status equals itself and the metrics name every entry.
#include <boost/make_shared.hpp>
#include <cstdint>
#include <string>

#include "fuzz/support/Check.h"
#include "proto/keeldb.pb.h"
#include "verticals/node/TransportNodeStatusVertical.h"

namespace {

namespace agg = quorin::pyr::agg_service;

class ControlOnly : public TransportNodeStatusVertical {
public:
    ControlOnly() : TransportNodeStatusVertical(nullptr) {}
    void GetPnicBonds(const Targets&, Out<agg::PnicBondsMsg>&) override {}
    boost::optional<StatusPtr> GetPnicBondsRuntimeStatus() override { return boost::none; }
    void GetTunnelsSummary(const Targets&, Out<agg::TunnelsSummaryMsg>&) override {}
    boost::optional<StatusPtr> GetTunnelsSummaryRuntimeStatus() override { return boost::none; }
    void GetTunnelsStatus(const Targets&, Out<agg::TunnelsMsg>&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorin::pyr::keeldb::MonitorResponseMsg response;
    if (!response.ParseFromArray(data, static_cast<int>(size))) {
        return 0;
    }
    ControlOnly vertical;
    vertical.OnChannelStatus(true);
    for (const auto& update : response.updates()) {
        vertical.OnMonitorUpdate(update);
    }
    auto statuses = boost::make_shared<agg::ControlConnStatusesMsg>();
    vertical.CollectControllerStatuses(statuses);
    PYR_FUZZ_CHECK(statuses->control_conn_status_size() <= response.updates_size());
    const auto& summary = statuses->status_summary();
    PYR_FUZZ_CHECK(summary.num_up() + summary.num_down() == statuses->control_conn_status_size());
    for (const auto& entry : statuses->control_conn_status()) {
        PYR_FUZZ_CHECK(entry.status() == 1 || (entry.status() == 2 && entry.has_failure_reason()));
        PYR_FUZZ_CHECK(entry.failure_reason() >= 0 && entry.failure_reason() <= 22);
    }
    auto status = boost::make_shared<agg::status::GenericRuntimeStatusUpdateMsg>();
    *status->add_entity_status()->mutable_control_conn_statuses() = *statuses;
    PYR_FUZZ_CHECK(vertical.CompareControlConnRuntimeStatus(status, status));
    PYR_FUZZ_CHECK(vertical.GetControlConnMetricsAgentMessage(status)->string_key_val_size() ==
                   statuses->control_conn_status_size());
    bool isUp = false;
    PYR_FUZZ_CHECK(vertical.GetControlConnectionStatus(&isUp) == (statuses->control_conn_status_size() > 0));
    return 0;
}
