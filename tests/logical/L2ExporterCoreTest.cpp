// The layer-2 exporter's core against the simulated configuration-database server and host configuration agent.
#include <algorithm>

#include "L2TestSupport.h"

namespace l2test {
namespace {

// port id -> status of the one message the pull answers.
std::map<std::string, int> States(const l2::HostLogicalPortStatusMsg& msg) {
    // A port listed twice would show once here, with its later status, so comparing these maps
    // does not reveal duplicates. Each state has to carry the timestamp of its message.
    std::map<std::string, int> states;
    for (const auto& state : msg.logical_port_states()) {
        EXPECT_EQ(state.timestamp(), msg.timestamp());
        states[state.logical_port_id()] = state.status();
    }
    return states;
}

// Checks how the exporter joins three sources: the agent's text reply, the ports and segments the
// database reports, and the state of the control connection. In the pulls below, status 0 is a
// port the agent calls up and 1 one it calls down, both with the connection up; 3 replaces either
// when the connection is down or unknown, and 2 answers a named port that the agent or the
// database lacks.
class L2CoreTest : public L2Fixture {
protected:
    std::vector<boost::shared_ptr<l2::HostLogicalPortStatusMsg>> Pull(const Targets& targets) {
        // Starts empty, so its size tells the outcomes apart: one message, perhaps without ports,
        // when the agent answered, and none when it could not be queried.
        std::vector<boost::shared_ptr<l2::HostLogicalPortStatusMsg>> out;
        exporter_->UpdateLogicalPortStatus(targets, out);
        return out;
    }
};

TEST_F(L2CoreTest, TheAgentsReplyIsReadLineByLine) {
    const std::string p = Uuid(1);
    const std::string d = DvsId(1);
    // Cuts off the last token together with the blank before it, which leaves an id one token
    // short of whole.
    const std::string fourteen = d.substr(0, d.rfind(' '));
    std::string tabbed = d;
    // The parser splits at any white space and joins the tokens with single blanks, so the tabbed
    // form has to come out equal to d again.
    std::replace(tabbed.begin(), tabbed.end(), ' ', '\t');
    // The input is the lines and withDvsId; up, dvsId and dvsPorts are the expected result. An
    // empty `logged` means that the log is not checked, not that nothing was logged.
    struct Case {
        const char* name;
        std::string lines;
        bool withDvsId;
        bool up;
        std::string dvsId;
        std::vector<std::pair<DvsPortKey, std::string>> dvsPorts;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"id and up, read without DVS id", p + " up\n", false, true, "", {}, ""},
        {"id and up, read with DVS id",
         p + " up\n",
         true,
         true,
         "",
         {},
         "[L2Exporter][GetLogicalPortMap] Unable to get dvs id for " + p},
        {"a DVS id of 14 tokens",
         p + " up " + fourteen + "\n",
         true,
         true,
         "",
         {},
         "[L2Exporter][GetLogicalPortMap] Unable to extract dvsID for lport " + p + ", got '" + fourteen + " '"},
        {"\"UP\" is down", p + " UP\n", false, false, "", {}, ""},
        {"\"down\" is down", p + " down\n", false, false, "", {}, ""},
        {"the whole line",
         PortLine(p, "up", d, "dvport-7"),
         true,
         true,
         d,
         {{{d, "dvport-7"}, p}},
         "[L2Exporter][GetLogicalPortMap] lsp_id: " + p + ", dvs_id: " + d + ", dvport_id: dvport-7"},
        {"the whole line, without DVS id", PortLine(p, "up", d, "dvport-7"), false, true, "", {}, ""},
        {"ending after the DVS id",
         p + " up " + d + " t18\n",
         true,
         true,
         d,
         {},
         "[L2Exporter][GetLogicalPortMap] Unable to get dvport id for " + p},
        {"tabs and runs of blanks separate tokens",
         p + "\t\tup  " + tabbed + " t18\tt19  dvport-7\n",
         true,
         true,
         d,
         {{{d, "dvport-7"}, p}},
         ""},
        {"a blank line before the port",
         "\n\t\n" + p + " up\n",
         false,
         true,
         "",
         {},
         "[L2Exporter][GetLogicalPortMap] Unable to extract logical port uuid"},
        {"an id without status before the port",
         "lonely\n" + p + " up",
         false,
         true,
         "",
         {},
         "[L2Exporter][GetLogicalPortMap] Unable to extract status for lonely"},
    };
    // One exporter serves all cases, and each case gives it a new agent reply, so nothing from the
    // previous reply may show in the next result.
    Build();
    for (const Case& c : cases) {
        StartAgent(kHeader + c.lines);
        capture_.Clear();
        LogicalPortStatusMap ports;
        // The stale entry has to be gone after every call, also when no DVS ids are asked for: the
        // DVS port map is rebuilt, whereas the status map is only added to.
        DvsPortMap dvsPorts{{{"stale", "entry"}, "x"}};
        ASSERT_TRUE(exporter_->GetLogicalPortMap(&ports, &dvsPorts, c.withDvsId)) << c.name;
        // Exactly one port also in the cases with a faulty line in front: such a line is skipped
        // and parsing goes on. The assertion also guards the begin() calls below.
        ASSERT_EQ(ports.size(), 1u) << c.name;
        EXPECT_EQ(ports.begin()->first, p) << c.name;
        EXPECT_EQ(ports.begin()->second.up, c.up) << c.name;
        EXPECT_EQ(ports.begin()->second.dvsId, c.dvsId) << c.name;
        EXPECT_EQ(dvsPorts, DvsPortMap(c.dvsPorts.begin(), c.dvsPorts.end())) << c.name;
        if (!c.logged.empty()) {
            EXPECT_TRUE(Logged(c.logged)) << c.name;
        }
    }
}

TEST_F(L2CoreTest, APortOnSeveralLinesEndsAsItsLinesInReplyOrderLeaveIt) {
    const std::string a = Uuid(1);
    const std::string b = Uuid(2);
    const std::string c = Uuid(3);
    const std::string d1 = DvsId(1);
    const std::string d2 = DvsId(2);
    // Too short to be a whole DVS id, so b's second line can change its status but not its DVS id.
    const std::string fourteen = d2.substr(0, d2.rfind(' '));
    // The ports out of their map's order and each on several lines: a later line changes what an earlier one set
    // (a line without a whole DVS id leaves the one before), and a DVS port two ports claim is the last one's.
    StartAgent(kHeader + PortLine(b, "up", d1, "dvport-1") + PortLine(a, "up", d1, "dvport-2") + c + " down\n" + b +
               " down " + fourteen + "\n" + a + " down\n" + PortLine(c, "up", d2, "dvport-1") +
               PortLine(a, "up", d2, "dvport-2") + PortLine(c, "down", d1, "dvport-1"));
    Build();
    // The status map is merged into, not replaced. The entry for a is overwritten because the
    // reply names it, while "0-before-all" appears on no line and has to survive, which makes four
    // entries with b and c.
    LogicalPortStatusMap ports{{a, {false, "kept", ""}}, {"0-before-all", {true, "kept", ""}}};
    DvsPortMap dvsPorts;
    ASSERT_TRUE(exporter_->GetLogicalPortMap(&ports, &dvsPorts, true));
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports["0-before-all"].dvsId, "kept");
    // Port a is up, then down, then up again with d2, and the last line decides. Port c goes down,
    // up with d2, and down with d1, so it ends down with d1.
    EXPECT_TRUE(ports[a].up);
    EXPECT_EQ(ports[a].dvsId, d2);
    EXPECT_FALSE(ports[b].up);
    EXPECT_EQ(ports[b].dvsId, d1);  // its second line's DVS id is cut short
    EXPECT_FALSE(ports[c].up);
    EXPECT_EQ(ports[c].dvsId, d1);
    // A DVS port goes to the last port that claimed it: {d1, dvport-1} was b's first and is c's in
    // the end. Earlier claims are not withdrawn when a port moves, so a keeps {d1, dvport-2}
    // although its DVS id is now d2.
    const DvsPortMap expected{
        {{d1, "dvport-1"}, c}, {{d1, "dvport-2"}, a}, {{d2, "dvport-1"}, c}, {{d2, "dvport-2"}, a}};
    EXPECT_EQ(dvsPorts, expected);
}

