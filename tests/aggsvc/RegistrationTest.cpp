/*
 * Checks how a TestClient files the handlers that a vertical registers. Handlers end up in
 * adapters keyed by the full name of the message type, with pull adapters and generic status
 * adapters kept apart. The tests register, fetch the adapter by key and either invoke it or ask
 * which handlers it holds, and they compare return codes and log records. Pull, status and poll
 * registrations refuse a second handler with -1005, while an on-demand registration replaces the
 * earlier one. The last test goes through the Register method of a logical vertical instead of
 * calling the client directly.
 */
#include <boost/bind/bind.hpp>

#include "AggTestSupport.h"
#include "ClientTestSupport.h"
#include "aggsvc/VerticalAdapter.h"
#include "monitoring/VigClientWrapper.h"
#include "proto/agg_l3.pb.h"
#include "proto/agg_service_status.pb.h"
#include "verticals/framework/BaseLogicalVertical.h"

namespace aggtest {
namespace {

using namespace boost::placeholders;
using quorin::pyr::agg_service::ControlConnStatusesMsg;
using quorin::pyr::agg_service::l3::RouteTableMsg;
using StatusPtr = AggServiceClient::StatusPtr;
using RouteAdapter = AggServiceClient::VerticalAdapter<RouteTableMsg>;
using ControlAdapter = AggServiceClient::VerticalAdapter<ControlConnStatusesMsg>;

// Written out as literals, not taken from the descriptors, so a renamed message or package makes
// the lookups fail.
const char* const kRoute = "quorin.pyr.agg_service.l3.RouteTableMsg";
const char* const kControl = "quorin.pyr.agg_service.ControlConnStatusesMsg";
const char* const kSummation = "quorin.pyr.agg_service.messaging.PullSummationStatsRequestMsg";
const char* const kOverwrite = "quorin.pyr.agg_service.messaging.PullOverwriteStatsRequestMsg";
const char* const kOnDemand = "quorin.pyr.agg_service.messaging.OnDemandStatsRequestMsg";

// What a vertical's bound operations look like to the registration templates.
class StatusVertical : public TestVertical {
public:
    using TestVertical::TestVertical;
    boost::optional<StatusPtr> Get() { return boost::none; }
    bool Compare(const StatusPtr&, const StatusPtr&) { return true; }
    // The extended pair differs in signature: the getter takes options and returns a
    // RuntimeStatus, and the comparer gets one as a third argument. Both pairs go through
    // RegisterGenericStatusHandler, and the argument types decide which kind of handler the
    // adapter holds.
    boost::optional<RuntimeStatus> GetExtended(const RuntimeStatusOptionsGet&) { return boost::none; }
    bool CompareExtended(const StatusPtr&, const StatusPtr&, RuntimeStatus&) { return true; }
};

class RegistrationTest : public AggTest {
protected:
    // Declared before client_, whose initializer uses vertical_ and wrapper_. The tests bind
    // handlers to the raw pointer from vertical_.get(), which owns nothing, so the vertical has to
    // outlive any call of them.
    boost::shared_ptr<StatusVertical> vertical_ = boost::make_shared<StatusVertical>("AggSvc-Routing");
    boost::shared_ptr<pyr::AggSvc::VigClientWrapper> wrapper_ = boost::make_shared<pyr::AggSvc::VigClientWrapper>();
    boost::shared_ptr<TestClient> client_ =
        boost::make_shared<TestClient>(vertical_, boost::make_shared<FakeStatusSource>(), wrapper_);

