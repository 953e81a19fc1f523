// The transport-node vertical registered with an aggregation-service client on the sample host: the four pulls
// and the runtime statuses, read back from what the client sends.
#include <arpa/inet.h>

#include <boost/make_shared.hpp>

#include "../aggsvc/ClientTestSupport.h"
#include "NodeTestSupport.h"
#include "core/UuidMsg.h"
#include "proto/agg_runtime_status.pb.h"
#include "proto/agg_stats.pb.h"
#include "verticals/node/TransportNodeStatusReporter.h"

namespace nodetest {
namespace {

namespace msg = quorin::pyr::agg_service::messaging;

// The SmartNIC of the sample host; runtime statuses must carry this id as their entity.
const char* const kSampleSmartNic = "5f3c2a10-8e4b-4d71-9a26-0c7e1b94d3a8";
// Prefix of the type names used for the pulls; the messages sent back carry the same full name.
// The runtime statuses use a different, shorter prefix.
const std::string kMp = "com.quorin.pyr.management.agg_service.transport_node_status.";

// Ties a real status reporter to a test client whose sender keeps what would go out. Requests
// enter through ProcessReceivedMessage as serialized bytes, as if they had been received, and the
// answers are parsed back from the sender's payloads.
class AggServiceTest : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        std::string error;
        // The host is loaded before the reporters are built, because building them already opens
        // the control-path device, as the last test shows.
        ASSERT_TRUE(SimHost::Instance().LoadFile(PYR_SAMPLE_HOST, error)) << error;
        vertical_ = boost::make_shared<TransportNodeStatusReporter>(
            nullptr, boost::make_shared<PnicBondReporter>(), boost::make_shared<TunnelReporter>(),
            boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());
        client_ = boost::make_shared<aggtest::TestClient>(vertical_, boost::make_shared<aggtest::FakeStatusSource>());
        // The vertical is registered before the client is set up, so its message types are known
        // when the client starts.
        vertical_->Register(client_);
        ASSERT_EQ(client_->SetupAggServiceClient(nullptr, nullptr), 0);
    }
    void TearDown() override {
        // The client is stopped while the simulated host is still in place. The last test has
        // stopped it already, so Stop must bear a second call.
        client_->Stop();
        NodeTest::TearDown();
    }
    int Process(const std::string& typeId, const google::protobuf::MessageLite& request) {
        const std::string bytes = request.SerializeAsString();
        MsgMetadata metadata(typeId, "corr-1", "mp-reply");
        return client_->ProcessReceivedMessage(bytes.data(), static_cast<int>(bytes.size()), &metadata);
    }
    // Asks for one runtime status and unpacks it in two steps: the response message carries the
    // status as serialized bytes, which are parsed on their own. If a check fails, the result may
    // be an empty status without entities, so callers should check the entity count before they
    // index.
    agg::status::GenericRuntimeStatusUpdateMsg RuntimeStatus(const std::string& type) {
        msg::GenericRuntimeStatusRequestMsg request;
        request.set_target_type(type);
        // Earlier requests in the same test have left messages behind, so the wait is for one more
        // than were there before, and the newest is the answer.
        const size_t before = client_->sender->All().size();
        EXPECT_EQ(Process("quorin.pyr.agg_service.messaging.GenericRuntimeStatusRequestMsg", request), 0);
        auto sent = client_->sender->WaitFor(before + 1);
        agg::status::GenericRuntimeStatusUpdateMsg status;
        msg::GenericRuntimeStatusResponseMsg response;
        EXPECT_EQ(sent.size(), before + 1);
        // The size is tested again because EXPECT_EQ goes on after a failure, and back() on an
        // empty list would be undefined.
        if (sent.size() == before + 1 && response.ParseFromString(sent.back().payload)) {
            EXPECT_TRUE(response.status_present()) << type;
            EXPECT_TRUE(status.ParseFromString(response.status()));
        }
        return status;
    }

    boost::shared_ptr<TransportNodeStatusReporter> vertical_;
    boost::shared_ptr<aggtest::TestClient> client_;
};

