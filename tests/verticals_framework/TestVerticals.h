/*
 * Gives the framework tests concrete classes for base verticals that have pure operations, along
 * with the adapter keys used to look the handlers up. A test registers a probe with a client, runs
 * an adapter, and then reads from the probe which operation was reached or from the payloads what
 * it answered. Several probes share the Calls counter for this, while the rule probe records poll
 * types and writes real counters into the store it is given.
 */
#pragma once

// Trivial concrete verticals of the eight bases: every pure operation answers nothing and counts its calls,
// unless a test gives it an answer.

#include <boost/make_shared.hpp>
#include <map>
#include <string>
#include <vector>

#include "../aggsvc/AggTestSupport.h"
#include "../aggsvc/ClientTestSupport.h"
#include "aggsvc/VerticalAdapter.h"
#include "verticals/framework/BaseL2Vertical.h"
#include "verticals/framework/BaseL3Vertical.h"
#include "verticals/framework/BaseLbVertical.h"
#include "verticals/framework/BaseTransportNodeStatusVertical.h"
#include "verticals/framework/DFWVertical.h"
#include "verticals/framework/FabricVertical.h"
#include "verticals/framework/HostNodeStatusVertical.h"
#include "verticals/framework/IdpsVertical.h"

namespace vftest {

using StatusPtr = AggServiceClient::StatusPtr;
using Targets = std::vector<boost::shared_ptr<PullTarget>>;
using StorePtr = boost::shared_ptr<IStatsStoreFactory>;
using ContextList = std::vector<boost::shared_ptr<TargetContext>>;
using ContextNewList = std::vector<boost::shared_ptr<TargetContextNew>>;
namespace agg = quorin::pyr::agg_service;

// The adapter keys: message types' full names, and the client's own request adapters.
inline const std::string kPkg = "quorin.pyr.agg_service.";
// The client answers pulls for several kinds of request under these keys. The first two lead to
// the same poll handler, which learns from its PollStatType argument which one was asked for.
inline const std::string kSummation = kPkg + "messaging.PullSummationStatsRequestMsg";
inline const std::string kOverwrite = kPkg + "messaging.PullOverwriteStatsRequestMsg";
inline const std::string kOnDemand = kPkg + "messaging.OnDemandStatsRequestMsg";

// Which operations ran, by name.
struct Calls {
    // Holds an entry just for operations that ran, so a test can compare the whole map and notice
    // calls it didn't expect.
    std::map<std::string, int> counts;
    void Add(const std::string& name) { ++counts[name]; }
    // Looks the name up without inserting it. A plain map subscript would add a zero entry and
    // spoil later comparisons of the whole map.
    int operator[](const std::string& name) const {
        auto it = counts.find(name);
        return it == counts.end() ? 0 : it->second;
    }
};

// Port status, MAC table and VTEP table calls are counted, but nothing is added to their output
// lists.
class L2Probe : public BaseL2Vertical {
public:
    // Overriding one overload hides the base's others from lookup in this class; the
    // using-declaration that follows makes them visible again. The L3 and load balancer probes do
    // the same.
    void UpdateOnDemandStatistics(const ContextList&, StorePtr) override { calls.Add("onDemand"); }
    using BaseLogicalVertical::UpdateOnDemandStatistics;
    void UpdatePollStatistics(PollStatType, StorePtr) override { calls.Add("poll"); }
    void UpdateLogicalPortStatus(const Targets&,
                                 std::vector<boost::shared_ptr<agg::l2::HostLogicalPortStatusMsg>>&) override {
        calls.Add("portStatus");
    }
    // Returns whatever the test has put into status. It starts out empty, which means there is no
    // status to report, and the call itself isn't counted.
    boost::optional<StatusPtr> GetLogicalPortStateGenericRuntimeMsg() override { return status; }
    void UpdateMacTable(const Targets&, std::vector<boost::shared_ptr<agg::l2::MacTableMsg>>&) override {
        calls.Add("macTable");
    }
    void UpdateVtepTable(const Targets&, std::vector<boost::shared_ptr<agg::l2::VtepTableMsg>>&) override {
        calls.Add("vtepTable");
    }
    boost::optional<StatusPtr> status;
    Calls calls;
};

// Only the pure operations: everything else keeps the base's default.
class L3Probe : public BaseL3Vertical {
public:
    void UpdateOnDemandStatistics(const ContextList&, StorePtr) override {}
    using BaseLogicalVertical::UpdateOnDemandStatistics;
    void UpdatePollStatistics(PollStatType, StorePtr) override {}
    // Pushes one empty message, so a test can tell an overridden operation, with a payload of one,
    // from a base default that adds nothing.
    void UpdateLogicalRouterPortArpTable(const Targets&, Out<agg::l3::LogicalRouterPortArpTableMsg>& out) override {
        out.push_back(boost::make_shared<agg::l3::LogicalRouterPortArpTableMsg>());
    }
    void UpdateRouteTable(const Targets&, Out<agg::l3::RouteTableMsg>& out) override {
        out.push_back(boost::make_shared<agg::l3::RouteTableMsg>());
    }
};

// Pool status both counts and answers with a message, so a test can follow one call from the
// adapter to the payload list. The other pulls are counted and leave their output empty.
class LbProbe : public BaseLbVertical {
public:
    void UpdateOnDemandStatistics(const ContextList&, StorePtr) override {}
    using BaseLogicalVertical::UpdateOnDemandStatistics;
    void UpdatePollStatistics(PollStatType, StorePtr) override {}
    void UpdateLbPoolStatus(const Targets&, Out<agg::LbPoolStatusMsg>& out) override {
        calls.Add("pool");
        out.push_back(boost::make_shared<agg::LbPoolStatusMsg>());
    }
    void UpdateLbVirtualServerStatus(const Targets&, Out<agg::LbVirtualServerStatusMsg>&) override {
        calls.Add("virtualServer");
    }
    void UpdateLbServiceStatus(const Targets&, Out<agg::LbServiceStatusMsg>&) override { calls.Add("service"); }
    void UpdateHostLbServiceStatus(const Targets&, Out<agg::HostLbServiceStatusMsg>&) override {
        calls.Add("hostService");
    }
    boost::optional<StatusPtr> GetLbServiceStatusGenericRuntime() override { return boost::none; }
    // Returns true without looking at its arguments, so tests may pass null for both. The base
    // default seen in the L3 tests gives false, which keeps the two apart.
    bool LbServiceStatusGenericRuntimeDiff(const StatusPtr&, const StatusPtr&) override { return true; }
    Calls calls;
};

// Silent throughout: nothing is counted, so this probe serves to check which adapters exist and
// not which operations ran.
class TnProbe : public BaseTransportNodeStatusVertical {
public:
    void GetControlConnStatuses(const Targets&, Out<agg::ControlConnStatusesMsg>&) override {}
    boost::optional<StatusPtr> GetControlConnRuntimeStatus() override { return boost::none; }
    bool CompareControlConnRuntimeStatus(const StatusPtr&, const StatusPtr&) override { return true; }
    // The one answer a test can choose here; extended is empty unless the test fills it.
    boost::optional<RuntimeStatus> GetControlConnRuntimeStatusWithMetrics(const RuntimeStatusOptionsGet&) override {
        return extended;
    }
    bool CompareControlConnRuntimeStatusWithMetrics(const StatusPtr&, const StatusPtr&, RuntimeStatus&) override {
        return true;
    }
    void GetPnicBonds(const Targets&, Out<agg::PnicBondsMsg>&) override {}
    // No comparison is overridden for the bonds or the tunnels summary, so the base's own stays in
    // effect for those two.
    boost::optional<StatusPtr> GetPnicBondsRuntimeStatus() override { return boost::none; }
    void GetTunnelsSummary(const Targets&, Out<agg::TunnelsSummaryMsg>&) override {}
    boost::optional<StatusPtr> GetTunnelsSummaryRuntimeStatus() override { return boost::none; }
    void GetTunnelsStatus(const Targets&, Out<agg::TunnelsMsg>&) override {}
    boost::optional<RuntimeStatus> extended;
};

// The inherited constructor takes the vertical's name, which lets a test pick the name it
// registers under.
class FabricProbe : public FabricVertical {
public:
    using FabricVertical::FabricVertical;
    void CollectSoftwareStatus(const Targets&, std::vector<boost::shared_ptr<agg::SoftwareStatusMsg>>&) override {}
    boost::optional<StatusPtr> BuildEntityStatusUpdate() override { return boost::none; }
    bool CompareSoftwareStatus(const StatusPtr&, const StatusPtr&) override { return true; }
};

// Counts each operation under its own label, including the forms with metrics, so that a call to
// one of those would show up in the map.
class HostNodeProbe : public HostNodeStatusVertical {
public:
    using HostNodeStatusVertical::HostNodeStatusVertical;
    void GetNodeStatusProperties(const Targets&,
                                 std::vector<boost::shared_ptr<agg::node::NodeStatusPropertiesMsg>>&) override {
        calls.Add("properties");
    }
    // The call is counted even though the answer is empty, so a test can tell a handler that ran
    // with no status from one that was never reached.
    boost::optional<StatusPtr> GetRuntimeStatus() override {
        calls.Add("status");
        return boost::none;
    }
    bool CompareRuntimeStatus(const StatusPtr&, const StatusPtr&) override {
        calls.Add("compare");
        return true;
    }
    boost::optional<RuntimeStatus> GetRuntimeStatusWithMetrics(const RuntimeStatusOptionsGet&) override {
        calls.Add("statusWithMetrics");
        return boost::none;
    }
    bool CompareRuntimeStatusWithMetrics(const StatusPtr&, const StatusPtr&, RuntimeStatus&) override {
        calls.Add("compareWithMetrics");
        return true;
    }
    // Isn't prefixed with the tag, unlike the on-demand forms, so tests tell two probes' polls
    // apart by looking at each probe's own counter.
    void GetHostNodeInterfaceStatistics(PollStatType, StorePtr) override { calls.Add("poll"); }
    // With the tag set to "second " the entry becomes "second onDemand"; with the default empty
    // tag it is plain "onDemand". The overload for the new context type follows the same scheme.
    void GetOnDemandHostNodeInterfaceStatistics(const ContextList&, StorePtr) override { calls.Add(tag + "onDemand"); }
    void GetOnDemandHostNodeInterfaceStatistics(const ContextNewList&, StorePtr) override {
        calls.Add(tag + "onDemandNew");
    }
    std::string tag;  // marks which registration's on-demand handlers run
    Calls calls;
};

// Reports one rule target with two counters to every poll.
template <typename Base>
class RuleProbe : public Base {
public:
    using Base::Base;
    // Notes the poll type before using the store, so the order of polls is kept even if no target
    // is obtained. The store is dereferenced without a check and must not be null.
    void GetPollStatistics(PollStatType type, StorePtr store) override {
        types.push_back(type);
        // The store may decline to hand out a target, in which case both counters are left out.
        // The values are the same on every poll, so the difference between two polls into one
        // delta store would be zero.
        if (auto target = store->GetTargetStatsStore("rule-7", "FirewallRule", "", "")) {
            target->AddStat("hits", 40, false);
            target->AddStat("bytes", 5000, false);
        }
    }
    // Poll types in the order of arrival, which shows that one handler served both overwrite and
    // summation.
    std::vector<PollStatType> types;
};
using DfwProbe = RuleProbe<DFWVertical>;
using IdpsProbe = RuleProbe<IdpsVertical>;

}  // namespace vftest
