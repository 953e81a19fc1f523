// The runtime against peers that announce huge frames, stop half-way, never answer, never read, or open more
// streams than a connection may carry.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "LogCapture.h"
#include "proto/rpc_frame.pb.h"
#include "tests/rpc/RpcTestSupport.h"

namespace pyr::test {
namespace {

using Frame = quorin::pyr::rpcwire::RpcFrameMsg;
using Observer = RecordingObserver<EchoResponseMsg>;

std::string Encode(const Frame& frame) {
    std::string body = frame.SerializeAsString();
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return out + body;
}

// A peer speaking raw bytes to a server port, reading frames with a bounded wait.
class RawPeer {
public:
    explicit RawPeer(uint16_t port) : socket_(io_) {
        socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        timeval limit{10, 0};
        setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    void Write(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
    // The next frame; false at the end of the stream (or after the wait limit).
    bool Read(Frame& frame) {
        unsigned char prefix[4];
        boost::system::error_code error;
        if (boost::asio::read(socket_, boost::asio::buffer(prefix), error) != 4) return false;
        std::string body((size_t(prefix[0]) << 24) | (size_t(prefix[1]) << 16) | (size_t(prefix[2]) << 8) | prefix[3],
                         '\0');
        if (boost::asio::read(socket_, boost::asio::buffer(&body[0], body.size()), error) != body.size()) return false;
        return frame.ParseFromString(body);
    }
    // Reads (answering nothing) until the server closes; true when it did so before the wait limit. What was
    // read goes to `received`.
    bool ReadsEndOfStream(std::string* received = nullptr) {
        char buffer[4096];
        boost::system::error_code error;
        while (!error) {
            size_t n = socket_.read_some(boost::asio::buffer(buffer), error);
            if (received != nullptr) received->append(buffer, n);
        }
        return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
};

size_t StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, std::strlen(field), field) == 0) return std::stoul(line.substr(std::strlen(field) + 1));
    return 0;
}

class HostilePeerFixture : public EchoFixture {
protected:
    // The server goes on answering the runtime's own calls.
    void ExpectEchoAnswered() {
        boost::optional<EchoTest::Stub> stub = MakeStub(*client_, target());
        ASSERT_TRUE(stub);
        Observer observer;
        EchoRequestMsg request;
        request.set_text("x");
        stub->Echo(rpc::ClientContext(), request, &observer);
        ASSERT_TRUE(observer.WaitDone());
        EXPECT_EQ(observer.statuses()[0].code(), rpc::StatusCode::OK);
    }
};

// Pieces of a frame's body, field by field, for frames no runtime writes itself.
std::string Varint(uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    return out + static_cast<char>(value);
}
std::string Prefixed(const std::string& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
}
std::string TypeField(uint64_t type) { return "\x08" + Varint(type); }
std::string IdField(uint64_t id) { return "\x10" + Varint(id); }
std::string PayloadField(const std::string& text) {
    EchoRequestMsg request;
    request.set_text(text);
    const std::string bytes = request.SerializeAsString();
    return "\x2a" + Varint(bytes.size()) + bytes;
}

std::string OpenChat(uint64_t id) {
    Frame open;
    open.set_type(Frame::CALL_OPEN);
    open.set_stream_id(id);
    open.set_service(EchoTest::service_full_name());
    open.set_method("Chat");
    return Encode(open);
}

std::string OpenChannel(uint64_t id) {
    Frame open;
    open.set_type(Frame::CHANNEL_OPEN);
    open.set_stream_id(id);
    open.set_service(EchoTest::service_full_name());
    return Encode(open);
}

std::string Cancel(uint64_t id) {
    Frame cancel;
    cancel.set_type(Frame::CANCEL);
    cancel.set_stream_id(id);
    return Encode(cancel);
}

// The MESSAGE frames among whole frames.
size_t MessageFrames(const std::string& bytes) {
    size_t messages = 0;
    for (size_t at = 0; at + 4 <= bytes.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(&bytes[at]);
        size_t size = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
        Frame frame;
        if (at + 4 + size <= bytes.size() && frame.ParseFromArray(p + 4, static_cast<int>(size)) &&
            frame.type() == Frame::MESSAGE)
            ++messages;
        at += 4 + size;
    }
    return messages;
}

// A message frame means what its fields say, whatever their order or repetition and whatever else the frame
// holds (the last value of a field wins), however the runtime reads it.
TEST_F(HostilePeerFixture, MessageFramesMeanWhatTheirFieldsSayInAnyEncoding) {
    const std::string message = TypeField(Frame::MESSAGE);
    const struct {
        std::string body;
        const char* text;
    } cases[] = {
        {message + IdField(1) + PayloadField("plain"), "plain"},
        {PayloadField("reordered") + IdField(1) + message, "reordered"},
        {message + IdField(1) + PayloadField("first") + PayloadField("last"), "last"},
        {TypeField(Frame::PING) + IdField(7) + PayloadField("retyped") + message + IdField(1), "retyped"},
        {message + IdField(1) + PayloadField("coded") + std::string("\x30\x00", 2), "coded"},
        {message + "\x98\x06\x01" + IdField(1) + PayloadField("unknown field"), "unknown field"},
        {message + std::string("\x10\x81\x80\x00", 4) + PayloadField("long id"), "long id"},
    };
    RawPeer peer(port_);
    std::string bytes = OpenChat(1);
    for (const auto& c : cases) bytes += Prefixed(c.body);
    peer.Write(bytes);  // one write: the frames arrive together
    std::vector<std::string> got;
    Frame frame;
    while (got.size() < std::size(cases) && peer.Read(frame))
        if (frame.type() == Frame::MESSAGE && frame.stream_id() == 1) {
            EchoResponseMsg response;
            ASSERT_TRUE(response.ParseFromString(frame.payload()));
            got.push_back(response.text());
        }
    std::vector<std::string> want;
    for (const auto& c : cases) want.push_back(c.text);
    EXPECT_EQ(got, want);
}

// A message frame whose fields run past its end, or a frame without a type, is malformed: its connection is
// closed with nothing delivered, the server goes on.
TEST_F(HostilePeerFixture, MalformedFramesCloseTheirConnection) {
    const std::string message = TypeField(Frame::MESSAGE) + IdField(1);
    const std::string payload = PayloadField("cut");
    for (const std::string& body : {message + payload.substr(0, payload.size() - 1), message + "\x2a",
                                    TypeField(Frame::MESSAGE) + "\x10\x80", message + "\x2a" + Varint(1u << 31),
                                    IdField(1) + PayloadField("untyped"), PayloadField("untyped") + IdField(1)}) {
        LogCapture capture;
        RawPeer peer(port_);
        peer.Write(OpenChat(1) + Prefixed(body));
        std::string received;
        EXPECT_TRUE(peer.ReadsEndOfStream(&received)) << body.size();
        EXPECT_EQ(MessageFrames(received), 0u) << body.size();
        EXPECT_TRUE(capture.Contains("errorCode=\"RPC402\"")) << body.size();
    }
    ExpectEchoAnswered();
}

// A peer's open of a stream id in use, as a call or as a channel, is refused: the stream keeps its call and the
// peer gets nothing for the refused open (a channel's would be acknowledged), also when the table takes the entry
// from the nodes of streams that ended.
TEST_F(HostilePeerFixture, AStreamIdInUseIsRefused) {
    for (bool endedFirst : {false, true}) {
        SCOPED_TRACE(endedFirst ? "ended streams' nodes reused" : "new nodes");
        RawPeer peer(port_);
        auto echoed = [&peer](uint64_t& index) {
            Frame frame;
            while (peer.Read(frame)) {
                if (frame.stream_id() != 1) continue;
                EXPECT_EQ(frame.type(), Frame::MESSAGE) << "a frame of the refused open";
                if (frame.type() == Frame::MESSAGE) {
                    EchoResponseMsg response;
                    if (!response.ParseFromString(frame.payload())) return std::string();
                    index = response.index();
                    return response.text();
                }
            }
            return std::string();
        };
        peer.Write(OpenChat(1) + Prefixed(TypeField(Frame::MESSAGE) + IdField(1) + PayloadField("a")));
        uint64_t index = 9;
        ASSERT_EQ(echoed(index), "a");
        EXPECT_EQ(index, 0u);
        // Cancels end their calls as they are read, before the frames behind them.
        std::string ended = endedFirst ? OpenChat(3) + Cancel(3) + OpenChat(5) + Cancel(5) : std::string();
        peer.Write(ended + OpenChat(1) + OpenChannel(1) +
                   Prefixed(TypeField(Frame::MESSAGE) + IdField(1) + PayloadField("b")));
        ASSERT_EQ(echoed(index), "b");
        EXPECT_EQ(index, 1u) << "the first call's second message, not a new call's first";
    }
    ExpectEchoAnswered();
}

class PartialFrameTest : public HostilePeerFixture {
protected:
    PartialFrameTest() {
        serverOptions_.partialFrameTimeoutMs = 300;
        serverOptions_.keepaliveIntervalMs = 0;  // the closes below are the partial-frame bound's alone
    }
};

TEST_F(PartialFrameTest, HugePrefixesCostNoMemoryAndEachConnectionIsClosed) {
    LogCapture capture;
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // the peak resident size starts again from the current one
    }
    const size_t before = StatusKb("VmRSS:");
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 40; ++i) {
        peers.push_back(std::make_unique<RawPeer>(port_));
        peers.back()->Write(std::string("\x04\x00\x00\x00", 4));  // 64 MiB announced, nothing follows
    }
    for (auto& peer : peers) EXPECT_TRUE(peer->ReadsEndOfStream());
    const size_t peak = StatusKb("VmHWM:");
    EXPECT_LE(peak - before, 64u * 1024u) << "peak " << peak << " kB, before " << before << " kB";
    EXPECT_EQ(capture.Count("errorCode=\"RPC403\""), 40u);
}

