/*
 * Binds the vertical's poll handler to the client with a plain this pointer, so the vertical must
 * outlive that registration.
 */
#include "verticals/framework/IdpsVertical.h"

#include <boost/bind/bind.hpp>

#include "base/Logger.h"

using namespace boost::placeholders;

void IdpsVertical::Register(const boost::shared_ptr<AggServiceClient>& client) {
    PYR_LOG(6).subcomp("agg-service").put("IDPS Registering callbacks\n");
    client->RegisterStatsHandler(boost::bind(&IdpsVertical::GetPollStatistics, this, _1, _2));
}
