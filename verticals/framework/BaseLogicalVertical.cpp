/*
 * Registers the handlers that the logical verticals have in common and supplies the two empty
 * defaults.
 */
#include "verticals/framework/BaseLogicalVertical.h"

#include <boost/bind/bind.hpp>

using namespace boost::placeholders;

void BaseLogicalVertical::Register(const boost::shared_ptr<AggServiceClient>& client) {
    // A virtual call: it runs the derived base's registration, or the empty default below.
    RegisterPullHandlers(client);
    using ContextList = std::vector<boost::shared_ptr<TargetContext>>;
    using ContextNewList = std::vector<boost::shared_ptr<TargetContextNew>>;
    using Store = boost::shared_ptr<IStatsStoreFactory>;
    // UpdateOnDemandStatistics is overloaded, so its bare address would be ambiguous inside
    // boost::bind. The typed pointers pick one overload each, and calls through them still
    // dispatch to the derived class.
    void (BaseLogicalVertical::*onDemand)(const ContextList&, Store) = &BaseLogicalVertical::UpdateOnDemandStatistics;
    void (BaseLogicalVertical::*onDemandNew)(const ContextNewList&, Store) =
        &BaseLogicalVertical::UpdateOnDemandStatistics;
    client->RegisterOnDemandStatsHandler(boost::bind(onDemand, this, _1, _2), boost::bind(onDemandNew, this, _1, _2));
    client->RegisterStatsHandler(boost::bind(&BaseLogicalVertical::UpdatePollStatistics, this, _1, _2));
}

void BaseLogicalVertical::RegisterPullHandlers(boost::shared_ptr<AggServiceClient> /*client*/) {}

// Only this overload has a default; the TargetContext one must be written by the concrete
// vertical.
void BaseLogicalVertical::UpdateOnDemandStatistics(const std::vector<boost::shared_ptr<TargetContextNew>>& /*targets*/,
                                                   boost::shared_ptr<IStatsStoreFactory> /*store*/) {}