TEST_F(L2CoreTest, AReplyOfItsFirstLineOnlyIsAnEmptyMapAndAPullOfOneEmptyMessage) {
    StartAgent(kHeader);
    Build();
    LogicalPortStatusMap ports{{"kept", {}}};
    // The DVS port map may be null here even though DVS ids are asked for.
    EXPECT_TRUE(exporter_->GetLogicalPortMap(&ports, nullptr, true));
    EXPECT_EQ(ports.size(), 1u);  // the status map is not emptied
    // An empty target list asks for all ports. The agent did answer, so there is a message with a
    // timestamp, unlike the pull from an unreachable agent.
    auto out = Pull({});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_GT(out[0]->timestamp(), 0u);
    EXPECT_EQ(out[0]->logical_port_states_size(), 0);
    // The status map is the one output that has to be given; without it the call logs and returns
    // false.
    EXPECT_FALSE(exporter_->GetLogicalPortMap(nullptr, nullptr, false));
    EXPECT_TRUE(Logged("[L2Exporter][GetLogicalPortMap] Should provide lport status map"));
}

TEST_F(L2CoreTest, TheStatusPullAnswersEachTargetByTheAgentAndTheControlConnection) {
    const std::string up = Uuid(1);
    const std::string down = Uuid(2);
    const std::string unknownToAgent = Uuid(3);
    // The two lengths sit on either side of the limit for a target id: 47 characters pass, 48 are
    // refused.
    const std::string target47(47, 'a');
    const std::string target48(48, 'b');
    StartAgent(std::string(kHeader) + up + " up\n" + down + " down\n" + target47 + " up\n");
    Build();
    AddPort(up);
    AddPort(down);
    AddPort(unknownToAgent);
    // The object is stored under target47 but its value carries Uuid(47), and it is the id in the
    // value that the exporter goes by. That is why target47 is answered with 2 although the agent
    // calls it up.
    server_.PutObject(1, kdb::LOG_SWITCH_PORT_CONFIG, target47, Port(Uuid(47), nullptr));
    // The 47-character id is not a uuid: the database knows it under its own uuid only.
    struct Case {
        const char* name;
        bool known;
        bool controlUp;
        std::map<std::string, int> expected;
    };
    // Losing the connection turns 0 and 1 both into 3, since the agent's word no longer decides,
    // but leaves 2 alone. A connection whose status cannot be had counts as down.
    const std::vector<Case> cases = {
        {"connection up", true, true, {{up, 0}, {down, 1}, {unknownToAgent, 2}, {target47, 2}}},
        {"connection down", true, false, {{up, 3}, {down, 3}, {unknownToAgent, 2}, {target47, 2}}},
        {"no connection status", false, false, {{up, 3}, {down, 3}, {unknownToAgent, 2}, {target47, 2}}},
    };
    for (const Case& c : cases) {
        exporter_->SetControl(c.known, c.controlUp);
        capture_.Clear();
        // Positions 1, 3 and 5 are bad: "<null>", 48 characters and empty. Each is logged with its
        // index and skipped, and the four good targets around them are still answered in one
        // message.
        auto out = Pull(Ids({up, "<null>", down, target48, unknownToAgent, "", target47}));
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(States(*out[0]), c.expected) << c.name;
        EXPECT_TRUE(Logged("[L2Exporter][UpdateLogicalPortStatus] Bad PullTarget in targetIdList[1]")) << c.name;
        EXPECT_TRUE(Logged("[L2Exporter][UpdateLogicalPortStatus] Bad PullTarget in targetIdList[3]")) << c.name;
        EXPECT_TRUE(Logged("[L2Exporter][IsValidTarget] [IsValidTarget] Bad target of length 48")) << c.name;
        EXPECT_TRUE(Logged("[L2Exporter][UpdateLogicalPortStatus] Bad PullTarget in targetIdList[5]")) << c.name;
        // Checked in both directions: the text has to appear when the connection status is unknown
        // and must not appear when it is known, whether up or down.
        EXPECT_EQ(Logged("[L2Exporter][UpdateLogicalPortStatus] Failed to get controller status"), !c.known) << c.name;
    }
    // Without targets, every known port the agent reports.
    exporter_->SetControl(true, true);
    // A pull without targets covers only ports that both the agent and the database have. So
    // unknownToAgent and target47, answered with 2 when named, are left out here.
    auto out = Pull({});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(States(*out[0]), (std::map<std::string, int>{{up, 0}, {down, 1}}));
}

