// Tunnels and their summary from the overlay library's BFD tables of the switches active on this unit.
#include <arpa/inet.h>

#include <boost/make_shared.hpp>

#include "NodeTestSupport.h"
#include "verticals/node/TransportNodeStatusReporter.h"

namespace nodetest {
namespace {

// The unit's own identifier. SetUp gives it to the simulated host and lists it among the places
// where id-a is active, which is what makes dvs-a count as active here.
const char* const kSelf = "5f3c2a10-8e4b-4d71-9a26-0c7e1b94d3a8";

// Builds one BFD table row. The colon test looks at local alone, so both addresses must be of the
// same family. The defaults make an overlay session that the summary counts as up; type 2 makes an
// EVPN one.
BfdSession Session(const std::string& local, const std::string& remote, uint16_t localState = 192, uint8_t type = 1) {
    BfdSession s;
    bool ipv6 = local.find(':') != std::string::npos;
    s.family = ipv6 ? 1 : 0;
    inet_pton(ipv6 ? AF_INET6 : AF_INET, local.c_str(), s.local);
    inet_pton(ipv6 ? AF_INET6 : AF_INET, remote.c_str(), s.remote);
    s.localState = localState;
    s.tunnelType = type;
    return s;
}

// A tunnel as "name status encap [qrk-NIC] bfd{state,diag,remote state,remote diag,flag,forwarding,kind}
// marker:value"; "-" for an unset field.
std::string Render(const agg::TunnelMsg& t) {
    // Presence is tested apart from the value, so a field set to 0 prints "0" and only an unset
    // one prints "-".
    auto field = [](bool has, long long value) { return has ? std::to_string(value) : std::string("-"); };
    const agg::BFDPropertiesMsg& b = t.bfd();
    return t.name() + " " + field(t.has_status(), t.status()) + " " + field(t.has_encap(), t.encap()) +
           (t.has_egress_interface() ? " [" + t.egress_interface() + "]" : "") + " bfd{" +
           field(b.has_state(), b.state()) + "," + field(b.has_diagnostic(), b.diagnostic()) + "," +
           field(b.has_remote_state(), b.remote_state()) + "," +
           field(b.has_remote_diagnostic(), b.remote_diagnostic()) + "," +
           field(b.has_diagnostic_flag(), b.diagnostic_flag()) + "," + field(b.has_forwarding(), b.forwarding()) + "," +
           field(b.has_tunnel_kind(), b.tunnel_kind()) + "} " +
           field(t.has_remote_node_id_marker(), t.remote_node_id_marker()) + ":" +
           field(t.has_remote_node_id(), static_cast<long long>(t.remote_node_id()));
}

// Turns a reported address back into text so that IPv4 and IPv6 endpoints can be compared in one
// list. With neither an IPv4 value nor exactly 16 IPv6 bytes the zeroed buffer gives an empty
// string.
std::string Endpoint(const quorin::pyr::IpAddressMsg& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.has_ipv4()) {
        // The message holds the IPv4 address as a host-order number, but inet_ntop reads
        // network-order bytes.
        uint32_t network = htonl(address.ipv4());
        inet_ntop(AF_INET, &network, text, sizeof text);
    } else if (address.ipv6().size() == 16) {
        inet_ntop(AF_INET6, address.ipv6().data(), text, sizeof text);
    }
    return text;
}

// Runs the reporter against the simulated host: dvs-a is active on this unit and dvs-b is on
// standby, so tests put the sessions to be reported in the first list and those to be skipped in
// the second.
class TunnelTest : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        pyr::sim::SmartNicState smartNic;
        smartNic.persona = 2;
        smartNic.smartNicUuid = kSelf;
        // An active list may name several units; it is enough that this one is among them. The
        // list of id-b names only another unit.
        smartNic.activeSmartNics[{1, "id-a"}] = {"another", kSelf};
        smartNic.activeSmartNics[{1, "id-b"}] = {"another"};
        SimHost::Instance().SetSmartNic(smartNic);
        // The null stands where the configuration-database client's holder goes; the tunnel calls
        // tested here work without it.
        reporter_ = boost::make_shared<TransportNodeStatusReporter>(
            nullptr, boost::make_shared<PnicBondReporter>(), boost::make_shared<TunnelReporter>(),
            boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());
    }
    // Replaces the whole switching state, so sessions and injected faults from an earlier call do
    // not stay.
    void SetSessions(const std::vector<BfdSession>& a, const std::vector<BfdSession>& b = {}) {
        SwitchingState state;
        state.switches = {Dvs("dvs-a", "id-a"), Dvs("dvs-b", "id-b")};
        state.switches[0].bfdSessions = a;
        state.switches[1].bfdSessions = b;
        // The key is the remote address as four raw bytes, here 192.0.2.11. The explicit length is
        // needed because the second byte is zero and would end a plain C string after one byte.
        state.switches[0].qrknics[std::string("\xc0\x00\x02\x0b", 4)] = "qrk0";
        // This name has 16 characters, one more than the reporter gives back: the tunnel shows
        // "qrk-sixteen-cha".
        state.switches[0].qrknics[std::string("\xc0\x00\x02\x0c", 4)] = "qrk-sixteen-char";
        SimHost::Instance().SetSwitching(state);
    }
    // Flattens the tunnels of all messages in report order. An empty result does not tell a
    // missing message from one without tunnels, so tests that care look at the message count
    // themselves.
    std::vector<std::string> Tunnels() {
        std::vector<boost::shared_ptr<agg::TunnelsMsg>> out;
        reporter_->GetTunnelsStatus({}, out);
        std::vector<std::string> texts;
        for (const auto& msg : out) {
            for (const auto& t : msg->tunnel()) {
                texts.push_back(Render(t));
            }
        }
        return texts;
    }
    agg::TunnelsSummaryMsg Summary() {
        std::vector<boost::shared_ptr<agg::TunnelsSummaryMsg>> out;
        reporter_->GetTunnelsSummary({}, out);
        EXPECT_EQ(out.size(), 1u);
        // EXPECT_EQ does not stop the test, so an empty result must not be dereferenced.
        return out.empty() ? agg::TunnelsSummaryMsg() : *out[0];
    }

    boost::shared_ptr<TransportNodeStatusReporter> reporter_;
};

