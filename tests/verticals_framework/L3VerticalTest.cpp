/*
 * Checks how the L3 base vertical registers with a client: which message types it binds, in which
 * order, with which log records, and what its handlers answer when a subclass supplies the bare
 * minimum. The tests drive an L3Probe against a TestClient, take their expectations from the
 * kOrder table, and read the log text back through the fixture's capture. Registration makes the
 * vertical keep its client, so the order of registering, checking and releasing matters
 * throughout.
 */
#include "TestVerticals.h"

namespace vftest {
namespace {

const std::string kL3 = "quorin.pyr.agg_service.l3.";
// A record's line carries a blank where its text ends in a newline.
const std::string kBegin = "Begin to register L3 vertical callbacks with MP ";
const std::string kDone = "Successfully registered L3 vertical callbacks with MP ";

// The registrations in their order: message type, and whether it is the runtime-status one.
const std::vector<std::pair<std::string, bool>> kOrder = {
    {"LogicalRouterPortArpTableMsg", false},
    {"RouteTableMsg", false},
    {"MsrRouteTableMsg", false},
    {"BgpNeighborMsg", false},
    {"BgpNeighborAdvertisedRoutesMsg", false},
    {"BgpNeighborRoutesMsg", false},
    {"LogicalRoutersPerNodeMsg", false},
    {"LogicalRouterStatusMsg", true},
    {"EdgeClusterStatusMsg", true},
    {"EdgeClusterStatusMsg", false},
    {"McastRouteMsg", false},
    {"McastIgmpMembershipMsg", false},
    {"McastPimRpMappingMsg", false},
    {"McastForwardTableMsg", false},
    {"L2ForwarderStatusMsg", false},
    {"L2ForwarderStatusPerNodeMsg", false},
    {"L2ForwarderStatisticsMsg", false},
    {"L2ForwarderRemoteMacsMsg", false},
    {"NodeInterSiteStatisticsMsg", false},
    {"BgpNeighborStatusPerNodeMsg", false},
    {"BgpNeighborStatusPerLrMsg", true},
    {"OspfNeighborMsg", false},
    {"OspfRouteMsg", false},
    {"OspfDatabaseMsg", false},
    {"L2ForwarderStatusMsg", true},
    {"FrrRouteCountMsg", false},
    {"GreTunnelStatusMsg", true},
    {"GreTunnelStatsMsg", false},
};

// The members are built in declaration order: client_ is constructed from vertical_, so vertical_
// has to stay declared first.
class L3VerticalTest : public aggtest::AggTest {
protected:
    // After a registration the vertical holds the client and the client holds the vertical.
    // Dropping the two fixture pointers alone would leave that pair alive, so the vertical lets go
    // of its client first.
    void TearDown() override {
        vertical_->ReleaseClient();
        aggtest::AggTest::TearDown();
    }
    // The info records of the registration, from the opening one on.
    std::vector<std::string> InfoFromBegin() const {
        // Records logged before the opening one are cut off. If the opening record is missing,
        // find returns the end and the result is empty, so the comparison in the test fails
        // instead of reading past the vector.
        std::vector<std::string> info = Records("INFO");
        auto begin = std::find(info.begin(), info.end(), kBegin);
        return std::vector<std::string>(begin, info.end());
    }
    boost::shared_ptr<L3Probe> vertical_ = boost::make_shared<L3Probe>();
    boost::shared_ptr<aggtest::TestClient> client_ =
        boost::make_shared<aggtest::TestClient>(vertical_, boost::make_shared<aggtest::FakeStatusSource>());
};

TEST_F(L3VerticalTest, TheRegistrationsAreLoggedInTheirOrderBetweenTheOpeningAndClosingRecords) {
    EXPECT_STREQ(vertical_->GetName(), "AggSvc-Routing");
    EXPECT_TRUE(vertical_->skipFirstDelta);
    // No client is held until RegisterPullHandlers stores one.
    EXPECT_FALSE(vertical_->GetClient());
    vertical_->RegisterPullHandlers(client_);
    std::vector<std::string> expected{kBegin};
    for (const auto& [type, status] : kOrder) {
        (void)status;
        // Both kinds of registration log the same text, so EdgeClusterStatusMsg and
        // L2ForwarderStatusMsg each appear twice in the expected list.
        expected.push_back("App (AggSvc-Routing) registered status handler for msgType: " + kL3 + type);
    }
    expected.push_back(kDone);
    EXPECT_EQ(InfoFromBegin(), expected);
    // The 28 rows of kOrder split into 23 pull adapters and 5 runtime-status ones.
    EXPECT_EQ(client_->PullAdapterCount(), 23u);
    EXPECT_EQ(client_->GenericAdapterCount(), 5u);
    for (const auto& [type, status] : kOrder) {
        // The two kinds are looked up separately, which is why one message type can be present in
        // both without a clash.
        EXPECT_NE(status ? client_->GetGenericAdapter(kL3 + type) : client_->GetPullAdapter(kL3 + type), nullptr)
            << type;
    }
}

// Registering again reports one error per row of kOrder, 23 pulls plus 5 statuses, and leaves the
// adapters from the first round in place.
TEST_F(L3VerticalTest, ASecondRegistrationIsRefusedTwentyEightTimesAndStillClosesItsRecords) {
    vertical_->RegisterPullHandlers(client_);
    // The count is taken after the first registration, so it already includes the vertical's own
    // reference.
    long held = client_.use_count();
    capture_.Clear();
    vertical_->RegisterPullHandlers(client_);
    EXPECT_EQ(client_.use_count(), held) << "the stored client is replaced by itself";
    EXPECT_EQ(Records("ERROR", "QEN10024").size(), 28u);
    EXPECT_EQ(InfoFromBegin(), (std::vector<std::string>{kBegin, kDone}));
    EXPECT_EQ(client_->PullAdapterCount(), 23u);
    EXPECT_EQ(client_->GenericAdapterCount(), 5u);
}

TEST_F(L3VerticalTest, BelowInfoItRegistersEverythingSilently) {
    pyr::Logger::logLevel = 3;
    capture_.Clear();
    vertical_->Register(client_);
    EXPECT_EQ(capture_.Lines(), std::vector<std::string>{});
    // Register adds the three request adapters, summation, overwrite and on-demand, to the 23
    // pulls, hence 26.
    EXPECT_EQ(client_->PullAdapterCount(), 26u);
    EXPECT_EQ(client_->GenericAdapterCount(), 5u);
}

TEST_F(L3VerticalTest, ThePureOperationsAloneLeaveEveryDefaultAnsweringNothing) {
    vertical_->Register(client_);
    size_t pulls = 0;
    size_t statuses = 0;
    // The same message is passed on both sides of the comparison, so a false answer comes from the
    // default and not from a difference in content.
    auto status = boost::make_shared<agg::status::GenericRuntimeStatusUpdateMsg>();
    for (const auto& [type, isStatus] : kOrder) {
        SCOPED_TRACE(type);
        if (isStatus) {
            AggServiceClient::Adapter* adapter = client_->GetGenericAdapter(kL3 + type);
            EXPECT_FALSE(adapter->GetRuntimeStatus(false));
            EXPECT_FALSE(adapter->CompareRuntimeStatus(status, status));
            ++statuses;
            continue;
        }
        std::vector<std::string> payloads;
        client_->GetPullAdapter(kL3 + type)->RunVerticalCb({boost::make_shared<PullTarget>("lr-1")}, payloads);
        // L3Probe pushes one empty message for each of these two types. The other 21 pull rows run
        // the base's defaults, which must leave the payload list empty.
        const bool pure = type == "LogicalRouterPortArpTableMsg" || type == "RouteTableMsg";
        EXPECT_EQ(payloads.size(), pure ? 1u : 0u);
        pulls += pure ? 0 : 1;
    }
    EXPECT_EQ(pulls, 21u);
    EXPECT_EQ(statuses, 5u);
}

TEST_F(L3VerticalTest, DestroyingTheVerticalReleasesItsClient) {
    // This client belongs to another vertical, so no ownership cycle forms and the count can fall
    // back as soon as the inner scope ends.
    auto client = boost::make_shared<aggtest::TestClient>(boost::make_shared<aggtest::TestVertical>("other"),
                                                          boost::make_shared<aggtest::FakeStatusSource>());
    long before = client.use_count();
    {
        L3Probe vertical;
        vertical.RegisterPullHandlers(client);
        EXPECT_EQ(client.use_count(), before + 1);
    }
    EXPECT_EQ(client.use_count(), before);
}

}  // namespace
}  // namespace vftest