TEST_F(PartialFrameTest, HalfAFrameOrAStrayByteIsClosedAndTheServerGoesOn) {
    Frame open;
    open.set_type(Frame::CALL_OPEN);
    open.set_stream_id(1);
    open.set_service(EchoTest::service_full_name());
    open.set_method("Echo");
    const std::string whole = Encode(open);
    for (const std::string& bytes :
         {whole.substr(0, whole.size() / 2), std::string("\x00", 1), whole + std::string("\x00\x00", 2)}) {
        LogCapture capture;
        RawPeer peer(port_);
        peer.Write(bytes);
        EXPECT_TRUE(peer.ReadsEndOfStream()) << bytes.size();
        EXPECT_TRUE(capture.Contains("errorCode=\"RPC403\"")) << bytes.size();
    }
    ExpectEchoAnswered();
}

class KeepaliveTest : public EchoFixture {
protected:
    KeepaliveTest() {
        // Five unanswered intervals: a loaded machine may well stall a thread for one or two of them.
        serverOptions_.keepaliveIntervalMs = 100;
        serverOptions_.keepaliveMaxUnanswered = 5;
        clientOptions_.keepaliveIntervalMs = 100;
        clientOptions_.keepaliveMaxUnanswered = 5;
    }
};

// A peer that answers every ping stays connected however long it is silent otherwise; one that answers none
// is closed as lost after the unanswered pings.
TEST_F(KeepaliveTest, PingsKeepAnAnsweringPeerAndCloseASilentOne) {
    for (bool answer : {true, false}) {
        LogCapture capture;
        RawPeer peer(port_);
        Frame frame;
        int pings = 0;
        while (pings < 8 && peer.Read(frame)) {
            if (frame.type() != Frame::PING) continue;
            ++pings;
            if (answer) {
                Frame pong;
                pong.set_type(Frame::PONG);
                peer.Write(Encode(pong));
            }
        }
        if (answer) {
            EXPECT_EQ(pings, 8);
            EXPECT_FALSE(capture.Contains("errorCode=\"RPC404\""));
        } else {
            EXPECT_EQ(pings, 5);  // the connection ended after the unanswered ones
            EXPECT_TRUE(capture.Contains("errorCode=\"RPC404\""));
        }
    }
}

