// The control connections from the control-plane session records, through the configuration-database client
// and the simulated database server.
#include <arpa/inet.h>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <set>

#include "Eventually.h"
#include "NodeTestSupport.h"
#include "core/UuidMsg.h"
#include "proto/keeldb.pb.h"
#include "sim/keeldb/KeelDbServer.h"
#include "verticals/node/TransportNodeStatusVertical.h"

namespace nodetest {
namespace {

namespace kdb = quorin::pyr::keeldb;
using StatusPtr = AggServiceClient::StatusPtr;
using pyr::test::Eventually;

const char* const kNodeUuid = "5f3c2a10-8e4b-4d71-9a26-0c7e1b94d3a8";

// The abstract vertical with the bond and tunnel handlers answering nothing.
class ControlVertical : public TransportNodeStatusVertical {
public:
    using TransportNodeStatusVertical::TransportNodeStatusVertical;
    void GetPnicBonds(const Targets&, Out<agg::PnicBondsMsg>&) override {}
    boost::optional<StatusPtr> GetPnicBondsRuntimeStatus() override { return boost::none; }
    void GetTunnelsSummary(const Targets&, Out<agg::TunnelsSummaryMsg>&) override {}
    boost::optional<StatusPtr> GetTunnelsSummaryRuntimeStatus() override { return boost::none; }
    void GetTunnelsStatus(const Targets&, Out<agg::TunnelsMsg>&) override {}
};

// One row of a test table; trailing members may be left out of an initialiser. States 0 and 2 come
// out as status 2 in the expected results, state 1 as status 1.
struct Session {
    uint64_t id;
    std::string ipv4;  // dotted, or empty
    std::string ipv6;  // text, or empty
    uint32_t state;
    bool master;
    int reason = -1;  // -1: none
};

// Both halves of the session id follow from the one number, so an id gives the same UUID each
// time: 21 has hi 21 and lo 147. StoreAndClearAreLogged relies on this to work out the UUID in the
// log.
std::string Serialise(const Session& s) {
    kdb::CcpSessionMsg msg;
    msg.mutable_session_id()->set_hi(s.id);
    msg.mutable_session_id()->set_lo(s.id * 7);
    if (!s.ipv4.empty()) {
        in_addr address{};
        inet_pton(AF_INET, s.ipv4.c_str(), &address);
        msg.mutable_controller_ip()->set_ipv4(ntohl(address.s_addr));
    }
    if (!s.ipv6.empty()) {
        msg.mutable_controller_ip()->set_ipv6(s.ipv6);
    }
    msg.set_connection_state(s.state);
    msg.set_is_master(s.master);
    if (s.reason >= 0) {
        msg.set_disconnect_reason(static_cast<uint32_t>(s.reason));
    }
    return msg.SerializeAsString();
}

std::string Key(uint64_t id) { return "ccp-" + std::to_string(id); }

// "status/up/down/degraded" then each entry "address|status|reason" (reason "-" when unset), sorted.
std::string Render(const agg::ControlConnStatusesMsg& msg) {
    // The summary numbers are taken as they stand, not recounted from the entries. After a lost
    // channel the two disagree: one down, yet both entries at status 1.
    const agg::StatusSummaryMsg& s = msg.status_summary();
    std::string text = std::to_string(s.status()) + "/" + std::to_string(s.num_up()) + "/" +
                       std::to_string(s.num_down()) + "/" + std::to_string(s.num_degraded());
    // Sorting by text hides the order of the entries in the message, and a multiset keeps
    // duplicates visible where a set would not.
    std::multiset<std::string> entries;
    for (const auto& e : msg.control_conn_status()) {
        std::string address;
        if (e.control_node_ip().has_ipv4()) {
            char dotted[INET_ADDRSTRLEN];
            uint32_t network = htonl(e.control_node_ip().ipv4());
            inet_ntop(AF_INET, &network, dotted, sizeof dotted);
            address = dotted;
        }
        address += e.control_node_ip().ipv6();
        entries.insert(address + "|" + std::to_string(e.status()) + "|" +
                       (e.has_failure_reason() ? std::to_string(e.failure_reason()) : "-"));
    }
    for (const std::string& e : entries) {
        text += " " + e;
    }
    return text;
}

// Runs the vertical against a client and a simulated server. Updates arrive asynchronously, so
// tests change the store with Put or Delete and then poll with PullUntil.
class ControlConnectionTest : public NodeTest {
protected:
    // The order matters. The base resets the simulated host, so the smart NIC has to be set after
    // it. The server runs before the client is built on its endpoint, and the vertical exists
    // before the client starts, so it is there for the first update.
    void SetUp() override {
        NodeTest::SetUp();
        pyr::sim::SmartNicState smartNic;
        smartNic.persona = 2;
        smartNic.smartNicUuid = kNodeUuid;
        SimHost::Instance().SetSmartNic(smartNic);
        ASSERT_TRUE(server_.Start());
        holder_ = boost::make_shared<pyr::keeldb::KeelDbClientExporter>(false, true);
        holder_->client_.reset(new pyr::keeldb::KeelDbClient("stats-exporter", pyr::net::Endpoint(server_.Endpoint()),
                                                             *holder_->provider_, nullptr, true, true, false));
        vertical_ = boost::make_shared<ControlVertical>(holder_);
        holder_->provider_->RunAsync(1);
        holder_->client_->Start();
    }
    // The client was built on the provider and so goes first, and the vertical is released only
    // after the provider has been stopped. In tests that stop the server themselves, Stop runs a
    // second time here.
    void TearDown() override {
        holder_->client_.reset();
        server_.Stop();
        holder_->provider_->StopAndWait(true);
        vertical_.reset();
        NodeTest::TearDown();
    }