TEST_F(TunnelTest, EachSessionIsOneTunnel) {
    BfdSession unknown = Session("192.0.2.1", "192.0.2.11");
    // For an overlay tunnel this flag leaves states, diagnostics, marker and node id unset, even
    // though a state and a value are present in the row.
    unknown.stateUnknown = 1;
    unknown.value = 5;
    // States are renumbered on the way out: 0, 64, 128 and 192 become 1, 2, 3 and 4. Diagnostics
    // move up by one, so the local 1 and remote 8 below become 2 and 9.
    BfdSession down = Session("192.0.2.1", "192.0.2.12", 64);
    down.remoteState = 128;
    down.localDiagnostic = 1;
    down.remoteDiagnostic = 8;
    down.flag = 1;
    // All bits set gives marker 3 and no node id, whereas 0x1234 below gives marker 1 and the id
    // 4660.
    down.value = ~0ull;
    BfdSession adminDown = Session("192.0.2.1", "192.0.2.13", 0);
    adminDown.localDiagnostic = 6;
    adminDown.value = 0x1234;
    // The same local state 0 gives status 2 for an EVPN tunnel but status 0 for the overlay tunnel
    // above.
    BfdSession evpnAdminDown = Session("2001:db8::", "2001:db8::2", 0, 2);
    evpnAdminDown.remoteState = 0;
    BfdSession evpnUnknown = Session("2001:db8::", "2001:db8:0:1::2", 192, 2);
    // Unlike for the overlay tunnel, the flag changes nothing here: the row still shows status 1
    // and both states as 4.
    evpnUnknown.stateUnknown = 1;
    SetSessions({unknown, down, adminDown, evpnAdminDown, evpnUnknown});
    EXPECT_EQ(Tunnels(), (std::vector<std::string>{
                             "tunnel3221225985-3221225995 1 3 [qrk0] bfd{-,-,-,-,1,0,1} -:-",
                             "tunnel3221225985-3221225996 2 3 [qrk-sixteen-cha] bfd{2,2,3,9,1,1,1} 3:-",
                             "tunnel3221225985-3221225997 0 3 bfd{1,7,4,1,0,0,1} 1:4660",
                             "evpn2001:db8:0:0:0:0:0:0-2001:db8:0:0:0:0:0:2 2 2 bfd{1,1,1,1,1,0,2} 2:-",
                             "evpn2001:db8:0:0:0:0:0:0-2001:db8:0:1:0:0:0:2 1 2 bfd{4,1,4,1,1,0,2} 2:-",
                         }));
    EXPECT_TRUE(HasRecord("INFO", "", "[Heatmap][GetTunnelsStatus] Got 5 bfd sessions"));
    EXPECT_TRUE(HasRecord("ERROR", "QEN12003", "[Heatmap][GetQrknic] Failed to get qrknic: No such file or directory"));
    EXPECT_TRUE(
        HasRecord("ERROR", "QEN12003", "[Heatmap][GetQrknic] Failed to get qrknic for V6: No such file or directory"));
    EXPECT_TRUE(HasRecord("DEBUG", "", "[Heatmap][GetQrknic] Got qrknic name qrk-sixteen-cha"));
    EXPECT_TRUE(HasRecord("DEBUG", "", "[Heatmap][GetTunnelsStatus] DVS dvs-b is on standby DPU"));
}

