// The bond report of PnicBondReporter on the simulated control-path and virtual-switch devices and the
// distributed-switch library.
#include <fcntl.h>

#include <boost/make_shared.hpp>

#include "NodeTestSupport.h"
#include "platform/kdev/Kdev.h"
#include "platform/kdev/SwitchDevices.h"
#include "verticals/node/PnicBondReporter.h"

namespace nodetest {
namespace {

// Opens the control-path device after the base has reset the host and closes it before the next
// reset. One reporter serves the whole test, so counts left over from an earlier call would show.
class PnicBondTest : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        tqd_ = pyr::kdev::Open(pyr::kdev::TqdDevice::kPath, O_RDONLY);
        ASSERT_GE(tqd_, 0);
    }
    void TearDown() override {
        pyr::kdev::Close(tqd_);
        NodeTest::TearDown();
    }
    std::vector<std::string> Report(const std::vector<std::string>& portsets) {
        auto msg = boost::make_shared<agg::PnicBondsMsg>();
        reporter_.GetPnicBondsStatus(portsets, tqd_, msg);
        return Render(*msg);
    }
    std::vector<uint32_t> Counts() {
        return {reporter_.GetUpCount(), reporter_.GetDownCount(), reporter_.GetDegradedCount()};
    }

    int tqd_ = -1;
    PnicBondReporter reporter_;
};

// The counts cover the bonds at the top level only, one each by status; members of a LAG or team
// add nothing of their own. A team of an up and a down pNIC therefore gives 0, 0, 1.
struct BondCase {
    const char* name;
    SwitchingState host;
    std::vector<std::string> portsets;
    std::vector<std::string> bonds;
    std::vector<uint32_t> counts;  // up, down, degraded
};

// By default q0 has the alias uplink-1 and q1 has uplink-2. Teaming policies name uplinks by alias
// while portsets and LAGs name the pNICs, so with an empty alias list no uplink entry of a policy
// finds its pNIC.
SwitchingState Host(std::vector<SwitchPortset> portsets, std::vector<DistributedSwitch> switches = {},
                    std::vector<pyr::sim::SwitchUplinkAlias> aliases = {{"q0", "uplink-1"}, {"q1", "uplink-2"}}) {
    SwitchingState state;
    state.portsets = std::move(portsets);
    state.switches = std::move(switches);
    state.uplinkAliases = std::move(aliases);
    return state;
}

