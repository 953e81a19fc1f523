/*
 * Declares the answers a load-balancer vertical owes: status pulls that append messages to out,
 * and a getter and comparer for the service's runtime status. The inherited Register reaches
 * RegisterPullHandlers, which binds them to the client.
 */
#pragma once

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <vector>

#include "aggsvc/AggServiceClient.h"
#include "aggsvc/PullTarget.h"
#include "proto/agg_service_status.pb.h"
#include "proto/runtime_status.pb.h"
#include "verticals/framework/BaseLogicalVertical.h"

// The base of the distributed load-balancer vertical: four status pulls and the service status's runtime
// status, all served by the concrete vertical. It keeps no client.
class BaseLbVertical : public BaseLogicalVertical {
public:
    using StatusPtr = AggServiceClient::StatusPtr;
    using Targets = std::vector<boost::shared_ptr<PullTarget>>;
    template <typename Msg>
    using Out = std::vector<boost::shared_ptr<Msg>>;

    BaseLbVertical() : BaseLogicalVertical("AggSvc-Lb") {}
    ~BaseLbVertical() override = default;

    void RegisterPullHandlers(boost::shared_ptr<AggServiceClient> client) override;

    // This and the methods below are pure, so unlike the routing base there is no silent default:
    // a concrete vertical has to write them all.
    virtual void UpdateLbPoolStatus(const Targets& targets, Out<quorin::pyr::agg_service::LbPoolStatusMsg>& out) = 0;
    virtual void UpdateLbVirtualServerStatus(const Targets& targets,
                                             Out<quorin::pyr::agg_service::LbVirtualServerStatusMsg>& out) = 0;
    virtual void UpdateLbServiceStatus(const Targets& targets,
                                       Out<quorin::pyr::agg_service::LbServiceStatusMsg>& out) = 0;
    virtual void UpdateHostLbServiceStatus(const Targets& targets,
                                           Out<quorin::pyr::agg_service::HostLbServiceStatusMsg>& out) = 0;
    // An empty optional says there is no status to give.
    virtual boost::optional<StatusPtr> GetLbServiceStatusGenericRuntime() = 0;
    // Despite the Diff in the name, true has to mean unchanged, as with the other comparers given
    // to RegisterGenericStatusHandler.
    virtual bool LbServiceStatusGenericRuntimeDiff(const StatusPtr& previous, const StatusPtr& current) = 0;
};
