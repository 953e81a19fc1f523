/*
 * Registers the transport node's status handlers and implements the logic the node verticals
 * share. The comparers reduce two runtime statuses to plain values, maps for the bonds and
 * counters plus endpoint texts for the tunnels, and return true when nothing they look at has
 * changed. FillTunnelStatusSummary writes one tunnel group and leaves its overall status to
 * ComputeStatusSummary. Nothing is kept between calls: the results depend on the arguments alone.
 */
#include "verticals/framework/BaseTransportNodeStatusVertical.h"

#include <arpa/inet.h>

#include <array>
#include <boost/bind/bind.hpp>
#include <set>

#include "aggsvc/AggSvcLog.h"
#include "aggsvc/VerticalAdapter.h"

using namespace boost::placeholders;
namespace agg = quorin::pyr::agg_service;

namespace {

using StateCounts = agg::TunnelStatusSummaryMsg::BfdStateCountMsg;
using DiagnosticCounts = agg::TunnelStatusSummaryMsg::BfdDiagnosticCountMsg;

// The counters in their protocol order.
std::array<uint32_t, 4> Counts(const StateCounts& c) { return {c.admin_down(), c.down(), c.init(), c.up()}; }
// The positions match the bfdDiagnostics indices in FillTunnelStatusSummary, 0 for no diagnostic
// up to 8 for reverse concatenated path down. As arrays, two sets of counters can be compared with
// a single operator.
std::array<uint32_t, 9> Counts(const DiagnosticCounts& c) {
    return {c.no_diagnostic(),
            c.control_detection_time_expired(),
            c.echo_function_failed(),
            c.neighbor_signaled_session_down(),
            c.forwarding_plane_reset(),
            c.path_down(),
            c.concatenated_path_down(),
            c.administratively_down(),
            c.reverse_concatenated_path_down()};
}

// The result refers into the status or to protobuf's static default message, so it must not
// outlive the status passed in.
const agg::TunnelsSummaryMsg& FirstSummary(const AggServiceClient::StatusPtr& status) {
    if (!status || status->entity_status_size() == 0) {
        return agg::TunnelsSummaryMsg::default_instance();
    }
    return status->entity_status(0).tunnels_summary();
}

// An endpoint as the comparer sees it: the dotted quad of the IPv4 number, else the other form unchanged.
std::string EndpointText(const quorin::pyr::IpAddressMsg& address) {
    // Only an address without the IPv4 number falls through to the other form; if both were set,
    // IPv4 would win.
    if (!address.has_ipv4()) {
        return address.ipv6();
    }
    // INET_ADDRSTRLEN has room for the longest dotted quad and its terminator, so inet_ntop cannot
    // run out of space here.
    char text[INET_ADDRSTRLEN] = {};
    // The message holds the number in host byte order while inet_ntop reads network order. Without
    // the swap the four parts would come out reversed on a little-endian machine.
    const uint32_t network = htonl(address.ipv4());
    inet_ntop(AF_INET, &network, text, sizeof(text));
    return text;
}

}  // namespace

void BaseTransportNodeStatusVertical::Register(const boost::shared_ptr<AggServiceClient>& client) {
    using V = BaseTransportNodeStatusVertical;
    // Refusals show only in the client's log; the rest still register.
    client->RegisterPullHandler<agg::ControlConnStatusesMsg>(boost::bind(&V::GetControlConnStatuses, this, _1, _2));
    // The form with metrics, so that the adapter shares the client's health-agent wrapper.
    client->RegisterGenericStatusHandler<agg::ControlConnStatusesMsg>(
        AggServiceClient::ExtendedStatusGetter(boost::bind(&V::GetControlConnRuntimeStatusWithMetrics, this, _1)),
        AggServiceClient::ExtendedStatusComparer(
            boost::bind(&V::CompareControlConnRuntimeStatusWithMetrics, this, _1, _2, _3)));
    // For the bonds and the tunnel summary the plain getter and comparer are enough, with no
    // metrics involved.
    client->RegisterPullHandler<agg::PnicBondsMsg>(boost::bind(&V::GetPnicBonds, this, _1, _2));
    client->RegisterGenericStatusHandler<agg::PnicBondsMsg>(
        boost::bind(&V::GetPnicBondsRuntimeStatus, this), boost::bind(&V::ComparePnicBondsRuntimeStatus, this, _1, _2));
    client->RegisterPullHandler<agg::TunnelsSummaryMsg>(boost::bind(&V::GetTunnelsSummary, this, _1, _2));
    client->RegisterGenericStatusHandler<agg::TunnelsSummaryMsg>(
        boost::bind(&V::GetTunnelsSummaryRuntimeStatus, this),
        boost::bind(&V::CompareTunnelsSummaryRuntimeStatus, this, _1, _2));
    // Pull only: unlike the three types above, the tunnel details have no runtime status.
    client->RegisterPullHandler<agg::TunnelsMsg>(boost::bind(&V::GetTunnelsStatus, this, _1, _2));
}