    // Which of two pull handlers the adapter filed under kRoute runs.
    int RunRoute() {
        // Needs a registered pull adapter, since the pointer from GetPullAdapter is used
        // unchecked. The handlers ignore both arguments and report through ran_, which stays 0 if
        // neither has run.
        std::vector<std::string> payloads;
        client_->GetPullAdapter(kRoute)->RunVerticalCb({}, payloads);
        return ran_;
    }
    int ran_ = 0;
};

TEST_F(RegistrationTest, SecondPullRegistrationIsRefusedAndTheFirstStays) {
    EXPECT_EQ(client_->RegisterPullHandler<RouteTableMsg>([this](auto&, auto&) { ran_ = 1; }), 0);
    EXPECT_EQ(client_->RegisterPullHandler<RouteTableMsg>([this](auto&, auto&) { ran_ = 2; }), -1005);
    EXPECT_EQ(Records("ERROR", "QEN10024"),
              std::vector<std::string>{"Vertical already has pullHandler registered: " + std::string(kRoute)});
    EXPECT_EQ(client_->PullAdapterCount(), 1u);
    EXPECT_EQ(RunRoute(), 1);
    EXPECT_TRUE(
        HasRecord("INFO", "", "App (AggSvc-Routing) registered status handler for msgType: " + std::string(kRoute)));
}

TEST_F(RegistrationTest, PullAndStatusOfOneTypeLiveInTwoAdapters) {
    EXPECT_EQ(client_->RegisterPullHandler<RouteTableMsg>([](auto&, auto&) {}), 0);
    EXPECT_EQ(client_->RegisterGenericStatusHandler<RouteTableMsg>(
                  boost::bind(&StatusVertical::Get, vertical_.get()),
                  boost::bind(&StatusVertical::Compare, vertical_.get(), _1, _2)),
              0);
    // The cast gives null both for a missing adapter and for one of another message type, so the
    // assertion below covers the two.
    auto* pull = dynamic_cast<RouteAdapter*>(client_->GetPullAdapter(kRoute));
    auto* status = dynamic_cast<RouteAdapter*>(client_->GetGenericAdapter(kRoute));
    ASSERT_TRUE(pull && status);
    EXPECT_NE(static_cast<void*>(pull), static_cast<void*>(status));
    EXPECT_TRUE(pull->HasPullHandler());
    EXPECT_FALSE(pull->HasStatusGetter() || pull->HasStatusComparer());
    EXPECT_TRUE(status->HasStatusGetter() && status->HasStatusComparer());
    EXPECT_FALSE(status->HasPullHandler() || status->HasExtendedStatusGetter());
    // A plain status adapter gets no health agent client, although client_ was built with
    // wrapper_.
    EXPECT_EQ(status->GetHealthAgentClient(), nullptr);
}

TEST_F(RegistrationTest, PlainThenExtendedStatusCollide) {
    EXPECT_EQ(client_->RegisterGenericStatusHandler<ControlConnStatusesMsg>(
                  boost::bind(&StatusVertical::Get, vertical_.get()),
                  boost::bind(&StatusVertical::Compare, vertical_.get(), _1, _2)),
              0);
    // Plain and extended handlers share one key per message type, so the second kind is refused
    // and the adapter keeps its plain getter.
    EXPECT_EQ(client_->RegisterGenericStatusHandler<ControlConnStatusesMsg>(
                  boost::bind(&StatusVertical::GetExtended, vertical_.get(), _1),
                  boost::bind(&StatusVertical::CompareExtended, vertical_.get(), _1, _2, _3)),
              -1005);
    EXPECT_EQ(Records("ERROR", "QEN10024"),
              std::vector<std::string>{"Vertical already has generic message pullHandler registered: " +
                                       std::string(kControl)});
    auto* adapter = dynamic_cast<ControlAdapter*>(client_->GetGenericAdapter(kControl));
    ASSERT_NE(adapter, nullptr);
    EXPECT_TRUE(adapter->HasStatusGetter());
    EXPECT_FALSE(adapter->HasExtendedStatusGetter());
}

TEST_F(RegistrationTest, ExtendedAdapterSharesTheClientsWrapper) {
    EXPECT_EQ(client_->RegisterGenericStatusHandler<ControlConnStatusesMsg>(
                  boost::bind(&StatusVertical::GetExtended, vertical_.get(), _1),
                  boost::bind(&StatusVertical::CompareExtended, vertical_.get(), _1, _2, _3)),
              0);
    auto* adapter = dynamic_cast<ControlAdapter*>(client_->GetGenericAdapter(kControl));
    ASSERT_NE(adapter, nullptr);
    // Compares pointers: the adapter holds the client's own wrapper, not another instance.
    EXPECT_EQ(adapter->GetHealthAgentClient(), wrapper_);
    EXPECT_TRUE(adapter->HasExtendedStatusGetter() && adapter->HasExtendedStatusComparer());
    EXPECT_FALSE(adapter->HasStatusGetter() || adapter->HasStatusComparer());
    EXPECT_TRUE(
        HasRecord("INFO", "", "App (AggSvc-Routing) register status handler for msgType: " + std::string(kControl)));

    // A client without a wrapper gives the adapter none.
    auto bare = boost::make_shared<TestClient>(vertical_, boost::make_shared<FakeStatusSource>());
    bare->RegisterGenericStatusHandler<ControlConnStatusesMsg>(
        [](const RuntimeStatusOptionsGet&) { return boost::optional<RuntimeStatus>(); },
        [](const StatusPtr&, const StatusPtr&, RuntimeStatus&) { return true; });
    auto* bareAdapter = dynamic_cast<ControlAdapter*>(bare->GetGenericAdapter(kControl));
    ASSERT_NE(bareAdapter, nullptr);
    EXPECT_TRUE(bareAdapter->HasExtendedStatusGetter());
    EXPECT_EQ(bareAdapter->GetHealthAgentClient(), nullptr);
}

TEST_F(RegistrationTest, BelowInfoASuccessfulRegistrationWritesNothing) {
    // One below info, which is 4. Records written while the fixture was set up are then cleared,
    // so the capture has to stay empty.
    pyr::Logger::logLevel = 3;
    capture_.Clear();
    EXPECT_EQ(client_->RegisterPullHandler<RouteTableMsg>([](auto&, auto&) {}), 0);
    EXPECT_TRUE(capture_.Entries().empty());
}

TEST_F(RegistrationTest, PollHandlerServesBothPullsOnceOnly) {
    int first = 0;
    int second = 0;
    // One call files the handler under both the summation and the overwrite request, so invoking
    // each adapter once brings first to 2. The second call is refused for both at once, with a
    // single record naming the two types.
    EXPECT_EQ(client_->RegisterStatsHandler([&](PollStatType, AggServiceClient::StorePtr) { ++first; }), 0);
    EXPECT_EQ(client_->RegisterStatsHandler([&](PollStatType, AggServiceClient::StorePtr) { ++second; }), -1005);
    EXPECT_EQ(Records("ERROR", "QEN10024"),
              std::vector<std::string>{"App (AggSvc-Routing) already has poll statistics handler registered for " +
                                       std::string(kSummation) + " or " + kOverwrite + " "});
    client_->GetPullAdapter(kSummation)->InvokePollHandler(PollStatType::SUMMATION, nullptr);
    client_->GetPullAdapter(kOverwrite)->InvokePollHandler(PollStatType::OVERWRITE, nullptr);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(HasRecord(
        "INFO", "", "App (AggSvc-Routing) registered summation stats handler for msgType: " + std::string(kSummation)));
    EXPECT_TRUE(HasRecord(
        "INFO", "", "App (AggSvc-Routing) registered overwrite stats handler for msgType: " + std::string(kOverwrite)));
}

TEST_F(RegistrationTest, OnDemandRegistrationReplacesItsHandlers) {
    std::vector<int> ran;
    // The inner lambdas copy id because it ends with the call of pair, while ran lives to the end
    // of the test. The sign tells which handler ran: id for the TargetContext list, -id for the
    // new list.
    auto pair = [&](int id) {
        return client_->RegisterOnDemandStatsHandler(
            [&ran, id](const AggServiceClient::TargetContextList&, AggServiceClient::StorePtr) { ran.push_back(id); },
            [&ran, id](const AggServiceClient::TargetContextNewList&, AggServiceClient::StorePtr) {
                ran.push_back(-id);
            });
    };
    EXPECT_EQ(pair(1), 0);
    // Succeeds where the other registrations return -1005. The adapter count stays 1, and invoking
    // both forms gives 2 and -2, so neither handler from pair(1) is left.
    EXPECT_EQ(pair(2), 0);
    EXPECT_EQ(client_->PullAdapterCount(), 1u);
    client_->GetPullAdapter(kOnDemand)->InvokeOnDemandHandler({}, nullptr);
    client_->GetPullAdapter(kOnDemand)->InvokeOnDemandHandlerNew({}, nullptr);
    EXPECT_EQ(ran, (std::vector<int>{2, -2}));
    EXPECT_EQ(capture_.Count("App (AggSvc-Routing) registered v1 on-demand stats handler for msgType: " +
                             std::string(kOnDemand)),
              2u);
}

// Overrides just the operations that the request adapters call and records the calls; it registers
// no pull or status handlers of its own.
class PlainLogicalVertical : public BaseLogicalVertical {
public:
    using BaseLogicalVertical::BaseLogicalVertical;
    // Overriding one overload hides the base's others of that name, so the using declaration below
    // brings them back into scope.
    void UpdateOnDemandStatistics(const std::vector<boost::shared_ptr<TargetContext>>&,
                                  boost::shared_ptr<IStatsStoreFactory>) override {
        ++onDemand;
    }
    using BaseLogicalVertical::UpdateOnDemandStatistics;
    void UpdatePollStatistics(PollStatType type, boost::shared_ptr<IStatsStoreFactory>) override {
        polls.push_back(type);
    }
    int onDemand = 0;
    std::vector<PollStatType> polls;
};

TEST_F(RegistrationTest, LogicalVerticalWithoutPullHandlersHasTheThreeRequestAdapters) {
    auto vertical = boost::make_shared<PlainLogicalVertical>("AggSvc-Lb");
    auto client = boost::make_shared<TestClient>(vertical, boost::make_shared<FakeStatusSource>());
    vertical->Register(client);
    EXPECT_TRUE(vertical->skipFirstDelta);
    EXPECT_STREQ(vertical->GetName(), "AggSvc-Lb");
    // Two adapters come from the poll handler, for summation and overwrite, and one from the
    // on-demand pair.
    EXPECT_EQ(client->PullAdapterCount(), 3u);
    EXPECT_EQ(client->GenericAdapterCount(), 0u);
    for (const char* key : {kSummation, kOverwrite, kOnDemand}) {
        EXPECT_NE(client->GetPullAdapter(key), nullptr) << key;
    }
    // The bound operations reach the derived vertical's overrides.
    client->GetPullAdapter(kSummation)->InvokePollHandler(PollStatType::SUMMATION, nullptr);
    client->GetPullAdapter(kOverwrite)->InvokePollHandler(PollStatType::OVERWRITE, nullptr);
    client->GetPullAdapter(kOnDemand)->InvokeOnDemandHandler({}, nullptr);
    client->GetPullAdapter(kOnDemand)->InvokeOnDemandHandlerNew({}, nullptr);
    EXPECT_EQ(vertical->polls, (std::vector<PollStatType>{PollStatType::SUMMATION, PollStatType::OVERWRITE}));
    // Two on-demand calls were made, but only the TargetContext form reaches this override; the
    // new form doesn't add to the count.
    EXPECT_EQ(vertical->onDemand, 1);
}

}  // namespace
}  // namespace aggtest