TEST_F(L2CoreTest, APortTheDatabaseDoesNotKnowIsDroppedUntilItIsReported) {
    const std::string port = Uuid(5);
    StartAgent(std::string(kHeader) + port + " up\n");
    Build();
    auto out = Pull({});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->logical_port_states_size(), 0);
    EXPECT_TRUE(Logged("[L2Exporter][GetDvsLogicalPortMap] Remove_LSP " + port));
    // The runtime status drops ports the database lacks just as the pull does.
    auto status = *exporter_->GetLogicalPortStateGenericRuntimeMsg();
    EXPECT_EQ(status->entity_status_size(), 0);

    // The agent's reply stays the same; only the database gains the port. The earlier drop is not
    // remembered, so the next pull reports it.
    AddPort(port);
    out = Pull({});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(States(*out[0]), (std::map<std::string, int>{{port, 0}}));
    status = *exporter_->GetLogicalPortStateGenericRuntimeMsg();
    ASSERT_EQ(status->entity_status_size(), 1);
    uint64_t hi = 0;
    uint64_t lo = 0;
    // The entity id carries the uuid as two 64-bit halves, so the text is parsed for the
    // comparison; the port's state repeats it as text.
    ASSERT_TRUE(pyr::ParseUuidStrict(port, hi, lo));
    EXPECT_EQ(status->entity_status(0).entity_id().hi(), hi);
    EXPECT_EQ(status->entity_status(0).entity_id().lo(), lo);
    EXPECT_EQ(status->entity_status(0).logical_port_state().logical_port_id(), port);
    EXPECT_EQ(status->entity_status(0).logical_port_state().status(), 0);
    // In the runtime status the time belongs to the message alone, whereas in a pull every port
    // state repeats it.
    EXPECT_FALSE(status->entity_status(0).logical_port_state().has_timestamp());

    // Deleted through the server, the port is dropped again.
    Delete(kdb::LOG_SWITCH_PORT_CONFIG, port);
    // The deletion travels through the server and arrives on its own time, so the test waits for
    // the callback's log text before it pulls again.
    ASSERT_TRUE(pyr::test::Eventually([&] { return Logged("[L2Exporter][MonitorCallback] Removing LSP: " + port); }));
    out = Pull({});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->logical_port_states_size(), 0);
}