    void Put(const Session& s) { server_.PutObject(1, kdb::CCP_SESSION, Key(s.id), Serialise(s)); }
    // Applies the modify request directly to the server object, so it also works while the server
    // is stopped, as the reconnect test needs. On failure the ASSERT ends only this helper, not
    // the calling test.
    void Delete(uint64_t id) {
        kdb::ModifyRequestMsg request;
        kdb::DeleteMsg* del = request.add_modifies()->mutable_delete_();
        del->mutable_object()->set_object_type(kdb::CCP_SESSION);
        del->mutable_object()->set_id(Key(id));
        del->add_vdb_ids(1);
        ASSERT_EQ(server_.ApplyModify({request}), 0);
    }
    // The getter has to append exactly one message, even when there is no session. A fatal
    // assertion cannot be used in a function that returns a value, so the check is an EXPECT and
    // an empty list needs its own guard.
    std::string Pull() {
        std::vector<boost::shared_ptr<agg::ControlConnStatusesMsg>> out;
        vertical_->GetControlConnStatuses({}, out);
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? std::string() : Render(*out[0]);
    }
    // Waits until the pull renders as expected; returns the last rendering.
    std::string PullUntil(const std::string& expected) {
        std::string last;
        // The result of Eventually is not needed: last holds the final rendering, so after a
        // timeout the caller's comparison prints what was there instead of a bare false.
        Eventually([&] { return (last = Pull()) == expected; });
        return last;
    }