// Bonds read name:status:type:teaming. Status 1 is up, 2 down and 3 degraded; type 1 is a pNIC and
// 2 a LAG or team; teaming 1 marks what the policy names and 2 the rest. A team entry that matches
// nothing shows 0:0. LAG states are translated: 2 becomes status 1, 1 becomes 3 and 0 becomes 2.
std::vector<BondCase> Cases() {
    // On a distributed portset, a policy with two entries forms a team named after the portset. In
    // the case with a LAG and a pNIC, lag0 is degraded and uplink-1, which is q0, is up, so the
    // team is degraded. q1 sits in the LAG and q0 in the team, which leaves q3 standalone. That
    // counts 1 up and 2 degraded.
    return {
        {"hyvioVswitch portsets are skipped, a name of its first 11 characters is not",
         Host({Portset("hyvioVswitch0", false, {{"a", true}}), Portset("hyvioVswitch", false, {{"b", true}}),
               Portset("hyvioVswitc", false, {{"c", false}})}),
         {"hyvioVswitch0", "hyvioVswitch", "hyvioVswitc"},
         {"c:2:1:2"},
         {0, 1, 0}},
        {"a LAG in state 1 is degraded, its up members up",
         Host({Portset("ps", false, {{"q1", true}, {"q2", false}}, {Lag("lag0", 1, {"q1", "q2"})})}),
         {"ps"},
         {"lag0:3:2:2(q1:1:1,q2:2:1)"},
         {0, 0, 1}},
        {"LAG members are never standalone; a member without uplink is down",
         Host({Portset("ps", false, {{"q0", true}, {"q1", true}, {"q2", true}},
                       {Lag("lag0", 2, {"q1", "q2", "q7"}), Lag("lag1", 0, {})})}),
         {"ps"},
         {"lag0:1:2:2(q1:1:1,q2:1:1,q7:2:1)", "lag1:2:2:2", "q0:1:1:2"},
         {2, 1, 0}},
        {"a single-entry policy gives no team; the match has flag 1, later pNICs flag 2",
         Host({Portset("ps", true, {{"q0", true}, {"q1", true}}, {}, "id1")}, {Dvs("ps", "id1", {"uplink-1"})}),
         {"ps"},
         {"q0:1:1:1", "q1:1:1:2"},
         {2, 0, 0}},
        {"a single-entry policy naming a LAG",
         Host({Portset("ps", true, {{"q0", true}, {"q1", false}}, {Lag("lag0", 2, {"q1"})}, "id1")},
              {Dvs("ps", "id1", {}, {"lag0"})}),
         {"ps"},
         {"lag0:1:2:1(q1:2:1)", "q0:1:1:2"},
         {2, 0, 0}},
        {"a team of an up and a down pNIC is degraded",
         Host({Portset("ps", true, {{"q0", true}, {"q1", false}}, {}, "id1")},
              {Dvs("ps", "id1", {"uplink-1"}, {"uplink-2"})}),
         {"ps"},
         {"ps-team:3:2:1(uplink-1:1:1,uplink-2:2:1)"},
         {0, 0, 1}},
        {"a team of two down pNICs is down",
         Host({Portset("ps", true, {{"q0", false}, {"q1", false}}, {}, "id1")},
              {Dvs("ps", "id1", {"uplink-1", "uplink-2"})}),
         {"ps"},
         {"ps-team:2:2:1(uplink-1:2:1,uplink-2:2:1)"},
         {0, 1, 0}},
        {"an up pNIC and an unmatched entry make an up team; the entry counts nothing",
         Host({Portset("ps", true, {{"q0", true}}, {}, "id1")}, {Dvs("ps", "id1", {"uplink-1", "uplink-9"})}),
         {"ps"},
         {"ps-team:1:2:1(uplink-1:1:1,uplink-9:0:0)"},
         {1, 0, 0}},
        {"a LAG and a pNIC in one team",
         Host({Portset("ps", true, {{"q0", true}, {"q1", true}, {"q3", true}}, {Lag("lag0", 1, {"q1"})}, "id1")},
              {Dvs("ps", "id1", {"lag0", "uplink-1"})}),
         {"ps"},
         {"lag0:3:2:1(q1:1:1)", "q3:1:1:2", "ps-team:3:2:1(lag0:3:2,uplink-1:1:1)"},
         {1, 0, 2}},
        {"a portset that is not a distributed switch reports standalone pNICs despite a policy",
         Host({Portset("ps", false, {{"q0", true}, {"q1", false}}, {}, "id1")},
              {Dvs("ps", "id1", {"uplink-1", "uplink-2"})}),
         {"ps"},
         {"q0:1:1:2", "q1:2:1:2"},
         {1, 1, 0}},
        {"without aliases every pNIC is standalone and the team's entries stay unmatched",
         Host({Portset("ps", true, {{"q0", true}}, {}, "id1")}, {Dvs("ps", "id1", {"uplink-1", "uplink-2"})}, {}),
         {"ps"},
         {"q0:1:1:2", "ps-team:2:2:1(uplink-1:0:0,uplink-2:0:0)"},
         {1, 1, 0}},
        {"two portsets add up",
         Host({Portset("ps1", false, {{"q0", true}}), Portset("ps2", false, {{"q5", true}}, {Lag("l", 2, {})})}),
         {"ps1", "ps2"},
         {"q0:1:1:2", "l:1:2:2", "q5:1:1:2"},
         {3, 0, 0}},
        {"a portset the devices do not know reports nothing",
         Host({}),
         {"gone"},
         {},
         {0, 0, 0}},
    };
}

