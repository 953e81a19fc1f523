#pragma once

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "aggsvc/AggServiceClient.h"
#include "aggsvc/IStatsStoreFactory.h"
#include "aggsvc/PullTarget.h"
#include "aggsvc/TargetContext.h"
#include "aggsvc/Vertical.h"
#include "proto/agg_node.pb.h"
#include "proto/runtime_status.pb.h"

// The base of the host node status vertical: the node's status properties by pull and as runtime status, and
// the host's interface statistics by poll and on demand. The forms with metrics are declared for the concrete
// vertical and never registered. GetName answers "HostNode" whatever the name the manager files it under.
class HostNodeStatusVertical : public Vertical {
public:
    using StatusPtr = AggServiceClient::StatusPtr;
    using StorePtr = boost::shared_ptr<IStatsStoreFactory>;

    explicit HostNodeStatusVertical(const std::string& name) : Vertical(name, true) {}
    ~HostNodeStatusVertical() override = default;

    const char* GetName() override { return "HostNode"; }
    void Register(const boost::shared_ptr<AggServiceClient>& client) override;

    virtual void GetNodeStatusProperties(
        const std::vector<boost::shared_ptr<PullTarget>>& targets,
        std::vector<boost::shared_ptr<quorin::pyr::agg_service::node::NodeStatusPropertiesMsg>>& out) = 0;
    virtual boost::optional<StatusPtr> GetRuntimeStatus() = 0;
    virtual bool CompareRuntimeStatus(const StatusPtr& previous, const StatusPtr& current) = 0;
    virtual boost::optional<RuntimeStatus> GetRuntimeStatusWithMetrics(const RuntimeStatusOptionsGet& options) = 0;
    virtual bool CompareRuntimeStatusWithMetrics(const StatusPtr& previous, const StatusPtr& current,
                                                 RuntimeStatus& status) = 0;
    virtual void GetHostNodeInterfaceStatistics(PollStatType type, StorePtr store) = 0;
    virtual void GetOnDemandHostNodeInterfaceStatistics(const std::vector<boost::shared_ptr<TargetContext>>& targets,
                                                        StorePtr store) = 0;
    virtual void GetOnDemandHostNodeInterfaceStatistics(const std::vector<boost::shared_ptr<TargetContextNew>>& targets,
                                                        StorePtr store) = 0;
};
