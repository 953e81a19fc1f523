#pragma once

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "aggsvc/AggServiceClient.h"
#include "aggsvc/IStatsStoreFactory.h"
#include "aggsvc/TargetContext.h"
#include "aggsvc/Vertical.h"

// The base of the logical-network verticals (layer 2, layer 3, load balancer): one poll handler for both pull
// requests, the two on-demand forms, and a hook for the derived bases' pull and runtime-status handlers.
// The bound handlers hold a plain pointer to the vertical, whose client keeps it alive.
class BaseLogicalVertical : public Vertical {
public:
    explicit BaseLogicalVertical(const std::string& name) : Vertical(name, true) {}
    ~BaseLogicalVertical() override = default;

    const char* GetName() override { return name.c_str(); }
    // Pull handlers first, then the on-demand pair, then the poll handler; refusals show only in the log.
    void Register(const boost::shared_ptr<AggServiceClient>& client) override;

    // Where a derived base registers its pull and runtime-status handlers; the default registers none.
    virtual void RegisterPullHandlers(boost::shared_ptr<AggServiceClient> client);
    virtual void UpdateOnDemandStatistics(const std::vector<boost::shared_ptr<TargetContext>>& targets,
                                          boost::shared_ptr<IStatsStoreFactory> store) = 0;
    // The default answers nothing: the store stays empty.
    virtual void UpdateOnDemandStatistics(const std::vector<boost::shared_ptr<TargetContextNew>>& targets,
                                          boost::shared_ptr<IStatsStoreFactory> store);
    virtual void UpdatePollStatistics(PollStatType type, boost::shared_ptr<IStatsStoreFactory> store) = 0;
};
