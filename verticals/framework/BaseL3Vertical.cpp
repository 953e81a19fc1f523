/*
 * Registers the layer-3 callbacks with the client in a single pass. Tables, neighbors and
 * statistics are pull handlers, which receive the targets and an output vector. Five message types
 * are registered as runtime status, each with a getter and a comparer for the previous and current
 * status. The registration results are not examined, so one refusal does not keep the later calls
 * from being made.
 */
#include "verticals/framework/BaseL3Vertical.h"

#include <boost/bind/bind.hpp>

#include "aggsvc/AggSvcLog.h"
#include "aggsvc/VerticalAdapter.h"

using namespace boost::placeholders;
namespace l3 = quorin::pyr::agg_service::l3;

void BaseL3Vertical::RegisterPullHandlers(boost::shared_ptr<AggServiceClient> client) {
    // The vertical keeps a reference to the client, while the handlers below hold only a plain
    // pointer to the vertical. It must therefore stay alive for as long as the client can call
    // them.
    client_ = client;
    AGG_LOG(aggsvc_log::kInfo).put("Begin to register L3 vertical callbacks with MP\n");
    using V = BaseL3Vertical;
    // Dereferenced without a check, so the caller must pass a non-null client.
    AggServiceClient& c = *client;
    // Refusals show only in the client's log; the rest still register.
    c.RegisterPullHandler<l3::LogicalRouterPortArpTableMsg>(
        boost::bind(&V::UpdateLogicalRouterPortArpTable, this, _1, _2));
    c.RegisterPullHandler<l3::RouteTableMsg>(boost::bind(&V::UpdateRouteTable, this, _1, _2));
    c.RegisterPullHandler<l3::MsrRouteTableMsg>(boost::bind(&V::UpdateMsrRouteTable, this, _1, _2));
    c.RegisterPullHandler<l3::BgpNeighborMsg>(boost::bind(&V::UpdateBgpNeighbor, this, _1, _2));
    c.RegisterPullHandler<l3::BgpNeighborAdvertisedRoutesMsg>(
        boost::bind(&V::UpdateBgpNeighborAdvertisedRoutes, this, _1, _2));
    c.RegisterPullHandler<l3::BgpNeighborRoutesMsg>(boost::bind(&V::UpdateBgpNeighborRoutes, this, _1, _2));
    c.RegisterPullHandler<l3::LogicalRoutersPerNodeMsg>(boost::bind(&V::UpdateLogicalRoutersPerNode, this, _1, _2));
    // The getter takes no arguments; the comparer's placeholders receive the two statuses to
    // compare.
    c.RegisterGenericStatusHandler<l3::LogicalRouterStatusMsg>(
        boost::bind(&V::GetLogicalRouterStatusGenericRuntime, this),
        boost::bind(&V::LogicalRouterStatusGenericRuntimeDiff, this, _1, _2));
    // This message type is registered twice, here as runtime status and just below as a pull
    // handler. The two use different methods, so a change to the message concerns both.
    c.RegisterGenericStatusHandler<l3::EdgeClusterStatusMsg>(
        boost::bind(&V::GetEdgeClusterStatusGenericRuntime, this),
        boost::bind(&V::EdgeClusterStatusGenericRuntimeDiff, this, _1, _2));
    c.RegisterPullHandler<l3::EdgeClusterStatusMsg>(boost::bind(&V::UpdateEdgeClusterStatus, this, _1, _2));
    c.RegisterPullHandler<l3::McastRouteMsg>(boost::bind(&V::UpdateMcastRoute, this, _1, _2));
    c.RegisterPullHandler<l3::McastIgmpMembershipMsg>(boost::bind(&V::UpdateMcastIgmpMembership, this, _1, _2));
    c.RegisterPullHandler<l3::McastPimRpMappingMsg>(boost::bind(&V::UpdateMcastPimRpMapping, this, _1, _2));
    c.RegisterPullHandler<l3::McastForwardTableMsg>(boost::bind(&V::UpdateMcastForwardTable, this, _1, _2));
    // The pull side of a type that is also registered as runtime status further down.
    c.RegisterPullHandler<l3::L2ForwarderStatusMsg>(boost::bind(&V::UpdateL2ForwarderStatus, this, _1, _2));
    c.RegisterPullHandler<l3::L2ForwarderStatusPerNodeMsg>(
        boost::bind(&V::UpdateL2ForwarderStatusPerNode, this, _1, _2));
    c.RegisterPullHandler<l3::L2ForwarderStatisticsMsg>(boost::bind(&V::UpdateL2ForwarderStatistics, this, _1, _2));
    c.RegisterPullHandler<l3::L2ForwarderRemoteMacsMsg>(boost::bind(&V::UpdateL2ForwarderRemoteMacs, this, _1, _2));
    c.RegisterPullHandler<l3::NodeInterSiteStatisticsMsg>(boost::bind(&V::UpdateNodeInterSiteStatistics, this, _1, _2));
    c.RegisterPullHandler<l3::BgpNeighborStatusPerNodeMsg>(
        boost::bind(&V::UpdateBgpNeighborStatusPerNode, this, _1, _2));
    // BGP neighbor status is split by scope: per logical router it is a compared runtime status,
    // per node it is the pull handler above.
    c.RegisterGenericStatusHandler<l3::BgpNeighborStatusPerLrMsg>(
        boost::bind(&V::GetBgpNeighborStatusPerLrGenericRuntime, this),
        boost::bind(&V::BgpNeighborStatusPerLrGenericRuntimeDiff, this, _1, _2));
    c.RegisterPullHandler<l3::OspfNeighborMsg>(boost::bind(&V::UpdateOspfNeighbor, this, _1, _2));
    c.RegisterPullHandler<l3::OspfRouteMsg>(boost::bind(&V::UpdateOspfRoute, this, _1, _2));
    c.RegisterPullHandler<l3::OspfDatabaseMsg>(boost::bind(&V::UpdateOspfDatabase, this, _1, _2));
    // The second registration of this type, with a getter and comparer in place of the update
    // method used for pulls.
    c.RegisterGenericStatusHandler<l3::L2ForwarderStatusMsg>(
        boost::bind(&V::GetL2ForwarderStatusGenericRuntime, this),
        boost::bind(&V::L2ForwarderStatusGenericRuntimeDiff, this, _1, _2));
    c.RegisterPullHandler<l3::FrrRouteCountMsg>(boost::bind(&V::UpdateFrrRouteCount, this, _1, _2));
    // For GRE tunnels the status is compared between readings, while the statistics are only
    // pulled.
    c.RegisterGenericStatusHandler<l3::GreTunnelStatusMsg>(
        boost::bind(&V::GetGreTunnelStatusGenericRuntime, this),
        boost::bind(&V::GreTunnelStatusGenericRuntimeDiff, this, _1, _2));
    c.RegisterPullHandler<l3::GreTunnelStatsMsg>(boost::bind(&V::UpdateGreTunnelStats, this, _1, _2));
    // Logged once all the calls have been made, whatever each returned; a refused handler has to
    // be looked up in the client's log.
    AGG_LOG(aggsvc_log::kInfo).put("Successfully registered L3 vertical callbacks with MP\n");
}
