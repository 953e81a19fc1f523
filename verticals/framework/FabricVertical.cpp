/*
 * Registers the software-status message with the client, once for pulls and once as runtime
 * status.
 */
#include "verticals/framework/FabricVertical.h"

#include <boost/bind/bind.hpp>

#include "aggsvc/AggSvcLog.h"
#include "aggsvc/VerticalAdapter.h"

using namespace boost::placeholders;

void FabricVertical::Register(const boost::shared_ptr<AggServiceClient>& client) {
    AGG_LOG(aggsvc_log::kTrivia).put("Fabric Registering callbacks\n");
    client->RegisterPullHandler<quorin::pyr::agg_service::SoftwareStatusMsg>(
        boost::bind(&FabricVertical::CollectSoftwareStatus, this, _1, _2));
    // The getter is bound without placeholders as it takes no arguments; the comparer receives
    // previous and current. Both calls reach the concrete vertical's overrides.
    client->RegisterGenericStatusHandler<quorin::pyr::agg_service::SoftwareStatusMsg>(
        boost::bind(&FabricVertical::BuildEntityStatusUpdate, this),
        boost::bind(&FabricVertical::CompareSoftwareStatus, this, _1, _2));
}
