/*
 * Registers the eight base verticals together through the manager and compares the result with a
 * written-out table of adapters. RegisterAll builds the verticals, lets the manager create and
 * register one client for each, and collects those clients in the same order as the table. OpenAll
 * then sets up and opens every client, which passes the runtime-status adapters on to the status
 * source. One test uses a fake source that records what it is given, the other the real
 * implementation and its log. Three verticals keep their clients, so teardown has to undo those
 * links by hand.
 */
#include <memory>
#include <set>
#include <utility>

#include "../status/StatusTestSupport.h"
#include "TempPaths.h"
#include "TestVerticals.h"
#include "aggsvc/AggServiceMgr.h"
#include "monitoring/StatusSourceImpl.h"
#include "monitoring/VigClientWrapper.h"

namespace vftest {
namespace {

// What one vertical must have registered by the time its client is ready. The flags poll and
// onDemand stand for request adapters: poll adds two keys and onDemand adds one.
struct Expected {
    std::string name;
    std::vector<std::string> pulls;  // message types; the request adapters are added by kind below
    std::vector<std::string> generics;
    bool poll;
    bool onDemand;
    bool skipFirstDelta;
};

// The rows have to stay in the order of the verticals in RegisterAll, because the test pairs the
// two lists by index. A new vertical needs an entry in both.
std::vector<Expected> Registry() {
    const std::string l2 = kPkg + "l2.";
    const std::string l3 = kPkg + "l3.";
    return {
        {"AggSvc-L2-Switching",
         {l2 + "HostLogicalPortStatusMsg", l2 + "LogicalPortMacTableMsg", l2 + "MacTableMsg", l2 + "VtepTableMsg"},
         {l2 + "LogicalPortState"},
         true,
         true,
         true},
        {"AggSvc-Routing",
         {l3 + "LogicalRouterPortArpTableMsg",
          l3 + "RouteTableMsg",
          l3 + "MsrRouteTableMsg",
          l3 + "BgpNeighborMsg",
          l3 + "BgpNeighborAdvertisedRoutesMsg",
          l3 + "BgpNeighborRoutesMsg",
          l3 + "LogicalRoutersPerNodeMsg",
          l3 + "EdgeClusterStatusMsg",
          l3 + "McastRouteMsg",
          l3 + "McastIgmpMembershipMsg",
          l3 + "McastPimRpMappingMsg",
          l3 + "McastForwardTableMsg",
          l3 + "L2ForwarderStatusMsg",
          l3 + "L2ForwarderStatusPerNodeMsg",
          l3 + "L2ForwarderStatisticsMsg",
          l3 + "L2ForwarderRemoteMacsMsg",
          l3 + "NodeInterSiteStatisticsMsg",
          l3 + "BgpNeighborStatusPerNodeMsg",
          l3 + "OspfNeighborMsg",
          l3 + "OspfRouteMsg",
          l3 + "OspfDatabaseMsg",
          l3 + "FrrRouteCountMsg",
          l3 + "GreTunnelStatsMsg"},
         {l3 + "LogicalRouterStatusMsg", l3 + "EdgeClusterStatusMsg", l3 + "BgpNeighborStatusPerLrMsg",
          l3 + "L2ForwarderStatusMsg", l3 + "GreTunnelStatusMsg"},
         true,
         true,
         true},
        {"AggSvc-Lb",
         {kPkg + "LbPoolStatusMsg", kPkg + "LbVirtualServerStatusMsg", kPkg + "HostLbServiceStatusMsg",
          kPkg + "LbServiceStatusMsg"},
         {kPkg + "LbServiceStatusMsg"},
         true,
         true,
         true},
        {"TransportNodeStatusVertical",
         {kPkg + "ControlConnStatusesMsg", kPkg + "PnicBondsMsg", kPkg + "TunnelsSummaryMsg", kPkg + "TunnelsMsg"},
         {kPkg + "ControlConnStatusesMsg", kPkg + "PnicBondsMsg", kPkg + "TunnelsSummaryMsg"},
         false,
         false,
         true},
        {"FabricStats", {kPkg + "SoftwareStatusMsg"}, {kPkg + "SoftwareStatusMsg"}, false, false, true},
        {"HostNodeStatusVertical",
         {kPkg + "node.NodeStatusPropertiesMsg"},
         {kPkg + "node.NodeStatusPropertiesMsg"},
         true,
         true,
         true},
        {"DFWRuleStats", {}, {}, true, false, false},
        {"IDPSRuleStats", {}, {}, true, false, false},
    };
}

// The status source's tables: the vertical names and message types it takes.
const std::set<std::string> kStatusVerticals = {"HostNodeStatusVertical",
                                                "AggSvc-L2-Bridging",
                                                "AggSvc-L2-Switching",
                                                "AggSvc-Routing",
                                                "AggSvc-Vpn",
                                                "AggSvc-Lb",
                                                "FabricStats",
                                                "TransportNodeStatusVertical",
                                                "SimpleL2Vertical"};
// The tables are wider than the registry. Of these sixteen types twelve are registered by the
// eight bases; the bridge endpoint, the two VPN session types and the simple port state are not.
const std::set<std::string> kStatusTypes = {kPkg + "node.NodeStatusPropertiesMsg",
                                            kPkg + "l2.LogicalPortState",
                                            kPkg + "l2.BridgeEndpointStatusMsg",
                                            kPkg + "l3.L2ForwarderStatusMsg",
                                            kPkg + "l3.BgpNeighborStatusPerLrMsg",
                                            kPkg + "l3.LogicalRouterStatusMsg",
                                            kPkg + "vpn.L2VpnSessionStatusMsg",
                                            kPkg + "vpn.IpsecVpnSessionStatusMsg",
                                            kPkg + "LbServiceStatusMsg",
                                            kPkg + "SoftwareStatusMsg",
                                            kPkg + "ControlConnStatusesMsg",
                                            kPkg + "PnicBondsMsg",
                                            kPkg + "TunnelsSummaryMsg",
                                            kPkg + "simple.LogicalPortStateMsg",
                                            kPkg + "l3.GreTunnelStatusMsg",
                                            kPkg + "l3.EdgeClusterStatusMsg"};

class RegistryTest : public aggtest::AggTest {
protected:
    // The clients are stopped first, while their verticals and the manager still exist, and only
    // then are the references dropped.
    void TearDown() override {
        for (auto& client : clients_) {
            client->Stop();
        }
        // Vertical and client hold each other for the life of the process; a test ends the cycle.
        l2_->ReleaseClient();
        l3_->ReleaseClient();
        dfw_->client.reset();
        clients_.clear();
        manager_.reset();
        // The client factory was set through a static function, so manager state that isn't tied
        // to manager_ has to be reset as well before the next test.
        AggServiceMgr::ResetForTest();
        aggtest::AggTest::TearDown();
    }