TEST_F(AggServiceTest, TheFourPulls) {
    msg::ClientDataRequestMsg request;
    // One request with four targets. The answers are expected as four separate messages in this
    // order, which the indices below rely on.
    for (const char* type : {"ControlConnStatusesMsg", "PnicBondsMsg", "TunnelsSummaryMsg", "TunnelsMsg"}) {
        auto* entry = request.add_target_data_request();
        entry->set_target_type(kMp + type);
        entry->add_target_ids("tn");
    }
    ASSERT_EQ(Process("com.quorin.pyr.management.agg.messaging.ClientDataRequestMsg", request), 0);
    // The dispatcher thread is stopped before the list is read, so the count of four is taken when
    // it no longer adds messages.
    client_->StopQenDispatcherThread();
    auto sent = client_->sender->All();
    ASSERT_EQ(sent.size(), 4u);

    EXPECT_EQ(sent[0].typeId, kMp + "ControlConnStatusesMsg");
    agg::ControlConnStatusesMsg control;
    ASSERT_TRUE(control.ParseFromString(sent[0].payload));
    // No configuration database here: the channel never came up.
    EXPECT_EQ(control.status_summary().status(), 3);
    EXPECT_EQ(control.status_summary().num_down(), 1);

    EXPECT_EQ(sent[1].typeId, kMp + "PnicBondsMsg");
    agg::PnicBondsMsg bonds;
    ASSERT_TRUE(bonds.ParseFromString(sent[1].payload));
    // lag-a is listed as a bond of its own and again as a member of dvs-overlay-team, with the
    // same 3:2 in both places.
    EXPECT_EQ(Render(bonds), (std::vector<std::string>{
                                 "lag-a:3:2:1(qnic2:1:1,qnic3:2:1)",
                                 "dvs-overlay-team:3:2:1(lag-a:3:2,uplink-1:1:1,uplink-2:2:1)",
                             }));
    EXPECT_EQ(bonds.status_summary().status(), 2);
    // Both bonds count as degraded, lag-a and the team that contains it, and the summary takes
    // status 2 from them.
    EXPECT_EQ(bonds.status_summary().num_degraded(), 2);

    EXPECT_EQ(sent[2].typeId, kMp + "TunnelsSummaryMsg");
    agg::TunnelsSummaryMsg summary;
    ASSERT_TRUE(summary.ParseFromString(sent[2].payload));
    const auto& groups = summary.tunnel_status_summary();
    // One tunnel up and one down put the overlay group at status 2. The EVPN group is judged apart
    // from it and has status 1.
    EXPECT_EQ(groups.overlay_status().status(), 2);
    EXPECT_EQ(groups.overlay_status().num_up(), 1);
    EXPECT_EQ(groups.overlay_status().num_down(), 1);
    EXPECT_EQ(groups.evpn_status().status(), 1);
    ASSERT_EQ(summary.remote_endpoints_size(), 3);
    // An IPv6 endpoint is carried as its 16 raw bytes, an IPv4 endpoint as a 32-bit number with
    // the first octet on top: 0xc0 is 192.
    EXPECT_EQ(summary.remote_endpoints(0).ipv6().size(), 16u);
    EXPECT_EQ(summary.remote_endpoints(1).ipv4(), 0xc000020bu);
    EXPECT_EQ(summary.remote_endpoints(2).ipv4(), 0xc000020cu);

    EXPECT_EQ(sent[3].typeId, kMp + "TunnelsMsg");
    agg::TunnelsMsg tunnels;
    ASSERT_TRUE(tunnels.ParseFromString(sent[3].payload));
    ASSERT_EQ(tunnels.tunnel_size(), 4);
    // The name holds both IPv4 ends as decimal numbers: 3221225985 is 0xc0000201, and 3221225995
    // is 0xc000020b, the second remote endpoint of the summary above.
    EXPECT_EQ(tunnels.tunnel(0).name(), "tunnel3221225985-3221225995");
    EXPECT_EQ(tunnels.tunnel(0).egress_interface(), "qrk0");
    EXPECT_EQ(tunnels.tunnel(0).remote_node_id(), 4660u);
    EXPECT_EQ(tunnels.tunnel(1).status(), 2);
    // The field must be absent, not merely zero, so a reader can tell an unknown state from a
    // reported one.
    EXPECT_FALSE(tunnels.tunnel(2).bfd().has_state());
    // For EVPN the name is the prefix followed by both IPv6 ends in text, with zero groups written
    // out. Code that matches tunnels by name depends on this spelling.
    EXPECT_EQ(tunnels.tunnel(3).name(), "evpn2001:db8:0:1:0:0:0:1-2001:db8:0:2:0:0:0:11");
    EXPECT_EQ(tunnels.tunnel(3).egress_interface(), "qrk1");
    EXPECT_EQ(tunnels.tunnel(3).remote_node_id_marker(), 3);
}