// The reporter is shared by the cases while the host is replaced for each, so a case also fails if
// anything is carried over from the one before.
TEST_F(PnicBondTest, Cases) {
    for (const BondCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        SimHost::Instance().SetSwitching(c.host);
        EXPECT_EQ(Report(c.portsets), c.bonds);
        EXPECT_EQ(Counts(), c.counts);
    }
}

TEST_F(PnicBondTest, TheNextCallCountsFromZero) {
    SimHost::Instance().SetSwitching(Host({Portset("ps", false, {{"q0", true}, {"q1", false}})}));
    // A portset named twice is reported twice, which gives 2 up and 2 down from one up and one
    // down pNIC. The second call must start again from zero and reach 1 and 1.
    Report({"ps", "ps"});
    EXPECT_EQ(Counts(), (std::vector<uint32_t>{2, 2, 0}));
    Report({"ps"});
    EXPECT_EQ(Counts(), (std::vector<uint32_t>{1, 1, 0}));
}

// An empty alias list is a valid state: it warns but must not log QEN12101, the reset error that a
// failed alias query causes in the next test.
TEST_F(PnicBondTest, NoAliasesWarnsWithoutAResetError) {
    SimHost::Instance().SetSwitching(Host({Portset("ps", false, {{"q0", true}})}, {}, {}));
    Report({"ps"});
    EXPECT_TRUE(HasRecord("WARNING", "", "[Heatmap][GetPyrUplinkAliasMap] Uplink count is 0"));
    EXPECT_TRUE(Records("ERROR", "QEN12101").empty());
}

TEST_F(PnicBondTest, AFailedAliasReloadIsLoggedAndTheReportGoesOn) {
    SwitchingState host = Host({Portset("ps", true, {{"q0", true}}, {}, "id1")}, {Dvs("ps", "id1", {"uplink-1", "x"})});
    // Makes the query for the uplink alias count fail. Without aliases uplink-1 no longer leads to
    // q0, so q0 is standalone and the team has two unmatched entries, which makes it down.
    host.faults.ioctlErrno[16] = EIO;
    SimHost::Instance().SetSwitching(host);
    EXPECT_EQ(Report({"ps"}), (std::vector<std::string>{"q0:1:1:2", "ps-team:2:2:1(uplink-1:0:0,x:0:0)"}));
    EXPECT_TRUE(HasRecord("ERROR", "QEN12104",
                          "[Heatmap][GetPyrUplinkAliasMap] Could not IOCTL for uplink count: Input/output error"));
    EXPECT_TRUE(HasRecord("ERROR", "QEN12101", "[Heatmap][Init] unable to reset PNIC private data"));
}

TEST_F(PnicBondTest, AVirtualSwitchDeviceThatCannotOpenMakesEveryPortsetPlain) {
    SwitchingState host =
        Host({Portset("ps", true, {{"q0", true}, {"q1", true}}, {}, "id1")}, {Dvs("ps", "id1", {"uplink-1", "u2"})});
    // When the device cannot be opened the portset is treated as not distributed, so its policy is
    // ignored and both pNICs are standalone.
    host.faults.vswitchOpenErrno = ENOENT;
    SimHost::Instance().SetSwitching(host);
    EXPECT_EQ(Report({"ps"}), (std::vector<std::string>{"q0:1:1:2", "q1:1:1:2"}));
    EXPECT_TRUE(HasRecord("ERROR", "QEN12104",
                          "[Heatmap][ConnectCharDev] Cannot connect to char dev /tqfs/devices/char/qrkdriver/vswitch\n"));
    EXPECT_TRUE(HasRecord("ERROR", "QEN12003", "[Heatmap][isAsyncSwitch] connect vswitch char device failed"));
    // The next call tries again.
    SimHost::Instance().UpdateSwitching([](SwitchingState& s) { s.faults.vswitchOpenErrno = 0; });
    // Only the fault was cleared, and the same reporter now forms the team. Its members come in
    // name order, u2 before uplink-1, not in policy order. q1 has the alias uplink-2, which the
    // policy does not name, so it stays standalone.
    EXPECT_EQ(Report({"ps"}), (std::vector<std::string>{"q1:1:1:2", "ps-team:1:2:1(u2:0:0,uplink-1:1:1)"}));
}