TEST_F(TunnelTest, AddressesAreHostOrderNumbersOrTheSixteenBytes) {
    SetSessions({Session("192.0.2.1", "192.0.2.11"), Session("2001:db8::1", "2001:db8::2", 192, 2)});
    std::vector<boost::shared_ptr<agg::TunnelsMsg>> out;
    reporter_->GetTunnelsStatus({}, out);
    // This and the next check must stop the test, since the lines after them index into the
    // result.
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0]->tunnel_size(), 2);
    EXPECT_EQ(out[0]->tunnel(0).local_ip().ipv4(), 0xc0000201u);
    EXPECT_EQ(out[0]->tunnel(0).remote_ip().ipv4(), 0xc000020bu);
    EXPECT_FALSE(out[0]->tunnel(0).remote_ip().has_ipv6());
    EXPECT_EQ(Endpoint(out[0]->tunnel(1).remote_ip()), "2001:db8::2");
    EXPECT_FALSE(out[0]->tunnel(1).remote_ip().has_ipv4());
}

TEST_F(TunnelTest, UnknownStatesAndDiagnosticsAreLeftUnsetAndLogged) {
    // 7 and 300 are not among the four known states, and 9 is just past 8, the highest diagnostic
    // the first test maps.
    BfdSession odd = Session("192.0.2.1", "192.0.2.11", 7);
    odd.remoteState = 300;
    odd.localDiagnostic = 9;
    odd.remoteDiagnostic = 65535;
    SetSessions({odd});
    // An unmapped local state still gives status 2, so the tunnel is shown as down although its
    // state field is unset.
    EXPECT_EQ(Tunnels(), (std::vector<std::string>{"tunnel3221225985-3221225995 2 3 [qrk0] bfd{-,-,-,-,1,0,1} 2:-"}));
    for (const char* text : {"[Heatmap][GetTunnelsStatus] Unknown BFD local state: 7\n",
                             "[Heatmap][GetTunnelsStatus] Unknown BFD remote state: 300\n",
                             "[Heatmap][GetTunnelsStatus] Unknown BFD local diag: 9\n",
                             "[Heatmap][GetTunnelsStatus] Unknown BFD remote diag: 65535\n"}) {
        EXPECT_TRUE(HasRecord("ERROR", "QEN12004", text)) << text;
    }
    // The summary counts the odd state as down and logs it once more.
    agg::TunnelsSummaryMsg summary = Summary();
    EXPECT_EQ(summary.tunnel_status_summary().overlay_status().num_down(), 1);
    EXPECT_TRUE(HasRecord("ERROR", "QEN12004", "[Heatmap][SetBfdStatusCount] Undefined local state: 7\n"));
    EXPECT_TRUE(HasRecord("ERROR", "QEN12004", "[Heatmap][SetBfdDiagnosticCount] Undefined local diag: 9\n"));
}

