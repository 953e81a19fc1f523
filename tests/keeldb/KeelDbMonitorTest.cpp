/*
 * Checks the client's monitor side: which module callbacks run for an update, how modules share
 * statements, what a refused change leaves behind, and when a stream is opened again and under
 * which id. The tests compare the events gathered by a ModuleRecorder with the requests the
 * in-process server recorded. Statements configured before Start travel in the first Monitor
 * request, whereas changes on an open stream go out as ConfigureMonitor calls, so a test that
 * counts the latter first waits for the stream to open. Where nothing should happen, a round trip
 * through the client's thread or the server comes before the check.
 */
#include <syslog.h>

#include <algorithm>
#include <future>
#include <stdexcept>

#include "KeelDbFixture.h"

namespace pyr::keeldb::test {
namespace {

class KeelDbMonitorTest : public KeelDbFixture {};

// Builds the vector to compare with Events(), since a bare braced list cannot be deduced as an
// argument of EXPECT_EQ.
std::vector<std::string> Expected(std::initializer_list<const char*> events) {
    return std::vector<std::string>(events.begin(), events.end());
}

TEST_F(KeelDbMonitorTest, UpdatesReachExactlyTheModulesWatchingTheirTypeThenOneBarrierEach) {
    MakeClient();
    ModuleRecorder one, two, three, idle;
    ASSERT_TRUE(client_->RegisterMonitorCallback(1, one.Update(), one.Barrier(), 1));
    ASSERT_TRUE(client_->RegisterMonitorCallback(2, two.Update(), two.Barrier(), 1));
    ASSERT_TRUE(client_->RegisterMonitorCallback(3, three.Update(), three.Barrier(), 1));
    ASSERT_TRUE(client_->RegisterMonitorCallback(4, idle.Update(), idle.Barrier(), 1));
    // Modules 1 and 2 watch the same type and module 3 another one. Module 4 registers callbacks
    // but configures no statement, so it must hear nothing at all, not even a barrier.
    ASSERT_TRUE(client_->ConfigureMonitor({Statement(kdb::CCP_SESSION)}, {}, 1, 1));
    ASSERT_TRUE(client_->ConfigureMonitor({Statement(kdb::CCP_SESSION)}, {}, 2, 1));
    ASSERT_TRUE(client_->ConfigureMonitor({Statement(kdb::LOG_SWITCH_CONFIG)}, {}, 3, 1));
    client_->Start();
    ASSERT_TRUE(server_->WaitFor([this] { return server_->OpenMonitorCount() == 1; }));
    // One shared statement per type went to the server.
    ASSERT_EQ(server_->MonitorRequests().size(), 1u);
    // Three ConfigureMonitor calls were made, but modules 1 and 2 share a statement, which leaves
    // two.
    EXPECT_EQ(server_->MonitorRequests()[0].statements_size(), 2);
    EXPECT_EQ(server_->MonitorRequests()[0].monitor_id().size(), 36u);

    ASSERT_EQ(server_->ApplyModify({Put(kdb::CCP_SESSION, "s1", "x"), Put(kdb::LOG_SWITCH_CONFIG, "ls", "y"),
                                    Put(kdb::CCP_SESSION, "s2", "x"), Put(kdb::CCP_SESSION, "s3", "x"),
                                    Put(kdb::GLOBAL_CONFIG, "g", "z")}),
              0);
    // Modules 1 and 2 each get three updates and a barrier, making 4 events; module 3 gets one
    // update and a barrier, making 2. The GLOBAL_CONFIG object in the batch has no watcher and
    // adds nothing to either count.
    ASSERT_TRUE(Eventually([&] { return one.Size() == 4 && two.Size() == 4 && three.Size() == 2; }));
    EXPECT_EQ(one.Events(), Expected({"u:s1", "u:s2", "u:s3", "b"}));
    EXPECT_EQ(two.Events(), Expected({"u:s1", "u:s2", "u:s3", "b"}));
    EXPECT_EQ(three.Events(), Expected({"u:ls", "b"}));

    // A batch touching only type 1 owes modules 1 and 2 no barrier.
    ASSERT_EQ(server_->ApplyModify({Put(kdb::LOG_SWITCH_CONFIG, "ls2", "y")}), 0);
    // The second batch takes module 3 from 2 events to 4, one update and one barrier.
    ASSERT_TRUE(Eventually([&] { return three.Size() == 4; }));
    // The provider has one thread, so this empty task runs only after the callback that served
    // module 3 has returned. A stray barrier sent to another module in that callback would already
    // be recorded.
    OnClientThread([]() {});
    EXPECT_EQ(one.Size(), 4u);
    EXPECT_EQ(two.Size(), 4u);
    EXPECT_TRUE(idle.Events().empty());
}

TEST_F(KeelDbMonitorTest, AFailingCallbackCostsNoOtherModuleItsUpdates) {
    MakeClient();
    ModuleRecorder two;
    std::atomic<int> calls{0};
    // The update callback throws a std::exception and the barrier callback a plain int, so the
    // client has to contain exceptions of either kind. A handler for std::exception alone would
    // let the int escape.
    ASSERT_TRUE(client_->RegisterMonitorCallback(
        1,
        [&calls](const kdb::MonitorUpdateMsg&) {
            ++calls;
            throw std::runtime_error("module one broke");
        },
        []() { throw 7; }, 1));
    ASSERT_TRUE(client_->RegisterMonitorCallback(2, two.Update(), two.Barrier(), 1));
    // A registration without an update callback is refused, even though its barrier callback is
    // usable.
    ASSERT_FALSE(client_->RegisterMonitorCallback(3, {}, two.Barrier(), 1));
    EXPECT_TRUE(log_.Contains("KLB116"));
    ASSERT_TRUE(client_->ConfigureMonitor({Statement(kdb::CCP_SESSION)}, {}, 1, 1));
    ASSERT_TRUE(client_->ConfigureMonitor({Statement(kdb::CCP_SESSION)}, {}, 2, 1));
    client_->Start();
    ASSERT_TRUE(server_->WaitFor([this] { return server_->OpenMonitorCount() == 1; }));
    server_->ApplyModify({Put(kdb::CCP_SESSION, "a", "1"), Put(kdb::CCP_SESSION, "b", "2")});
    // The barrier reaches the modules in no promised order: wait until both have had theirs.
    ASSERT_TRUE(
        Eventually([&] { return two.Size() == 3 && log_.Count("Barrier callback of module_id 1 failed") >= 1; }));
    EXPECT_EQ(two.Events(), Expected({"u:a", "u:b", "b"}));
    // Two calls for two updates: a module whose callback threw stays registered and still gets the
    // next update.
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(log_.Count("Update callback of module_id 1 failed: module one broke"), 2u);
    EXPECT_EQ(log_.Count("Barrier callback of module_id 1 failed"), 1u);
    EXPECT_TRUE(log_.Contains("tag=\"KLB115\""));
}

TEST_F(KeelDbMonitorTest, SharedStatementsAreCountedAcrossModules) {
    Connect();
    // The stream must be open before the first change. Configured earlier, the statement would go
    // out inside the Monitor request and the ConfigureMonitor counts below would be off.
    ASSERT_TRUE(server_->WaitFor([this] { return server_->OpenMonitorCount() == 1; }));
    kdb::MonitorStatementMsg statement = Statement(kdb::CCP_SESSION, {"s1"});
    ASSERT_TRUE(client_->ConfigureMonitor({statement}, {}, 1, 1));
    ASSERT_TRUE(server_->WaitFor([this] { return server_->ConfigureRequests().size() == 1; }));
    EXPECT_EQ(server_->ConfigureRequests()[0].add_size(), 1);
    // The byte-identical statement joins; nothing is sent for it, nor when one of its two modules leaves.
    ASSERT_TRUE(client_->ConfigureMonitor({statement}, {}, 2, 1));
    ASSERT_TRUE(client_->ConfigureMonitor({}, {statement}, 1, 1));
    OnClientThread([]() {});
    // Still the one call from the first add. Of the three changes made so far, the join and the
    // first leave altered only the client's own record of which modules hold the statement.
    EXPECT_EQ(server_->CallCount("ConfigureMonitor"), 1u);
    // Module 2 is the last holder, so its leaving is what sends the removal to the server.
    ASSERT_TRUE(client_->ConfigureMonitor({}, {statement}, 2, 1));
    ASSERT_TRUE(server_->WaitFor([this] { return server_->ConfigureRequests().size() == 2; }));
    EXPECT_EQ(server_->ConfigureRequests()[1].remove_size(), 1);
    // A change names the stream it belongs to by the id that the stream was opened with.
    EXPECT_EQ(server_->ConfigureRequests()[1].monitor_id(), server_->MonitorRequests()[0].monitor_id());
    // Removing the statement again fails: nothing is left on the vdb once its last holder has
    // gone.
    EXPECT_FALSE(client_->ConfigureMonitor({}, {statement}, 2, 1));
    EXPECT_TRUE(log_.Contains("No existing monitor found for the given vdb_id 1"));
}

// Each case starts from module 1 holding statement A (CCP_SESSION where "s1") on vdb 1, offline.
TEST_F(KeelDbMonitorTest, RefusedConfigurationsLogTheirTagAndKeepEarlierChanges) {
    // One refused call each, with the tag and the text it must log. The call takes the client as a
    // parameter because every case gets a new one.
    struct Case {
        const char* name;
        std::function<bool(KeelDbClient&)> call;
        const char* tag;
        const char* text;
    };
    kdb::MonitorStatementMsg a = Statement(kdb::CCP_SESSION, {"s1"});
    // Same object type as A but another where value. The removal cases can thus fail one step
    // apart: no monitor for the type (KLB107), a monitor with a different statement (KLB108), and
    // the right statement held by another module (KLB110).
    kdb::MonitorStatementMsg other = Statement(kdb::CCP_SESSION, {"s2"});
    // Left without its inner statement on purpose, to reach the KLB105 check.
    kdb::MonitorStatementMsg bare;
    const std::vector<Case> cases = {
        {"unknown vdb", [&](KeelDbClient& c) { return c.ConfigureMonitor({a}, {}, 1, 2); }, "KLB103",
         "Unable to find monitor session for vdb_id 2"},
        {"missing statement", [&](KeelDbClient& c) { return c.ConfigureMonitor({}, {bare}, 1, 1); }, "KLB105",
         "MonitorStatementMsg is missing StatementMsg"},
        {"vdb without monitors",
         [&](KeelDbClient& c) {
             // Adding the session first makes vdb 3 known, so the refusal comes from its having no
             // monitors and not from the unknown vdb of KLB103.
             c.AddMonitorSession(3);
             return c.ConfigureMonitor({}, {a}, 1, 3);
         },
         "KLB106", "No existing monitor found for the given vdb_id 3"},
        {"type without monitor",
         [&](KeelDbClient& c) { return c.ConfigureMonitor({}, {Statement(kdb::CONTAINER)}, 1, 1); }, "KLB107",
         "No existing monitor found for the given object type: CONTAINER"},
        {"other statement", [&](KeelDbClient& c) { return c.ConfigureMonitor({}, {other}, 1, 1); }, "KLB108",
         "MonitorStatementMsg for object_type: CCP_SESSION does not match any existing monitor"},
        {"other module", [&](KeelDbClient& c) { return c.ConfigureMonitor({}, {a}, 9, 1); }, "KLB110",
         "No module id 9 associated with the given object type: CCP_SESSION"},
        {"conflicting add", [&](KeelDbClient& c) { return c.ConfigureMonitor({other}, {}, 2, 1); }, "KLB111",
         "An existing monitor for the object type: CCP_SESSION with different MonitorStatementMsg already exists"},
        {"update of unknown type",
         [&](KeelDbClient& c) {
             kdb::MonitorStatementUpdateMsg update;
             update.set_object_type(kdb::CONTAINER);
             return c.UpdateMonitor({update}, 1);
         },
         "KLB112", "Monitor for the object type: CONTAINER not found"},
        {"missing where",
         [&](KeelDbClient& c) {
             // Removes the clause for s2 while the monitor holds only s1, so the type is found and
             // the clause is not.
             kdb::MonitorStatementUpdateMsg update;
             update.set_object_type(kdb::CCP_SESSION);
             *update.add_remove_where() = other.statement().where(0);
             return c.UpdateMonitor({update}, 1);
         },
         "KLB113", "Where clause (op: EQUAL value: \"s2\") for the object type: CCP_SESSION not found"},
        {"duplicate where",
         [&](KeelDbClient& c) {
             // Adds the clause for s1 a second time; a clause that is already there is refused
             // rather than merged or ignored.
             kdb::MonitorStatementUpdateMsg update;
             update.set_object_type(kdb::CCP_SESSION);
             *update.add_add_where() = a.statement().where(0);
             return c.UpdateMonitor({update}, 1);
         },
         "KLB114", "Existing where clause (op: EQUAL value: \"s1\") for the object type: CCP_SESSION already exists"},
    };
    for (const Case& c : cases) {
        // A new client per case keeps the cases apart. None is started, so they work on the
        // client's own tables alone.
        MakeClient();
        ASSERT_TRUE(client_->ConfigureMonitor({a}, {}, 1, 1));
        // Dropped after the setup, so that the tag and text can only come from the call under
        // test.
        log_.Clear();
        EXPECT_FALSE(c.call(*client_)) << c.name;
        EXPECT_TRUE(log_.Contains("tag=\"" + std::string(c.tag) + "\"")) << c.name;
        EXPECT_TRUE(log_.Contains(c.text)) << c.name;
        // Statement A is still in effect for module 1.
        EXPECT_TRUE(client_->ConfigureMonitor({}, {a}, 1, 1)) << c.name;
    }
    // An add list whose second statement fails keeps the first.
    MakeClient();
    ASSERT_TRUE(client_->ConfigureMonitor({a}, {}, 1, 1));
    // The CONTAINER statement is accepted first, then the second one conflicts with A. The call
    // returns false, yet the CONTAINER statement can be removed afterwards: false from
    // ConfigureMonitor does not mean that nothing changed.
    EXPECT_FALSE(client_->ConfigureMonitor({Statement(kdb::CONTAINER), other}, {}, 2, 1));
    EXPECT_TRUE(client_->ConfigureMonitor({}, {Statement(kdb::CONTAINER)}, 2, 1));
}

TEST_F(KeelDbMonitorTest, UpdatesOfOneTypeInOneCallApplyInTurn) {
    MakeClient();
    kdb::MonitorStatementMsg a = Statement(kdb::CCP_SESSION, {"s1"});
    ASSERT_TRUE(client_->ConfigureMonitor({a}, {}, 1, 1));
    kdb::WhereMsg s1 = a.statement().where(0);
    kdb::WhereMsg s2 = Statement(kdb::CCP_SESSION, {"s2"}).statement().where(0);
    kdb::WhereMsg s3 = Statement(kdb::CCP_SESSION, {"s3"}).statement().where(0);
    kdb::MonitorStatementUpdateMsg first, second;
    first.set_object_type(kdb::CCP_SESSION);
    *first.add_remove_where() = s1;
    *first.add_add_where() = s2;
    second.set_object_type(kdb::CCP_SESSION);
    *second.add_remove_where() = s2;
    *second.add_add_where() = s3;
    // The first update turns s1 into s2 and the second turns s2 into s3. The second can only find
    // s2 if it works on the result of the first, not on the state from before the call.
    ASSERT_TRUE(client_->UpdateMonitor({first, second}, 1));
    // Removal needs a matching statement, so its success proves that the monitor ended up with s3
    // alone.
    EXPECT_TRUE(client_->ConfigureMonitor({}, {Statement(kdb::CCP_SESSION, {"s3"})}, 1, 1));

    // A failing update leaves the tables as they were.
    ASSERT_TRUE(client_->ConfigureMonitor({a}, {}, 1, 1));
    kdb::MonitorStatementUpdateMsg bad;
    bad.set_object_type(kdb::CCP_SESSION);
    *bad.add_remove_where() = s3;
    // The first update is valid alone and would leave s2; the second then looks for s3 and fails.
    // Removing A with s1 still works afterwards, so the whole call was undone or never applied,
    // unlike a ConfigureMonitor list that fails halfway.
    EXPECT_FALSE(client_->UpdateMonitor({first, bad}, 1));
    EXPECT_TRUE(client_->ConfigureMonitor({}, {a}, 1, 1));
}

TEST_F(KeelDbMonitorTest, UpdateMonitorSendsTheUpdatesAndARemovedClauseTakesTheLastOnesPlace) {
    Connect();
    ASSERT_TRUE(server_->WaitFor([this] { return server_->OpenMonitorCount() == 1; }));
    ASSERT_TRUE(client_->ConfigureMonitor({Statement(kdb::CCP_SESSION, {"s1", "s2", "s3"})}, {}, 1, 1));
    ASSERT_TRUE(server_->WaitFor([this] { return server_->ConfigureRequests().size() == 1; }));
    kdb::MonitorStatementUpdateMsg update;
    update.set_object_type(kdb::CCP_SESSION);
    *update.add_remove_where() = Statement(kdb::CCP_SESSION, {"s1"}).statement().where(0);
    *update.add_add_where() = Statement(kdb::CCP_SESSION, {"s4"}).statement().where(0);
    ASSERT_TRUE(client_->UpdateMonitor({update}, 1));
    ASSERT_TRUE(server_->WaitFor([this] { return server_->ConfigureRequests().size() == 2; }));
    const kdb::ConfigureMonitorRequestMsg sent = server_->ConfigureRequests()[1];
    EXPECT_EQ(sent.monitor_id(), server_->MonitorRequests()[0].monitor_id());
    EXPECT_EQ(sent.vdb_id(), 1u);
    // An update travels in its own field; it is not turned into a removal and an add of the whole
    // statement.
    EXPECT_EQ(sent.add_size() + sent.remove_size(), 0);
    ASSERT_EQ(sent.updates_size(), 1);
    // Comparing the serialized bytes shows that the update is passed on exactly as the caller gave
    // it.
    EXPECT_EQ(sent.updates(0).SerializeAsString(), update.SerializeAsString());

    // The next stream asks for the statement as the client now holds it: the last clause moved into s1's place.
    DropConnectionsAndWaitForLoss();
    // Only a new stream makes the client send its whole statement, which is how the test gets to
    // see the clause order it holds.
    ASSERT_TRUE(ReconnectWithClock());
    ASSERT_TRUE(server_->WaitFor([this] { return server_->MonitorRequests().size() == 2; }));
    const kdb::MonitorRequestMsg again = server_->MonitorRequests()[1];
    ASSERT_EQ(again.statements_size(), 1);
    std::vector<std::string> values;
    for (const kdb::WhereMsg& where : again.statements(0).statement().where()) {
        values.push_back(where.value());
    }
    // Starting from s1, s2, s3, the removal of s1 puts s3 in its place and leaves s3, s2; the add
    // then appends s4. Code that relies on the order of clauses has to allow for this.
    EXPECT_EQ(values, (std::vector<std::string>{"s3", "s2", "s4"}));
}

TEST_F(KeelDbMonitorTest, ConfigureMonitorSendsNothingWhileSessionCreationIsDisabled) {
    // The last argument turns session creation off while the default session is still made.
    MakeClient(false, true, false);
    client_->Start();
    ASSERT_EQ(client_->GetState(), KeelDbClient::CONNECTED);
    // A session of its own opens its stream with the stubs, whatever the gate says.
    ASSERT_TRUE(client_->AddMonitorSession(2));
    // The one open stream belongs to vdb 2; the session on vdb 1 stays without one while creation
    // is disabled.
    ASSERT_TRUE(server_->WaitFor([this] { return server_->OpenMonitorCount() == 1; }));
    // Success here means that the client has recorded the statement, not that the server was told.
    ASSERT_TRUE(client_->ConfigureMonitor({Statement(kdb::CCP_SESSION)}, {}, 1, 2));
    // The server handles the calls of one connection in order on its one thread: once an echo sent after the
    // configuration is answered, a configuration call would have been counted.
    std::promise<std::string> echoed;
    ASSERT_TRUE(
        client_->Echo("after", [&echoed](const std::string& reply, const rpc::Status&) { echoed.set_value(reply); }));
    // Blocks until the reply has come, which also keeps the promise alive for as long as the
    // callback refers to it.
    ASSERT_EQ(echoed.get_future().get(), "after");
    EXPECT_EQ(server_->CallCount("ConfigureMonitor"), 0u);

    // Enabled, the next change goes out, with the statement held meanwhile already in the session's monitor.
    ASSERT_TRUE(client_->EnableMonitorSessionCreation());
    ASSERT_TRUE(client_->ConfigureMonitor({Statement(kdb::LOG_SWITCH_CONFIG)}, {}, 1, 2));
    ASSERT_TRUE(server_->WaitFor([this] { return server_->ConfigureRequests().size() == 1; }));
    // The request carries just this call's change. The CCP_SESSION statement accepted while
    // creation was disabled is not added to it.
    ASSERT_EQ(server_->ConfigureRequests()[0].add_size(), 1);
    EXPECT_EQ(server_->ConfigureRequests()[0].add(0).statement().object_type(), kdb::LOG_SWITCH_CONFIG);
}

TEST_F(KeelDbMonitorTest, DuplicateRegistrationsLogTheirTextsAtVerbose) {
    MakeClient();
    ModuleRecorder module;
    ASSERT_TRUE(client_->RegisterMonitorCallback(7, module.Update(), module.Barrier(), 1));
    // Only a barrier held without its update reaches the second check; the interface never leaves one so.
    client_->SetBarrierCallbackForTest(8, module.Barrier(), 1);
    struct Case {
        uint32_t module;
        const char* text;
    };
    // Module 7 has both callbacks and fails at the first check. Module 8 has only a barrier, so it
    // passes the first check, stores its update callback and fails at the second.
    for (const Case& c : {Case{7, "KeelDbClient already has a callback registered formodule_id: 7"},
                          Case{8, "KeelDbClient already has a barrier callbackregistered for module_id: 8"}}) {
        log_.Clear();
        EXPECT_FALSE(client_->RegisterMonitorCallback(c.module, module.Update(), module.Barrier(), 1)) << c.module;
        std::vector<pyr::test::LogCapture::Entry> entries = log_.Entries();
        // Exactly one entry: a refused registration logs the text of the check that stopped it and
        // nothing else.
        ASSERT_EQ(entries.size(), 1u) << c.module;
        // A syslog priority is the facility combined with the severity, so both are checked by one
        // comparison.
        EXPECT_EQ(entries[0].priority, LOG_LOCAL6 | LOG_DEBUG) << c.module;
        EXPECT_NE(entries[0].line.find("level=\"DEBUG\"] " + std::string(c.text)), std::string::npos)
            << entries[0].line;
    }
    // The update callback stored before the barrier check stays: a third try fails at the first check.
    log_.Clear();
    EXPECT_FALSE(client_->RegisterMonitorCallback(8, module.Update(), module.Barrier(), 1));
    EXPECT_TRUE(log_.Contains("KeelDbClient already has a callback registered formodule_id: 8"));
}

TEST_F(KeelDbMonitorTest, StreamEndCodes) {
    MakeClient();
    // Filled by the status callback outside the test's own thread, hence the mutex around each
    // access.
    std::vector<bool> heard;
    std::mutex mutex;
    client_->AddChannelStatusCallback([&](bool up) {
        std::lock_guard<std::mutex> guard(mutex);
        heard.push_back(up);
    });
    ASSERT_TRUE(client_->ConfigureMonitor({Statement(kdb::CCP_SESSION)}, {}, 1, 1));
    client_->Start();
    // The comparison is for equality, so a surplus stream that has already arrived makes the wait
    // fail instead of passing unnoticed.
    auto requests = [this](size_t n) {
        return server_->WaitFor([this, n] { return server_->MonitorRequests().size() == n; });
    };
    ASSERT_TRUE(requests(1));
    std::string id1 = server_->MonitorRequests()[0].monitor_id();

    // 12: the channel goes down and up for every callback, and a new stream with a new id follows.
    server_->EndMonitorStreams(12);
    ASSERT_TRUE(requests(2));
    std::string id2 = server_->MonitorRequests()[1].monitor_id();
    EXPECT_NE(id2, id1);
    EXPECT_EQ(server_->MonitorRequests()[1].statements_size(), 1);
    {
        std::lock_guard<std::mutex> guard(mutex);
        // The first down and up belong to the initial connection, the second pair to code 12. No
        // wait is needed: the second Monitor request has arrived, and the callbacks are expected
        // to have run before it was sent.
        EXPECT_EQ(heard, std::vector<bool>({false, true, false, true}));
    }
    // 2: only the new stream.
    server_->EndMonitorStreams(2);
    ASSERT_TRUE(requests(3));
    std::string id3 = server_->MonitorRequests()[2].monitor_id();
    EXPECT_NE(id3, id2);
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Still the four entries from before: code 2 replaces the stream without telling the
        // status callbacks.
        EXPECT_EQ(heard.size(), 4u);
    }
    // Any other code: no stream until the next entry to CONNECTED, which reuses the id.
    server_->EndMonitorStreams(4);
    ASSERT_TRUE(server_->WaitFor([this] { return server_->OpenMonitorCount() == 0; }));
    // Gives the client's thread a turn before the requests are counted, so that a stream reopened
    // at once would have its chance to show.
    OnClientThread([]() {});
    EXPECT_EQ(server_->MonitorRequests().size(), 3u);
    // An ASSERT inside a helper returns from the helper only; this wrapper makes its failure end
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(DropConnectionsAndWaitForLoss());
    ASSERT_TRUE(ReconnectWithClock());
    ASSERT_TRUE(requests(4));
    // Codes 12 and 2 each brought a new id, but after code 4 the session keeps id3 and presents it
    // again on the next connection.
    EXPECT_EQ(server_->MonitorRequests()[3].monitor_id(), id3);
}

TEST_F(KeelDbMonitorTest, Code9RemovesTheSession) {
    Connect();
    ASSERT_TRUE(client_->AddMonitorSession(2));
    // A vdb has at most one session; the second request is refused and the first session stays.
    EXPECT_FALSE(client_->AddMonitorSession(2));
    EXPECT_TRUE(log_.Contains("An existing monitor session for vdb_id 2 already exists"));
    ModuleRecorder module;
    ASSERT_TRUE(client_->RegisterMonitorCallback(5, module.Update(), module.Barrier(), 2));
    ASSERT_TRUE(server_->WaitFor([this] { return server_->OpenMonitorCount() == 2; }));
    // The second argument limits the end to the streams of vdb 2, so vdb 1 serves as the control.
    server_->EndMonitorStreams(9, 2);
    // The id is optional and becomes empty once the session has been removed.
    ASSERT_TRUE(Eventually([this] { return !client_->MonitorId(2); }));
    EXPECT_TRUE(client_->MonitorId(1).has_value());
    // The same module registered here before, but the refusal is for the missing session and not
    // for a duplicate, as the logged text shows.
    EXPECT_FALSE(client_->RegisterMonitorCallback(5, module.Update(), module.Barrier(), 2));
    EXPECT_TRUE(log_.Contains("Unable to find monitor session for vdb_id 2"));
}

TEST_F(KeelDbMonitorTest, EnableMonitorSessionCreationNeedsTheStubs) {
    MakeClient(false, true, false);
    // Before Start there are no stubs to open a stream with, so the call reports failure.
    EXPECT_FALSE(client_->EnableMonitorSessionCreation());
    client_->Start();
    OnClientThread([]() {});
    // Being connected is not enough: with creation disabled the default session asks for no
    // stream.
    EXPECT_EQ(server_->CallCount("Monitor"), 0u);
    // The same call now succeeds and opens the waiting stream for vdb 1 by itself, with no
    // reconnection needed.
    EXPECT_TRUE(client_->EnableMonitorSessionCreation());
    ASSERT_TRUE(server_->WaitFor([this] { return server_->MonitorRequests().size() == 1; }));
    EXPECT_EQ(server_->MonitorRequests()[0].vdb_id(), 1u);
}

TEST_F(KeelDbMonitorTest, UnknownTypesLeaveTheMonitorWhenTheSchemaIsChecked) {
    server_->SetSchemaVersion("3.2.0");
    // With GetSchema held, the unsupported type has to be recognised without that call's answer.
    server_->Hold("GetSchema");
    MakeClient(true);
    ASSERT_TRUE(
        client_->ConfigureMonitor({Statement(kdb::CCP_SESSION), Statement(kdb::IP_REPUTATION_RECORD_EVENT)}, {}, 1, 1));
    client_->Start();
    ASSERT_TRUE(server_->WaitFor([this] { return server_->MonitorRequests().size() == 1; }));
    // Two statements were configured and one is sent; the type that the server does not know is
    // taken out before the request leaves.
    ASSERT_EQ(server_->MonitorRequests()[0].statements_size(), 1);
    EXPECT_EQ(server_->MonitorRequests()[0].statements(0).statement().object_type(), kdb::CCP_SESSION);
    EXPECT_TRUE(log_.Contains(
        "Removing object type IP_REPUTATION_RECORD_EVENT from Monitor as server schema does not support it"));
    // The statement is gone for good; its module set stays, so a removal fails.
    EXPECT_FALSE(client_->ConfigureMonitor({}, {Statement(kdb::IP_REPUTATION_RECORD_EVENT)}, 1, 1));
    EXPECT_TRUE(log_.Contains("KLB107"));
}

TEST(KeelDbVDbIds, UpdateVDbIdsSet) {
    google::protobuf::RepeatedField<uint32_t> ids;
    std::set<uint16_t> set{9};
    // An empty id list leaves the set alone, so 9 stays.
    UpdateVDbIdsSet(ids, &set);
    EXPECT_EQ(set, std::set<uint16_t>({9}));
    ids.Add(1);
    ids.Add(70000);
    UpdateVDbIdsSet(ids, &set);
    // A list with ids replaces the set instead of adding to it, so 9 is gone. The set holds 16-bit
    // values, and 70000 does not fit: 70000 - 65536 = 4464.
    EXPECT_EQ(set, std::set<uint16_t>({1, 4464}));
}

}  // namespace
}  // namespace pyr::keeldb::test
