/*
 * Drives a KeelDbClient against an in-process server and checks what happens to a write between
 * the Modify call and its done callback: queueing, merging, resending, being held back, filtering
 * by schema, or ending the process. Done callbacks append a name to one shared list, so a test can
 * read which calls were acknowledged and in what order. Holds and injected failures on the server
 * create each situation, and the pending gauge together with that list shows when the client has
 * left it.
 */
#include "KeelDbFixture.h"

namespace pyr::keeldb::test {
namespace {

// Adds an acknowledgement log to the fixture. Callbacks append to it on the provider's thread
// while the test body polls it, so both sides take the lock.
class KeelDbModifyTest : public KeelDbFixture {
protected:
    // Records the order in which done callbacks run.
    boost::function<void()> Done(const std::string& name) {
        // The name is captured by value because the caller's string is usually a temporary. The
        // fixture is captured by pointer, which holds because TearDown lets the client go before
        // the members are destroyed.
        return [this, name]() {
            std::lock_guard<std::mutex> guard(mutex_);
            done_.push_back(name);
        };
    }
    std::vector<std::string> DoneOrder() {
        std::lock_guard<std::mutex> guard(mutex_);
        return done_;
    }

    std::mutex mutex_;
    // Guarded by mutex_. A callback that ran twice would show up as a repeated name.
    std::vector<std::string> done_;
};

TEST_F(KeelDbModifyTest, BatchesQueuedBehindTheOneInFlightAreMergedAndAcknowledgedInOrder) {
    Connect();
    server_->Hold("Modify");
    client_->Modify({Put(kdb::CCP_SESSION, "a", "1")}, Done("a"));
    // The first batch must have reached the server before more is queued; otherwise the later
    // calls could be merged into it and the counts below would change.
    ASSERT_TRUE(server_->WaitFor([this] { return server_->CallCount("Modify") == 1; }));
    client_->Modify({Put(kdb::CCP_SESSION, "b", "1")}, Done("b"));
    client_->Modify({Put(kdb::CCP_SESSION, "c", "1"), Put(kdb::CCP_SESSION, "d", "1")}, Done("c"));
    // This call has no done callback, which is why only three names are awaited although four
    // calls are made.
    client_->Modify({Put(kdb::CCP_SESSION, "e", "1")}, {});
    // The gauge counts Modify calls, not the requests in them: a, b, c with d, and e make four
    // calls carrying five requests.
    EXPECT_EQ(client_->PendingRequestGauge(), 4u);
    server_->Release("Modify");
    // The gauge drops before the acknowledged batch's done callbacks run: wait for the callbacks too.
    ASSERT_TRUE(Eventually([this] { return client_->PendingRequestGauge() == 0 && DoneOrder().size() == 3; }));
    auto batches = server_->ModifyBatches();
    // The first send holds a alone, the second b, c, d and e. Index 2 is therefore d, the second
    // request of the third call.
    ASSERT_EQ(batches.size(), 2u);
    ASSERT_EQ(batches[1].size(), 4u);
    EXPECT_EQ(batches[1][0].modifies(0).put().object().id(), "b");
    EXPECT_EQ(batches[1][2].modifies(0).put().object().id(), "d");
    EXPECT_EQ(batches[1][3].modifies(0).put().object().id(), "e");
    EXPECT_EQ(DoneOrder(), std::vector<std::string>({"a", "b", "c"}));
    EXPECT_TRUE(client_->IsPendingModificationReqEmpty());
}

TEST_F(KeelDbModifyTest, AModifyBeforeTheConnectionIsSentOnEntryToConnected) {
    MakeClient();
    client_->Modify({Put(kdb::CCP_SESSION, "early", "1")}, Done("early"));
    // A write counts as pending even when there is no connection to send it on.
    EXPECT_EQ(client_->PendingRequestGauge(), 1u);
    client_->Start();
    ASSERT_TRUE(Eventually([this] { return DoneOrder().size() == 1; }));
    EXPECT_TRUE(server_->HasObject(1, kdb::CCP_SESSION, "early"));
    EXPECT_EQ(client_->PendingRequestGauge(), 0u);
}

TEST_F(KeelDbModifyTest, AnOrdinaryFailureResendsAtOnce) {
    Connect();
    server_->FailNext("Modify", 4);
    client_->Modify({Put(kdb::CCP_SESSION, "a", "1")}, Done("a"));
    // The manual clock is never advanced here, so a resend that depended on a timer would never
    // come and this wait would run out.
    ASSERT_TRUE(Eventually([this] { return DoneOrder().size() == 1; }));
    // The refused call counts as a call but leaves no recorded batch, hence two calls and one
    // batch.
    EXPECT_EQ(server_->CallCount("Modify"), 2u);
    EXPECT_EQ(server_->ModifyBatches().size(), 1u);
    EXPECT_TRUE(log_.Contains("Server returned an error status code: 4"));
    EXPECT_TRUE(log_.Contains(".Changing send status to false"));
}

TEST_F(KeelDbModifyTest, Status53HoldsTheBatchUntilTheNextWrite) {
    Connect();
    server_->FailNext("Modify", 53);
    client_->Modify({Put(kdb::CCP_SESSION, "a", "1")}, Done("a"));
    ASSERT_TRUE(Eventually([this] { return log_.Contains("Changing send status to false"); }));
    // Lets the client's thread finish the handler that logged the line, so a resend made in that
    // handler would have happened before the counts are read.
    OnClientThread([]() {});
    EXPECT_EQ(server_->CallCount("Modify"), 1u);
    EXPECT_EQ(client_->PendingRequestGauge(), 1u);
    client_->Modify({Put(kdb::CCP_SESSION, "b", "1")}, Done("b"));
    ASSERT_TRUE(Eventually([this] { return DoneOrder().size() == 2; }));
    ASSERT_EQ(server_->ModifyBatches().size(), 1u);
    // The write of b releases the held a, and both travel in one batch.
    EXPECT_EQ(server_->ModifyBatches()[0].size(), 2u);
}

TEST_F(KeelDbModifyTest, ABatchInFlightWhenTheStreamDropsIsResentOnTheNextConnection) {
    Connect();
    server_->Hold("Modify");
    client_->Modify({Put(kdb::CCP_SESSION, "a", "1")}, Done("a"));
    ASSERT_TRUE(server_->WaitFor([this] { return server_->CallCount("Modify") == 1; }));
    // The loss has to be seen while the call is still held. Released earlier, the server could
    // acknowledge the batch on the old connection and nothing would be left to resend.
    ASSERT_NO_FATAL_FAILURE(DropConnectionsAndWaitForLoss());
    server_->Release("Modify");
    ASSERT_TRUE(ReconnectWithClock());
    ASSERT_TRUE(Eventually([this] { return DoneOrder().size() == 1; }));
    EXPECT_TRUE(server_->HasObject(1, kdb::CCP_SESSION, "a"));
    EXPECT_EQ(server_->ModifyBatches().size(), 1u);
}

TEST_F(KeelDbModifyTest, RejectionsTheClientCannotRecoverFromEndTheProcess) {
    Connect();
    // Done callbacks expected so far. The empty write in each round has no callback, so the list
    // grows by one "a" per code.
    size_t acknowledged = 0;
    for (int code : {2, 5, 6, rpc::AppStatus::NOT_FOUND.code()}) {
        // Exit count and log are cleared for each code, so a match cannot come from the round
        // before.
        ExitRecorder::calls = 0;
        log_.Clear();
        server_->FailNext("Modify", code);
        client_->Modify({Put(kdb::CCP_SESSION, "a", "1")}, Done("a"));
        ASSERT_TRUE(Eventually([] { return ExitRecorder::calls == 1; })) << code;
        EXPECT_EQ(ExitRecorder::status, 1) << code;
        EXPECT_TRUE(log_.Contains("Server reported error due to invalid client request, unrecoverable on client!"));
        EXPECT_TRUE(log_.Contains("tag=\"KLB100\""));
        // With the exit observed, the batch waits unsent; the next write takes it along.
        client_->Modify({}, {});
        // Its done callback runs after the gauge drops.
        ++acknowledged;
        ASSERT_TRUE(Eventually([&] {
            return client_->PendingRequestGauge() == 0 && DoneOrder().size() == acknowledged;
        })) << code;
    }
    EXPECT_EQ(DoneOrder(), std::vector<std::string>({"a", "a", "a", "a"}));
}

// An ordinary failure, code 4, resends a batch that has content; one without any requests is given
// up instead, and the gauge still returns to zero.
TEST_F(KeelDbModifyTest, AnEmptyFailingBatchIsCancelledWithoutItsCallback) {
    Connect();
    server_->FailNext("Modify", 4);
    client_->Modify({}, Done("empty"));
    ASSERT_TRUE(Eventually(
        [this] { return log_.Contains("Modify request is empty. Server returned an error status code: 4"); }));
    ASSERT_TRUE(Eventually([this] { return client_->PendingRequestGauge() == 0; }));
    EXPECT_TRUE(DoneOrder().empty());
}

TEST_F(KeelDbModifyTest, WritesWaitForTheSchemaCheckAndThenLoseOnlyUnknownTypes) {
    // Both schema calls are held before connecting, so the client reaches CONNECTED with the check
    // still open.
    server_->Hold("GetSchema");
    server_->Hold("GetSchemaVersion");
    Connect(true);
    client_->Modify({Put(kdb::CCP_SESSION, "a", "1")}, Done("a"));
    client_->Modify({Put(kdb::IP_REPUTATION_RECORD_EVENT, "r", "1")}, Done("r"));
    OnClientThread([]() {});
    EXPECT_EQ(server_->CallCount("Modify"), 0u);
    EXPECT_EQ(client_->PendingRequestGauge(), 2u);
    server_->Release("GetSchemaVersion");
    // Only the version answer was released, and it is enough to let the writes go. The callback of
    // r runs too, although its request was taken out of the merged batch.
    ASSERT_TRUE(Eventually([this] { return DoneOrder().size() == 2; }));
    ASSERT_EQ(server_->ModifyBatches().size(), 1u);
    EXPECT_TRUE(server_->HasObject(1, kdb::CCP_SESSION, "a"));
    EXPECT_FALSE(server_->HasObject(1, kdb::IP_REPUTATION_RECORD_EVENT, "r"));
    EXPECT_TRUE(log_.Contains(
        "Removing object type IP_REPUTATION_RECORD_EVENT from Modify, as as server schema does not support it"));

    // A batch of unknown types only is dropped before sending, without its callback.
    client_->Modify({Put(kdb::IP_REPUTATION_RECORD_EVENT, "r", "1")}, Done("r2"));
    // Read without waiting: the batch is expected to be gone by the time Modify returns.
    EXPECT_EQ(client_->PendingRequestGauge(), 0u);
    OnClientThread([]() {});
    EXPECT_EQ(server_->CallCount("Modify"), 1u);
    EXPECT_EQ(DoneOrder().size(), 2u);
}

TEST(KeelDbModifyHelpers, RemoveModifyMsgKeepsTheOrder) {
    kdb::ModifyRequestMsg request;
    for (const char* id : {"a", "b", "c", "d"}) {
        request.add_modifies()->mutable_put()->mutable_object()->set_id(id);
    }
    // Taking index 1 out of a, b, c, d must give a, c, d. Filling the gap with the last element
    // would give a, d, c.
    RemoveModifyMsg(1, request.mutable_modifies());
    ASSERT_EQ(request.modifies_size(), 3);
    EXPECT_EQ(request.modifies(0).put().object().id(), "a");
    EXPECT_EQ(request.modifies(1).put().object().id(), "c");
    EXPECT_EQ(request.modifies(2).put().object().id(), "d");
    // Index 2 is now the last element, the case where nothing has to move up.
    RemoveModifyMsg(2, request.mutable_modifies());
    EXPECT_EQ(request.modifies_size(), 2);
}

using KeelDbExitDeathTest = KeelDbFixture;

TEST_F(KeelDbExitDeathTest, ARejectedWriteEndsTheProcessWithStatus1) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The "threadsafe" style runs the test again in a fresh child process, so the provider's
    // threads exist there. The child takes out the recording exit function that SetUp installed.
    // If the rejection did not end it within ten seconds, it would leave with 0 and fail the
    // expected status 1.
    EXPECT_EXIT(
        {
            SetExitFunction(nullptr);
            Connect();
            server_->FailNext("Modify", 6);
            client_->Modify({Put(kdb::CCP_SESSION, "a", "1")}, {});
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace pyr::keeldb::test

namespace pyr::keeldb::test {
namespace {

TEST_F(KeelDbModifyTest, ClientsOfOneProviderShareThePendingGauge) {
    MakeClient();
    auto second = boost::make_shared<KeelDbClient>("other", net::Endpoint(server_->Endpoint()), *provider_, nullptr,
                                                   true, true, false);
    client_->Modify({Put(kdb::CCP_SESSION, "a", "1")}, {});
    second->Modify({Put(kdb::CCP_SESSION, "b", "1")}, {});
    // Neither client is started, so both writes stay pending and each client reads the sum.
    EXPECT_EQ(client_->PendingRequestGauge(), 2u);
    metrics::MetricValuePtr value = provider_->metrics().Find("/pyr/keeldb/client/pending_request/count");
    ASSERT_TRUE(value);
    // The cast is unchecked and relies on the metric being a UnitCounter under this name.
    EXPECT_EQ(static_cast<metrics::UnitCounter*>(value.get())->value(), 2u);
}

// The name is taken before the client exists. After the throw client_ stays empty, and TearDown
// copes with that because a weak pointer made from it is already expired.
TEST_F(KeelDbModifyTest, ANameHoldingAnotherTypeFailsTheConstruction) {
    metrics::Metric<metrics::LatencyCounter> taken(provider_->metrics(), "/pyr/keeldb/client/pending_request/count");
    EXPECT_THROW(MakeClient(), std::runtime_error);
    EXPECT_TRUE(log_.Contains("Metric: wrong value type"));
}

}  // namespace
}  // namespace pyr::keeldb::test
