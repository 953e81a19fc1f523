/*
 * Exercises the load balancer, fabric, host node and rule base verticals by registering probes
 * with test clients and then calling the bound adapters by hand. The usual path is to register,
 * check the log records and adapter counts, invoke an adapter, and see which probe operation ran.
 * The rule tests go further: they set up a client, feed counters through a summation pull into its
 * delta store, and read the encoded answer back, which shows how skipFirstDelta changes what is
 * reported.
 */
#include "TestVerticals.h"
#include "aggsvc/DiffStoreFactoryImpl.h"
#include "proto/agg_stats.pb.h"

namespace vftest {
namespace {

// The text doesn't tell a pull registration from a runtime-status one, so a type registered both
// ways yields two equal records.
std::string Registered(const std::string& app, const std::string& type) {
    return "App (" + app + ") registered status handler for msgType: " + kPkg + type;
}

class NodeAndRuleVerticalsTest : public aggtest::AggTest {
protected:
    // Each call makes a separate client with a status source of its own, so a test can start again
    // from an empty set of adapters.
    template <typename V>
    boost::shared_ptr<aggtest::TestClient> ClientOf(const boost::shared_ptr<V>& vertical) {
        return boost::make_shared<aggtest::TestClient>(vertical, boost::make_shared<aggtest::FakeStatusSource>());
    }
};

TEST_F(NodeAndRuleVerticalsTest, TheLoadBalancerRegistersFourPullsThenTheServiceStatus) {
    auto vertical = boost::make_shared<LbProbe>();
    auto client = ClientOf(vertical);
    EXPECT_STREQ(vertical->GetName(), "AggSvc-Lb");
    // Measured once the client exists and before Register, so that a reference kept by the
    // vertical would show as a higher count.
    long before = client.use_count();
    capture_.Clear();
    vertical->Register(client);
    EXPECT_EQ(client.use_count(), before) << "the base keeps no client";
    std::vector<std::string> info = Records("INFO");
    ASSERT_GE(info.size(), 5u);
    // LbServiceStatusMsg closes the list twice, first for its pull adapter and then for its
    // runtime status. Just the first five records are compared, since registration may log more
    // after them.
    EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + 5),
              (std::vector<std::string>{
                  Registered("AggSvc-Lb", "LbPoolStatusMsg"), Registered("AggSvc-Lb", "LbVirtualServerStatusMsg"),
                  Registered("AggSvc-Lb", "HostLbServiceStatusMsg"), Registered("AggSvc-Lb", "LbServiceStatusMsg"),
                  Registered("AggSvc-Lb", "LbServiceStatusMsg")}));
    // Four pull types plus the summation, overwrite and on-demand request adapters make seven.
    EXPECT_EQ(client->PullAdapterCount(), 7u);
    EXPECT_EQ(client->GenericAdapterCount(), 1u);

    std::vector<std::string> payloads;
    // An empty target list still reaches the bound operation, and the probe answers with one
    // message whatever the targets are.
    client->GetPullAdapter(kPkg + "LbPoolStatusMsg")->RunVerticalCb({}, payloads);
    EXPECT_EQ(payloads.size(), 1u);
    EXPECT_EQ(vertical->calls["pool"], 1);
    EXPECT_TRUE(client->GetGenericAdapter(kPkg + "LbServiceStatusMsg")->CompareRuntimeStatus(nullptr, nullptr));
}

TEST_F(NodeAndRuleVerticalsTest, AnEarlierVirtualServerAdapterFailsThatRegistrationOnly) {
    auto vertical = boost::make_shared<LbProbe>();
    auto client = ClientOf(vertical);
    bool earlierRan = false;
    // Takes the key before the vertical does. The first adapter under a key stays, so the
    // vertical's own attempt is refused while its other registrations go on.
    client->RegisterPullHandler<agg::LbVirtualServerStatusMsg>([&](auto&, auto&) { earlierRan = true; });
    capture_.Clear();
    vertical->Register(client);
    EXPECT_EQ(
        Records("ERROR", "QEN10024"),
        std::vector<std::string>{"Vertical already has pullHandler registered: " + kPkg + "LbVirtualServerStatusMsg"});
    // The total is still seven because the earlier adapter fills the place that the refused one
    // would have taken.
    EXPECT_EQ(client->PullAdapterCount(), 7u);
    EXPECT_EQ(client->GenericAdapterCount(), 1u);
    for (const char* type : {"LbPoolStatusMsg", "HostLbServiceStatusMsg", "LbServiceStatusMsg"}) {
        EXPECT_TRUE(HasRecord("INFO", "", Registered("AggSvc-Lb", type))) << type;
    }
    std::vector<std::string> payloads;
    // Running the adapter shows whose handler is bound: the lambda sets its flag and the probe's
    // counter stays at zero.
    client->GetPullAdapter(kPkg + "LbVirtualServerStatusMsg")->RunVerticalCb({}, payloads);
    EXPECT_TRUE(earlierRan);
    EXPECT_EQ(vertical->calls["virtualServer"], 0);
}