TEST_F(L2CoreTest, APortIdThatIsNotAUuidIsLeftOutOfTheRuntimeStatus) {
    const std::string port = Uuid(6);
    StartAgent(std::string(kHeader) + "not-a-uuid up\n" + port + " down\n");
    Build();
    AddPort(port);
    // A port the database knows by an id the agent prints in a form that is not a uuid.
    exporter_->ChannelStatusCallback(false);
    kdb::MonitorUpdateMsg update;
    update.set_object_type(kdb::LOG_SWITCH_PORT_CONFIG);
    kdb::LogSwitchPortConfigOpMsg op;
    // Op code 7 marks a set; 8, used in a later test, marks an unset.
    op.mutable_header()->set_op_code(7);
    update.set_operation(op.SerializeAsString());
    // Uuid(7) is now known to the database but is on none of the agent's lines, so it adds no
    // entity either; only `port` is left.
    update.set_value(Port(Uuid(7), nullptr));
    exporter_->MonitorCallback(update);
    // The connection is known and down, so the port gets status 3, not the 1 that the agent's
    // "down" would give.
    exporter_->SetControl(true, false);
    auto status = *exporter_->GetLogicalPortStateGenericRuntimeMsg();
    ASSERT_EQ(status->entity_status_size(), 1);
    EXPECT_EQ(status->entity_status(0).logical_port_state().logical_port_id(), port);
    EXPECT_EQ(status->entity_status(0).logical_port_state().status(), 3);
    EXPECT_GT(status->timestamp(), 0u);
}