// A call that carries nothing for many intervals stays open between two runtimes: each answers the other's pings.
TEST_F(KeepaliveTest, ASilentCallBetweenRuntimesOutlivesManyIntervals) {
    boost::optional<EchoTest::Stub> stub = MakeStub(*client_, target());
    ASSERT_TRUE(stub);
    Observer held;
    EchoRequestMsg request;
    request.set_count(0);  // held by the server until the test ends it
    stub->Repeat(rpc::ClientContext(), request, &held);
    ASSERT_TRUE(WaitFor([this]() { return service_.held().size() == 1; }));
    // A raw peer on the same server, answering nothing, is closed after six intervals: once it is, the held
    // call has been silent through that many as well.
    RawPeer silent(port_);
    EXPECT_TRUE(silent.ReadsEndOfStream());
    EXPECT_FALSE(held.WaitDone(std::chrono::milliseconds(0)));
    service_.held()[0]->writer()->Done();
    ASSERT_TRUE(held.WaitDone());
    EXPECT_EQ(held.statuses()[0].code(), rpc::StatusCode::OK);
}

class LimitsTest : public EchoFixture {
protected:
    LimitsTest() {
        serverOptions_.maxStreamsPerConnection = 3;
        serverOptions_.maxOutputBytes = 64 * 1024;
    }
};

