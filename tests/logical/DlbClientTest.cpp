// The load-balancer vertical behind an aggregation-service client: requests in, decoded replies out.
#include "../aggsvc/AggTestSupport.h"
#include "../aggsvc/ClientTestSupport.h"
#include "../aggsvc/ReplyDecode.h"
#include "DlbTestSupport.h"
#include "Eventually.h"
#include "platform/host/SNDemuxUtil.h"
#include "proto/agg_service_status.pb.h"
#include "verticals/logical/DlbExporter.h"

namespace {

namespace msg = quorin::pyr::agg_service::messaging;
using namespace dlbtest;

// Puts the exporter behind a test client and drives it with serialized requests, as the service
// would. Process hands the bytes to the client, the client dispatches to the exporter registered
// with it, and the reply is picked up from the client's fake sender and decoded. The simulated
// host supplies one full service, so the expected counters match those of the agent's tests.
class DlbClientTest : public aggtest::AggTest {
protected:
    void SetUp() override {
        AggTest::SetUp();
        pyr::sim::SimHost::Instance().Reset();
        SetPlacement(3);
        SetServices({FullService()});
        // Services and placement are loaded before this, because the exporter's status cache
        // starts reading the host once it is built. Registration then comes before the client is
        // set up.
        exporter_ = boost::make_shared<DlbExporter>(boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());
        client_ = boost::make_shared<aggtest::TestClient>(exporter_, boost::make_shared<aggtest::FakeStatusSource>());
        exporter_->Register(client_);
        ASSERT_EQ(client_->SetupAggServiceClient(nullptr, nullptr), 0);
    }
    void TearDown() override {
        // The client stops first so that no request is running when the exporter goes, and the
        // host is reset after both.
        client_->Stop();
        client_.reset();
        exporter_.reset();
        pyr::sim::SimHost::Instance().Reset();
        AggTest::TearDown();
    }
    int Process(const std::string& typeId, const google::protobuf::MessageLite& request) {
        std::string bytes = request.SerializeAsString();
        MsgMetadata meta(typeId, "corr-1", "mp-reply");
        return client_->ProcessReceivedMessage(bytes.data(), static_cast<int>(bytes.size()), &meta);
    }
    static std::vector<int64_t> Values(const wire::Target& target) {
        std::vector<int64_t> values;
        for (const wire::Counter& counter : target.counters) {
            EXPECT_EQ(counter.index.value_or(-1), static_cast<int32_t>(values.size()));
            // A missing value becomes -2, which stays distinct from the -1 the exporter writes
            // into slots without a counter. The check above it requires indexes that run from 0
            // without gaps.
            values.push_back(counter.intValue.value_or(-2));
        }
        return values;
    }

    boost::shared_ptr<DlbExporter> exporter_;
    boost::shared_ptr<aggtest::TestClient> client_;
};

TEST_F(DlbClientTest, AServiceQueryAnswersTheServiceItsVirtualServersPoolsAndMembers) {
    msg::OnDemandStatsRequestMsg request;
    auto* target = request.add_target_request();
    target->set_target_type("LbService");
    target->mutable_target_id()->set_string_id(Service(1));
    target->mutable_parent_id()->set_string_id(Service(1));
    target->set_stat_type(1);
    ASSERT_EQ(Process("com.quorin.pyr.management.agg.messaging.OnDemandStatsRequestMsg", request), 0);
    // The reply comes through the sender and not from Process, so the test waits for it.
    auto sent = client_->sender->WaitFor(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].typeId, "com.quorin.pyr.management.agg.messaging.OnDemandStatsResponseMsg");
    wire::Response response = wire::DecodeStatsEnvelope(sent[0].payload);

    // One request of type 1 is answered by three collections: type 3 for the service, 4 for the
    // virtual servers, and 6 for pools and members together.
    const wire::Collection* services = response.ByStatType(3);
    ASSERT_NE(services, nullptr);
    EXPECT_EQ(services->parentId.value_or(""), Service(1));
    ASSERT_NE(services->Find(Service(1)), nullptr);
    EXPECT_EQ(Values(*services->Find(Service(1))), (std::vector<int64_t>{-1, 101, 103, 102, 104, -1, -1, -1, -1}));

    const wire::Collection* servers = response.ByStatType(4);
    ASSERT_NE(servers, nullptr);
    EXPECT_EQ(servers->targets.size(), 2u);
    ASSERT_NE(servers->Find(VirtualServer(2)), nullptr);
    // The expected vector has 1 + 12 + 3 = 16 slots: a leading -1, the mapped counters and three
    // unused ones.
    std::vector<int64_t> expected{-1};
    for (int64_t c : Mapped(2000)) {
        expected.push_back(c);
    }
    expected.insert(expected.end(), {-1, -1, -1});
    EXPECT_EQ(Values(*servers->Find(VirtualServer(2))), expected);

    const wire::Collection* pools = response.ByStatType(6);
    ASSERT_NE(pools, nullptr);
    std::set<std::string> ids;
    for (const wire::Target& t : pools->targets) {
        ids.insert(t.id.value_or(""));
        EXPECT_EQ(t.counters.size(), 16u);
    }
    // Compared as a set, so the order of targets is left open here. Member m2 has no long text,
    // and its name ends after the short text.
    EXPECT_EQ(ids, (std::set<std::string>{Pool(1), Pool(1) + "__m1__10.0.0.1:80", Pool(1) + "__m2", Pool(2),
                                          Pool(2) + "__m3__10.0.0.3:53"}));
}

TEST_F(DlbClientTest, ServiceStatusPullWithItsPorts) {
    msg::ClientDataRequestMsg request;
    auto* entry = request.add_target_data_request();
    entry->set_target_type("quorin.pyr.agg_service.LbServiceStatusMsg");
    // The "__detail" suffix asks for the ports behind the counts; the reply's service_id comes
    // back without it.
    entry->add_target_ids(Service(1) + "__detail");
    ASSERT_EQ(Process("com.quorin.pyr.management.agg.messaging.ClientDataRequestMsg", request), 0);
    auto sent = client_->sender->WaitFor(1);
    ASSERT_EQ(sent.size(), 1u);
    quorin::pyr::agg_service::LbServiceStatusMsg status;
    ASSERT_TRUE(status.ParseFromString(sent[0].payload));
    EXPECT_EQ(status.service_id(), Service(1));
    EXPECT_EQ(status.service_status(), 9);
    ASSERT_EQ(status.service_status_detail_size(), 3);
    EXPECT_EQ(status.service_status_detail(0).instance_detail_size(), 2);
    // Details come as ready, not ready, conflict, so index 2 holds the port in conflict, port 4.
    EXPECT_EQ(status.service_status_detail(2).instance_detail(0).attachment_id(), Port(4));
}

}  // namespace
