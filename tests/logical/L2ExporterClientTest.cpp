// The layer-2 exporter behind an aggregation-service client: requests in, replies decoded from what it sends.
#include "ClientTestSupport.h"
#include "L2TestSupport.h"
#include "ReplyDecode.h"
#include "aggsvc/MsgMetadata.h"
#include "proto/agg_stats.pb.h"
#include "proto/messaging.pb.h"

namespace l2test {
namespace {

namespace msg = quorin::pyr::agg_service::messaging;

// Sends serialized requests through a registered client and decodes what its recording sender
// receives. SetUp describes one port and one segment to the simulated host and the database, and
// the port to the host agent as well, so that a reply can be checked against known values. A test
// hands a request to Process and then waits in Reply, or on the sender itself, for the answer.
class L2ClientTest : public L2Fixture {
protected:
    void SetUp() override {
        L2Fixture::SetUp();
        port_ = Uuid(1);
        segment_ = Uuid(1, 0xb);
        pyr::sim::LogicalSwitchingState state;
        pyr::sim::LogicalSwitchPort port;
        port.dvsId = DvsId(1);
        // The port's id doubles as its DVS port id. The agent's line below repeats the same DVS id
        // and port id, which lets the exporter match the host's port with the logical port.
        port.dvsPortId = port_;
        port.logicalPortId = port_;
        port.controlPath[3] = 40;  // offset 140: counters 1 and 3
        port.macLearning8 = 25;
        state.ports.push_back(port);
        pyr::sim::Segment segment;
        segment.vni = 9;
        // Three distinct values in two modules, so the on-demand test can check their order as
        // well: 7, 8, 9.
        segment.counters = {{"overlay", {{"rx_pkts", 7}, {"tx_pkts", 8}}}, {"arp", {{"requests", 9}}}};
        state.segments[9] = segment;
        state.overlaySwitches = {"overlay-0"};
        pyr::sim::BridgeEntry entry;
        entry.mac = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
        entry.value = 5;
        // The segment was copied into the map above, so the bridge table is set on the map's
        // entry; a change to the local variable would no longer reach the state.
        state.segments[9].bridge = {entry};
        pyr::sim::SimHost::Instance().SetLogicalSwitching(state);
        StartAgent(std::string(kHeader) + PortLine(port_, "up", DvsId(1), port_));
        Build();
        AddPort(port_);
        AddSegment(segment_, 9);
        client_ = boost::make_shared<aggtest::TestClient>(exporter_, boost::make_shared<aggtest::FakeStatusSource>());
        // The exporter and the client now refer to each other; TearDown undoes this with
        // ReleaseClient.
        exporter_->Register(client_);
        ASSERT_EQ(client_->SetupAggServiceClient(nullptr, nullptr), 0);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so either pointer may
        // still be null. The client is stopped before the exporter lets go of it, and both steps
        // come before the base fixture's teardown.
        if (client_) {
            client_->Stop();
        }
        if (exporter_) {
            exporter_->ReleaseClient();
        }
        client_.reset();
        L2Fixture::TearDown();
    }

    // The request's type travels in the metadata, not in the bytes, so typeId has to name the type
    // of the message passed. A failed ASSERT leaves only this helper; the test goes on and then
    // fails at its missing reply.
    void Process(const std::string& typeId, const google::protobuf::MessageLite& request) {
        const std::string bytes = request.SerializeAsString();
        MsgMetadata meta(typeId, "corr-1", "mp-reply");
        ASSERT_EQ(client_->ProcessReceivedMessage(bytes.data(), static_cast<int>(bytes.size()), &meta), 0);
    }
    // Replies are counted from 1. If fewer than n arrive, the expectation fails and an empty reply
    // is returned, so no index runs past the end.
    aggtest::RecordingSender::Reply Reply(size_t n) {
        auto sent = client_->sender->WaitFor(n);
        EXPECT_GE(sent.size(), n);
        return sent.size() >= n ? sent[n - 1] : aggtest::RecordingSender::Reply{};
    }

