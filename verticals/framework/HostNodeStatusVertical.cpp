/*
 * Registers what a host node vertical answers: its status properties by pull and as runtime
 * status, then the interface statistics by poll and on demand. The methods are virtual, so the
 * bound calls end in the concrete vertical.
 */
#include "verticals/framework/HostNodeStatusVertical.h"

#include <boost/bind/bind.hpp>

#include "aggsvc/AggSvcLog.h"
#include "aggsvc/VerticalAdapter.h"

using namespace boost::placeholders;

void HostNodeStatusVertical::Register(const boost::shared_ptr<AggServiceClient>& client) {
    using V = HostNodeStatusVertical;
    using NodeStatus = quorin::pyr::agg_service::node::NodeStatusPropertiesMsg;
    AGG_LOG(aggsvc_log::kTrivia).put("Registering callbacks\n");
    client->RegisterPullHandler<NodeStatus>(boost::bind(&V::GetNodeStatusProperties, this, _1, _2));
    // The plain pair: the status path sends no metrics for this type.
    client->RegisterGenericStatusHandler<NodeStatus>(boost::bind(&V::GetRuntimeStatus, this),
                                                     boost::bind(&V::CompareRuntimeStatus, this, _1, _2));
    // One handler serves the poll requests; the PollStatType argument tells it which kind is being
    // asked for.
    client->RegisterStatsHandler(boost::bind(&V::GetHostNodeInterfaceStatistics, this, _1, _2));
    // The on-demand method has two overloads that differ in the target type. The typed pointers
    // select one each, which boost::bind could not do from the bare name.
    void (V::*onDemand)(const std::vector<boost::shared_ptr<TargetContext>>&, StorePtr) =
        &V::GetOnDemandHostNodeInterfaceStatistics;
    void (V::*onDemandNew)(const std::vector<boost::shared_ptr<TargetContextNew>>&, StorePtr) =
        &V::GetOnDemandHostNodeInterfaceStatistics;
    client->RegisterOnDemandStatsHandler(boost::bind(onDemand, this, _1, _2), boost::bind(onDemandNew, this, _1, _2));
    // Refusals of the steps above show only in the client's log.
    AGG_LOG(aggsvc_log::kInfo).put("Successfully registered callbacks\n");
}