TEST_F(AggServiceTest, RuntimeStatusesNameTheSmartNic) {
    for (const char* type : {"quorin.pyr.agg_service.ControlConnStatusesMsg", "quorin.pyr.agg_service.PnicBondsMsg",
                             "quorin.pyr.agg_service.TunnelsSummaryMsg"}) {
        // Puts the type into failure messages, including those raised inside RuntimeStatus.
        SCOPED_TRACE(type);
        agg::status::GenericRuntimeStatusUpdateMsg status = RuntimeStatus(type);
        ASSERT_EQ(status.entity_status_size(), 1);
        EXPECT_EQ(pyr::UuidMsgToString(status.entity_status(0).entity_id()), kSampleSmartNic);
    }
    // The runtime status has to agree with the pulls: two bonds here and three remote endpoints
    // below, as in the test above.
    EXPECT_EQ(RuntimeStatus("quorin.pyr.agg_service.PnicBondsMsg").entity_status(0).pnic_bonds().pnic_bond_size(), 2);
    EXPECT_EQ(RuntimeStatus("quorin.pyr.agg_service.TunnelsSummaryMsg")
                  .entity_status(0)
                  .tunnels_summary()
                  .remote_endpoints_size(),
              3);
}

TEST_F(AggServiceTest, WithoutTheControlPathDeviceTheBondsAnswerEmpty) {
    // The fixture's client and vertical were built with a working device, so they are left aside.
    // A second vertical is built once the fault is set, to meet it during construction.
    client_->Stop();
    SimHost::Instance().UpdateSwitching([](SwitchingState& s) { s.faults.tqdOpenErrno = ENODEV; });
    auto vertical = boost::make_shared<TransportNodeStatusReporter>(
        nullptr, boost::make_shared<PnicBondReporter>(), boost::make_shared<TunnelReporter>(),
        boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());
    // The failed open is logged while the vertical is being built and does not keep it from being
    // used.
    EXPECT_TRUE(HasRecord("ERROR", "QEN12104",
                          "[Heatmap][ConnectTQD] Cannot connect to char dev /tqfs/devices/char/qrkdriver/tqd\n"));
    std::vector<boost::shared_ptr<agg::PnicBondsMsg>> out;
    vertical->GetPnicBonds({}, out);
    // The pull still yields one message. It has no bonds and zero counts, yet its status is 3, so
    // a reader cannot take the missing data for a healthy node.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->pnic_bond_size(), 0);
    EXPECT_EQ(out[0]->status_summary().num_up() + out[0]->status_summary().num_down() +
                  out[0]->status_summary().num_degraded(),
              0);
    EXPECT_EQ(out[0]->status_summary().status(), 3);
    // The device comes back: the next pull opens it.
    SimHost::Instance().UpdateSwitching([](SwitchingState& s) { s.faults.tqdOpenErrno = 0; });
    // The first answer is dropped so that out[0] below can only be the new one.
    out.clear();
    vertical->GetPnicBonds({}, out);
    EXPECT_EQ(out[0]->pnic_bond_size(), 2);
}

}  // namespace
}  // namespace nodetest
