#pragma once

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "verticals/framework/BaseLbVertical.h"
#include "verticals/logical/DlbAgentIf.h"
#include "verticals/logical/DlbStatusCache.h"

namespace pyr::smartnic::demux {
class SNDemuxUtil;
}

// The distributed load-balancer vertical, "AggSvc-Lb": statistics queries of services, virtual servers, pools and
// their members; per-service and host-wide status pulls; the runtime status of every service. All kernel work
// goes through the agent; host-wide reads through the status cache. It keeps no mutable state of its own.
class DlbExporter : public BaseLbVertical {
public:
    using StoreFactory = boost::shared_ptr<IStatsStoreFactory>;

    // Builds the agent and the status cache, whose fetcher starts at once.
    explicit DlbExporter(boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil> demux);
    // Releases the cache (stopping its fetcher), then the agent.
    ~DlbExporter() override;

    void UpdateOnDemandStatistics(const std::vector<boost::shared_ptr<TargetContext>>& targets,
                                  StoreFactory storeFactory) override;
    // The statistics queries, by statistics type: 1 service with everything under it, 4 one virtual server, 5 all
    // virtual servers, 6 one pool, 7 all pools; 2 and 3 are refused. The service is the context's statistics id.
    void UpdateOnDemandStatistics(const std::vector<boost::shared_ptr<TargetContextNew>>& contexts,
                                  StoreFactory storeFactory) override;
    void UpdatePollStatistics(PollStatType type, StoreFactory storeFactory) override;

    void UpdateLbPoolStatus(const Targets& targets, Out<quorin::pyr::agg_service::LbPoolStatusMsg>& out) override;
    void UpdateLbVirtualServerStatus(const Targets& targets,
                                     Out<quorin::pyr::agg_service::LbVirtualServerStatusMsg>& out) override;
    // One message per service target; "<id>__detail" adds the ports behind each count.
    void UpdateLbServiceStatus(const Targets& targets, Out<quorin::pyr::agg_service::LbServiceStatusMsg>& out) override;
    void UpdateHostLbServiceStatus(const Targets& targets,
                                   Out<quorin::pyr::agg_service::HostLbServiceStatusMsg>& out) override;
    // Always a message; without entities when no status is at hand.
    boost::optional<StatusPtr> GetLbServiceStatusGenericRuntime() override;
    // The same only when neither holds an entity.
    bool LbServiceStatusGenericRuntimeDiff(const StatusPtr& previous, const StatusPtr& current) override;

    void LBStatsHandler(const TargetContextNew& context, const StoreFactory& storeFactory);
    void HAStatsHandler(const TargetContextNew& context, const StoreFactory& storeFactory);
    void ServiceStatsHandler(const TargetContextNew& context, const StoreFactory& storeFactory);
    void VServerStatsHandler(const TargetContextNew& context, const StoreFactory& storeFactory);
    void VServersStatsHandler(const TargetContextNew& context, const StoreFactory& storeFactory);
    void PoolStatsHandler(const TargetContextNew& context, const StoreFactory& storeFactory);
    void PoolsStatsHandler(const TargetContextNew& context, const StoreFactory& storeFactory);
    void NullStatsHandler(const TargetContextNew& context, const StoreFactory& storeFactory);

    // The service's vector (type 3), then each virtual server's (type 4), then each pool's members and the pool
    // (type 6), all under the service's id.
    static void WriteStats(const DlbStats& stats, const StoreFactory& storeFactory);
    static void FillLbServiceStatusMsg(const DlbStatus& status, quorin::pyr::agg_service::LbServiceStatusMsg& msg,
                                       bool withPorts);

private:
    boost::shared_ptr<DlbAgentIf> agent_;
    boost::shared_ptr<DlbStatusCache> cache_;
};