TEST_F(L2CoreTest, AnUnreachableAgentGivesNoPullMessageAndATimestampOnlyStatus) {
    Build();
    // No agent was started in this test, so the query fails and the pull adds no message at all.
    EXPECT_TRUE(Pull({}).empty());
    EXPECT_TRUE(Logged("[L2Exporter][GetLogicalPortMap] Unable to query pyr-merrow"));
    auto status = exporter_->GetLogicalPortStateGenericRuntimeMsg();
    // The runtime status differs from the pull: a message is returned even so, with its timestamp
    // and no entities. The result is an optional around a pointer, hence the check first and the
    // double dereference after it.
    ASSERT_TRUE(status);
    EXPECT_GT((*status)->timestamp(), 0u);
    EXPECT_EQ((*status)->entity_status_size(), 0);
}

TEST_F(L2CoreTest, TheDatabaseFillsAndEmptiesBothMaps) {
    const std::string segment = Uuid(1, 0xb);
    const std::string noVni = Uuid(2, 0xb);
    const std::string port = Uuid(3);
    StartAgent(std::string(kHeader) + port + " up\n");
    Build();
    AddSegment(segment, 5001);
    // A segment without a VNI is still a known segment: its lookup succeeds and gives VNI 0.
    AddSegment(noVni, 0, false);
    AddPort(port);
    // Gives an empty map both for no message and for a message without ports, which is enough for
    // the checks below.
    auto answered = [&] {
        auto out = Pull({});
        return out.size() == 1 ? States(*out[0]) : std::map<std::string, int>();
    };
    EXPECT_EQ(answered(), (std::map<std::string, int>{{port, 0}}));
    // Starts at 1 so that the 0 expected below has to be written by the call. The return value is
    // 0 for a known segment and 1 for an unknown one.
    uint32_t vni = 1;
    EXPECT_EQ(exporter_->GetLswitchVNI(noVni, &vni), 0);
    EXPECT_EQ(vni, 0u);

    // A delete comes with the old object only.
    Delete(kdb::LOG_SWITCH_CONFIG, segment);
    // The delete arrives through the server, so the lookup is repeated until it answers 1.
    ASSERT_TRUE(pyr::test::Eventually([&] { return exporter_->GetLswitchVNI(segment, &vni) == 1; }));
    EXPECT_TRUE(Logged("[L2Exporter][MonitorCallback] Removing LS " + segment));
    // Only the deleted segment is gone; the other one still answers.
    EXPECT_EQ(exporter_->GetLswitchVNI(noVni, &vni), 0);

    // After the channel comes up, the first update empties both maps even when it carries nothing.
    exporter_->ChannelStatusCallback(true);
    // Called directly, so the result can be checked at once without polling. The maps are emptied
    // before the update's content is looked at, which is why both log texts come from this one
    // empty message.
    exporter_->MonitorCallback(kdb::MonitorUpdateMsg());
    EXPECT_TRUE(Logged("[L2Exporter][MonitorCallback] Doing full sync with keeldb client"));
    EXPECT_TRUE(Logged("[L2Exporter][MonitorCallback] Update doesn't have any info"));
    EXPECT_EQ(exporter_->GetLswitchVNI(noVni, &vni), 1);
    // The port attachments go too: a port deleted while the channel was down is not reported for ever.
    EXPECT_TRUE(answered().empty());

    // Other object types and objects without ids change nothing.
    kdb::MonitorUpdateMsg update;
    update.set_object_type(static_cast<kdb::ObjectType>(108));
    update.set_value("x");
    exporter_->MonitorCallback(update);
    EXPECT_TRUE(Logged("[L2Exporter][MonitorCallback] Bad object_type 108"));
    update.set_object_type(kdb::LOG_SWITCH_CONFIG);
    kdb::LogSwitchConfigOpMsg op;
    op.mutable_header()->set_op_code(7);
    update.set_operation(op.SerializeAsString());
    // A default message serializes without any id, and the same value serves the set and the unset
    // below. Only the op code changes, so each branch has to check for the missing id itself.
    update.set_value(kdb::LogSwitchConfigMsg().SerializeAsString());
    exporter_->MonitorCallback(update);
    EXPECT_TRUE(Logged("[L2Exporter][MonitorCallback] Set update LS doesn't have any ID"));
    op.mutable_header()->set_op_code(8);
    update.set_operation(op.SerializeAsString());
    exporter_->MonitorCallback(update);
    EXPECT_TRUE(Logged("[L2Exporter][MonitorCallback] Unset update LS doesn't have any ID"));
}

