/*
 * Declares what a routing vertical can answer, with one message type for each pull. The inherited
 * Register calls RegisterPullHandlers, the place where these methods are meant to be tied to the
 * client. A pull method reads the targets and appends its messages to out; a runtime-status pair
 * is a getter for the current status and a comparer that judges two of them. Of the methods
 * declared here, a concrete class must write only the two table pulls. The client pointer is the
 * one piece of state, given up by ReleaseClient or the destructor.
 */
#pragma once

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "aggsvc/AggServiceClient.h"
#include "aggsvc/PullTarget.h"
#include "proto/agg_l3.pb.h"
#include "proto/runtime_status.pb.h"
#include "verticals/framework/BaseLogicalVertical.h"

// The base of the distributed-routing vertical: 23 pull handlers and 5 runtime-status pairs. Everything but the
// ARP-table and route-table pulls answers nothing unless the concrete vertical serves it: a pull appends no
// message, a getter gives no status, a comparer says "changed".
class BaseL3Vertical : public BaseLogicalVertical {
public:
    using StatusPtr = AggServiceClient::StatusPtr;
    using Targets = std::vector<boost::shared_ptr<PullTarget>>;
    // The elements are shared pointers, so appending to the list shares a message instead of
    // copying its contents.
    template <typename Msg>
    using Out = std::vector<boost::shared_ptr<Msg>>;

    BaseL3Vertical() : BaseLogicalVertical("AggSvc-Routing") {}
    // A client that still holds this vertical keeps the destructor from running, so that cycle has
    // to be broken first. The concrete class is already destroyed by now and its overrides can no
    // longer be reached.
    ~BaseL3Vertical() override { client_.reset(); }

    // Called from the base's Register before the on-demand and poll handlers are registered.
    void RegisterPullHandlers(boost::shared_ptr<AggServiceClient> client) override;