TEST_F(PnicBondTest, StepFailuresLeaveTheirPartEmpty) {
    struct Fault {
        const char* name;
        std::function<void(SwitchingState&)> apply;
        std::vector<std::string> bonds;
        const char* code;
        const char* text;
    };
    // Without a fault this host gives one degraded team. Losing the team query takes away the
    // uplinks, so the policy's entries match nothing and the team is down. Losing the switch
    // information, the policy or the is-vswitch answer takes away the team, so q0 and q1 are
    // standalone.
    const std::vector<Fault> faults = {
        // Without uplinks and LAGs the team's entries stay unmatched.
        {"team count", [](SwitchingState& s) { s.faults.ioctlErrno[4] = EIO; },
         {"ps-team:2:2:1(uplink-1:0:0,uplink-2:0:0)"}, "QEN12104",
         "[Heatmap][TQDGetPSTeam] Could not IOCTL for team count: Input/output error"},
        {"team list", [](SwitchingState& s) { s.faults.ioctlErrno[5] = EIO; },
         {"ps-team:2:2:1(uplink-1:0:0,uplink-2:0:0)"}, "QEN12104",
         "[Heatmap][TQDGetPSTeam] Could not IOCTL for team list: Input/output error"},
        {"switch information", [](SwitchingState& s) { s.faults.library["VSQRK_GetVSInfo"] = 1; },
         {"q0:1:1:2", "q1:2:1:2"}, "QEN12003", "[Heatmap][GetPYRTeamingMap] Could not get vswitch info for portset ps"},
        {"teaming policy", [](SwitchingState& s) { s.faults.library["VSDVS_GetTeamingPolicyFromDVSID"] = 1; },
         {"q0:1:1:2", "q1:2:1:2"}, "QEN12002",
         "[Heatmap][GetPYRTeamingMap] could not get teaming policy for portset ps (id1)"},
        {"is-vswitch command", [](SwitchingState& s) { s.faults.ioctlErrno[4111] = EPERM; },
         {"q0:1:1:2", "q1:2:1:2"}, "QEN12104",
         "[Heatmap][isAsyncSwitch] Could not for VS_IOCMD_GET_IS_VSWITCH: Operation not permitted"},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        // Without this the record of an earlier fault could satisfy the check.
        capture_.Clear();
        SwitchingState host = Host({Portset("ps", true, {{"q0", true}, {"q1", false}}, {}, "id1")},
                                   {Dvs("ps", "id1", {"uplink-1", "uplink-2"})});
        f.apply(host);
        SimHost::Instance().SetSwitching(host);
        EXPECT_EQ(Report({"ps"}), f.bonds);
        EXPECT_TRUE(HasRecord("ERROR", f.code, f.text));
    }
}

