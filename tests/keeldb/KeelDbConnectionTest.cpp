/*
 * Checks how a KeelDbClient connects, loses its server and comes back, and what it keeps for its
 * users meanwhile. The tests compare up to three views of the same event: the client's state and
 * callbacks, the requests and objects the server holds, and the captured log. Callbacks can arrive
 * on other threads, so a test waits for an outcome before asserting on it. Monitors are registered
 * and configured before the start, and tests that lose the connection restore it through
 * ReconnectWithClock.
 */
#include <boost/make_shared.hpp>

#include "KeelDbFixture.h"
#include "keeldb/KeelDbClientExporter.h"

namespace pyr::keeldb::test {
namespace {

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class KeelDbConnectionTest : public KeelDbFixture {};

// Positions of the fragments in the captured texts, in capture order; -1 when missing.
std::vector<long> Positions(const pyr::test::LogCapture& log, const std::vector<std::string>& fragments) {
    // One snapshot serves every fragment, so the positions stay comparable even if more is logged
    // during the search.
    std::vector<std::string> texts = log.Texts();
    std::vector<long> positions;
    for (const std::string& fragment : fragments) {
        long found = -1;
        for (size_t i = 0; i < texts.size(); ++i) {
            // The first text containing the fragment wins, so a fragment must be specific enough
            // not to match an earlier record. "requesting stub to" is, since the later records
            // read "requesting ops stub to" and "requesting daemon health stub to".
            if (texts[i].find(fragment) != std::string::npos) {
                found = static_cast<long>(i);
                break;
            }
        }
        positions.push_back(found);
    }
    return positions;
}

TEST(KeelDbStateNames, EveryValueHasItsName) {
    // 8 and -1 lie just outside the named states on either side, and must give a name too rather
    // than fail.
    const std::vector<std::pair<int, std::string>> cases = {{0, "NONE"},
                                                            {1, "INIT"},
                                                            {2, "CONNECTING"},
                                                            {3, "REQUEST_OPS_STUB"},
                                                            {4, "REQUEST_DAEMON_HEALTH_STUB"},
                                                            {5, "CONNECTED"},
                                                            {6, "DISCONNECTED"},
                                                            {7, "ERROR"},
                                                            {8, "<INVALID>"},
                                                            {-1, "<INVALID>"}};
    for (const auto& entry : cases) {
        EXPECT_EQ(to_string(static_cast<KeelDbClient::State>(entry.first)), entry.second) << entry.first;
    }
}

TEST_F(KeelDbConnectionTest, StartBlocksUntilConnectedAfterTheThreeStubsInOrder) {
    MakeClient();
    std::vector<bool> heard;
    // Registering calls back at once with the present status, which is why one false is heard
    // before the client has started.
    client_->AddChannelStatusCallback([&heard](bool up) { heard.push_back(up); });
    EXPECT_EQ(heard, std::vector<bool>({false}));
    client_->Start();
    EXPECT_EQ(client_->GetState(), KeelDbClient::CONNECTED);
    // Start returned only after the entry to CONNECTED, its first notice included.
    EXPECT_EQ(heard, std::vector<bool>({false, true}));
    const std::string target = server_->Endpoint();
    std::vector<long> order =
        Positions(log_, {"KeelDbClient: requesting stub to " + target, "KeelDbClient: got stub to " + target,
                         "KeelDbClient: requesting ops stub to " + target, "KeelDbClient: got ops stub to " + target,
                         "KeelDbClient: requesting daemon health stub to " + target,
                         "KeelDbClient: got daemon health stub to " + target, "KeelDbClient is connected"});
    for (size_t i = 0; i < order.size(); ++i) {
        // A missing text must stop the test here: its -1 would let the next comparison pass, as
        // any position found is greater.
        ASSERT_GE(order[i], 0) << i;
        if (i > 0) {
            EXPECT_GT(order[i], order[i - 1]) << i;
        }
    }
    EXPECT_TRUE(log_.Contains("s2comp=\"keeldb-client\""));

    // On a connected client a second Start returns with a log record instead of connecting again.
    client_->Start();
    EXPECT_TRUE(log_.Contains("KeelDbClient is already trying to connect (state: CONNECTED)"));
}

TEST_F(KeelDbConnectionTest, AFailedStubRequestIsRetriedWhenTheTimerFires) {
    server_->Stop();
    MakeClient();
    // Start would block here, since it returns only once connected and the server is down.
    client_->StartAsync();
    const std::string failure =
        "KeelDbClient: failed to get stub to " + server_->Endpoint() + ", retrying in 5000 ms...";
    ASSERT_TRUE(Eventually([&] { return log_.Contains(failure); }));
    // A failed stub request leaves the state at CONNECTING while the retry is pending;
    // DISCONNECTED is for a connection that was lost.
    EXPECT_EQ(client_->GetState(), KeelDbClient::CONNECTING);
    EXPECT_NE(log_.Lines().back().find("WARNING"), std::string::npos);
    ASSERT_TRUE(server_->Start());
    EXPECT_TRUE(ReconnectWithClock());
}

TEST_F(KeelDbConnectionTest, StreamLossTellsFalseThenTrueAndReopensTheSameMonitor) {
    MakeClient();
    std::vector<bool> heard;
    // Guards the list, as the callback may add to it on another thread while the test reads it.
    std::mutex mutex;
    client_->AddChannelStatusCallback([&](bool up) {
        std::lock_guard<std::mutex> guard(mutex);
        heard.push_back(up);
    });
    ModuleRecorder module;
    ASSERT_TRUE(client_->RegisterMonitorCallback(1, module.Update(), module.Barrier(), 1));
    ASSERT_TRUE(client_->ConfigureMonitor({Statement(kdb::CCP_SESSION)}, {}, 1, 1));
    client_->Start();
    ASSERT_TRUE(server_->WaitFor([this] { return server_->OpenMonitorCount() == 1; }));
    // Kept to show that the reopened monitor carries the same identifier.
    std::string monitorId = server_->MonitorRequests().front().monitor_id();

    ASSERT_NO_FATAL_FAILURE(DropConnectionsAndWaitForLoss());
    ASSERT_TRUE(ReconnectWithClock());
    // One request from the first connection and one from the reopening; the test does not
    // configure the monitor again.
    ASSERT_TRUE(server_->WaitFor([this] { return server_->MonitorRequests().size() == 2; }));
    {
        std::lock_guard<std::mutex> guard(mutex);
        // In order: the notice at registration, the first connection, the loss and the
        // reconnection.
        EXPECT_EQ(heard, std::vector<bool>({false, true, false, true}));
    }
    EXPECT_EQ(server_->MonitorRequests().back().monitor_id(), monitorId);
    EXPECT_EQ(server_->MonitorRequests().back().statements_size(), 1);
    EXPECT_TRUE(log_.Contains("KeelDbClient is disconnected"));
    EXPECT_TRUE(log_.Contains("KeelDbClient: changing state CONNECTED to DISCONNECTED"));
    EXPECT_TRUE(log_.Contains("KeelDbClient: changing state DISCONNECTED to CONNECTING"));
}

TEST_F(KeelDbConnectionTest, AServerStoppedForAWhileLosesNoUpdateAndNoModification) {
    MakeClient();
    ModuleRecorder module;
    ASSERT_TRUE(client_->RegisterMonitorCallback(1, module.Update(), module.Barrier(), 1));
    ASSERT_TRUE(client_->ConfigureMonitor({Statement(kdb::CCP_SESSION)}, {}, 1, 1));
    client_->Start();
    ASSERT_TRUE(server_->WaitFor([this] { return server_->OpenMonitorCount() == 1; }));

    server_->Stop();
    // The client must have noticed the loss first, so that the modifications below are made while
    // it is away.
    ASSERT_TRUE(Eventually([this] { return client_->GetState() != KeelDbClient::CONNECTED; }));
    std::atomic<int> done{0};
    client_->Modify({Put(kdb::CCP_SESSION, "a", "1")}, [&done]() { ++done; });
    client_->Modify({Put(kdb::CCP_SESSION, "b", "2")}, [&done]() { ++done; });
    // Both modifications are held rather than refused, and neither can complete before the server
    // is back.
    EXPECT_EQ(client_->PendingRequestGauge(), 2u);
    // A change made while the client is away still reaches it: the reopened monitor replays the table.
    server_->PutObject(1, kdb::CCP_SESSION, "c", "3");

    ASSERT_TRUE(server_->Start());
    ASSERT_TRUE(ReconnectWithClock());
    ASSERT_TRUE(Eventually([&] { return done == 2; }));
    EXPECT_TRUE(server_->HasObject(1, kdb::CCP_SESSION, "a"));
    EXPECT_TRUE(server_->HasObject(1, kdb::CCP_SESSION, "b"));
    EXPECT_EQ(client_->PendingRequestGauge(), 0u);
    // At least once, not exactly once: the replay by the reopened monitor may repeat an object
    // that an update has already told.
    ASSERT_TRUE(Eventually([&] {
        std::vector<std::string> events = module.Events();
        return std::count(events.begin(), events.end(), "u:a") >= 1 &&
               std::count(events.begin(), events.end(), "u:b") >= 1 &&
               std::count(events.begin(), events.end(), "u:c") >= 1;
    }));
}

TEST_F(KeelDbConnectionTest, EchoNeedsTheDaemonHealthStub) {
    MakeClient();
    auto ignore = [](const std::string&, const rpc::Status&) {};
    // The daemon health stub is only obtained while connecting, so before the start Echo returns
    // false and takes no request.
    EXPECT_FALSE(client_->Echo("hello", ignore));
    client_->Start();
    // An empty callback is refused even when connected, as nobody could receive the reply.
    EXPECT_FALSE(client_->Echo("hello", {}));
    // Carries the reply from the callback to the test thread, which can then wait with a limit
    // instead of hanging if no answer comes.
    std::promise<std::pair<std::string, int>> reply;
    ASSERT_TRUE(client_->Echo("hello", [&reply](const std::string& text, const rpc::Status& status) {
        reply.set_value(std::make_pair(text, status.code()));
    }));
    auto answer = reply.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::make_pair(std::string("hello"), 0));
}

TEST_F(KeelDbConnectionTest, AnOutcomeForADestroyedClientOnlyLogs) {
    rpc::FaultInjection faults;
    // Holds back the outcome of the connection attempt by 1000000000 ns, one second, so that the
    // client can be destroyed before it arrives. It must be set before StartAsync makes the
    // attempt.
    faults.connectDelayNs = 1000000000;
    provider_->rpc().transport().InjectFaults(faults);
    MakeClient();
    client_->StartAsync();
    client_.reset();
    // Exactly the injected delay: the outcome is now due and finds no client.
    clock_->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually(
        [this] { return log_.Contains("KeelDbClient::SetStub: ignoring callback, client is already destroyed"); }));
}

