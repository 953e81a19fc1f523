/*
 * Ties the load-balancer methods to the client, one message type at a time. The bound pointers
 * name methods of this base, but the methods are virtual, so a call lands in the concrete
 * vertical's override.
 */
#include "verticals/framework/BaseLbVertical.h"

#include <boost/bind/bind.hpp>

#include "aggsvc/VerticalAdapter.h"

using namespace boost::placeholders;
namespace agg = quorin::pyr::agg_service;

void BaseLbVertical::RegisterPullHandlers(boost::shared_ptr<AggServiceClient> client) {
    // Refusals show only in the client's log; the rest still register.
    client->RegisterPullHandler<agg::LbPoolStatusMsg>(boost::bind(&BaseLbVertical::UpdateLbPoolStatus, this, _1, _2));
    client->RegisterPullHandler<agg::LbVirtualServerStatusMsg>(
        boost::bind(&BaseLbVertical::UpdateLbVirtualServerStatus, this, _1, _2));
    client->RegisterPullHandler<agg::HostLbServiceStatusMsg>(
        boost::bind(&BaseLbVertical::UpdateHostLbServiceStatus, this, _1, _2));
    client->RegisterPullHandler<agg::LbServiceStatusMsg>(
        boost::bind(&BaseLbVertical::UpdateLbServiceStatus, this, _1, _2));
    // The same message type as the pull just above, now as runtime status. The getter takes no
    // arguments; the comparer gets its two statuses in the order previous, current.
    client->RegisterGenericStatusHandler<agg::LbServiceStatusMsg>(
        boost::bind(&BaseLbVertical::GetLbServiceStatusGenericRuntime, this),
        boost::bind(&BaseLbVertical::LbServiceStatusGenericRuntimeDiff, this, _1, _2));
}