    pyr::sim::KeelDbServer server_;
    boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder_;
    boost::shared_ptr<ControlVertical> vertical_;
};

TEST_F(ControlConnectionTest, RegistersTheSessionMonitor) {
    ASSERT_TRUE(Eventually([&] { return !server_.MonitorRequests().empty(); }));
    bool found = false;
    for (const auto& request : server_.MonitorRequests()) {
        EXPECT_EQ(request.vdb_id(), 1u);
        for (const auto& statement : request.statements()) {
            if (statement.statement().object_type() == kdb::CCP_SESSION) {
                found = true;
                EXPECT_TRUE(statement.initial());
            }
        }
    }
    EXPECT_TRUE(found);
}

// Each case replaces the sessions of the one before and compares the whole rendering. Only master
// sessions are listed and counted: of the three in the first case two are up, but one is the
// master, which gives 1/1/0/0. The summary status is 1 when the masters are up, 2 when up and down
// are mixed, and 3 when none is up, which includes having no master.
TEST_F(ControlConnectionTest, SessionsToStatuses) {
    struct Case {
        const char* name;
        std::vector<Session> sessions;
        std::string expected;
    };
    // Reasons are translated on the way: session reason 1 shows as 9, 6 as 6, 20 as 22 and 15 as
    // 1, while a down session with reason 21 or none shows 0. State 0 counts as down, like state
    // 2.
    const std::vector<Case> cases = {
        {"one master of three sessions",
         {{1, "192.0.2.1", "", 1, true}, {2, "192.0.2.2", "", 1, false}, {3, "192.0.2.3", "", 2, false, 4}},
         "1/1/0/0 192.0.2.1|1|-"},
        {"reason 15 reports 1", {{4, "192.0.2.4", "", 2, true, 15}}, "3/0/1/0 192.0.2.4|2|1"},
        {"reason 21 and no reason report 0",
         {{5, "192.0.2.5", "", 2, true, 21}, {6, "192.0.2.6", "", 0, true}},
         "3/0/2/0 192.0.2.5|2|0 192.0.2.6|2|0"},
        {"every reason of the table",
         {{7, "10.0.0.1", "", 2, true, 1},
          {8, "10.0.0.2", "", 2, true, 6},
          {9, "10.0.0.3", "", 2, true, 20},
          {10, "10.0.0.4", "", 1, true}},
         "2/1/3/0 10.0.0.1|2|9 10.0.0.2|2|6 10.0.0.3|2|22 10.0.0.4|1|-"},
        {"IPv6 and dual-stack controllers",
         {{11, "", "2001:db8::1", 1, true}, {12, "192.0.2.12", "2001:db8::c", 1, true}},
         "1/2/0/0 192.0.2.122001:db8::c|1|- 2001:db8::1|1|-"},
        {"no master session", {{13, "192.0.2.13", "", 1, false}}, "3/0/0/0"},
    };
    // An up channel without sessions renders like this; a lost channel would count one down.
    // Waiting for it keeps the start-up of the connection out of the first case.
    ASSERT_EQ(PullUntil("3/0/0/0"), "3/0/0/0");
    std::vector<uint64_t> present;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint64_t id : present) {
            Delete(id);
        }
        present.clear();
        for (const Session& s : c.sessions) {
            Put(s);
            present.push_back(s.id);
        }
        EXPECT_EQ(PullUntil(c.expected), c.expected);
    }
}

TEST_F(ControlConnectionTest, StoreAndClearAreLogged) {
    Put({21, "192.0.2.21", "2001:db8::21", 1, true});
    PullUntil("1/1/0/0 192.0.2.212001:db8::21|1|-");
    kdb::CcpSessionMsg msg;
    // Only the session id of this message is used, so the other values can be blank. It yields the
    // UUID by which the log names session 21.
    msg.ParseFromString(Serialise({21, "", "", 0, false}));
    const std::string id = pyr::UuidMsgToString(msg.session_id());
    EXPECT_TRUE(HasRecord("INFO", "",
                          "[common][TransportNodeStatusVertical] set " + id + " controller ip:3221226005 master:true"));
    EXPECT_TRUE(HasRecord("INFO", "", "[common][TransportNodeStatusVertical] ipv6:2001:db8::21"));
    Delete(21);
    EXPECT_EQ(PullUntil("3/0/0/0"), "3/0/0/0");
    EXPECT_TRUE(HasRecord("INFO", "", "[common][TransportNodeStatusVertical] clear " + id + " controller status"));
    EXPECT_TRUE(HasRecord("INFO", "", "[common][TransportNodeStatusVertical] keeldb channel up, original status down"));
}

// Losing the server changes the summary only: 1/2/0/0 turns into 3/0/1/0, with no up connection
// and one down for the channel itself, while both entries keep status 1 from the cache.
TEST_F(ControlConnectionTest, ChannelDownCountsOneDownAndKeepsTheEntries) {
    Put({31, "192.0.2.31", "", 1, true});
    Put({32, "192.0.2.32", "", 1, true});
    ASSERT_EQ(PullUntil("1/2/0/0 192.0.2.31|1|- 192.0.2.32|1|-"), "1/2/0/0 192.0.2.31|1|- 192.0.2.32|1|-");
    server_.Stop();
    EXPECT_EQ(PullUntil("3/0/1/0 192.0.2.31|1|- 192.0.2.32|1|-"), "3/0/1/0 192.0.2.31|1|- 192.0.2.32|1|-");
    EXPECT_TRUE(HasRecord("INFO", "", "[common][TransportNodeStatusVertical] channel down set num_down 1"));
    EXPECT_TRUE(HasRecord("INFO", "", "[common][TransportNodeStatusVertical] keeldb channel down, original status up"));
    bool isUp = false;
    EXPECT_TRUE(vertical_->GetControlConnectionStatus(&isUp));
    EXPECT_TRUE(isUp) << "the channel plays no part";
}