TEST_F(LimitsTest, AStreamBeyondTheCapIsRefusedAndTheConnectionGoesOn) {
    boost::optional<EchoTest::Stub> stub = MakeStub(*client_, target());  // its channel is the first stream
    ASSERT_TRUE(stub);
    Observer a, b, refused, later;
    EchoRequestMsg hold;
    hold.set_count(0);
    stub->Repeat(rpc::ClientContext(), hold, &a);
    stub->Repeat(rpc::ClientContext(), hold, &b);
    ASSERT_TRUE(WaitFor([this]() { return service_.held().size() == 2; }));
    stub->Repeat(rpc::ClientContext(), hold, &refused);
    ASSERT_TRUE(refused.WaitDone());
    EXPECT_EQ(refused.statuses()[0].code(), rpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(service_.held().size(), 2u);

    service_.held()[0]->writer()->Done();
    ASSERT_TRUE(a.WaitDone());
    EchoRequestMsg echo;
    echo.set_text("after");
    stub->Echo(rpc::ClientContext(), echo, &later);
    ASSERT_TRUE(later.WaitDone());
    EXPECT_EQ(later.statuses()[0].code(), rpc::StatusCode::OK);
    EXPECT_FALSE(b.WaitDone(std::chrono::milliseconds(0)));
    service_.held()[1]->writer()->Done();
    ASSERT_TRUE(b.WaitDone());
}

// Responses written faster than they can leave end their call with a clear status once the connection's output
// bound is reached, instead of piling up; what was queued before arrives in order.
TEST_F(LimitsTest, WritesBeyondTheOutputBoundEndTheCall) {
    boost::optional<EchoTest::Stub> stub = MakeStub(*client_, target());
    ASSERT_TRUE(stub);
    Observer observer;
    EchoRequestMsg request;
    request.set_text(std::string(1000, 'r'));
    request.set_count(100000);  // written in one go on the server's thread: about 100 MB
    stub->Repeat(rpc::ClientContext(), request, &observer);
    ASSERT_TRUE(observer.WaitDone());
    EXPECT_EQ(observer.statuses()[0].code(), rpc::StatusCode::RESOURCE_EXHAUSTED);
    std::vector<EchoResponseMsg> got = observer.messages();
    ASSERT_FALSE(got.empty());
    EXPECT_LT(got.size(), 100u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].index(), i);
}

