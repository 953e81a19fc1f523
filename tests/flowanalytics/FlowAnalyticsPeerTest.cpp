/*
 * Passes raw flow records to the registered flow analytics peer and checks that they reach the
 * fixture's aggregator through the Lumo manager, and that the peer reports the host UUID held by
 * that manager.
 */
#include <gtest/gtest.h>

#include "FlowFixture.h"
#include "dfw/DfwPeers.h"
#include "flowanalytics/LumoFlowAnalyticsPeer.h"

namespace pyr::lumo::test {
namespace {

class FlowAnalyticsPeerTest : public AggregatorTest {
protected:
    // Peer and host UUID are reached through statics and would outlive the test, so both are put
    // back before the base teardown.
    void TearDown() override {
        dfw::DfwPeers::SetFlowAnalytics(nullptr);
        CDFWLumoManager::GetInstance()->SetHostUuid("");
        AggregatorTest::TearDown();
    }
};

TEST_F(FlowAnalyticsPeerTest, PollCycleReachesTheManagersAggregator) {
    RegisterFlowAnalyticsPeer();
    Enable();
    // Two records laid end to end in one buffer, hence the count of 2.
    const std::string records = EndedTcp(1).Build() + EndedTcp(2, "10.0.0.1", "10.0.0.2", 1, 444).Build();
    dfw::DfwPeers::FlowAnalytics()->AddRecords(AsRecord(records), 2, Filter());
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 2u);

    CDFWLumoManager::GetInstance()->SetHostUuid("00000000-0000-0000-0000-00000000000b");
    EXPECT_EQ(dfw::DfwPeers::FlowAnalytics()->GetTransportNodeUuid(), "00000000-0000-0000-0000-00000000000b");

    // Without an aggregator (after the stop) the records go nowhere.
    CDFWLumoManager::GetInstance()->SetAggregator(nullptr);
    dfw::DfwPeers::FlowAnalytics()->AddRecords(AsRecord(records), 2, Filter());
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 2u);
}

}  // namespace
}  // namespace pyr::lumo::test