TEST_F(NodeAndRuleVerticalsTest, TheFabricBaseServesItsSoftwareStatusOnly) {
    auto vertical = boost::make_shared<FabricProbe>("FabricStats");
    auto client = ClientOf(vertical);
    EXPECT_STREQ(vertical->GetName(), "FabricStats");
    EXPECT_TRUE(vertical->skipFirstDelta);
    for (int level : {6, 5}) {
        SCOPED_TRACE(level);
        pyr::Logger::logLevel = level;
        // A fresh client is needed for each level, as a second registration on the same one would
        // be refused and would blur the counts.
        auto fresh = ClientOf(vertical);
        capture_.Clear();
        vertical->Register(fresh);
        // The opening record is written at level 6 and suppressed at level 5, while the adapters
        // are registered either way.
        EXPECT_EQ(capture_.Count("Fabric Registering callbacks"), level == 6 ? 1u : 0u);
        EXPECT_EQ(fresh->PullAdapterCount(), 1u);
        EXPECT_EQ(fresh->GenericAdapterCount(), 1u);
        EXPECT_NE(fresh->GetPullAdapter(kPkg + "SoftwareStatusMsg"), nullptr);
        EXPECT_NE(fresh->GetGenericAdapter(kPkg + "SoftwareStatusMsg"), nullptr);
    }
}

TEST_F(NodeAndRuleVerticalsTest, TheHostNodeBaseRegistersPlainStatusPollAndOnDemand) {
    auto vertical = boost::make_shared<HostNodeProbe>("HostNodeStatusVertical");
    auto client = ClientOf(vertical);
    // GetName gives a fixed short name here, whereas the name member carries the constructor
    // argument.
    EXPECT_STREQ(vertical->GetName(), "HostNode");
    EXPECT_EQ(vertical->name, "HostNodeStatusVertical");
    capture_.Clear();
    vertical->Register(client);
    EXPECT_TRUE(HasRecord("TRACE", "", "Registering callbacks "));
    EXPECT_TRUE(HasRecord("INFO", "", "Successfully registered callbacks "));
    // One status pull, two poll adapters and one on-demand adapter make four.
    EXPECT_EQ(client->PullAdapterCount(), 4u);
    EXPECT_EQ(client->GenericAdapterCount(), 1u);

    const std::string type = kPkg + "node.NodeStatusPropertiesMsg";
    std::vector<std::string> payloads;
    client->GetPullAdapter(type)->RunVerticalCb({}, payloads);
    AggServiceClient::Adapter* status = client->GetGenericAdapter(type);
    status->GetRuntimeStatus(true);
    status->CompareRuntimeStatus(nullptr, nullptr);
    // Null stores do no harm in these calls because HostNodeProbe counts the call and leaves the
    // store untouched.
    client->GetPullAdapter(kSummation)->InvokePollHandler(PollStatType::SUMMATION, nullptr);
    client->GetPullAdapter(kOverwrite)->InvokePollHandler(PollStatType::OVERWRITE, nullptr);
    client->GetPullAdapter(kOnDemand)->InvokeOnDemandHandler({}, nullptr);
    client->GetPullAdapter(kOnDemand)->InvokeOnDemandHandlerNew({}, nullptr);
    // The whole map is compared, so an unexpected operation would fail the test too. Poll stands
    // at 2 because summation and overwrite share one handler.
    EXPECT_EQ(vertical->calls.counts,
              (std::map<std::string, int>{
                  {"properties", 1}, {"status", 1}, {"compare", 1}, {"poll", 2}, {"onDemand", 1}, {"onDemandNew", 1}}))
        << "the forms with metrics are never bound";
}

// Pull, status and poll adapters belong to whoever came first, but on-demand handlers are
// overwritten without an error. After the second round one client therefore serves two verticals.
TEST_F(NodeAndRuleVerticalsTest, ASecondHostNodeRegistrationOnlyReplacesTheOnDemandHandlers) {
    auto vertical = boost::make_shared<HostNodeProbe>("HostNodeStatusVertical");
    auto client = ClientOf(vertical);
    vertical->Register(client);
    auto other = boost::make_shared<HostNodeProbe>("HostNodeStatusVertical");
    other->tag = "second ";
    capture_.Clear();
    other->Register(client);
    // The poll handler counts as one refusal although it serves two request adapters, so the total
    // is three and not four.
    EXPECT_EQ(Records("ERROR", "QEN10024").size(), 3u) << "pull, status and poll";
    EXPECT_TRUE(HasRecord("INFO", "", "Successfully registered callbacks "));
    EXPECT_EQ(client->PullAdapterCount(), 4u);
    EXPECT_EQ(client->GenericAdapterCount(), 1u);

    client->GetPullAdapter(kSummation)->InvokePollHandler(PollStatType::SUMMATION, nullptr);
    client->GetPullAdapter(kOnDemand)->InvokeOnDemandHandler({}, nullptr);
    client->GetPullAdapter(kOnDemand)->InvokeOnDemandHandlerNew({}, nullptr);
    // The poll still lands on the first probe, and both on-demand forms land on the second, whose
    // tag marks the entries.
    EXPECT_EQ(vertical->calls.counts, (std::map<std::string, int>{{"poll", 1}}));
    EXPECT_EQ(other->calls.counts, (std::map<std::string, int>{{"second onDemand", 1}, {"second onDemandNew", 1}}));
}