// Adds to the maps without clearing them, so a caller that wants the picture of one status must
// pass empty ones.
void BaseTransportNodeStatusVertical::CollectPnicBondStatusMaps(const StatusPtr& status,
                                                                std::map<std::string, int>& nics,
                                                                std::map<std::string, int>& bonds) {
    if (!status) {
        return;
    }
    for (const auto& entity : status->entity_status()) {
        // Entities that carry some other kind of status are passed over.
        if (!entity.has_pnic_bonds()) {
            continue;
        }
        for (const auto& bond : entity.pnic_bonds().pnic_bond()) {
            (bond.type() == 1 ? nics : bonds)[bond.name()] = bond.status();
        }
    }
}

// Only name, status and the split between type 1 and the rest count; a change in another field of
// a bond goes unnoticed. A null status gives empty maps and so equals one that has no bonds.
bool BaseTransportNodeStatusVertical::ComparePnicBondsRuntimeStatus(const StatusPtr& previous,
                                                                    const StatusPtr& current) {
    std::map<std::string, int> nicsBefore;
    std::map<std::string, int> bondsBefore;
    std::map<std::string, int> nicsAfter;
    std::map<std::string, int> bondsAfter;
    CollectPnicBondStatusMaps(previous, nicsBefore, bondsBefore);
    CollectPnicBondStatusMaps(current, nicsAfter, bondsAfter);
    // Maps are sorted by name, so the order of the entries in the messages drops out. With a=1,
    // b=2 before and b=2, a=1 after the result is true; a missing name or a changed status makes
    // it false.
    if (nicsBefore == nicsAfter && bondsBefore == bondsAfter) {
        return true;
    }
    AGG_LOG(aggsvc_log::kInfo).put("Pnicbonds message changed");
    return false;
}

// Goes from the counters to the overall status to the endpoints and stops at the first difference.
// A change in the EVPN group alone is not reported.
bool BaseTransportNodeStatusVertical::CompareTunnelsSummaryRuntimeStatus(const StatusPtr& previous,
                                                                         const StatusPtr& current) {
    // References, not copies: both statuses are held by the caller for the whole comparison.
    const agg::TunnelsSummaryMsg& before = FirstSummary(previous);
    const agg::TunnelsSummaryMsg& after = FirstSummary(current);
    const agg::TunnelStatusSummaryMsg& groupsBefore = before.tunnel_status_summary();
    const agg::TunnelStatusSummaryMsg& groupsAfter = after.tunnel_status_summary();
    if (Counts(groupsBefore.overlay_bfd_states()) != Counts(groupsAfter.overlay_bfd_states()) ||
        Counts(groupsBefore.overlay_bfd_diagnostics()) != Counts(groupsAfter.overlay_bfd_diagnostics())) {
        return false;
    }
    // Compared apart from the BFD counters because the overall status can change while those stay
    // the same, for instance when the edge datapath goes down.
    const agg::StatusSummaryMsg& statusBefore = groupsBefore.overlay_status();
    const agg::StatusSummaryMsg& statusAfter = groupsAfter.overlay_status();
    if (statusBefore.status() != statusAfter.status() || statusBefore.num_up() != statusAfter.num_up() ||
        statusBefore.num_down() != statusAfter.num_down() ||
        statusBefore.num_degraded() != statusAfter.num_degraded()) {
        return false;
    }
    // The search below only looks for new endpoints. This size check is what catches one that was
    // merely removed, such as A, B before and A after.
    if (before.remote_endpoints_size() != after.remote_endpoints_size()) {
        return false;
    }
    // Keyed by text, so the endpoints may come in a different order. With A, B before and A, C
    // after, C is not found and the result is false.
    std::set<std::string> known;
    for (const auto& endpoint : before.remote_endpoints()) {
        known.insert(EndpointText(endpoint));
    }
    for (const auto& endpoint : after.remote_endpoints()) {
        if (known.count(EndpointText(endpoint)) == 0) {
            return false;
        }
    }
    return true;
}