    // The eight bases under their start-up names, each registered with a client of its own.
    void RegisterAll(const boost::shared_ptr<pyr::StatusSource::StatusSource>& source) {
        // The three verticals that keep their client are fixture members so that TearDown can
        // reach them; the others can be created in place. The names given here are the keys under
        // which the manager files the clients.
        const std::vector<boost::shared_ptr<Vertical>> verticals = {
            l2_,
            l3_,
            boost::make_shared<LbProbe>(),
            boost::make_shared<TnProbe>(),
            boost::make_shared<FabricProbe>("FabricStats"),
            boost::make_shared<HostNodeProbe>("HostNodeStatusVertical"),
            dfw_,
            boost::make_shared<IdpsProbe>("IDPSRuleStats")};
        // Through the manager, as the start-up does: it makes one client per vertical, keyed by name, and has each
        // vertical register with its own.
        AggServiceMgr::SetClientFactoryForTest([](const boost::shared_ptr<Vertical>& vertical,
                                                  const boost::shared_ptr<pyr::StatusSource::StatusSource>& s,
                                                  const boost::shared_ptr<pyr::AggSvc::VigClientWrapper>& wrapper) {
            return boost::make_shared<aggtest::TestClient>(vertical, s, wrapper);
        });
        // The factory must be installed before this point, as the clients are looked up right
        // after construction. The wrapper is passed as a null pointer.
        manager_ =
            std::make_unique<AggServiceMgr>(verticals, source, boost::shared_ptr<pyr::AggSvc::VigClientWrapper>());
        ASSERT_EQ(manager_->GetClients().size(), verticals.size());
        for (const auto& vertical : verticals) {
            // The lookup uses the name member and not GetName, which differs for the host node
            // vertical. The cast is needed because the manager hands out the base client type,
            // while the adapter checks work on TestClient.
            auto client = boost::dynamic_pointer_cast<aggtest::TestClient>(manager_->GetClients().at(vertical->name));
            ASSERT_NE(client, nullptr) << vertical->name;
            clients_.push_back(client);
        }
    }

    // Setup has to succeed before a client is opened. A failed setup ends the loop, so the later
    // clients stay unopened; a failed opening is noted and the loop goes on.
    void OpenAll() {
        for (auto& client : clients_) {
            ASSERT_EQ(client->SetupAggServiceClient(nullptr, nullptr), 0);
            EXPECT_EQ(client->OpenAggServiceClient(), 0);
        }
    }