// Session 41 is A and 42 is B. The delete of 42 happens while the server is stopped, so the client
// gets no removal for it. The first update after the reconnect has to drop the old cache, or 42
// would stay in the report.
TEST_F(ControlConnectionTest, AfterAReconnectTheFirstUpdateRebuildsTheCache) {
    Put({41, "192.0.2.41", "", 1, true});
    Put({42, "192.0.2.42", "", 1, true});
    ASSERT_EQ(PullUntil("1/2/0/0 192.0.2.41|1|- 192.0.2.42|1|-"), "1/2/0/0 192.0.2.41|1|- 192.0.2.42|1|-");
    server_.Stop();
    PullUntil("3/0/1/0 192.0.2.41|1|- 192.0.2.42|1|-");
    // B goes while the client is away; A comes back with the reconnection's replay.
    Delete(42);
    // The server object keeps its stored sessions across Stop and Start, so 41 returns without
    // another Put.
    ASSERT_TRUE(server_.Start());
    EXPECT_EQ(PullUntil("1/1/0/0 192.0.2.41|1|-"), "1/1/0/0 192.0.2.41|1|-");
    EXPECT_TRUE(HasRecord("INFO", "", "[common][TransportNodeStatusVertical] do full sync"));
}

// The return value says whether a master session is known, and the argument is written only in
// that case. Setting isUp to true beforehand shows that it is left alone without a master.
TEST_F(ControlConnectionTest, MasterConnectionStatusForTheLayer2Vertical) {
    PullUntil("3/0/0/0");
    bool isUp = true;
    EXPECT_FALSE(vertical_->GetControlConnectionStatus(&isUp));
    EXPECT_TRUE(isUp);
    Put({51, "192.0.2.51", "", 1, false});
    PullUntil("3/0/0/0");
    // The rendering is 3/0/0/0 before and after this session arrives, so it cannot show that the
    // session was handled. The log record can.
    ASSERT_TRUE(Eventually([&] { return capture_.Contains("master:false"); }));
    isUp = true;
    EXPECT_FALSE(vertical_->GetControlConnectionStatus(&isUp));
    EXPECT_TRUE(isUp);
    // As a master this session is reported: reason 3 shows as 11, and the getter now returns true
    // and writes false.
    Put({52, "192.0.2.52", "", 2, true, 3});
    PullUntil("3/0/1/0 192.0.2.52|2|11");
    EXPECT_TRUE(vertical_->GetControlConnectionStatus(&isUp));
    EXPECT_FALSE(isUp);
    EXPECT_FALSE(vertical_->GetControlConnectionStatus(nullptr));
    EXPECT_TRUE(
        HasRecord("ERROR", "QEN10044", "[common][TransportNodeStatusVertical] GetControlConnectionStatus arg is NULL"));
}

