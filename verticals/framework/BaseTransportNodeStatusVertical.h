#pragma once

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "aggsvc/AggServiceClient.h"
#include "aggsvc/PullTarget.h"
#include "aggsvc/Vertical.h"
#include "proto/agg_service_status.pb.h"
#include "proto/runtime_status.pb.h"

// The base of the transport node's own status: controller connections, physical-NIC bonds and tunnels. It
// holds the comparers of the bond and tunnel-summary statuses and the status-summary rules that the node
// verticals share. The manager files it as "TransportNodeStatusVertical"; GetName answers "TransportNodeStatus".
class BaseTransportNodeStatusVertical : public Vertical {
public:
    using StatusPtr = AggServiceClient::StatusPtr;
    using Targets = std::vector<boost::shared_ptr<PullTarget>>;
    template <typename Msg>
    using Out = std::vector<boost::shared_ptr<Msg>>;

    BaseTransportNodeStatusVertical() : Vertical("TransportNodeStatusVertical", true) {}
    ~BaseTransportNodeStatusVertical() override = default;

    const char* GetName() override { return "TransportNodeStatus"; }
    void Register(const boost::shared_ptr<AggServiceClient>& client) override;

    virtual void GetControlConnStatuses(const Targets& targets,
                                        Out<quorin::pyr::agg_service::ControlConnStatusesMsg>& out) = 0;
    // The plain pair is what the forms with metrics build on; only those are registered.
    virtual boost::optional<StatusPtr> GetControlConnRuntimeStatus() = 0;
    virtual bool CompareControlConnRuntimeStatus(const StatusPtr& previous, const StatusPtr& current) = 0;
    virtual boost::optional<RuntimeStatus> GetControlConnRuntimeStatusWithMetrics(
        const RuntimeStatusOptionsGet& options) = 0;
    virtual bool CompareControlConnRuntimeStatusWithMetrics(const StatusPtr& previous, const StatusPtr& current,
                                                            RuntimeStatus& status) = 0;
    virtual void GetPnicBonds(const Targets& targets, Out<quorin::pyr::agg_service::PnicBondsMsg>& out) = 0;
    virtual boost::optional<StatusPtr> GetPnicBondsRuntimeStatus() = 0;
    // True when both give every NIC and every bond the same status, whatever the order.
    virtual bool ComparePnicBondsRuntimeStatus(const StatusPtr& previous, const StatusPtr& current);
    // Adds name -> status of the top-level entries of every entity's bonds: type 1 to nics, any other type to
    // bonds; a later entry of one name wins. A null status adds nothing.
    virtual void CollectPnicBondStatusMaps(const StatusPtr& status, std::map<std::string, int>& nics,
                                           std::map<std::string, int>& bonds);
    virtual void GetTunnelsSummary(const Targets& targets, Out<quorin::pyr::agg_service::TunnelsSummaryMsg>& out) = 0;
    virtual boost::optional<StatusPtr> GetTunnelsSummaryRuntimeStatus() = 0;
    // Looks at the first entity's summary only, and in it at the overlay group and the endpoints: the same
    // counts and the same number of endpoints, each current one among the previous ones. A status without
    // entities (or null) reads as the empty summary.
    virtual bool CompareTunnelsSummaryRuntimeStatus(const StatusPtr& previous, const StatusPtr& current);
    virtual void GetTunnelsStatus(const Targets& targets, Out<quorin::pyr::agg_service::TunnelsMsg>& out) = 0;

    // Stores up, down and degraded (not unknown) and the overall status: 3 down, 2 degraded, 1 up, 0 unknown.
    static void ComputeStatusSummary(int up, int down, int degraded, int unknown,
                                     quorin::pyr::agg_service::StatusSummaryMsg* summary, bool allZeroIsUp,
                                     bool isEdgeDatapathDown);
    // Fills one group of the summary (the overlay group, or the EVPN group with secondGroup): its BFD state
    // and diagnostic counts and its status, a group without tunnels being up. The other group is left alone.
    static void FillTunnelStatusSummary(int up, int down, int unknown, const uint32_t (&bfdStates)[4],
                                        const uint32_t (&bfdDiagnostics)[9],
                                        quorin::pyr::agg_service::TunnelStatusSummaryMsg* summary, bool secondGroup,
                                        bool isEdgeDatapathDown);
};
