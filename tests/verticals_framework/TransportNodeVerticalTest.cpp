/*
 * Exercises the transport-node status vertical: how counts become a status, how a tunnel group is
 * filled, when two runtime statuses count as the same, and what registration leaves in the client.
 * BondStatus and TunnelStatus turn short rows of numbers into the protobuf status the comparers
 * take, so a case is one line of a table. The fixture provides the probe, and its base provides
 * the log capture. Since that capture collects across calls, tests clear it before a step whose
 * log lines they look for.
 */
#include <tuple>

#include "TestVerticals.h"
#include "monitoring/VigClientWrapper.h"

namespace vftest {
namespace {

using TN = BaseTransportNodeStatusVertical;

// Bond entries as (name, status, type), each list one entity's bonds.
using Bonds = std::vector<std::tuple<std::string, int, int>>;

// Each inner list becomes one entity, so {} gives a status without entities, while {{}} gives one
// entity whose bond part is present but empty.
StatusPtr BondStatus(const std::vector<Bonds>& entities) {
    auto status = boost::make_shared<agg::status::GenericRuntimeStatusUpdateMsg>();
    for (const Bonds& bonds : entities) {
        // Calling the mutable accessor is enough to mark the part as present, even when the loop
        // below adds no bond.
        auto* part = status->add_entity_status()->mutable_pnic_bonds();
        for (const auto& [name, state, type] : bonds) {
            auto* bond = part->add_pnic_bond();
            bond->set_name(name);
            bond->set_status(state);
            bond->set_type(type);
        }
    }
    return status;
}

// A tunnel summary in one entity: the overlay group's first BFD state count, its status and the endpoints,
// each an IPv4 number or (0 with text) the other form.
struct Tunnels {
    uint32_t adminDown = 0;
    int status = 1;
    std::vector<std::pair<uint32_t, std::string>> endpoints;
    uint32_t evpnDown = 0;
};

// Writes every field explicitly, zeros included, into a single entity. A case can therefore set a
// zero against a field that was never set, as the last checks of the tunnel comparer test do.
StatusPtr TunnelStatus(const Tunnels& t) {
    auto status = boost::make_shared<agg::status::GenericRuntimeStatusUpdateMsg>();
    auto* summary = status->add_entity_status()->mutable_tunnels_summary();
    auto* groups = summary->mutable_tunnel_status_summary();
    groups->mutable_overlay_bfd_states()->set_admin_down(t.adminDown);
    groups->mutable_overlay_status()->set_status(t.status);
    groups->mutable_evpn_bfd_states()->set_down(t.evpnDown);
    for (const auto& [ipv4, text] : t.endpoints) {
        auto* endpoint = summary->add_remote_endpoints();
        // The text alone picks the form, so the number is ignored when text is given. The text is
        // stored as it stands, which lets a case put a dotted quad or 16 raw bytes in the ipv6
        // field.
        if (text.empty()) {
            endpoint->set_ipv4(ipv4);
        } else {
            endpoint->set_ipv6(text);
        }
    }
    return status;
}

// GoogleTest builds a new fixture for each test, so whatever one test does to vertical_ is gone in
// the next.
class TransportNodeVerticalTest : public aggtest::AggTest {
protected:
    TnProbe vertical_;
};

// Pins the precedence of the status rules, and checks that the counts are copied through unchanged
// and logged.
TEST_F(TransportNodeVerticalTest, TheStatusSummaryTakesTheFirstRuleThatApplies) {
    struct Row {
        int up, down, degraded, unknown;
        bool allZeroIsUp, edgeDown;
        int status;
    };
    // The edge flag gives 3 whatever the counts, even with 3 up. Four zeros give 1 with
    // allZeroIsUp and 3 without. Unknown as the sole nonzero count gives 0, but one down beside
    // two unknown gives 3. Some up with some down gives 2, as does a lone degraded; only up gives
    // 1. With up at -1 the counts are not all zero, so allZeroIsUp does not apply and the result
    // is 3.
    const std::vector<Row> rows = {
        {0, 0, 0, 0, false, false, 3}, {0, 0, 0, 0, true, false, 1},  {0, 0, 0, 2, false, false, 0},
        {0, 0, 0, 2, true, false, 0},  {0, 1, 0, 2, false, false, 3}, {3, 1, 0, 0, false, false, 2},
        {3, 0, 0, 0, false, false, 1}, {0, 2, 0, 0, true, false, 3},  {0, 0, 1, 0, false, false, 2},
        {3, 0, 0, 0, true, true, 3},   {0, 0, 0, 2, false, true, 3},  {0, 0, 0, 0, true, true, 3},
        {-1, 0, 0, 0, true, false, 3},
    };
    for (const Row& r : rows) {
        const std::string trace = std::to_string(r.up) + "/" + std::to_string(r.down) + "/" +
                                  std::to_string(r.degraded) + "/" + std::to_string(r.unknown) +
                                  (r.allZeroIsUp ? " allZeroIsUp" : "") + (r.edgeDown ? " edgeDown" : "");
        // All rows share the same assertion lines, so this trace is what tells which row failed.
        SCOPED_TRACE(trace);
        // The first two rows log the same text, because allZeroIsUp is not part of the record.
        // Without clearing, the second would pass on the record of the first.
        capture_.Clear();
        agg::StatusSummaryMsg summary;
        TN::ComputeStatusSummary(r.up, r.down, r.degraded, r.unknown, &summary, r.allZeroIsUp, r.edgeDown);
        // Presence is checked apart from the values, since an unset count would also read as 0.
        EXPECT_TRUE(summary.has_status() && summary.has_num_up() && summary.has_num_down() &&
                    summary.has_num_degraded());
        EXPECT_EQ(summary.status(), r.status);
        EXPECT_EQ(summary.num_up(), r.up);
        EXPECT_EQ(summary.num_down(), r.down);
        EXPECT_EQ(summary.num_degraded(), r.degraded);
        char record[160];
        // The record has nothing between the unknown count and the next label, so the first row
        // ends in "num_unknown:0is_edge_datapath_down:false". Even four 11-character numbers fit
        // in the 160 bytes.
        snprintf(record, sizeof(record),
                 "num_up:%d, num_down:%d, num_degraded:%d, num_unknown:%dis_edge_datapath_down:%s", r.up, r.down,
                 r.degraded, r.unknown, r.edgeDown ? "true" : "false");
        EXPECT_TRUE(HasRecord("DEBUG", "", record));
    }
}

// The first flag picks the group, false for overlay and true for EVPN; the second is the edge flag
// that forces status 3. With no tunnels at all the overlay group is up (1), and the EVPN group
// must stay unset.
TEST_F(TransportNodeVerticalTest, ATunnelGroupIsFilledAloneAndIsUpWithoutTunnels) {
    const uint32_t none[4] = {};
    const uint32_t noDiagnostics[9] = {};
    agg::TunnelStatusSummaryMsg summary;
    TN::FillTunnelStatusSummary(0, 0, 0, none, noDiagnostics, &summary, false, false);
    EXPECT_EQ(summary.overlay_status().status(), 1);
    EXPECT_FALSE(summary.has_evpn_status() || summary.has_evpn_bfd_states() || summary.has_evpn_bfd_diagnostics());
    // Every one of the thirteen counters is present, and 0.
    const auto* states = agg::TunnelStatusSummaryMsg::BfdStateCountMsg::descriptor();
    const auto* diagnostics = agg::TunnelStatusSummaryMsg::BfdDiagnosticCountMsg::descriptor();
    // The 4 states and 9 diagnostics match the array sizes above. A counter added to either
    // message changes the sum and stops the test here, before the loops.
    ASSERT_EQ(states->field_count() + diagnostics->field_count(), 13);
    const auto* reflection = summary.overlay_bfd_states().GetReflection();
    for (int i = 0; i < states->field_count(); ++i) {
        // Reading a value gives 0 for an unset field too, so only HasField shows that the zero was
        // really written.
        EXPECT_TRUE(reflection->HasField(summary.overlay_bfd_states(), states->field(i))) << i;
        EXPECT_EQ(reflection->GetUInt32(summary.overlay_bfd_states(), states->field(i)), 0u);
    }
    const auto* diagnosticReflection = summary.overlay_bfd_diagnostics().GetReflection();
    for (int i = 0; i < diagnostics->field_count(); ++i) {
        EXPECT_TRUE(diagnosticReflection->HasField(summary.overlay_bfd_diagnostics(), diagnostics->field(i))) << i;
        EXPECT_EQ(diagnosticReflection->GetUInt32(summary.overlay_bfd_diagnostics(), diagnostics->field(i)), 0u);
    }

    // The second group, with counts: copied in order; the first group stays as it was.
    const agg::TunnelStatusSummaryMsg::BfdStateCountMsg overlayStates = summary.overlay_bfd_states();
    const uint32_t states4[4] = {1, 2, 3, 4};
    const uint32_t diagnostics9[9] = {10, 11, 12, 13, 14, 15, 16, 17, 18};
    TN::FillTunnelStatusSummary(2, 1, 0, states4, diagnostics9, &summary, true, false);
    const auto& evpnStates = summary.evpn_bfd_states();
    // Every input differs from the others, so two swapped counters show up here as a wrong order.
    EXPECT_EQ(std::vector<uint32_t>({evpnStates.admin_down(), evpnStates.down(), evpnStates.init(), evpnStates.up()}),
              std::vector<uint32_t>({1, 2, 3, 4}));
    const auto& d = summary.evpn_bfd_diagnostics();
    EXPECT_EQ(std::vector<uint32_t>({d.no_diagnostic(), d.control_detection_time_expired(), d.echo_function_failed(),
                                     d.neighbor_signaled_session_down(), d.forwarding_plane_reset(), d.path_down(),
                                     d.concatenated_path_down(), d.administratively_down(),
                                     d.reverse_concatenated_path_down()}),
              std::vector<uint32_t>({10, 11, 12, 13, 14, 15, 16, 17, 18}));
    EXPECT_EQ(summary.evpn_status().status(), 2);
    EXPECT_EQ(summary.evpn_status().num_up(), 2);
    EXPECT_EQ(summary.evpn_status().num_degraded(), 0);
    EXPECT_EQ(summary.overlay_bfd_states().SerializeAsString(), overlayStates.SerializeAsString());
    EXPECT_EQ(summary.overlay_status().status(), 1);

    agg::TunnelStatusSummaryMsg edge;
    // Five tunnels up would give 1; the edge flag turns it into 3.
    TN::FillTunnelStatusSummary(5, 0, 0, none, noDiagnostics, &edge, false, true);
    EXPECT_EQ(edge.overlay_status().status(), 3);
}

// Two statuses are the same when their NICs and their bonds, kept in separate name-to-status maps,
// both match.
TEST_F(TransportNodeVerticalTest, TheBondComparerKeepsNicsAndBondsApart) {
    struct Case {
        const char* name;
        std::vector<Bonds> previous;
        std::vector<Bonds> current;
        bool same;
    };
    // Type 1 marks a NIC. "up0" as type 1 and then as type 2 lands in different maps, so the pair
    // differs although name and status agree; one shared map would miss that. Types 2 and 0 are
    // both bonds, so "team0" stays the same. "vmnic0" given as 2 and then 1 ends as 1. Entities
    // are merged, so splitting entries between them changes nothing.
    const std::vector<Case> cases = {
        {"reordered", {{{"vmnic0", 1, 1}, {"lag1", 1, 2}}}, {{{"lag1", 1, 2}, {"vmnic0", 1, 1}}}, true},
        {"across entities", {{{"vmnic0", 1, 1}}, {{"lag1", 1, 2}}}, {{{"lag1", 1, 2}, {"vmnic0", 1, 1}}}, true},
        {"gains an entry", {{{"vmnic0", 1, 1}}}, {{{"vmnic0", 1, 1}, {"vmnic1", 1, 1}}}, false},
        {"loses an entry", {{{"vmnic0", 1, 1}, {"lag1", 1, 2}}}, {{{"vmnic0", 1, 1}}}, false},
        {"status changed", {{{"lag1", 1, 2}}}, {{{"lag1", 3, 2}}}, false},
        {"a NIC and a bond of one name", {{{"up0", 1, 1}}}, {{{"up0", 1, 2}}}, false},
        {"any type but 1 is a bond", {{{"team0", 1, 2}}}, {{{"team0", 1, 0}}}, true},
        {"the last of one name counts", {{{"vmnic0", 2, 1}, {"vmnic0", 1, 1}}}, {{{"vmnic0", 1, 1}}}, true},
        {"no bond parts", {}, {{}}, true},
    };
    for (const Case& c : cases) {
        capture_.Clear();
        EXPECT_EQ(vertical_.ComparePnicBondsRuntimeStatus(BondStatus(c.previous), BondStatus(c.current)), c.same)
            << c.name;
        // The record must appear exactly when the comparer returns false, hence the clearing
        // before each case.
        EXPECT_EQ(HasRecord("INFO", "", "Pnicbonds message changed"), !c.same) << c.name;
    }
    // Only top-level entries count: a member's change is not looked at.
    StatusPtr before = BondStatus({{{"lag1", 1, 2}}});
    StatusPtr after = BondStatus({{{"lag1", 1, 2}}});
    // The member has status 2 while lag1 itself keeps status 1, so the collected maps are equal.
    auto* member = after->mutable_entity_status(0)->mutable_pnic_bonds()->mutable_pnic_bond(0)->add_members();
    member->set_name("vmnic3");
    member->set_status(2);
    member->set_type(1);
    EXPECT_TRUE(vertical_.ComparePnicBondsRuntimeStatus(before, after));

    std::map<std::string, int> nics;
    std::map<std::string, int> bonds;
    // "up0" appears in both maps with its own status in each, 1 as a NIC and 3 as a bond. Type 7
    // also goes to the bonds.
    vertical_.CollectPnicBondStatusMaps(BondStatus({{{"up0", 1, 1}, {"up0", 3, 2}, {"lag2", 2, 7}}}), nics, bonds);
    EXPECT_EQ(nics, (std::map<std::string, int>{{"up0", 1}}));
    EXPECT_EQ(bonds, (std::map<std::string, int>{{"lag2", 2}, {"up0", 3}}));
    // A null status reads as one without bonds: the same as an empty status, different from one
    // with a NIC.
    EXPECT_TRUE(vertical_.ComparePnicBondsRuntimeStatus(nullptr, BondStatus({})));
    EXPECT_FALSE(vertical_.ComparePnicBondsRuntimeStatus(nullptr, BondStatus({{{"vmnic0", 1, 1}}})));

    // At level 3 the change still shows in the return value, but the INFO record is dropped.
    pyr::Logger::logLevel = 3;
    capture_.Clear();
    EXPECT_FALSE(vertical_.ComparePnicBondsRuntimeStatus(BondStatus({}), BondStatus({{{"vmnic0", 1, 1}}})));
    EXPECT_EQ(capture_.Lines(), std::vector<std::string>{});
}

// Endpoints are compared without regard to order, and the EVPN group is left out of the
// comparison.
TEST_F(TransportNodeVerticalTest, TheTunnelComparerLooksAtTheOverlayGroupAndTheEndpoints) {
    const uint32_t a = 0x0a000001;  // 10.0.0.1
    const uint32_t b = 0x0a000002;
    struct Case {
        const char* name;
        Tunnels previous;
        Tunnels current;
        bool same;
    };
    const std::vector<Case> cases = {
        {"reordered endpoints", {0, 1, {{a, ""}, {b, ""}}}, {0, 1, {{b, ""}, {a, ""}}}, true},
        {"one more endpoint", {0, 1, {{a, ""}}}, {0, 1, {{a, ""}, {b, ""}}}, false},
        {"one fewer endpoint", {0, 1, {{a, ""}, {b, ""}}}, {0, 1, {{a, ""}}}, false},
        {"another endpoint", {0, 1, {{a, ""}}}, {0, 1, {{b, ""}}}, false},
        {"dotted quad against its text", {0, 1, {{a, ""}}}, {0, 1, {{0, "10.0.0.1"}}}, true},
        {"raw IPv6 bytes",
         {0, 1, {{0, std::string("\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16)}}},
         {0, 1, {{0, std::string("\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\x02", 16)}}},
         false},
        {"a BFD state count", {0, 1, {}}, {1, 1, {}}, false},
        {"the overlay status", {0, 1, {}}, {0, 2, {}}, false},
        {"the EVPN group alone", {0, 1, {{a, ""}}, 0}, {0, 1, {{a, ""}}, 4}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vertical_.CompareTunnelsSummaryRuntimeStatus(TunnelStatus(c.previous), TunnelStatus(c.current)),
                  c.same)
            << c.name;
    }
    // Duplicates: equal counts and every current endpoint known are enough.
    EXPECT_TRUE(vertical_.CompareTunnelsSummaryRuntimeStatus(TunnelStatus({0, 1, {{a, ""}, {b, ""}}}),
                                                             TunnelStatus({0, 1, {{a, ""}, {a, ""}}})));

    // A status without entities, or none at all, reads as the empty summary.
    auto empty = boost::make_shared<agg::status::GenericRuntimeStatusUpdateMsg>();
    auto blank = boost::make_shared<agg::status::GenericRuntimeStatusUpdateMsg>();
    blank->add_entity_status();
    EXPECT_TRUE(vertical_.CompareTunnelsSummaryRuntimeStatus(empty, empty));
    EXPECT_TRUE(vertical_.CompareTunnelsSummaryRuntimeStatus(nullptr, blank));
    // Explicit zeros equal unset fields, so overlay status 0 matches a missing summary while
    // status 1 does not.
    EXPECT_TRUE(vertical_.CompareTunnelsSummaryRuntimeStatus(empty, TunnelStatus({0, 0, {}})));
    EXPECT_FALSE(vertical_.CompareTunnelsSummaryRuntimeStatus(empty, TunnelStatus({0, 1, {}})));
}

// Four pull adapters and three generic ones make the seven. Only the control connections are
// checked for the extended getter and comparer, which carry metrics beside the status.
TEST_F(TransportNodeVerticalTest, ItRegistersSevenHandlersTheControlConnectionsWithMetrics) {
    auto vertical = boost::make_shared<TnProbe>();
    auto wrapper = boost::make_shared<pyr::AggSvc::VigClientWrapper>();
    auto client =
        boost::make_shared<aggtest::TestClient>(vertical, boost::make_shared<aggtest::FakeStatusSource>(), wrapper);
    // A copy of the pointer kept by the vertical would raise this count after Register returns.
    long before = client.use_count();
    vertical->Register(client);
    EXPECT_EQ(client.use_count(), before) << "the base keeps no client";
    EXPECT_STREQ(vertical->GetName(), "TransportNodeStatus");
    EXPECT_EQ(vertical->name, "TransportNodeStatusVertical");
    EXPECT_EQ(client->PullAdapterCount(), 4u);
    EXPECT_EQ(client->GenericAdapterCount(), 3u);
    EXPECT_EQ(client->GetGenericAdapter("quorin.pyr.agg_service.TunnelsMsg"), nullptr);

    using ControlAdapter = AggServiceClient::VerticalAdapter<agg::ControlConnStatusesMsg>;
    // The cast gives null when the adapter was registered for another message type, so the
    // assertion below guards every later use.
    auto* control =
        dynamic_cast<ControlAdapter*>(client->GetGenericAdapter("quorin.pyr.agg_service.ControlConnStatusesMsg"));
    ASSERT_NE(control, nullptr);
    EXPECT_TRUE(control->HasExtendedStatusGetter() && control->HasExtendedStatusComparer());
    EXPECT_FALSE(control->HasStatusGetter() || control->HasStatusComparer());
    EXPECT_EQ(control->GetHealthAgentClient(), wrapper);
    auto* bonds = dynamic_cast<AggServiceClient::VerticalAdapter<agg::PnicBondsMsg>*>(
        client->GetGenericAdapter("quorin.pyr.agg_service.PnicBondsMsg"));
    ASSERT_NE(bonds, nullptr);
    EXPECT_TRUE(bonds->HasStatusGetter() && !bonds->HasExtendedStatusGetter());
    EXPECT_FALSE(bonds->GetHealthAgentClient());

    // The metrics of the extended getter reach an enabled wrapper under the message type's name.
    vertical->extended = RuntimeStatus{boost::make_shared<agg::status::GenericRuntimeStatusUpdateMsg>(),
                                       boost::make_shared<MetricsAgentMessage>()};
    // A new wrapper is disabled, so it must be enabled before the getter runs for the metrics to
    // be sent.
    wrapper->SetEnabledForTest(true);
    capture_.Clear();
    EXPECT_TRUE(control->GetRuntimeStatus(true));
    // The key is the "tsdb." prefix followed by the full message type name, and it must be sent
    // just once.
    EXPECT_EQ(capture_.Count("key[tsdb.quorin.pyr.agg_service.ControlConnStatusesMsg]"), 1u);
}

}  // namespace
}  // namespace vftest