TEST_F(ControlConnectionTest, RuntimeStatusCarriesTheNodeAndMetricsOnlyWhenAsked) {
    Put({61, "192.0.2.61", "", 1, true});
    Put({62, "", "2001:db8::62", 2, true, 2});
    PullUntil("2/1/1/0 192.0.2.61|1|- 2001:db8::62|2|10");
    RuntimeStatusOptionsGet options;
    boost::optional<RuntimeStatus> plain = vertical_->GetControlConnRuntimeStatusWithMetrics(options);
    ASSERT_TRUE(plain && plain->status);
    EXPECT_FALSE(plain->metrics);
    ASSERT_EQ(plain->status->entity_status_size(), 1);
    EXPECT_EQ(pyr::UuidMsgToString(plain->status->entity_status(0).entity_id()), kNodeUuid);
    EXPECT_EQ(Render(plain->status->entity_status(0).control_conn_statuses()),
              "2/1/1/0 192.0.2.61|1|- 2001:db8::62|2|10");
    // The bound fits a Unix time in milliseconds. The metrics timestamp below has a bound a
    // thousand times smaller, which fits seconds.
    EXPECT_GT(plain->status->timestamp(), 1700000000000u);

    options.includeMetrics = true;
    boost::optional<RuntimeStatus> withMetrics = vertical_->GetControlConnRuntimeStatusWithMetrics(options);
    ASSERT_TRUE(withMetrics && withMetrics->metrics);
    const MetricsAgentMessage& metrics = *withMetrics->metrics;
    EXPECT_EQ(metrics.node_id(), kNodeUuid);
    EXPECT_EQ(metrics.entity_id(), kNodeUuid);
    EXPECT_EQ(metrics.node_type(), 21);
    EXPECT_GT(metrics.timestamp(), 1700000000u);
    std::set<std::string> entries;
    for (const auto& e : metrics.string_key_val()) {
        entries.insert(e.obj_id() + " " + e.key() + " " + e.value());
    }
    EXPECT_EQ(entries, (std::set<std::string>{"192.0.2.61 tn.ccp_connection_status_from_tn UP",
                                              "2001:db8::62 tn.ccp_connection_status_from_tn DOWN"}));
}

TEST_F(ControlConnectionTest, ANodeUuidThatIsNotAUuidThrowsFromTheGetter) {
    // Replaces the whole state from SetUp with one that sets no id, so kNodeUuid is gone. The
    // failed conversion leaves the getter as an exception and is not turned into boost::none.
    pyr::sim::SmartNicState smartNic;
    smartNic.persona = 1;
    SimHost::Instance().SetSmartNic(smartNic);
    EXPECT_THROW(vertical_->GetControlConnRuntimeStatus(), boost::bad_lexical_cast);
}

// The comparers on updates built by hand.
StatusPtr Update(const std::vector<std::tuple<uint32_t, std::string, int, int>>& entries, int summaryStatus = 1) {
    // Builds an update with one entity from tuples of IPv4 number, IPv6 text, status and reason.
    // An IPv4 of 0, an empty text and a negative reason leave their fields unset. Of the summary
    // only the status is filled in; the counts stay at their defaults.
    auto status = boost::make_shared<agg::status::GenericRuntimeStatusUpdateMsg>();
    agg::ControlConnStatusesMsg* statuses = status->add_entity_status()->mutable_control_conn_statuses();
    statuses->mutable_status_summary()->set_status(summaryStatus);
    for (const auto& [ipv4, ipv6, state, reason] : entries) {
        agg::ControlConnStatusMsg* e = statuses->add_control_conn_status();
        if (ipv4 != 0) {
            e->mutable_control_node_ip()->set_ipv4(ipv4);
        }
        if (!ipv6.empty()) {
            e->mutable_control_node_ip()->set_ipv6(ipv6);
        }
        e->set_status(state);
        if (reason >= 0) {
            e->set_failure_reason(reason);
        }
    }
    return status;
}

// Tests the vertical on its own. It gets no client holder and is called directly with hand-made
// messages, so the results can be checked at once without polling.
class ControlComparerTest : public NodeTest {
protected:
    ControlVertical vertical_{nullptr};
};