class ClientOutputBoundTest : public EchoFixture {
protected:
    ClientOutputBoundTest() { clientOptions_.maxOutputBytes = 64 * 1024; }
};

// A write refused at the output bound puts its call's CANCEL, and nothing of itself, on the wire; the
// connection's other calls go on.
TEST_F(ClientOutputBoundTest, ARefusedWriteSendsOnlyItsCancel) {
    boost::optional<EchoTest::Stub> stub = MakeStub(*client_, target());
    ASSERT_TRUE(stub);
    Observer other;
    rpc::CallHandlePtr<EchoRequestMsg> goesOn = stub->Chat(rpc::ClientContext(), &other);
    EchoRequestMsg request;
    request.set_text("before");
    goesOn->writer()->Next(request);
    ASSERT_TRUE(WaitFor([&]() { return other.count() == 1; }));

    size_t ended = 0;
    for (bool last : {false, true}) {
        SCOPED_TRACE(last ? "last write" : "streamed write");
        // Both client threads held: nothing queued leaves, so the queue alone decides what is refused. The gate
        // is shared with the holds, which may still be leaving it when the next round begins.
        struct Gate {
            std::mutex mutex;
            std::condition_variable changed;
            int held = 0;
            bool release = false;
            void Open() {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    release = true;
                }
                changed.notify_all();
            }
        };
        auto gate = std::make_shared<Gate>();
        struct OpenAtExit {
            std::shared_ptr<Gate> gate;
            ~OpenAtExit() { gate->Open(); }  // also when an assertion leaves early
        } openAtExit{gate};
        for (int i = 0; i < 2; ++i)
            boost::asio::post(client_->io(), [gate]() {
                std::unique_lock<std::mutex> lock(gate->mutex);
                ++gate->held;
                gate->changed.notify_all();
                gate->changed.wait(lock, [&]() { return gate->release; });
            });
        {
            std::unique_lock<std::mutex> lock(gate->mutex);
            ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&]() { return gate->held == 2; }));
        }
        Observer refused;
        rpc::CallHandlePtr<EchoRequestMsg> call = stub->Chat(rpc::ClientContext(), &refused);
        const std::string fits(48 * 1024, 'f');
        request.set_text(fits);
        call->writer()->Next(request);
        request.set_text(std::string(20 * 1024, 'r'));  // past the bound
        if (last)
            call->writer()->Last(request);
        else
            call->writer()->Next(request);
        gate->Open();

        ASSERT_TRUE(refused.WaitDone());
        EXPECT_EQ(refused.statuses()[0].code(), rpc::StatusCode::RESOURCE_EXHAUSTED);
        ASSERT_TRUE(WaitFor([&]() { return service_.requestObserverEnds().size() == ended + 1; }));
        EXPECT_EQ(service_.requestObserverEnds()[ended], "chat:8");
        EXPECT_EQ(service_.requestObserverTexts()[ended], fits) << "the refused message reached the server";
        ++ended;
    }

    request.set_text("after");
    goesOn->writer()->Next(request);
    ASSERT_TRUE(WaitFor([&]() { return other.count() == 2; }));
    goesOn->writer()->Done();
    ASSERT_TRUE(other.WaitDone());
    EXPECT_EQ(other.statuses()[0].code(), rpc::StatusCode::OK);
    EXPECT_EQ(other.messages()[1].text(), "after");
}

}  // namespace
}  // namespace pyr::test