// Replies read only as far as the buffers go (ASan guards the reads).
TEST_F(PnicBondTest, RepliesClaimingMoreThanTheBufferHoldsAreReadInBounds) {
    // The reply claims 50 members but holds two. Reading stops at the 32 slots of the record: slot
    // 0 is q1, and the slots after the two members have no name and match no uplink, so they are
    // down.
    SwitchLag wide = Lag("lag1", 2, {"q1", "q2"});
    wide.claimedMembers = 50;
    SwitchingState host = Host({Portset("ps", true, {{"q1", true}}, {Lag("lag0", 0, {}), wide}, "id1")},
                               {Dvs("ps", "id1", {"lag1"})});
    // The extras are added to the real numbers: 2 LAGs plus 38 give 40, 1 uplink plus 5 gives 6,
    // and 1 policy entry plus 40 gives 41. LAGs and uplinks are read up to the 2 and 1 allocated,
    // the policy up to its 32 slots.
    host.faults.extraLags = 38;
    host.faults.extraUplinks = 5;
    host.faults.extraTeamingEntries = 40;
    SimHost::Instance().SetSwitching(host);
    auto msg = boost::make_shared<agg::PnicBondsMsg>();
    reporter_.GetPnicBondsStatus({"ps"}, tqd_, msg);
    // These are lag0, lag1 and the team. q1 belongs to lag1 and so is not standalone, and the
    // claimed number of entries makes a team although the policy has one real entry.
    ASSERT_EQ(msg->pnic_bond_size(), 3);
    EXPECT_EQ(msg->pnic_bond(0).name(), "lag0");
    EXPECT_EQ(msg->pnic_bond(1).name(), "lag1");
    ASSERT_EQ(msg->pnic_bond(1).members_size(), 32);
    EXPECT_EQ(Render(msg->pnic_bond(1).members(0)), "q1:1:1:0");
    EXPECT_EQ(Render(msg->pnic_bond(1).members(31)), ":2:1:0");
    EXPECT_EQ(msg->pnic_bond(2).name(), "ps-team");
    EXPECT_TRUE(HasRecord("INFO", "", "[Heatmap][TQDGetPSTeam] 6 pnics 40 lags"));
    EXPECT_TRUE(HasRecord("WARNING", "", "[Heatmap][TQDGetPSTeam] Reply claims 40 LAGs, reading the 2 allocated for"));
    EXPECT_TRUE(
        HasRecord("WARNING", "", "[Heatmap][TQDGetPSTeam] Reply claims 6 uplinks, reading the 1 allocated for"));
    EXPECT_TRUE(HasRecord("WARNING", "",
                          "[Heatmap][GetSwitchPnicBondsStatus] LAG lag1 claims 50 members, reading its 32 slots"));
    EXPECT_TRUE(HasRecord("WARNING", "",
                          "[Heatmap][GetPYRTeamingMap] Teaming policy claims 41 ports, reading its 32 slots"));
}

TEST_F(PnicBondTest, AliasReplyShorterThanAskedReadsZeroedRecords) {
    SwitchingState host = Host({Portset("ps", false, {{"q0", true}})});
    // Two real aliases and three zeroed records make five. The zeroed ones share one key in the
    // map, which gives the size 3 in the log.
    host.faults.extraAliases = 3;
    SimHost::Instance().SetSwitching(host);
    EXPECT_EQ(Report({"ps"}), (std::vector<std::string>{"q0:1:1:2"}));
    EXPECT_TRUE(HasRecord("DEBUG", "", "[Heatmap][GetPyrUplinkAliasMap] pyr_uplink_map size:3"));
}

TEST_F(PnicBondTest, LogTextsOfOneTeam) {
    SimHost::Instance().SetSwitching(Host({Portset("ps", true, {{"q0", true}, {"q1", false}}, {}, "id1")},
                                          {Dvs("ps", "id1", {"uplink-1", "uplink-2"})}));
    Report({"ps"});
    for (const char* text : {
             "[Heatmap][GetSwitchPnicBondsStatus] get ps (vswitch:true) pnic message",
             "[Heatmap][TQDGetPSTeam] Got 2 uplinks and 0 LAGs\n",
             "[Heatmap][GetPYRTeamingMap] ps team has 2 ports",
             "[Heatmap][GetPYRTeamingMap] teaming 1 uplink-2",
             "[Heatmap][GetSwitchPnicBondsStatus] Got pnic q0 state up",
             "[Heatmap][GetSwitchPnicBondsStatus] teaming uplink-1 -> q0",
             "[Heatmap][GetSwitchPnicBondsStatus] teaming uplink-2 down",
             "[Heatmap][GetSwitchPnicBondsStatus] teaming degraded up:1 down:1 degraded:0",
         }) {
        EXPECT_TRUE(HasRecord("INFO", "", text)) << text;
    }
    // These are verbose records, which need the log level 6 set by NodeTest.
    EXPECT_TRUE(HasRecord("DEBUG", "", "[Heatmap][GetPyrUplinkAliasMap] add dvp #uplink-1# -> alias $q0$ "));
    EXPECT_TRUE(HasRecord("DEBUG", "", "[Heatmap][isAsyncSwitch] Is async vs ? 1\n"));
}

}  // namespace
}  // namespace nodetest