    std::string port_;
    std::string segment_;
    boost::shared_ptr<aggtest::TestClient> client_;
};

TEST_F(L2ClientTest, ASummationPullAnswersThePortVectors) {
    msg::PullSummationStatsRequestMsg request;
    request.set_seq_num(1);
    request.set_last_ack(0);
    Process("com.quorin.pyr.management.agg.messaging.PullSummationStatsRequestMsg", request);
    auto reply = Reply(1);
    EXPECT_EQ(reply.typeId, "com.quorin.pyr.management.agg.messaging.SummationStatsResponseMsg");
    wire::Summation summation = wire::DecodeSummation(reply.payload);
    const wire::Collection* ports = summation.stats.ByStatType(1);
    ASSERT_NE(ports, nullptr);
    const wire::Target* target = ports->Find(port_);
    ASSERT_NE(target, nullptr);
    ASSERT_EQ(target->counters.size(), 36u);
    // Counters are numbered from 1, so counter n sits at index n - 1. A counter holds an integer
    // or a floating value; -1 stands for neither and matches none of the expected values.
    auto value = [&](int n) {
        const wire::Counter& c = target->counters[n - 1];
        return c.intValue ? static_cast<double>(*c.intValue) : c.value.value_or(-1);
    };
    // The control path value 40 shows in counters 1 and 3 and the MAC learning value 25 in counter
    // 25. Counter 2 was given no value and still has its place in the vector, as 0.
    EXPECT_EQ(value(1), 40);
    EXPECT_EQ(value(3), 40);
    EXPECT_EQ(value(25), 25);
    EXPECT_EQ(value(2), 0);
}

TEST_F(L2ClientTest, AnOnDemandRequestNamingAPortAndASegment) {
    msg::OnDemandStatsRequestMsg request;
    // The first element spells out its type because the list's element type is deduced from it;
    // the bare braces of the second are then converted to it.
    for (const auto& [id, type] : {std::pair<std::string, int>{port_, 1}, {segment_, 2}}) {
        auto* t = request.add_target_request();
        t->set_target_type(type == 1 ? "LogicalPort" : "LogicalSwitch");
        t->mutable_target_id()->set_string_id(id);
        t->set_stat_type(type);
    }
    Process("com.quorin.pyr.management.agg.messaging.OnDemandStatsRequestMsg", request);
    auto reply = Reply(1);
    EXPECT_EQ(reply.typeId, "com.quorin.pyr.management.agg.messaging.OnDemandStatsResponseMsg");
    wire::Response response = wire::DecodeStatsEnvelope(reply.payload);
    ASSERT_NE(response.ByStatType(1), nullptr);
    const wire::Target* port = response.ByStatType(1)->Find(port_);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->counters.size(), 36u);
    ASSERT_NE(response.ByStatType(2), nullptr);
    const wire::Target* segment = response.ByStatType(2)->Find(segment_);
    ASSERT_NE(segment, nullptr);
    ASSERT_EQ(segment->counters.size(), 3u);
    std::vector<double> values;
    for (const wire::Counter& c : segment->counters) {
        values.push_back(c.intValue ? static_cast<double>(*c.intValue) : c.value.value_or(-1));
    }
    EXPECT_EQ(values, (std::vector<double>{7, 8, 9}));
}

TEST_F(L2ClientTest, PortStatusAndMacTablePulls) {
    msg::ClientDataRequestMsg request;
    auto* status = request.add_target_data_request();
    status->set_target_type("quorin.pyr.agg_service.l2.HostLogicalPortStatusMsg");
    status->add_target_ids(port_);
    // Neither the agent nor the database has this port. It is still answered, with status 2,
    // because the request names it.
    status->add_target_ids(Uuid(2));
    auto* macs = request.add_target_data_request();
    macs->set_target_type("quorin.pyr.agg_service.l2.MacTableMsg");
    macs->add_target_ids(segment_);
    Process("com.quorin.pyr.management.agg.messaging.ClientDataRequestMsg", request);
    auto sent = client_->sender->WaitFor(2);
    ASSERT_EQ(sent.size(), 2u);
    // One request with two data targets gives two separate messages. Keying them by type keeps the
    // test independent of the order in which they were sent.
    std::map<std::string, std::string> byType;
    for (const auto& reply : sent) {
        byType[reply.typeId] = reply.payload;
    }
    l2::HostLogicalPortStatusMsg ports;
    ASSERT_TRUE(ports.ParseFromString(byType.at("quorin.pyr.agg_service.l2.HostLogicalPortStatusMsg")));
    ASSERT_EQ(ports.logical_port_states_size(), 2);
    EXPECT_EQ(ports.logical_port_states(0).logical_port_id(), port_);
    EXPECT_EQ(ports.logical_port_states(0).status(), 0);
    EXPECT_EQ(ports.logical_port_states(1).status(), 2);
    l2::MacTableMsg table;
    ASSERT_TRUE(table.ParseFromString(byType.at("quorin.pyr.agg_service.l2.MacTableMsg")));
    EXPECT_EQ(table.logical_switch_id(), segment_);
    ASSERT_EQ(table.entries_size(), 1);
    // Each byte is written as two upper-case hex digits with its leading zero kept: 0x0a becomes
    // "0A".
    EXPECT_EQ(table.entries(0).mac_address(), "0A:1B:2C:3D:4E:5F");
    EXPECT_EQ(table.entries(0).value(), 5u);
}

}  // namespace
}  // namespace l2test
