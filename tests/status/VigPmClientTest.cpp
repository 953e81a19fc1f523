/*
 * Checks that calls made through a metrics client are recorded with their arguments and results,
 * and that status keys sort by vertical first. A test scripts results, calls the client, then
 * reads the record back. Record and script live outside the client, so the fixture resets them
 * before and after each test.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <map>

#include "monitoring/StatusSource.h"
#include "platform/vig/VigPmClient.h"
#include "platform/vig/VigPmClientControl.h"
#include "rpc/MonitoringProviderService.h"

namespace pyr::test {
namespace {

using namespace quorin::pyr::agg_service::status;

class VigPmClientTest : public ::testing::Test {
protected:
    void SetUp() override { vig::ResetVigStandIn(); }
    void TearDown() override { vig::ResetVigStandIn(); }
};

TEST_F(VigPmClientTest, RecordsEveryCallInOrder) {
    auto metrics = boost::make_shared<MetricsAgentMessage>();
    {
        // The inner block ends the client before the record is read, so its destructor is the
        // seventh call.
        vig::VigPmClient client("aggsvc-framework");
        client.SetProcessName("pyr-exporter");
        client.Start();
        EXPECT_EQ(client.SendMetric("tsdb.cpu", metrics), 0);
        client.Stop();
        client.StopProcessHeartbeat();
    }
    auto calls = vig::RecordedVigCalls();
    // Stops here on a wrong count, because the loop below indexes the seven names by record
    // position.
    ASSERT_EQ(calls.size(), 7u);
    const char* operations[] = {"VigPmClient", "SetProcessName",       "Start",       "SendMetric",
                                "Stop",        "StopProcessHeartbeat", "~VigPmClient"};
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].operation, operations[i]);
        EXPECT_EQ(calls[i].clientName, "aggsvc-framework");
    }
    EXPECT_EQ(calls[1].argument, "pyr-exporter");
    EXPECT_EQ(calls[3].argument, "tsdb.cpu");
    EXPECT_EQ(calls[3].metrics, metrics);
}

TEST_F(VigPmClientTest, SendMetricReturnsScriptedResultsThenTheDefault) {
    vig::VigPmClient client("c");
    vig::ScriptSendMetricResults({-1, 0, 7});
    // Takes over once the script is used up: calls four and five get -5.
    vig::SetDefaultSendMetricResult(-5);
    std::vector<int> results;
    for (int i = 0; i < 5; ++i) results.push_back(client.SendMetric("k", nullptr));
    EXPECT_EQ(results, (std::vector<int>{-1, 0, 7, -5, -5}));
    auto sends = vig::RecordedVigCalls("SendMetric");
    ASSERT_EQ(sends.size(), 5u);
    EXPECT_EQ(sends[0].result, -1);
    EXPECT_EQ(sends[4].result, -5);
}

// Tables keyed by the pair list a vertical's message types together, verticals ascending.
TEST(StatusKeyTest, OrdersByVerticalThenMessageType) {
    std::map<StatusSource::StatusKey, int> table;
    // Inserted highest first; each value is the rank its key should have when the map is walked.
    table[{VERTICAL_FABRIC_STATS, MSG_SOFTWARE_STATUS}] = 3;
    table[{VERTICAL_HOST_NODE_STATUS, MSG_PNIC_BONDS}] = 2;
    table[{VERTICAL_HOST_NODE_STATUS, MSG_NODE_STATUS_PROPERTIES}] = 1;
    std::vector<int> order;
    for (const auto& entry : table) order.push_back(entry.second);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace pyr::test