    boost::shared_ptr<L2Probe> l2_ = boost::make_shared<L2Probe>();
    boost::shared_ptr<L3Probe> l3_ = boost::make_shared<L3Probe>();
    boost::shared_ptr<DfwProbe> dfw_ = boost::make_shared<DfwProbe>("DFWRuleStats");
    // Filled in the order of the verticals, which is what lets a test match entry i with row i of
    // the table.
    std::vector<boost::shared_ptr<aggtest::TestClient>> clients_;
    std::unique_ptr<AggServiceMgr> manager_;
};

TEST_F(RegistryTest, TheEightBasesRegisterTheirAdaptersUnderTheirKeys) {
    auto source = boost::make_shared<aggtest::FakeStatusSource>();
    RegisterAll(source);
    const std::vector<Expected> registry = Registry();
    ASSERT_EQ(clients_.size(), registry.size());
    size_t total = 0;
    // Checking the counts along with the keys catches both a missing adapter and an extra one.
    for (size_t i = 0; i < registry.size(); ++i) {
        const Expected& expected = registry[i];
        const AggServiceClient& client = *clients_[i];
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(client.GetVertical()->name, expected.name);
        EXPECT_EQ(client.GetVertical()->skipFirstDelta, expected.skipFirstDelta);
        std::vector<std::string> pulls = expected.pulls;
        if (expected.poll) {
            // One poll handler answers under two keys, so a vertical with polls gains two
            // adapters. L2 switching, for example, has 4 listed pulls plus 2 poll keys plus 1
            // on-demand key, 7 in all.
            pulls.push_back(kSummation);
            pulls.push_back(kOverwrite);
        }
        if (expected.onDemand) {
            pulls.push_back(kOnDemand);
        }
        EXPECT_EQ(client.PullAdapterCount(), pulls.size());
        EXPECT_EQ(client.GenericAdapterCount(), expected.generics.size());
        for (const std::string& key : pulls) {
            EXPECT_NE(client.GetPullAdapter(key), nullptr) << key;
        }
        for (const std::string& key : expected.generics) {
            EXPECT_NE(client.GetGenericAdapter(key), nullptr) << key;
        }
        total += client.PullAdapterCount() + client.GenericAdapterCount();
    }
    // Pull and status adapters per row add up as 8 + 31 + 8 + 7 + 2 + 5 + 2 + 2. Routing, for
    // instance, has 23 + 3 pulls and 5 statuses.
    EXPECT_EQ(total, 65u);
    // No key was claimed twice. This covers the whole registration, as the capture hasn't been
    // cleared since.
    EXPECT_TRUE(Records("ERROR", "QEN10024").empty());

    // Opening the clients hands every runtime-status adapter to the status source, under names it takes.
    OpenAll();
    // A set drops repeated pairs, so equal sizes of the set and the list prove that no pair was
    // handed over twice.
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& registration : source->registrations) {
        EXPECT_EQ(kStatusVerticals.count(registration.vertical), 1u) << registration.vertical;
        EXPECT_EQ(kStatusTypes.count(registration.msgType), 1u) << registration.msgType;
        pairs.emplace(registration.vertical, registration.msgType);
    }
    // Twelve is the sum of the generics column: 1 for L2, 5 for routing, 1 for the load balancer,
    // 3 for the transport node, 1 for fabric and 1 for the host node. The rule verticals have
    // none.
    EXPECT_EQ(source->registrations.size(), 12u);
    EXPECT_EQ(pairs.size(), 12u);
}

TEST_F(RegistryTest, TheStatusSourceTakesAllTwelveStatusPairs) {
    const pyr::test::TempDir temp("pyr-registry");
    ASSERT_FALSE(temp.path().empty());
    const char* root = temp.path().c_str();
    // Set before the status source is constructed, so that the source finds the temporary
    // directory as its root from the start.
    setenv("PYR_HOST_ROOT", root, 1);
    // A manual clock: no poll runs while the test looks at the registrations.
    auto source = boost::make_shared<pyr::StatusSource::StatusSourceImpl>(
        pyr::test::OnClock(std::make_shared<pyr::ManualClock>()));
    RegisterAll(source);
    // Drops what registration logged, so the checks below see the opening phase alone.
    capture_.Clear();
    OpenAll();
    const std::string suffix = " with StatusSource";
    size_t registered = 0;
    for (const std::string& text : Records("INFO")) {
        // A record counts when it has both the opening words and the suffix. The size check comes
        // first because the subtraction after it would wrap around on a shorter text. The boolean
        // result adds 0 or 1.
        registered += text.rfind("Successfully registered ", 0) == 0 && text.size() > suffix.size() &&
                      text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    EXPECT_EQ(registered, 12u);
    // The count alone would miss a record that complains about a pair, hence the separate check
    // that opening produced no warning.
    EXPECT_EQ(Records("WARNING"), std::vector<std::string>{});
    unsetenv("PYR_HOST_ROOT");
}

}  // namespace
}  // namespace vftest