TEST_F(ControlComparerTest, EqualityIgnoresOrderAndCatchesEveryChange) {
    const StatusPtr base = Update({{1, "", 1, -1}, {2, "", 2, 3}, {0, "2001:db8::1", 1, -1}});
    struct Case {
        const char* name;
        StatusPtr other;
        bool same;
    };
    const std::vector<Case> cases = {
        {"same entries in another order", Update({{0, "2001:db8::1", 1, -1}, {2, "", 2, 3}, {1, "", 1, -1}}), true},
        {"an absent reason equals 0", Update({{1, "", 1, 0}, {2, "", 2, 3}, {0, "2001:db8::1", 1, -1}}), true},
        {"a changed reason", Update({{1, "", 1, -1}, {2, "", 2, 4}, {0, "2001:db8::1", 1, -1}}), false},
        {"a changed status", Update({{1, "", 2, -1}, {2, "", 2, 3}, {0, "2001:db8::1", 1, -1}}), false},
        {"a changed summary", Update({{1, "", 1, -1}, {2, "", 2, 3}, {0, "2001:db8::1", 1, -1}}, 2), false},
        {"one entry fewer", Update({{1, "", 1, -1}, {2, "", 2, 3}}), false},
        {"an address gaining IPv6", Update({{1, "x", 1, -1}, {2, "", 2, 3}, {0, "2001:db8::1", 1, -1}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.Clear();
        EXPECT_EQ(vertical_.CompareControlConnRuntimeStatus(base, c.other), c.same);
        EXPECT_EQ(HasRecord("INFO", "", "[common][TransportNodeStatusVertical] control connection message changed"),
                  !c.same);
        // Fresh for each case, so metrics found in it come from this comparison. One value is
        // expected for each entry of the second update.
        RuntimeStatus record;
        EXPECT_EQ(vertical_.CompareControlConnRuntimeStatusWithMetrics(base, c.other, record), c.same);
        // A change carries the metrics of the new status.
        ASSERT_EQ(static_cast<bool>(record.metrics), !c.same);
        if (record.metrics) {
            EXPECT_EQ(record.metrics->string_key_val_size(),
                      c.other->entity_status(0).control_conn_statuses().control_conn_status_size());
        }
    }
    // Updates without entities read as empty statuses.
    auto empty = boost::make_shared<agg::status::GenericRuntimeStatusUpdateMsg>();
    // An update without entities and a null pointer count as equal, and the metrics message is
    // still created, only without values.
    EXPECT_TRUE(vertical_.CompareControlConnRuntimeStatus(empty, nullptr));
    EXPECT_EQ(vertical_.GetControlConnMetricsAgentMessage(empty)->string_key_val_size(), 0);
}

TEST_F(ControlComparerTest, MetricsValues) {
    auto metrics = vertical_.GetControlConnMetricsAgentMessage(
        Update({{0xc0000201, "", 1, -1}, {0xc0000202, "2001:db8::2", 2, 5}, {0xc0000203, "", 7, -1}}));
    std::vector<std::string> entries;
    for (const auto& e : metrics->string_key_val()) {
        entries.push_back(e.obj_id() + " " + e.key() + " " + e.value());
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"192.0.2.1 tn.ccp_connection_status_from_tn UP",
                                                 "2001:db8::2 tn.ccp_connection_status_from_tn DOWN",
                                                 "192.0.2.3 tn.ccp_connection_status_from_tn UNKNOWN"}));
}

// Records straight from the monitor callback, as the client hands them over.
TEST_F(ControlComparerTest, UpdatesWithoutContentAreIgnoredAndARemovalNeedsOnlyTheOldObject) {
    vertical_.OnChannelStatus(true);
    kdb::MonitorUpdateMsg store;
    kdb::CcpSessionOpMsg op;
    op.mutable_header()->set_op_code(7);
    store.set_operation(op.SerializeAsString());
    store.set_value(Serialise({71, "192.0.2.71", "", 1, true}));
    vertical_.OnMonitorUpdate(store);
    bool isUp = false;
    EXPECT_TRUE(vertical_.GetControlConnectionStatus(&isUp));

    kdb::MonitorUpdateMsg bare;
    op.mutable_header()->set_op_code(8);
    bare.set_operation(op.SerializeAsString());
    vertical_.OnMonitorUpdate(bare);
    EXPECT_TRUE(vertical_.GetControlConnectionStatus(&isUp)) << "an update without objects changes nothing";

    kdb::MonitorUpdateMsg removal = bare;
    // The removal carries no new value; the session id in the old object is enough to find the
    // cached session.
    removal.set_old_value(Serialise({71, "192.0.2.71", "", 1, true}));
    vertical_.OnMonitorUpdate(removal);
    EXPECT_FALSE(vertical_.GetControlConnectionStatus(&isUp));

    // Records that do not parse read as empty: the all-zero id, and a removal.
    kdb::MonitorUpdateMsg garbage;
    garbage.set_operation("\xff\xff");
    garbage.set_value("\x08");
    vertical_.OnMonitorUpdate(garbage);
    EXPECT_FALSE(vertical_.GetControlConnectionStatus(&isUp));
}

}  // namespace
}  // namespace nodetest