TEST_F(L2CoreTest, PlacementFollowsThePersonaAndTheDemultiplexer) {
    const std::string here = Uuid(1);
    const std::string elsewhere = Uuid(2);
    Build();
    struct Case {
        int persona;
        std::list<std::string> hereList;  // what the demultiplexer lists for `here`
        bool hereAnswer;
        bool elsewhereAnswer;
    };
    // Personas 1 and 2 replace the caller's list with what the demultiplexer knows, while persona
    // 3 answers false and leaves the list alone. Persona 2 answers true only when its own SmartNIC
    // is in the list; for persona 1 any SmartNIC will do.
    const std::vector<Case> cases = {
        {1, {kOwnSmartNic}, true, false},
        {2, {kOwnSmartNic}, true, false},
        {3, {"untouched"}, false, false},
    };
    for (const Case& c : cases) {
        pyr::sim::SmartNicState state;
        state.persona = c.persona;
        state.smartNicUuid = kOwnSmartNic;
        // Both ids are placed under key 2 and key 3 alike, so the segment and the port lookup in
        // the loop below must give the same answers.
        state.activeSmartNics[{2, here}] = {kOwnSmartNic};
        state.activeSmartNics[{3, here}] = {kOwnSmartNic};
        state.activeSmartNics[{2, elsewhere}] = {"5ad1c0de-0000-4000-8000-00000000000b"};
        state.activeSmartNics[{3, elsewhere}] = {"5ad1c0de-0000-4000-8000-00000000000b"};
        pyr::sim::SimHost::Instance().SetSmartNic(state);
        for (bool segment : {true, false}) {
            // The marker shows whether the call wrote to the list: it has to be gone for personas
            // 1 and 2 and still there for persona 3.
            std::list<std::string> list{"untouched"};
            bool answer = segment ? exporter_->GetSNListForLogicalSwitch(here, &list)
                                  : exporter_->GetSNListForLogicalPort(here, &list);
            EXPECT_EQ(answer, c.hereAnswer) << c.persona;
            EXPECT_EQ(list, c.hereList) << c.persona;
            // The list is reused and not checked again; only the answer matters for the entity
            // placed on another SmartNIC.
            answer = segment ? exporter_->GetSNListForLogicalSwitch(elsewhere, &list)
                             : exporter_->GetSNListForLogicalPort(elsewhere, &list);
            // On a host with SmartNICs an entity active on any SmartNIC is this node's.
            EXPECT_EQ(answer, c.persona == 1) << c.persona;
        }
    }
    // A host with SmartNICs and an empty list answers false.
    pyr::sim::SmartNicState state;
    // This new state lists no active SmartNICs, so the old content of the caller's list has to be
    // cleared and the answer is false even for persona 1.
    state.persona = 1;
    pyr::sim::SimHost::Instance().SetSmartNic(state);
    std::list<std::string> list{"x"};
    EXPECT_FALSE(exporter_->GetSNListForLogicalPort(here, &list));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(Logged("[L2Exporter][GetSNListForLogicalSwitch] Logical switch " + here + " is on SN"));
}