// The counters of one delta-store answer, "<target>: <name>=<delta> ..." per target (names in the store's order).
std::vector<std::string> DeltaAnswer(AggServiceClient& client) {
    quorin::pyr::agg_service::messaging::StatsResponseMsg response;
    // The function returns a value, so a fatal assertion can't be used here. On failure the test
    // is marked as failed and the lines are built from whatever the response holds.
    EXPECT_TRUE(client.GetDeltaStore()->EncodeResponse(&response));
    std::vector<std::string> lines;
    for (const auto& collection : response.target_type_stats()) {
        for (const auto& target : collection.target_stats()) {
            std::string line = target.target_id().string_id() + ":";
            for (const auto& counter : target.counters()) {
                // The cast to a signed type makes a negative delta print with its minus sign.
                line += " " + counter.name() + "=" + std::to_string(static_cast<int64_t>(counter.value()));
            }
            lines.push_back(line);
        }
    }
    return lines;
}

// Runs the same script for a rule probe at two log levels. Each round has its own capture,
// vertical and client, so the counts and recorded poll types start from nothing.
template <typename Probe>
void CheckRuleVertical(const std::string& name, const std::string& record) {
    for (int level : {6, 4}) {
        SCOPED_TRACE(name + " at level " + std::to_string(level));
        pyr::test::LogCapture capture;
        pyr::Logger::logLevel = level;
        auto vertical = boost::make_shared<Probe>(name);
        auto client =
            boost::make_shared<aggtest::TestClient>(vertical, boost::make_shared<aggtest::FakeStatusSource>());
        vertical->Register(client);
        EXPECT_EQ(capture.Count(record), level == 6 ? 1u : 0u);
        EXPECT_FALSE(vertical->skipFirstDelta);
        // Summation and overwrite are the two adapters; these verticals bind neither an on-demand
        // handler nor a runtime status.
        EXPECT_EQ(client->PullAdapterCount(), 2u);
        EXPECT_EQ(client->GenericAdapterCount(), 0u);
        client->GetPullAdapter(kOverwrite)
            ->InvokePollHandler(PollStatType::OVERWRITE, boost::make_shared<DiffStoreFactoryImpl>(false));
        // A new rule in a delta pull is reported with its full counters.
        ASSERT_EQ(client->SetupAggServiceClient(nullptr, nullptr), 0);
        // The delta store is fetched after SetupAggServiceClient has succeeded. The probe writes
        // its counters straight into it.
        client->GetPullAdapter(kSummation)->InvokePollHandler(PollStatType::SUMMATION, client->GetDeltaStore());
        EXPECT_EQ(vertical->types, (std::vector<PollStatType>{PollStatType::OVERWRITE, PollStatType::SUMMATION}));
        // With skipFirstDelta false, a target seen for the first time is reported in full: 5000
        // bytes and 40 hits. The probe adds hits first, yet bytes comes first in the answer,
        // because the order is the store's.
        EXPECT_EQ(DeltaAnswer(*client), std::vector<std::string>{"rule-7: bytes=5000 hits=40"});
        client->Stop();
        // The member client is touched just for probes derived from DFWVertical, so the template
        // also compiles for a base without one. Resetting it breaks the cycle between vertical and
        // client, which would otherwise outlive the round.
        if constexpr (std::is_base_of_v<DFWVertical, Probe>) {
            EXPECT_EQ(vertical->client, client);
            vertical->client.reset();
        }
    }
}

TEST_F(NodeAndRuleVerticalsTest, TheRuleVerticalsServeBothPollsThroughOneHandler) {
    CheckRuleVertical<DfwProbe>("DFWRuleStats", "DFW Registering callbacks");
    CheckRuleVertical<IdpsProbe>("IDPSRuleStats", "IDPS Registering callbacks");
}

TEST_F(NodeAndRuleVerticalsTest, ABaselineVerticalReportsNothingForANewTarget) {
    // The same poll on a vertical that skips first deltas: the flag, not the store, decides.
    auto vertical = boost::make_shared<aggtest::TestVertical>("FabricStats", true);
    auto client = ClientOf(vertical);
    // This probe is never registered. It merely supplies the rule-7 counters, so the data matches
    // the previous test and the skipFirstDelta flag of the client's vertical is what differs.
    DfwProbe rules("unused");
    client->RegisterStatsHandler([&](PollStatType type, StorePtr store) { rules.GetPollStatistics(type, store); });
    ASSERT_EQ(client->SetupAggServiceClient(nullptr, nullptr), 0);
    client->GetPullAdapter(kSummation)->InvokePollHandler(PollStatType::SUMMATION, client->GetDeltaStore());
    // Not even a line for rule-7 without counters may appear, while encoding the answer still has
    // to succeed.
    EXPECT_EQ(DeltaAnswer(*client), std::vector<std::string>{});
    client->Stop();
}

}  // namespace
}  // namespace vftest
