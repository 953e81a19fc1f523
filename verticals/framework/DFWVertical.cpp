#include "verticals/framework/DFWVertical.h"

#include <boost/bind/bind.hpp>

#include "base/Logger.h"

using namespace boost::placeholders;

void DFWVertical::Register(const boost::shared_ptr<AggServiceClient>& client) {
    this->client = client;
    PYR_LOG(6).subcomp("agg-service").put("DFW Registering callbacks\n");
    // A refusal (a poll handler already registered) shows only in the client's log.
    client->RegisterStatsHandler(boost::bind(&DFWVertical::GetPollStatistics, this, _1, _2));
}