    // Pure, like the route table below: a concrete vertical that leaves out either one cannot be
    // instantiated.
    virtual void UpdateLogicalRouterPortArpTable(
        const Targets& targets, Out<quorin::pyr::agg_service::l3::LogicalRouterPortArpTableMsg>& out) = 0;
    virtual void UpdateRouteTable(const Targets& targets, Out<quorin::pyr::agg_service::l3::RouteTableMsg>& out) = 0;
    // From here on the bodies are empty, so a derived method with a slightly different signature
    // still compiles and leaves the default in place. Marking it override turns that slip into a
    // compile error.
    virtual void UpdateLogicalRoutersPerNode(const Targets&,
                                             Out<quorin::pyr::agg_service::l3::LogicalRoutersPerNodeMsg>&) {}
    // boost::none means there is no status at all, which is not the same as an optional that holds
    // a null StatusPtr.
    virtual boost::optional<StatusPtr> GetLogicalRouterStatusGenericRuntime() { return boost::none; }
    virtual boost::optional<StatusPtr> GetEdgeClusterStatusGenericRuntime() { return boost::none; }
    // Despite the Diff in the name, true means the two statuses are the same. A vertical that
    // overrides the getter needs its own comparer too, or even equal statuses count as changed.
    virtual bool EdgeClusterStatusGenericRuntimeDiff(const StatusPtr&, const StatusPtr&) { return false; }
    virtual bool LogicalRouterStatusGenericRuntimeDiff(const StatusPtr&, const StatusPtr&) { return false; }
    virtual void UpdateMsrRouteTable(const Targets&, Out<quorin::pyr::agg_service::l3::MsrRouteTableMsg>&) {}
    virtual void UpdateBgpNeighbor(const Targets&, Out<quorin::pyr::agg_service::l3::BgpNeighborMsg>&) {}
    virtual void UpdateEdgeClusterStatus(const Targets&, Out<quorin::pyr::agg_service::l3::EdgeClusterStatusMsg>&) {}
    virtual void UpdateMcastRoute(const Targets&, Out<quorin::pyr::agg_service::l3::McastRouteMsg>&) {}
    virtual void UpdateMcastIgmpMembership(const Targets&, Out<quorin::pyr::agg_service::l3::McastIgmpMembershipMsg>&) {
    }
    virtual void UpdateMcastPimRpMapping(const Targets&, Out<quorin::pyr::agg_service::l3::McastPimRpMappingMsg>&) {}
    virtual void UpdateMcastForwardTable(const Targets&, Out<quorin::pyr::agg_service::l3::McastForwardTableMsg>&) {}
    virtual void UpdateBgpNeighborAdvertisedRoutes(const Targets&,
                                                   Out<quorin::pyr::agg_service::l3::BgpNeighborAdvertisedRoutesMsg>&) {
    }
    virtual void UpdateBgpNeighborRoutes(const Targets&, Out<quorin::pyr::agg_service::l3::BgpNeighborRoutesMsg>&) {}
    virtual void UpdateBgpNeighborStatusPerNode(const Targets&,
                                                Out<quorin::pyr::agg_service::l3::BgpNeighborStatusPerNodeMsg>&) {}
    // Runtime status per logical router; the pull just above reports per node and is a separate
    // message type.
    virtual boost::optional<StatusPtr> GetBgpNeighborStatusPerLrGenericRuntime() { return boost::none; }
    virtual bool BgpNeighborStatusPerLrGenericRuntimeDiff(const StatusPtr&, const StatusPtr&) { return false; }
    virtual void UpdateOspfNeighbor(const Targets&, Out<quorin::pyr::agg_service::l3::OspfNeighborMsg>&) {}
    virtual void UpdateOspfRoute(const Targets&, Out<quorin::pyr::agg_service::l3::OspfRouteMsg>&) {}
    virtual void UpdateOspfDatabase(const Targets&, Out<quorin::pyr::agg_service::l3::OspfDatabaseMsg>&) {}
    virtual void UpdateL2ForwarderStatus(const Targets&, Out<quorin::pyr::agg_service::l3::L2ForwarderStatusMsg>&) {}
    virtual void UpdateL2ForwarderStatusPerNode(const Targets&,
                                                Out<quorin::pyr::agg_service::l3::L2ForwarderStatusPerNodeMsg>&) {}
    virtual void UpdateL2ForwarderStatistics(const Targets&,
                                             Out<quorin::pyr::agg_service::l3::L2ForwarderStatisticsMsg>&) {}
    virtual void UpdateNodeInterSiteStatistics(const Targets&,
                                               Out<quorin::pyr::agg_service::l3::NodeInterSiteStatisticsMsg>&) {}
    virtual void UpdateL2ForwarderRemoteMacs(const Targets&,
                                             Out<quorin::pyr::agg_service::l3::L2ForwarderRemoteMacsMsg>&) {}
    virtual boost::optional<StatusPtr> GetL2ForwarderStatusGenericRuntime() { return boost::none; }
    virtual bool L2ForwarderStatusGenericRuntimeDiff(const StatusPtr&, const StatusPtr&) { return false; }
    virtual void UpdateFrrRouteCount(const Targets&, Out<quorin::pyr::agg_service::l3::FrrRouteCountMsg>&) {}
    virtual void UpdateGreTunnelStats(const Targets&, Out<quorin::pyr::agg_service::l3::GreTunnelStatsMsg>&) {}
    virtual boost::optional<StatusPtr> GetGreTunnelStatusGenericRuntime() { return boost::none; }
    virtual bool GreTunnelStatusGenericRuntimeDiff(const StatusPtr&, const StatusPtr&) { return false; }

    // Returns a reference to the member itself, so it reads as null once ReleaseClient has run.
    // Copy the pointer to keep the client alive beyond that.
    const boost::shared_ptr<AggServiceClient>& GetClient() const { return client_; }
    // The client holds this vertical too; whoever ends that cycle early (a test) drops the vertical's side.
    void ReleaseClient() { client_.reset(); }

private:
    // Null at first. Being private, it can be read or dropped by a derived class through the two
    // methods above, but not replaced.
    boost::shared_ptr<AggServiceClient> client_;
};
