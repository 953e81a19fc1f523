// The distributed-routing vertical behind an aggregation-service client: requests in, decoded replies out.
#include <arpa/inet.h>

#include "../aggsvc/AggTestSupport.h"
#include "../aggsvc/ClientTestSupport.h"
#include "../aggsvc/ReplyDecode.h"
#include "L3TestSupport.h"
#include "core/UuidMsg.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/sim/SimHost.h"
#include "proto/agg_l3.pb.h"
#include "verticals/logical/L3Exporter.h"

namespace {

namespace msg = quorin::pyr::agg_service::messaging;
using pyr::sim::SimHost;

class L3ClientTest : public aggtest::AggTest {
protected:
    void SetUp() override {
        AggTest::SetUp();
        SimHost::Instance().Reset();
        pyr::sim::SmartNicState smartNic;
        smartNic.persona = 1;
        smartNic.activeSmartNics[{5, kLif1}] = {"sn-1"};
        smartNic.activeSmartNics[{5, kLif2}] = {"sn-1"};
        SimHost::Instance().SetSmartNic(smartNic);
        pyr::sim::RoutingState routing;
        pyr::sim::Router router;
        router.id = kRouter;
        for (const std::string& id : {kLif1, kLif2}) {
            pyr::sim::RouterLif lif;
            lif.id = id;
            // All counters of one interface have the same value, 1 or 2, so a sum shows how many
            // raw counters went into it, and the second interface always gives twice the first.
            lif.counters.fill(id == kLif1 ? 1 : 2);
            router.lifs.push_back(lif);
        }
        in_addr destination{};
        inet_pton(AF_INET, "10.0.1.0", &destination);
        // inet_pton leaves the destination in network byte order, so the /24 mask is converted to
        // match. The next hop is the destination address itself, reached through kLif1.
        router.routes.push_back({destination.s_addr, htonl(0xffffff00u), 0x10, {{destination.s_addr, kLif1}}, 0});
        routing.routers.push_back(router);
        SimHost::Instance().SetRouting(routing);
        // Registered before the client is set up, so the exporter already knows its client when
        // requests start.
        exporter_->Register(client_);
        ASSERT_EQ(client_->SetupAggServiceClient(nullptr, nullptr), 0);
    }
    void TearDown() override {
        // The client is stopped before the exporter lets go of it, and the simulated host is reset
        // only after both, while nothing should be reading it any more.
        client_->Stop();
        exporter_->ReleaseClient();
        SimHost::Instance().Reset();
        AggTest::TearDown();
    }
    // Passes a request to the client as if it had been received, with a fixed correlation id and
    // reply address. The return value only says whether the request was accepted; the answer
    // itself is read from client_->sender.
    int Process(const std::string& typeId, const google::protobuf::MessageLite& request) {
        std::string bytes = request.SerializeAsString();
        MsgMetadata meta(typeId, "corr-1", "mp-reply");
        return client_->ProcessReceivedMessage(bytes.data(), static_cast<int>(bytes.size()), &meta);
    }

    // Has to be declared before client_, whose initializer uses it.
    boost::shared_ptr<L3Exporter> exporter_ =
        boost::make_shared<L3Exporter>(nullptr, boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());
    boost::shared_ptr<aggtest::TestClient> client_ =
        boost::make_shared<aggtest::TestClient>(exporter_, boost::make_shared<aggtest::FakeStatusSource>());
};

TEST_F(L3ClientTest, ARouteTablePullIsAnsweredWithTheRoutersTable) {
    msg::ClientDataRequestMsg request;
    auto* entry = request.add_target_data_request();
    entry->set_target_type("quorin.pyr.agg_service.l3.RouteTableMsg");
    // The target id is the router's id followed by a filter after the semicolon. The reply is
    // expected to carry the bare router id and only the matching network.
    entry->add_target_ids(kRouter + ";network=10.0.1.0/24");
    ASSERT_EQ(Process("com.quorin.pyr.management.agg.messaging.ClientDataRequestMsg", request), 0);
    auto sent = client_->sender->WaitFor(1);
    // Stops the test if no reply came, since sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    quorin::pyr::agg_service::l3::RouteTableMsg table;
    ASSERT_TRUE(table.ParseFromString(sent[0].payload));
    EXPECT_EQ(pyr::UuidMsgToString(table.logical_router_id()), kRouter);
    ASSERT_EQ(table.routes_size(), 1);
    EXPECT_EQ(table.routes(0).route_type(), "CONNECTED");
    EXPECT_EQ(table.routes(0).network(), "10.0.1.0/24");
    EXPECT_EQ(table.routes(0).next_hop(), "10.0.1.0");
    EXPECT_EQ(pyr::UuidMsgToString(table.routes(0).logical_router_port()), kLif1);
}

TEST_F(L3ClientTest, ASummationPollAnswersTheRouterPortsSummaries) {
    msg::PullSummationStatsRequestMsg request;
    request.set_seq_num(1);
    request.set_last_ack(0);
    ASSERT_EQ(Process("com.quorin.pyr.management.agg.messaging.PullSummationStatsRequestMsg", request), 0);
    auto sent = client_->sender->WaitFor(1);
    ASSERT_EQ(sent.size(), 1u);
    wire::Summation reply = wire::DecodeSummation(sent[0].payload);
    // Values are gathered per interface across all collections in the order they arrive, so the
    // comparisons below also fix the order of the counters.
    std::map<std::string, std::vector<int64_t>> values;
    for (const wire::Collection& collection : reply.stats.collections) {
        EXPECT_EQ(collection.statType, 1);
        for (const wire::Target& target : collection.targets) {
            for (const wire::Counter& counter : target.counters) {
                // A counter without an integer shows up as -1, and a target without an id under
                // the empty key, so neither can pass for an expected value.
                values[target.id.value_or("")].push_back(counter.intValue.value_or(-1));
            }
        }
    }
    // RB and RP sum three counters, TB and TP two, RD and TD are one each.
    EXPECT_EQ(values[kLif1], (std::vector<int64_t>{3, 1, 3, 2, 1, 2}));
    // Each raw counter of this interface is 2, so a sum of three gives 6, a sum of two gives 4 and
    // a single counter gives 2.
    EXPECT_EQ(values[kLif2], (std::vector<int64_t>{6, 2, 6, 4, 2, 4}));
}

}  // namespace