TEST_F(KeelDbConnectionTest, OwnMutexIsFreedAndACallersMutexIsLeftAlone) {
    boost::recursive_mutex shared;
    boost::weak_ptr<KeelDbClient> gone;
    {
        auto client = boost::make_shared<KeelDbClient>("c", net::Endpoint(server_->Endpoint()), *provider_, &shared,
                                                       true, true, false);
        // A weak pointer watches for the client's end without prolonging its life.
        gone = client;
        client->StartAsync();
        ASSERT_TRUE(Eventually([&] { return client->GetState() == KeelDbClient::CONNECTED; }));
    }
    // A monitor response on the provider thread may hold the client a moment longer, and lock the caller's mutex:
    // the mutex must outlive it.
    ASSERT_TRUE(Eventually([&gone] { return gone.expired(); }));
    // The caller's mutex is still usable after the client is gone.
    EXPECT_TRUE(shared.try_lock());
    shared.unlock();
}

TEST_F(KeelDbConnectionTest, HolderOnLoopbackTargetsPort2480) {
    KeelDbClientExporter holder(true, true);
    holder.client_->StartAsync();
    // Checked without waiting, as the request is logged before StartAsync returns. Only the target
    // matters, so no server needs to listen there.
    EXPECT_TRUE(log_.Contains("KeelDbClient: requesting stub to tcp://127.0.0.1:2480"));
    // The client is released before the provider is stopped.
    holder.client_.reset();
    holder.provider_->StopAndWait(true);
}

}  // namespace
}  // namespace pyr::keeldb::test

namespace pyr::keeldb::test {
namespace {

TEST_F(KeelDbConnectionTest, RecordsNeedBothLevels) {
    // Each round builds a new client, whose INIT record is the probe. Levels 4 and 5 write nothing
    // in either order; only 5 and 5 does.
    library_log_level = 4;
    MakeClient();
    EXPECT_FALSE(log_.Contains("KeelDbClient: entering INIT state"));
    library_log_level = 5;
    Logger::logLevel = 4;
    MakeClient();
    EXPECT_FALSE(log_.Contains("KeelDbClient: entering INIT state"));
    Logger::logLevel = 5;
    MakeClient();
    // Exactly one record in the whole log: the third client's, which also confirms that the first
    // two stayed silent.
    EXPECT_EQ(log_.Count("KeelDbClient: entering INIT state"), 1u);
}

}  // namespace
}  // namespace pyr::keeldb::test