// The branches are tried in order and the first match decides, so their order is part of the rule.
// The counts are stored as given, whatever status comes out.
void BaseTransportNodeStatusVertical::ComputeStatusSummary(int up, int down, int degraded, int unknown,
                                                           agg::StatusSummaryMsg* summary, bool allZeroIsUp,
                                                           bool isEdgeDatapathDown) {
    AGG_LOG(aggsvc_log::kVerbose)
        .put("num_up:%d, num_down:%d, num_degraded:%d, num_unknown:%dis_edge_datapath_down:%s", up, down, degraded,
             unknown, isEdgeDatapathDown ? "true" : "false");
    summary->set_num_up(up);
    summary->set_num_down(down);
    summary->set_num_degraded(degraded);
    // Down is what remains when no branch below applies: up 0, down 2, unknown 1 ends here, and so
    // does all zero when allZeroIsUp is false.
    int status = 3;
    if (isEdgeDatapathDown) {
        // Overrides the counts: even up 5 with nothing down is reported as 3.
        status = 3;
    } else if ((up > 0 && down > 0) || degraded > 0) {
        // Up 3 and down 1 gives 2. A single degraded item is enough as well: up 0, down 4,
        // degraded 1 also gives 2, not 3.
        status = 2;
    } else if (up > 0) {
        // Down and degraded are both 0 here. Unknown items do not lower the result: up 2, unknown
        // 3 is still 1.
        status = 1;
    } else if (allZeroIsUp && up == 0 && down == 0 && degraded == 0 && unknown == 0) {
        // There is nothing to count at all, and the caller has chosen to regard that as up.
        status = 1;
    } else if (unknown > 0 && up == 0 && down == 0) {
        // Only unknown items are left, such as up 0, down 0, unknown 2, since any degraded one was
        // caught above.
        status = 0;
    }
    summary->set_status(status);
}

// The array references fix the lengths at 4 and 9, so an array of another size does not compile.
// Up, down and unknown come from the caller and are not checked against the BFD counters.
void BaseTransportNodeStatusVertical::FillTunnelStatusSummary(int up, int down, int unknown,
                                                              const uint32_t (&bfdStates)[4],
                                                              const uint32_t (&bfdDiagnostics)[9],
                                                              agg::TunnelStatusSummaryMsg* summary, bool secondGroup,
                                                              bool isEdgeDatapathDown) {
    // The mutable accessors create a part that is not there yet, so the chosen group is present
    // afterwards even if its counts are all zero.
    agg::StatusSummaryMsg* status = secondGroup ? summary->mutable_evpn_status() : summary->mutable_overlay_status();
    StateCounts* states = secondGroup ? summary->mutable_evpn_bfd_states() : summary->mutable_overlay_bfd_states();
    DiagnosticCounts* diagnostics =
        secondGroup ? summary->mutable_evpn_bfd_diagnostics() : summary->mutable_overlay_bfd_diagnostics();
    // The setters overwrite, so a second call for the same group replaces the first one's numbers
    // instead of adding to them. Index 0 is admin down, 1 down, 2 init and 3 up.
    states->set_admin_down(bfdStates[0]);
    states->set_down(bfdStates[1]);
    states->set_init(bfdStates[2]);
    states->set_up(bfdStates[3]);
    diagnostics->set_no_diagnostic(bfdDiagnostics[0]);
    diagnostics->set_control_detection_time_expired(bfdDiagnostics[1]);
    diagnostics->set_echo_function_failed(bfdDiagnostics[2]);
    diagnostics->set_neighbor_signaled_session_down(bfdDiagnostics[3]);
    diagnostics->set_forwarding_plane_reset(bfdDiagnostics[4]);
    diagnostics->set_path_down(bfdDiagnostics[5]);
    diagnostics->set_concatenated_path_down(bfdDiagnostics[6]);
    diagnostics->set_administratively_down(bfdDiagnostics[7]);
    diagnostics->set_reverse_concatenated_path_down(bfdDiagnostics[8]);
    // Degraded is passed as 0, so a group gets status 2 only from a mix: up 2, down 1 gives 2,
    // while up 0, down 1 gives 3. An edge datapath that is down gives 3 even without tunnels.
    ComputeStatusSummary(up, down, 0, unknown, status, true, isEdgeDatapathDown);
}