TEST_F(L2CoreTest, TheCounterListFileIsReadOnceAndItsFaultsAreLogged) {
    struct Case {
        const char* name;
        const char* text;  // null: no file
        size_t modules;
        size_t counterLists;
        std::string logged;
    };
    const std::string path = "/etc/quorin/pyr-exporter/SegmentStatsList.json";
    // A file without counter lists is reported as a failure, yet the two modules read before that
    // stay: 2 modules, 0 lists. Text that is not JSON leaves both empty. In each case the exporter
    // is still constructed.
    const std::vector<Case> cases = {
        {"both members", R"({"modules": ["a"], "counter_lists": {"a": ["x", "y"]}})", 1, 1, ""},
        {"no file", nullptr, 0, 0, "[L2Exporter][L2Exporter] JSON file not found at " + path},
        {"no counter lists", R"({"modules": ["a", "b"]})", 2, 0,
         "[L2Exporter][L2Exporter] Failed to parse counter list file " + path},
        {"not JSON", "{\"modules\": [", 0, 0,
         "[L2Exporter][L2Exporter] Failed to parse counter list file " + path + ". Error ("},
    };
    for (const Case& c : cases) {
        // Removes the file of the previous case; without this the "no file" case would read the
        // one written before it.
        std::filesystem::remove(root_ + path);
        if (c.text != nullptr) {
            WriteCounterList(c.text);
        }
        capture_.Clear();
        // The constructor reads the file, so the file has to be in place and the log cleared
        // before this line, and every case needs an exporter of its own.
        TestL2Exporter exporter(holder_, nullptr, demux_);
        EXPECT_EQ(exporter.ModulesForTest().size(), c.modules) << c.name;
        EXPECT_EQ(exporter.CounterListsForTest().size(), c.counterLists) << c.name;
        if (!c.logged.empty()) {
            bool found = false;
            for (const std::string& text : capture_.Texts()) {
                // Compares only the start of each text, because the parser's own message follows
                // after "Error (".
                found = found || text.rfind(c.logged, 0) == 0;
            }
            EXPECT_TRUE(found) << c.name;
        }
        // The room for 16 entries is there in every case, also when the file is missing or
        // unreadable.
        EXPECT_EQ(exporter.BatchBufferForTest().capacity(), 16u) << c.name;
    }
}

TEST(L2ExporterHelpers, UuidTextAndTokenJoining) {
    // The first value gives the first 16 hex digits and the second the other 16, grouped
    // 8-4-4-4-12 in lower case. The all-zero case shows that leading zeros are kept.
    EXPECT_EQ(UuidHalvesToString(0x0123456789abcdefull, 0xfedcba9876543210ull), "01234567-89ab-cdef-fedc-ba9876543210");
    EXPECT_EQ(UuidHalvesToString(0, 0), "00000000-0000-0000-0000-000000000000");
    struct Case {
        std::string line;
        bool joined;
        std::string out;
        std::string rest;
    };
    // Fifteen tokens make a whole id. Of the sixteen in the first case, "p" stays behind for the
    // caller to read next; exactly fifteen leave nothing. With too few, the text gathered so far
    // stays in `out` with a blank after each token, as in "a b ", which is also why the log text
    // for a 14-token id ends in a blank before its quote.
    const std::vector<Case> cases = {
        {"a b c d e f g h i j k l m n o p", true, "a b c d e f g h i j k l m n o", "p"},
        {"a  b\tc d e f g h i j k l m n o", true, "a b c d e f g h i j k l m n o", ""},
        {"a b", false, "a b ", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.line);
        // The iterator reads its first token when it is constructed, so it already points at the
        // next unread token when it is passed on.
        std::istream_iterator<std::string> tokens(in);
        std::string out;
        EXPECT_EQ(JoinStreamTokens(tokens, &out), c.joined) << c.line;
        EXPECT_EQ(out, c.out) << c.line;
        // The room is reserved before any token is read, so this holds for the empty line too.
        EXPECT_GE(out.capacity(), 48u);
        // The iterator was advanced in place and now stands on the first token not consumed. At
        // the end of the stream it equals a default-constructed one and must not be dereferenced,
        // hence the comparison first.
        EXPECT_EQ(tokens == std::istream_iterator<std::string>() ? "" : *tokens, c.rest) << c.line;
    }
}

}  // namespace
}  // namespace l2test