// Eight sessions on the active switch cover each counting rule at once; the one on dvs-b must
// leave no trace in the counts or the endpoints.
TEST_F(TunnelTest, SummaryCountsGroupsAndListsEndpointsIpv6First) {
    BfdSession unknown = Session("192.0.2.1", "192.0.2.99");
    unknown.stateUnknown = 1;
    BfdSession diag = Session("192.0.2.1", "192.0.2.12", 64);
    diag.localDiagnostic = 3;
    SetSessions({Session("192.0.2.1", "192.0.2.12"), diag, Session("192.0.2.1", "192.0.2.11", 0), unknown,
                 Session("2001:db8::1", "2001:db8::2", 192, 2), Session("2001:db8::1", "2001:db8::2", 128, 2),
                 Session("192.0.2.1", "0.0.0.0"), Session("2001:db8::1", "::", 192, 2)},
                {Session("192.0.2.1", "192.0.2.50")});
    agg::TunnelsSummaryMsg summary = Summary();
    const auto& groups = summary.tunnel_status_summary();
    EXPECT_EQ(groups.overlay_status().num_up(), 2);
    EXPECT_EQ(groups.overlay_status().num_down(), 2);
    EXPECT_EQ(groups.overlay_status().status(), 2);
    EXPECT_EQ(groups.overlay_bfd_states().admin_down(), 1u);
    EXPECT_EQ(groups.overlay_bfd_states().down(), 1u);
    EXPECT_EQ(groups.overlay_bfd_states().up(), 2u);
    // The three are the two up sessions and the admin-down one. The unknown session is left out
    // here too, or this would be 4.
    EXPECT_EQ(groups.overlay_bfd_diagnostics().no_diagnostic(), 3u);
    EXPECT_EQ(groups.overlay_bfd_diagnostics().neighbor_signaled_session_down(), 1u);
    EXPECT_EQ(groups.evpn_status().num_up(), 2);
    // The session in state 128 counts as down in the group, while the BFD state counts list it as
    // init.
    EXPECT_EQ(groups.evpn_status().num_down(), 1);
    EXPECT_EQ(groups.evpn_bfd_states().init(), 1u);
    std::vector<std::string> endpoints;
    for (const auto& e : summary.remote_endpoints()) {
        endpoints.push_back(Endpoint(e));
    }
    EXPECT_EQ(endpoints, (std::vector<std::string>{"2001:db8::2", "2001:db8::2", "192.0.2.11", "192.0.2.12"}));
    EXPECT_TRUE(
        HasRecord("INFO", "", "[Heatmap][SetTunnelsSummary] Overlay tunnel summary -- up: 2, down: 2, unknown: 1"));
    EXPECT_TRUE(
        HasRecord("INFO", "", "[Heatmap][SetTunnelsSummary] EVPN tunnel summary -- up: 2, down: 1, unknown: 0"));
    EXPECT_TRUE(HasRecord("DEBUG", "", "[Heatmap][SetTunnelsSummary] Got 8 bfd sessions\n"));
    EXPECT_TRUE(HasRecord("DEBUG", "", "[Heatmap][SetTunnelsSummary] DVS dvs-b is on standby DPU"));
}

TEST_F(TunnelTest, NoSwitchesGiveZeroCountsAndUpGroups) {
    SimHost::Instance().SetSwitching(SwitchingState());
    agg::TunnelsSummaryMsg summary = Summary();
    for (const agg::StatusSummaryMsg* group :
         {&summary.tunnel_status_summary().overlay_status(), &summary.tunnel_status_summary().evpn_status()}) {
        // Without a single tunnel a group has status 1, the same as an up tunnel, not an unset or
        // down status.
        EXPECT_EQ(group->status(), 1);
        EXPECT_EQ(group->num_up() + group->num_down() + group->num_degraded(), 0);
    }
    EXPECT_EQ(summary.remote_endpoints_size(), 0);
    EXPECT_EQ(Tunnels(), std::vector<std::string>());
    std::vector<boost::shared_ptr<agg::TunnelsMsg>> out;
    reporter_->GetTunnelsStatus({}, out);
    // One message still comes back, with no tunnels in it; a failed switch list gives no message
    // at all.
    EXPECT_EQ(out.size(), 1u);
}

