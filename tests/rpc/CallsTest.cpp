/*
 * Tests calls end to end over a loopback connection between a client and an echo service, and
 * tests some call templates alone against hand-written fakes. A test starts a call through the
 * stub or a call template, sends requests through the handle's writer, and waits for the observer
 * to record the final status. Observers record events as short strings such as "next" or
 * "status:0", so one comparison checks both the order and the number of callbacks. Because
 * callbacks arrive asynchronously, results are read only after WaitDone or WaitFor has succeeded.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <list>
#include <thread>

#include "tests/rpc/RpcTestSupport.h"
#include "tests/support/LogCapture.h"

namespace pyr::test {
namespace {

using Observer = RecordingObserver<EchoResponseMsg>;
using quorin::pyr::rpctest::StrictMsg;

// Gives each test a stub connected to the fixture's server. The stub is built on the fixture's
// client, so it is created after the base SetUp and released before the base TearDown.
class CallsTest : public EchoFixture {
protected:
    void SetUp() override {
        EchoFixture::SetUp();
        stub_ = MakeStub(*client_, target());
        ASSERT_TRUE(stub_);
    }
    void TearDown() override {
        stub_.reset();
        EchoFixture::TearDown();
    }
    // A count of 0 leaves the field unset. For Repeat this means a call that the server keeps open
    // without answering, which the tests of lost and dropped connections rely on.
    static EchoRequestMsg Request(const std::string& text, uint32_t count = 0) {
        EchoRequestMsg r;
        r.set_text(text);
        if (count) r.set_count(count);
        return r;
    }
    boost::optional<EchoTest::Stub> stub_;
};

TEST_F(CallsTest, UnaryRoundTripCarriesClientIdAndOutlivesItsHandle) {
    Observer observer;
    // The returned handle is released at once, so the call has to stay alive without it until the
    // observer gets its status.
    stub_->Echo(rpc::ClientContext("ctx-client"), Request("hello"), &observer).reset();
    ASSERT_TRUE(observer.WaitDone());
    EXPECT_EQ(observer.events(), (std::vector<std::string>{"next", "status:0"}));
    EXPECT_EQ(observer.messages()[0].text(), "hello");
    EXPECT_EQ(observer.messages()[0].client(), "ctx-client");

    // Without a client id of its own the call goes out with the stub's.
    Observer second;
    stub_->Echo(rpc::ClientContext(), Request("again"), &second);
    ASSERT_TRUE(second.WaitDone());
    EXPECT_EQ(second.messages()[0].client(), "echo-client");
}

TEST_F(CallsTest, LargeMessagesSpanManyReads) {
    Observer observer;
    // The text is 3145745 bytes long. Every 4096 bytes a letter that moves through the alphabet is
    // written over the filler: 'a' at offset 0, 'c' at 8192. A lost or swapped piece therefore
    // shows up in the comparison, which a uniform text would hide.
    std::string big(3 * 1024 * 1024 + 17, 'b');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    stub_->Echo(rpc::ClientContext(), Request(big), &observer);
    // Sent right behind the big request and recorded by the same observer, so the wait below is
    // for two statuses rather than for the first one.
    stub_->Echo(rpc::ClientContext(), Request("small after big"), &observer);
    ASSERT_TRUE(WaitFor([&]() { return observer.statuses().size() == 2; }));
    ASSERT_EQ(observer.count(), 2u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(observer.messages()[0].text() == big);
    EXPECT_EQ(observer.messages()[1].text(), "small after big");
}

TEST_F(CallsTest, ServerStreamDeliversEveryMessageThenOneStatus) {
    Observer observer;
    rpc::CallHandlePtr<EchoRequestMsg> handle = stub_->Repeat(rpc::ClientContext(), Request("r", 5), &observer);
    ASSERT_TRUE(observer.WaitDone());
    EXPECT_EQ(observer.events(), (std::vector<std::string>{"next", "next", "next", "next", "next", "status:0"}));
    // The server numbers its answers from 0, so a count of 5 gives indexes 0 to 4 and any
    // reordering is caught.
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(observer.messages()[i].index(), i);
    // The handle still answers for the call after it has ended, and gives the same code the
    // observer received.
    EXPECT_EQ(handle->status().code(), 0);
}

TEST_F(CallsTest, BatchCallWritesAllRequestsInOrder) {
    Observer observer;
    std::list<EchoRequestMsg> requests{Request("a"), Request("b"), Request("c")};
    rpc::client::AsyncBatchCall<EchoRequestMsg, EchoResponseMsg>(stub_->channel(), EchoTest::kSum, rpc::ClientContext(),
                                                                 requests, &observer)
        .reset();
    ASSERT_TRUE(observer.WaitDone());
    ASSERT_EQ(observer.count(), 1u);
    // The Sum method joins the texts in the order they arrive and puts the number of requests in
    // index, so "a", "b" and "c" give "abc" and 3. The empty batch below gives 0.
    EXPECT_EQ(observer.messages()[0].text(), "abc");
    EXPECT_EQ(observer.messages()[0].index(), 3u);
    EXPECT_EQ(observer.statuses()[0].code(), 0);

    // An empty batch still opens the call and finishes its writing side.
    Observer empty;
    rpc::client::AsyncBatchCall<EchoRequestMsg, EchoResponseMsg>(stub_->channel(), EchoTest::kSum, rpc::ClientContext(),
                                                                 std::list<EchoRequestMsg>(), &empty);
    ASSERT_TRUE(empty.WaitDone());
    ASSERT_EQ(empty.count(), 1u);
    EXPECT_EQ(empty.messages()[0].index(), 0u);
}

TEST_F(CallsTest, BatchStopsWritingOnceTheCallHasEnded) {
    // The channel is closed first: every call on it ends at once, so the batch writes nothing.
    Observer observer;
    rpc::RpcChannelPtr channel = stub_->channel();
    channel->Close(rpc::CloseReason::CLOSED_BY_CLIENT);
    std::list<EchoRequestMsg> requests{Request("a"), Request("b")};
    rpc::CallHandlePtr<EchoRequestMsg> handle = rpc::client::AsyncBatchCall<EchoRequestMsg, EchoResponseMsg>(
        channel, EchoTest::kSum, rpc::ClientContext(), requests, &observer);
    ASSERT_TRUE(observer.WaitDone());
    // The status is the only event: no message and no remote status come before it. Code 53 is
    // CONNECTION_LOST, which is reported even though the channel was closed from the client's own
    // side.
    EXPECT_EQ(observer.events(), (std::vector<std::string>{"status:53"}));
    EXPECT_EQ(handle->status().code(), rpc::StatusCode::CONNECTION_LOST);
}

// Handle, writer and call released from another thread than the one that made them: each goes exactly once.
TEST(CallHandleTemplateTest, LastReleaseOnAnotherThreadDestroysWriterAndCallOnce) {
    // Static because a member function of a local struct cannot use the enclosing function's
    // automatic variables.
    static std::atomic<int> destroyed{0};
    struct CountedCall : rpc::RpcCall {
        ~CountedCall() override { ++destroyed; }
        void Start(const rpc::BaseContext&, const boost::shared_ptr<rpc::MessageConsumer>&) override {}
        bool Write(const google::protobuf::MessageLite&) override { return true; }
        bool WriteLast(const google::protobuf::MessageLite&, const rpc::AppStatus&) override { return true; }
        bool Finish(const rpc::AppStatus&) override { return true; }
        void Cancel() override {}
        rpc::AppStatus status() const override { return rpc::AppStatus(rpc::StatusCode::OPEN); }
        const rpc::RpcMethod& method() const override { return EchoTest::kChat; }
    };
    // The two releases can fall in either order or overlap, so the race is repeated 50 times with
    // the counter cleared each round.
    for (int round = 0; round < 50; ++round) {
        destroyed = 0;
        rpc::CallHandlePtr<EchoRequestMsg> handle(new rpc::CallHandleImpl<EchoRequestMsg>(new CountedCall));
        // The writer is held by a counted pointer of its own, so it can outlive the handle and
        // still needs the call behind it.
        pyr::intrusive_ptr<rpc::StreamWriter<EchoRequestMsg>> writer(handle->writer());
        // Moving both pointers into the threads leaves none here, so the last release has to
        // happen on one of the two threads.
        std::thread a([h = std::move(handle)]() mutable { h.reset(); });
        std::thread b([w = std::move(writer)]() mutable { w.reset(); });
        a.join();
        b.join();
        // A count of 0 would mean the call leaked, and 2 that it was destroyed twice.
        ASSERT_EQ(destroyed.load(), 1);
    }
}

// The batch template against a call of our own whose status turns final after the first write.
TEST(BatchCallTemplateTest, StopsAtTheFirstNonOpenStatusAndStillFinishes) {
    // Records what the template does to it, in order, and moves from open to ended on its first
    // write, which a real connection could not do at so exact a moment.
    struct FakeCall : rpc::RpcCall {
        std::vector<std::string> log;
        bool ended = false;
        void Start(const rpc::BaseContext&, const boost::shared_ptr<rpc::MessageConsumer>&) override {
            log.push_back("start");
        }
        bool Write(const google::protobuf::MessageLite&) override {
            log.push_back("write");
            ended = true;
            return true;
        }
        // Leaves no trace in the log, so a batch that used it in place of Write and Finish would
        // fail the comparison at the end.
        bool WriteLast(const google::protobuf::MessageLite&, const rpc::AppStatus&) override { return false; }
        bool Finish(const rpc::AppStatus& status) override {
            log.push_back("finish:" + std::to_string(status.code()));
            return true;
        }
        void Cancel() override {}
        // Reads OPEN until the first write and 0 after it, which is the change that must stop the
        // batch.
        rpc::AppStatus status() const override { return rpc::AppStatus(ended ? 0 : rpc::StatusCode::OPEN); }
        const rpc::RpcMethod& method() const override { return EchoTest::kSum; }
    };
    struct FakeChannel : rpc::RpcChannel {
        // The channel keeps its own reference, so the call and its log can still be read after the
        // batch's handle is gone.
        pyr::intrusive_ptr<FakeCall> call{new FakeCall};
        net::Endpoint ep{"tcp://127.0.0.1:1"};
        std::string name{"svc"};
        void Start(const StartCallback&) override {}
        void Close(rpc::CloseReason) override {}
        // Hands out the same call on every request, so the test knows where to look for the log.
        rpc::RpcCallPtr NewCall(const rpc::RpcMethod&) override { return call; }
        void SetOnStreamDown(const StreamDownCallback&) override {}
        bool IsOpen() const override { return true; }
        const net::Endpoint& endpoint() const override { return ep; }
        const std::string& service() const override { return name; }
        rpc::ConnectionPtr connection() const override { return rpc::ConnectionPtr(); }
    };
    auto channel = boost::make_shared<FakeChannel>();
    RecordingObserver<EchoResponseMsg> observer;
    std::list<EchoRequestMsg> three(3);
    rpc::client::AsyncBatchCall<EchoRequestMsg, EchoResponseMsg>(channel, EchoTest::kSum, rpc::ClientContext(), three,
                                                                 &observer);
    // Of three requests only the first is written, because the status is no longer OPEN before the
    // second. The writing side is still finished, with code 0.
    EXPECT_EQ(channel->call->log, (std::vector<std::string>{"start", "write", "finish:0"}));
}

TEST_F(CallsTest, BidiEchoesEachRequest) {
    Observer observer;
    rpc::CallHandlePtr<EchoRequestMsg> handle = stub_->Chat(rpc::ClientContext(), &observer);
    EXPECT_EQ(handle->status().code(), rpc::StatusCode::OPEN);
    handle->writer()->Next(Request("x"));
    // Waiting for each echo before sending the next request shows that answers flow while the
    // request side is still open.
    ASSERT_TRUE(WaitFor([&]() { return observer.count() == 1; }));
    handle->writer()->Next(Request("y"));
    ASSERT_TRUE(WaitFor([&]() { return observer.count() == 2; }));
    // Ends only the client's writing side. The server then sends one more message with all the
    // texts joined, "xy", which is why three messages arrive for two requests.
    handle->writer()->Done();
    ASSERT_TRUE(observer.WaitDone());
    auto messages = observer.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].text(), "x");
    EXPECT_EQ(messages[1].text(), "y");
    EXPECT_EQ(messages[2].text(), "xy");
    EXPECT_EQ(observer.events().back(), "status:0");
}

TEST_F(CallsTest, ServerErrorReachesRemoteStatusThenCallStatus) {
    Observer observer;
    EchoRequestMsg request = Request("e");
    // Makes the service end the call with this code instead of answering.
    request.set_fail(rpc::StatusCode::ALREADY_EXISTS);
    stub_->Echo(rpc::ClientContext(), request, &observer);
    ASSERT_TRUE(observer.WaitDone());
    // The server's status is reported first through RemoteStatus, and the call's final status
    // follows with the same code, 6. No message comes before them.
    EXPECT_EQ(observer.events(), (std::vector<std::string>{"remote:6", "status:6"}));
    EXPECT_EQ(observer.statuses()[0].message(), "asked to fail");

    // A handler that throws ends its call with UNKNOWN; the server goes on serving.
    LogCapture capture;
    Observer thrown;
    EchoRequestMsg raise = Request("t");
    raise.set_raise(true);
    stub_->Echo(rpc::ClientContext(), raise, &thrown);
    ASSERT_TRUE(thrown.WaitDone());
    EXPECT_EQ(thrown.statuses()[0].code(), rpc::StatusCode::UNKNOWN);
    // The exception is caught and logged on the server, while the client sees only an ordinary
    // failed call.
    EXPECT_TRUE(capture.Contains("errorCode=\"RPC103\""));
    Observer after;
    stub_->Echo(rpc::ClientContext(), Request("ok"), &after);
    ASSERT_TRUE(after.WaitDone());
    EXPECT_EQ(after.statuses()[0].code(), 0);
}

TEST_F(CallsTest, AHandleDroppedUnansweredEndsTheCall) {
    Observer observer;
    stub_->Echo(rpc::ClientContext(), Request("drop"), &observer);
    ASSERT_TRUE(observer.WaitDone());
    // The remote status shows that the server ended the call when its handle was released;
    // otherwise the client would wait forever.
    EXPECT_EQ(observer.events(), (std::vector<std::string>{"remote:1", "status:1"}));
}

TEST_F(CallsTest, UnparsableResponseGives14AndKeepsTheObserverUntouched) {
    LogCapture capture;
    RecordingObserver<StrictMsg> observer;
    // The template is used directly because it lets the response type be chosen freely: the server
    // sends its usual answers, but here they are parsed as StrictMsg, which refuses them.
    rpc::CallHandlePtr<EchoRequestMsg> handle = rpc::client::AsyncStreamingCall<EchoRequestMsg, StrictMsg>(
        stub_->channel(), EchoTest::kRepeat, rpc::ClientContext(), &observer);
    handle->writer()->Last(Request("abc", 2));
    ASSERT_TRUE(observer.WaitDone());
    // Neither of the two answers reaches Next, yet the call itself still ends with 0. A parse
    // failure costs one message and one log line, not the call.
    EXPECT_EQ(observer.events(), (std::vector<std::string>{"status:0"}));
    EXPECT_EQ(capture.Count("errorCode=\"RPC400\""), 2u);
    EXPECT_TRUE(capture.Contains("Failed to parse payload (7 bytes) for quorin.pyr.rpctest.EchoTest/Repeat"));
}

TEST_F(CallsTest, ObserverExceptionIsContainedAndLaterMessagesStillArrive) {
    LogCapture capture;
    Observer observer;
    observer.set_throw_on_next(true);
    stub_->Repeat(rpc::ClientContext(), Request("z", 3), &observer);
    ASSERT_TRUE(observer.WaitDone());
    // The observer records each event before it throws, so three "next" entries mean that delivery
    // went on after the first and second exceptions.
    EXPECT_EQ(observer.events(), (std::vector<std::string>{"next", "next", "next", "status:0"}));
    EXPECT_EQ(capture.Count("errorCode=\"RPC101\""), 3u);
    EXPECT_TRUE(capture.Contains(
        "Exception occurred in Observer::Next for quorin.pyr.rpctest.EchoTest/Repeat: observer refused"));
}

TEST_F(CallsTest, InvokerMapsParseFailureAndObserverExceptionsToCodes) {
    // Straight on the template, without the transport: codes 14, 15 and 0, and detachment after CallStatus.
    struct Throwing : rpc::CallObserver<EchoResponseMsg> {
        int calls = 0;
        // An int is not a std::exception, so only a catch-all handler can contain it. It carries
        // no message text, and the log check for Next below accordingly ends at the method name.
        void Next(const EchoResponseMsg&) override { throw 42; }
        void RemoteStatus(const rpc::Status&) override { throw std::runtime_error("remote"); }
        void CallStatus(const rpc::Status&) override {
            ++calls;
            throw std::runtime_error("final");
        }
    } observer;
    LogCapture capture;
    rpc::client::detail::StreamConsumer<EchoResponseMsg> consumer(&observer, &EchoTest::kEcho);
    // Each of these bytes has the continuation bit set, so they form a number that never ends and
    // protobuf refuses to parse them. The observer is not called.
    unsigned char garbage[] = {0xff, 0xff, 0xff};
    EXPECT_EQ(consumer.Next(array_view<unsigned char>(garbage, sizeof garbage)).code(), 14);
    EchoResponseMsg message;
    // A message with no fields set parses back without trouble, so the 15 below comes from the
    // observer's exception and not from parsing.
    std::string bytes = message.SerializeAsString();
    EXPECT_EQ(
        consumer.Next(array_view<unsigned char>(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size())).code(), 15);
    EXPECT_EQ(consumer.RemoteStatus(rpc::Status(3, "x")).code(), 15);
    EXPECT_TRUE(consumer.attached());
    // The consumer lets go of the observer even though CallStatus throws. A second status then
    // returns 0 without touching it, so calls stays at 1. This matters for observers that delete
    // themselves in CallStatus.
    EXPECT_EQ(consumer.CallStatus(rpc::Status()).code(), 15);
    EXPECT_FALSE(consumer.attached());
    EXPECT_EQ(consumer.CallStatus(rpc::Status()).code(), 0);
    EXPECT_EQ(observer.calls, 1);
    EXPECT_TRUE(capture.Contains("Exception occurred in Observer::Next for quorin.pyr.rpctest.EchoTest/Echo"));
    EXPECT_TRUE(
        capture.Contains("Exception occurred in Observer::RemoteStatus for quorin.pyr.rpctest.EchoTest/Echo: remote"));
    EXPECT_TRUE(
        capture.Contains("Exception occurred in Observer::CallStatus for quorin.pyr.rpctest.EchoTest/Echo: final"));
}

TEST_F(CallsTest, UnknownMethodEndsTheCallWith12) {
    // The service name is the registered one and only the method is unknown, so the channel is
    // good and just this call fails.
    static const rpc::RpcMethod kMissing{"quorin.pyr.rpctest.EchoTest", "Missing", rpc::RpcMethod::Kind::UNARY};
    Observer observer;
    rpc::CallHandlePtr<EchoRequestMsg> handle = rpc::client::AsyncStreamingCall<EchoRequestMsg, EchoResponseMsg>(
        stub_->channel(), kMissing, rpc::ClientContext(), &observer);
    handle->writer()->Last(Request("q"));
    ASSERT_TRUE(observer.WaitDone());
    EXPECT_EQ(observer.statuses()[0].code(), rpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(CallsTest, LostConnectionEndsEveryOpenCallWith53AndTellsTheStub) {
    std::mutex mutex;
    std::vector<rpc::CloseReason> reasons;
    // The callback may run on a thread of the provider while the test reads the vector, so both
    // sides take the mutex.
    stub_->SetOnStreamDown([&](rpc::CloseReason reason) {
        std::lock_guard<std::mutex> lock(mutex);
        reasons.push_back(reason);
    });
    Observer held1, held2, chat;
    stub_->Repeat(rpc::ClientContext(), Request("h", 0), &held1);
    stub_->Repeat(rpc::ClientContext(), Request("h", 0), &held2);
    rpc::CallHandlePtr<EchoRequestMsg> bidi = stub_->Chat(rpc::ClientContext(), &chat);
    bidi->writer()->Next(Request("c"));
    // All three calls must have reached the server before the connection is cut, or the test would
    // cover calls that were never really open.
    ASSERT_TRUE(WaitFor([&]() { return service_.held().size() == 2 && chat.count() == 1; }));

    // The cut is made in the server's transport, so the client has to find out about it from the
    // connection itself.
    server_->rpc().transport().DropConnections(net::Endpoint(), rpc::CloseReason::CONNECTION_LOST);
    for (Observer* o : {&held1, &held2, &chat}) {
        ASSERT_TRUE(o->WaitDone());
        // A call must end once only, even though the connection, its channel and the call all go
        // down together.
        EXPECT_EQ(o->statuses().size(), 1u);
        EXPECT_EQ(o->statuses()[0].code(), rpc::StatusCode::CONNECTION_LOST);
    }
    ASSERT_TRUE(WaitFor([&]() {
        std::lock_guard<std::mutex> lock(mutex);
        return !reasons.empty();
    }));
    EXPECT_EQ(bidi->status().code(), rpc::StatusCode::CONNECTION_LOST);
    // The server's side of the bidi call saw the loss too.
    ASSERT_TRUE(WaitFor([&]() { return !service_.requestObserverEnds().empty(); }));
    // The service notes the name of the call and the code its request observer ended with.
    EXPECT_EQ(service_.requestObserverEnds()[0], "chat:53");
    std::lock_guard<std::mutex> lock(mutex);
    // Two held calls and one chat were lost, but the stub is told once, for the stream they
    // shared.
    EXPECT_EQ(reasons, (std::vector<rpc::CloseReason>{rpc::CloseReason::CONNECTION_LOST}));
    // A call on the dead channel still yields a call object, which ends at once.
    Observer late;
    stub_->Echo(rpc::ClientContext(), Request("late"), &late);
    ASSERT_TRUE(late.WaitDone());
    EXPECT_EQ(late.statuses()[0].code(), rpc::StatusCode::CONNECTION_LOST);
}

TEST_F(CallsTest, DroppedStreamReportsTheGivenReason) {
    // Starts at -1, a value that no reason used here has, so the wait below cannot succeed before
    // the callback has run.
    std::atomic<int> reason{-1};
    stub_->SetOnStreamDown([&](rpc::CloseReason r) { reason = static_cast<int>(r); });
    Observer held;
    stub_->Repeat(rpc::ClientContext(), Request("h", 0), &held);
    ASSERT_TRUE(WaitFor([&]() { return service_.held().size() == 1; }));
    // Drops the channels of this one service on the client's side, with a reason other than
    // CONNECTION_LOST so that the two reports can be told apart.
    client_->rpc().transport().DropChannels(EchoTest::service_full_name(), rpc::CloseReason::CLOSED_BY_PEER);
    ASSERT_TRUE(held.WaitDone());
    // The call ends with CONNECTION_LOST whatever the reason was; only the stub's callback
    // receives the reason itself, checked below as the number 5.
    EXPECT_EQ(held.statuses()[0].code(), rpc::StatusCode::CONNECTION_LOST);
    ASSERT_TRUE(WaitFor([&]() { return reason.load() == 5; }));
    EXPECT_STREQ(rpc::CloseReasonToCStr(rpc::CloseReason::CLOSED_BY_PEER), "CLOSED_BY_PEER");
}

TEST_F(CallsTest, CancelEndsTheCallOnBothSides) {
    Observer observer;
    rpc::CallHandlePtr<EchoRequestMsg> handle = stub_->Chat(rpc::ClientContext(), &observer);
    handle->writer()->Next(Request("c"));
    // The echo proves that the server has the call open, so the cancel has something to end on
    // that side.
    ASSERT_TRUE(WaitFor([&]() { return observer.count() == 1; }));
    handle->Cancel();
    ASSERT_TRUE(observer.WaitDone());
    EXPECT_EQ(observer.statuses()[0].code(), rpc::StatusCode::CANCELLED);
    ASSERT_TRUE(WaitFor([&]() { return !service_.requestObserverEnds().empty(); }));
    // The cancel travels to the server, whose request observer ends with code 1.
    EXPECT_EQ(service_.requestObserverEnds()[0], "chat:1");
}

// A single-request call reaches the server with the first thing its caller does: a finish without a request is
// answered as such, and a call cancelled before its request never reaches the server, not even by a later write.
// A streamed call reaches it at its start: a cancel before any write ends the server's side of it.
TEST_F(CallsTest, ACallReachesTheServerAtItsStartWhenStreamedAndWithItsFirstWriteOtherwise) {
    Observer unanswered;
    rpc::CallHandlePtr<EchoRequestMsg> finished = rpc::client::AsyncStreamingCall<EchoRequestMsg, EchoResponseMsg>(
        stub_->channel(), EchoTest::kEcho, rpc::ClientContext(), &unanswered);
    // Finishes the writing side of a single-request method without a request; the server has to
    // answer this, or the call would stay open.
    finished->writer()->Done();
    ASSERT_TRUE(unanswered.WaitDone());
    EXPECT_EQ(unanswered.statuses()[0].code(), rpc::StatusCode::INVALID_ARGUMENT);

    Observer cancelled;
    rpc::CallHandlePtr<EchoRequestMsg> handle = rpc::client::AsyncStreamingCall<EchoRequestMsg, EchoResponseMsg>(
        stub_->channel(), EchoTest::kRepeat, rpc::ClientContext(), &cancelled);
    // Cancelled, then written, from an observer: on the connection's strand, where the cancel's end cannot come
    // in between.
    struct CancelThenWrite : Observer {
        // Keeps the other call's handle, which has to be set before the Echo below starts, because
        // CallStatus uses it.
        rpc::CallHandlePtr<EchoRequestMsg> handle;
        void CallStatus(const rpc::Status& status) override {
            handle->Cancel();
            handle->writer()->Last(Request("held", 0));  // a Repeat of none would be held by the server
            // The base class records the status last, so once WaitDone returns for this observer
            // the cancel and the late write have both been made.
            Observer::CallStatus(status);
        }
    } first;
    first.handle = handle;
    stub_->Echo(rpc::ClientContext(), Request("first"), &first);
    ASSERT_TRUE(first.WaitDone());
    ASSERT_TRUE(cancelled.WaitDone());
    // The late write does not revive the call or change how it ended.
    EXPECT_EQ(cancelled.statuses()[0].code(), rpc::StatusCode::CANCELLED);
    // The server serves a connection's frames in order: once a later call is answered, the earlier one had its turn.
    Observer later;
    stub_->Echo(rpc::ClientContext(), Request("later"), &later);
    ASSERT_TRUE(later.WaitDone());
    // Had the late request got through, the service would now be holding it, since its count is 0.
    EXPECT_TRUE(service_.held().empty());

    Observer streamed;
    rpc::CallHandlePtr<EchoRequestMsg> chat = stub_->Chat(rpc::ClientContext(), &streamed);
    // Nothing has been written here, so the server can know of the call only from its start.
    chat->Cancel();
    ASSERT_TRUE(streamed.WaitDone());
    ASSERT_TRUE(WaitFor([&]() { return !service_.requestObserverEnds().empty(); }));
    EXPECT_EQ(service_.requestObserverEnds()[0], "chat:1");
}

// Raw bytes at the server's port: a malformed or oversized frame ends that connection, never the process.
class MalformedFrameTest : public EchoFixture {
protected:
    // Sends the bytes and waits for the server to close the socket.
    bool ServerCloses(const std::string& bytes) {
        // A plain socket is used because the client library would never send such bytes.
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
        boost::asio::write(socket, boost::asio::buffer(bytes));
        char buffer[256];
        boost::system::error_code error;
        for (int i = 0; i < 100 && !error; ++i)
            socket.read_some(boost::asio::buffer(buffer), error);  // HELLO first, then EOF
        // The reads go on until an error ends them, through at most 100 of them. A reset counts as
        // closing too, because a server that closes with unread input may cause one instead of a
        // clean end of file.
        return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
    }
};

TEST_F(MalformedFrameTest, GarbageAndOversizedFramesCloseOnlyTheirConnection) {
    LogCapture capture;
    // The first four bytes give a big-endian length of 5 and five bytes follow, so the frame is
    // complete but its content cannot be parsed. The explicit size of 9 is needed because the text
    // starts with zero bytes, which would otherwise end it at once.
    EXPECT_TRUE(ServerCloses(std::string("\x00\x00\x00\x05\xff\xff\xff\xff\xff", 9)));
    EXPECT_TRUE(capture.Contains("errorCode=\"RPC402\""));
    // Only a length is sent, 4294967295, with no content behind it. The server must refuse on the
    // length alone rather than wait for the rest.
    EXPECT_TRUE(ServerCloses(std::string("\xff\xff\xff\xff", 4)));
    EXPECT_TRUE(capture.Contains("errorCode=\"RPC401\""));

    // A new connection to the same server shows that only the two bad ones were closed.
    boost::optional<EchoTest::Stub> stub = MakeStub(*client_, target());
    ASSERT_TRUE(stub);
    Observer observer;
    EchoRequestMsg request;
    request.set_text("still serving");
    stub->Echo(rpc::ClientContext(), request, &observer);
    ASSERT_TRUE(observer.WaitDone());
    EXPECT_EQ(observer.statuses()[0].code(), 0);
}

TEST(ServerBuilderTest, RefusesNonLoopbackListeners) {
    AsioPyrProvider provider;
    LogCapture capture;
    EchoService service;
    rpc::ServerBuilder builder(provider.rpc());
    // Port 0 lets the system pick a free port, so the address is the only ground for refusal.
    builder.RegisterService(&service).AddListeningPort("tcp://0.0.0.0:0");
    EXPECT_FALSE(builder.BuildStarted());
    EXPECT_TRUE(capture.Contains("only loopback addresses are served"));
    // The service was not left registered.
    rpc::ServerBuilder again(provider.rpc());
    // Registers the same service object again, which is how a registration left over from the
    // refused builder would come to light.
    again.RegisterService(&service).AddListeningPort("tcp://127.0.0.1:0");
    EXPECT_TRUE(again.BuildStarted());
}

}  // namespace
}  // namespace pyr::test

namespace pyr::test {
namespace {

// Shutting the client's provider down ends its open calls: self-deleting observers are not left behind.
TEST_F(EchoFixture, StopAndWaitEndsOpenCallsWithTheirStatus) {
    boost::optional<EchoTest::Stub> stub = MakeStub(*client_, target());
    ASSERT_TRUE(stub);
    // Frees itself in CallStatus, so it must be created with new and must receive that callback
    // exactly once. Without it the object leaks, and a second one would reach freed memory.
    struct SelfDeleting : rpc::CallObserver<EchoResponseMsg> {
        std::atomic<int>* ended;
        explicit SelfDeleting(std::atomic<int>* e) : ended(e) {}
        void Next(const EchoResponseMsg&) override {}
        void CallStatus(const rpc::Status& status) override {
            // Other codes still free the observer but are not counted, so the total checks the
            // status as well as the number of ends.
            if (status.code() == rpc::StatusCode::CONNECTION_LOST) ++*ended;
            delete this;
        }
    };
    std::atomic<int> ended{0};
    EchoRequestMsg request;
    request.set_count(0);
    stub->Repeat(rpc::ClientContext(), request, new SelfDeleting(&ended));
    stub->Chat(rpc::ClientContext(), new SelfDeleting(&ended));
    // Makes sure that the server is holding the Repeat call, which will not end by itself, before
    // the client is shut down.
    ASSERT_TRUE(WaitFor([&]() { return service_.held().size() == 1; }));
    // With the stub gone, the open calls are left for the provider's shutdown to end.
    stub.reset();
    client_->StopAndWait(true);
    // Read without waiting, because both calls must have ended by the time StopAndWait returns. It
    // also has to be so because the observers point to this local counter.
    EXPECT_EQ(ended.load(), 2);
}

}  // namespace
}  // namespace pyr::test
