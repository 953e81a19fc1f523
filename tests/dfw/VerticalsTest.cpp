/*
 * Checks how the DFW and IDPS verticals register with an aggregation client and which rows of one
 * shared rule table each of them reports. The fixture loads two rows into the collector singleton;
 * a poll goes through the client's pull adapter into a store, whose encoded response is flattened
 * to text for comparison. Shared pointer counts show who keeps the client alive.
 */
#include <boost/make_shared.hpp>

#include "../aggsvc/ClientTestSupport.h"
#include "DfwFixture.h"
#include "aggsvc/ProtoStoreFactoryImpl.h"
#include "aggsvc/VerticalAdapter.h"
#include "verticals/dfw/DFWVerticalImpl.h"

namespace pyr::dfw::test {
namespace {

const char* const kSummation = "quorin.pyr.agg_service.messaging.PullSummationStatsRequestMsg";
const char* const kOverwrite = "quorin.pyr.agg_service.messaging.PullOverwriteStatsRequestMsg";

// Counters of the store a poll filled: "<collection>|<target>|<values>" per target.
std::vector<std::string> Polled(AggServiceClient& client, PollStatType type) {
    auto store = boost::make_shared<ProtoStoreFactoryImpl>();
    client.GetPullAdapter(type == PollStatType::SUMMATION ? kSummation : kOverwrite)->InvokePollHandler(type, store);
    quorin::pyr::agg_service::messaging::StatsResponseMsg response;
    EXPECT_TRUE(store->EncodeResponse(&response));
    std::vector<std::string> lines;
    for (const auto& collection : response.target_type_stats()) {
        for (const auto& target : collection.target_stats()) {
            std::string line = std::to_string(collection.stat_type()) + "|" + target.target_id().string_id() + "|";
            for (const auto& counter : target.counters()) {
                line += std::to_string(counter.int_value()) + " ";
            }
            lines.push_back(line);
        }
    }
    return lines;
}

class VerticalsTest : public DfwTest {
protected:
    void SetUp() override {
        DfwTest::SetUp();
        RuleStatsMap table;
        // The DFW vertical reports row 7 and the IDPS vertical row 9; the last value of the rows
        // differs, 0 against 4.
        table[7] = {10, 2000, 3, 4, 0};
        table[9] = {5, 6, 7, 8, 4};
        CDFWCollector::GetInstance()->SetStats(table);
    }
};

TEST_F(VerticalsTest, TheDfwVerticalServesBothPullsThroughOneHandler) {
    auto vertical = boost::make_shared<DFWVerticalImpl>("DFWRuleStats");
    auto client = boost::make_shared<aggtest::TestClient>(vertical, boost::make_shared<aggtest::FakeStatusSource>());
    // The registration text needs level 6; the IDPS case shows its counterpart missing at level 5.
    pyr::Logger::logLevel = 6;
    vertical->Register(client);
    EXPECT_EQ(Logged("DFW Registering callbacks"), 1u);
    EXPECT_STREQ(vertical->GetName(), "DFWRuleStats");
    EXPECT_FALSE(vertical->skipFirstDelta);
    EXPECT_EQ(vertical->client, client);
    EXPECT_EQ(client->PullAdapterCount(), 2u);
    EXPECT_EQ(client->GenericAdapterCount(), 0u);

    client->SetMPVersion(3, 2);
    // Row 7 is {10, 2000, 3, 4, 0}: the third and fourth values come out in the order 4, 3, and
    // three zeros follow.
    EXPECT_EQ(Polled(*client, PollStatType::SUMMATION), (std::vector<std::string>{"0|7|10 2000 4 3 0 0 0 "}));
    // The overwrite adapter is registered too, but the handler answers this type with a log record
    // and no data.
    EXPECT_TRUE(Polled(*client, PollStatType::OVERWRITE).empty());
    EXPECT_EQ(Logged("Got pull request for unknown/unsupported PollStatType: 0"), 1u);

    // A second registration is refused by the client; the first handler stays.
    capture.Clear();
    vertical->Register(client);
    EXPECT_EQ(Logged(ErrorTag("QEN10024")), 1u);
    EXPECT_EQ(client->PullAdapterCount(), 2u);
    vertical->client.reset();  // vertical and client hold each other for the life of the process
}

TEST_F(VerticalsTest, TheIdpsVerticalAnswersItsRulesAndKeepsNoClient) {
    auto vertical = boost::make_shared<IdpsVerticalImpl>("IDPSRuleStats");
    auto client = boost::make_shared<aggtest::TestClient>(vertical, boost::make_shared<aggtest::FakeStatusSource>());
    // Taken after the client is built, so a difference later could come only from Register.
    long before = client.use_count();
    pyr::Logger::logLevel = 5;
    vertical->Register(client);
    EXPECT_EQ(Logged("IDPS Registering callbacks"), 0u) << "a trivia record";
    EXPECT_EQ(client.use_count(), before);
    EXPECT_FALSE(vertical->skipFirstDelta);
    EXPECT_EQ(client->PullAdapterCount(), 2u);
    client->SetMPVersion(2, 1);
    // Row 9 is {5, 6, 7, 8, 4}; the third and fourth values swap here as well, but no zeros
    // follow.
    EXPECT_EQ(Polled(*client, PollStatType::SUMMATION), (std::vector<std::string>{"0|9|5 6 8 7 "}));
}

TEST_F(VerticalsTest, ADfwVerticalGoneReleasesItsClient) {
    auto vertical = boost::make_shared<DFWVerticalImpl>("DFWRuleStats");
    // The client is built on a different vertical. One built on the vertical under test would hold
    // it, and the reset below would not destroy it.
    auto client = boost::make_shared<aggtest::TestClient>(boost::make_shared<aggtest::TestVertical>("other"),
                                                          boost::make_shared<aggtest::FakeStatusSource>());
    long before = client.use_count();
    vertical->Register(client);
    EXPECT_EQ(client.use_count(), before + 1);
    vertical.reset();
    EXPECT_EQ(client.use_count(), before);
}

}  // namespace
}  // namespace pyr::dfw::test