TEST_F(TunnelTest, LibraryFailures) {
    SetSessions({Session("192.0.2.1", "192.0.2.11")});
    // Without the switch list nothing can be reported: the tunnel call adds no message, while the
    // summary call adds one without its status groups.
    SimHost::Instance().UpdateSwitching([](SwitchingState& s) { s.faults.library["VSQRK_GetSwitches"] = 1; });
    std::vector<boost::shared_ptr<agg::TunnelsMsg>> tunnels;
    reporter_->GetTunnelsStatus({}, tunnels);
    EXPECT_TRUE(tunnels.empty());
    agg::TunnelsSummaryMsg summary = Summary();
    EXPECT_FALSE(summary.has_tunnel_status_summary());
    EXPECT_TRUE(HasRecord("ERROR", "QEN12104", "[Heatmap][GetDVSList] Failed to get switch list"));

    // Drops the records of the previous stage so that the checks below can match only new ones.
    capture_.Clear();
    SimHost::Instance().UpdateSwitching([](SwitchingState& s) {
        // The earlier fault has to go first, since the switch list is needed before any BFD table
        // is read.
        s.faults.library.clear();
        s.faults.library["OVL2QRK_GetBFDTable"] = 1;
    });
    EXPECT_EQ(Tunnels(), std::vector<std::string>());
    // A table that cannot be read costs only that switch's sessions, so the group keeps the status
    // of an empty one.
    EXPECT_EQ(Summary().tunnel_status_summary().overlay_status().status(), 1);
    EXPECT_TRUE(
        HasRecord("ERROR", "QEN12003", "[Heatmap][GetTunnelsBFDInfo] Failed to get bfd info: Input/output error"));
    EXPECT_TRUE(HasRecord("ERROR", "QEN12104", "[Heatmap][GetTunnelsStatus] Failed to get bfd info for dvs dvs-a"));
    EXPECT_TRUE(HasRecord("ERROR", "QEN12104", "[Heatmap][SetTunnelsSummary] Failed to get bfd info for dvs dvs-a"));

    capture_.Clear();
    SimHost::Instance().UpdateSwitching([](SwitchingState& s) {
        s.faults.library.clear();
        // Without its id a switch cannot be looked up among the active placements, so its tunnels
        // are left out.
        s.faults.library["VSQRK_DVSAliasToSwitchId"] = 1;
    });
    EXPECT_EQ(Tunnels(), std::vector<std::string>());
    EXPECT_TRUE(HasRecord("ERROR", "QEN12104", "[Heatmap][GetDVSID] Failed to get dvs ID for dvs dvs-a"));
}

TEST_F(TunnelTest, ASwitchIsActiveOnlyWhereTheDemultiplexerPlacesIt) {
    SetSessions({Session("192.0.2.1", "192.0.2.11")}, {Session("192.0.2.1", "192.0.2.50")});
    EXPECT_TRUE(reporter_->IsDvsActiveOnDpu("dvs-a"));
    EXPECT_FALSE(reporter_->IsDvsActiveOnDpu("dvs-b"));
    // A name the host does not know gives false, just like a switch placed elsewhere.
    EXPECT_FALSE(reporter_->IsDvsActiveOnDpu("no-such-switch"));
    // Placed nowhere (an empty list) is not active here either.
    pyr::sim::SmartNicState smartNic = SimHost::Instance().SmartNic();
    // Only this entry of the copied state changes, from a list with this unit in it to an empty
    // one, so the answer must flip from true to false.
    smartNic.activeSmartNics[{1, "id-a"}] = {};
    SimHost::Instance().SetSmartNic(smartNic);
    EXPECT_FALSE(reporter_->IsDvsActiveOnDpu("dvs-a"));
}

}  // namespace
}  // namespace nodetest
