// Unary round trips and streamed messages over loopback TCP, through the stub and service templates, each beside
// its floor: a bare Boost.Asio exchange with the same threads (the caller, one client I/O thread, one server I/O
// thread) and the same frames, byte for byte, that the runtime writes for these calls: the opening, each message
// serialised and parsed with the protobuf library directly, the half-closes. The floor pays for the sockets, the
// wake-ups and the messages' encoding, and for nothing else: no stream table, no call objects, no strands. The
// caller queues its frames as the runtime's connection does (appended under a lock, one wake-up while the I/O
// thread is not due anyway). CPU is the whole process's: the work is on the I/O threads.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/Logger.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "proto/rpc_frame.pb.h"
#include "rpc/StubCreator.h"
#include "tests/rpc/EchoTestService.h"

namespace {

using quorin::pyr::rpctest::EchoRequestMsg;
using quorin::pyr::rpctest::EchoResponseMsg;
using quorin::pyr::rpctest::EchoTest;

class Service : public EchoTest::Service {
public:
    void Echo(const pyr::rpc::ServerContext&, const EchoRequestMsg& r,
              pyr::rpc::CallHandlePtr<EchoResponseMsg> h) override {
        EchoResponseMsg response;
        response.set_text(r.text());
        h->writer()->Last(response);
    }
    void Repeat(const pyr::rpc::ServerContext&, const EchoRequestMsg& r,
                pyr::rpc::CallHandlePtr<EchoResponseMsg> h) override {
        EchoResponseMsg response;
        response.set_text(r.text());
        for (uint32_t i = 0; i < r.count(); ++i) {
            response.set_index(i);
            h->writer()->Next(response);
        }
        h->writer()->Done();
    }
    struct Counter : pyr::rpc::CallObserver<EchoRequestMsg> {
        pyr::rpc::CallHandlePtr<EchoResponseMsg> handle;
        uint32_t count = 0;
        void Next(const EchoRequestMsg&) override { ++count; }
        void CallStatus(const pyr::rpc::Status&) override {
            EchoResponseMsg response;
            response.set_index(count);
            handle->writer()->Last(response);
            delete this;
        }
    };
    pyr::rpc::CallObserver<EchoRequestMsg>* Sum(const pyr::rpc::ServerContext&,
                                                pyr::rpc::CallHandlePtr<EchoResponseMsg> h) override {
        auto* c = new Counter;
        c->handle = h;
        return c;
    }
    pyr::rpc::CallObserver<EchoRequestMsg>* Chat(const pyr::rpc::ServerContext& c,
                                                 pyr::rpc::CallHandlePtr<EchoResponseMsg> h) override {
        return Sum(c, h);
    }
};

// Counts responses and completed calls; Wait blocks until `calls` calls have ended, woken once, by the last.
class Waiter : public pyr::rpc::CallObserver<EchoResponseMsg> {
public:
    void Next(const EchoResponseMsg&) override { messages.fetch_add(1, std::memory_order_relaxed); }
    void CallStatus(const pyr::rpc::Status&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (++ended_ == awaited_) cond_.notify_all();
    }
    void Wait(uint64_t calls) {
        std::unique_lock<std::mutex> lock(mutex_);
        awaited_ = calls;
        cond_.wait(lock, [&]() { return ended_ >= calls; });
    }
    std::atomic<uint64_t> messages{0};

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    uint64_t ended_ = 0;
    uint64_t awaited_ = 0;
};

struct Setup {
    pyr::AsioPyrProvider server;
    pyr::AsioPyrProvider client;
    Service service;
    std::unique_ptr<pyr::rpc::Server> rpcServer;
    boost::optional<EchoTest::Stub> stub;

    Setup() {
        pyr::Logger::logLevel = 2;
        pyr::rpc::ServerBuilder builder(server.rpc());
        builder.RegisterService(&service).AddListeningPort("tcp://127.0.0.1:0");
        rpcServer = builder.BuildStarted();
        server.RunAsync(1);
        client.RunAsync(1);
        std::promise<boost::optional<EchoTest::Stub>> promise;
        client.rpc().stub_factory().CreateStub<EchoTest::Stub>(
            "bench", "tcp://127.0.0.1:" + std::to_string(rpcServer->port()), pyr::rpc::ClientContext(),
            pyr::RetryPolicy(10), 5000, pyr::rpc::RpcChannelOptions(),
            [&](const boost::optional<EchoTest::Stub>& s, pyr::rpc::StubCreationStatus) { promise.set_value(s); });
        stub = promise.get_future().get();
    }
    ~Setup() {
        stub.reset();
        client.StopAndWait(true);
        server.StopAndWait(true);
        rpcServer.reset();
    }
};

Setup& Shared() {
    static Setup* setup = new Setup();  // kept for the process: providers are reused across benchmarks
    return *setup;
}

void BM_UnaryRoundTrip(benchmark::State& state) {
    Setup& s = Shared();
    const int64_t inflight = state.range(0);
    EchoRequestMsg request;
    request.set_text(std::string(64, 'x'));
    pyr::rpc::ClientContext context;
    for (auto _ : state) {
        Waiter waiter;
        for (int64_t i = 0; i < inflight; ++i) s.stub->Echo(context, request, &waiter);
        waiter.Wait(static_cast<uint64_t>(inflight));
    }
    state.SetItemsProcessed(state.iterations() * inflight);
    state.counters["round_trips/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * inflight), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UnaryRoundTrip)->Arg(1)->Arg(64)->UseRealTime()->MeasureProcessCPUTime();

void BM_ServerStream(benchmark::State& state) {
    Setup& s = Shared();
    EchoRequestMsg request;
    request.set_text(std::string(64, 'y'));
    request.set_count(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        Waiter waiter;
        s.stub->Repeat(pyr::rpc::ClientContext(), request, &waiter);
        waiter.Wait(1);
    }
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServerStream)->Arg(10000)->UseRealTime()->MeasureProcessCPUTime();

void BM_ClientStream(benchmark::State& state) {
    Setup& s = Shared();
    EchoRequestMsg request;
    request.set_text(std::string(64, 'z'));
    for (auto _ : state) {
        Waiter waiter;
        pyr::rpc::CallHandlePtr<EchoRequestMsg> h = s.stub->Sum(pyr::rpc::ClientContext(), &waiter);
        for (int64_t i = 0; i < state.range(0); ++i) h->writer()->Next(request);
        h->writer()->Done();
        waiter.Wait(1);
    }
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClientStream)->Arg(10000)->UseRealTime()->MeasureProcessCPUTime();

// ---- floor: a bare Asio exchange of the same frames -----------------------------------------------------------

using Frame = quorin::pyr::rpcwire::RpcFrameMsg;

char* PutVarint(char* p, uint64_t value) {
    while (value >= 0x80) {
        *p++ = static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    *p++ = static_cast<char>(value);
    return p;
}

bool GetVarint(const char*& p, const char* end, uint64_t& value) {
    value = 0;
    for (unsigned shift = 0; shift < 64 && p < end; shift += 7) {
        const uint64_t byte = static_cast<unsigned char>(*p++);
        value |= (byte & 0x7f) << shift;
        if (byte < 0x80) return true;
    }
    return false;
}

// Appends one length-prefixed frame: `head` (the frame's fields up to the payload's), then the message if any.
void AppendFrame(std::string& out, const char* head, size_t headSize, const google::protobuf::MessageLite* message) {
    const size_t payload = message ? message->ByteSizeLong() : 0;
    char tail[16];
    char* t = tail;
    if (message) {
        *t++ = 0x2a;
        t = PutVarint(t, payload);
    }
    const size_t size = headSize + static_cast<size_t>(t - tail) + payload;
    const size_t at = out.size();
    out.resize(at + 4 + size);
    char* p = &out[at];
    *p++ = static_cast<char>(size >> 24);
    *p++ = static_cast<char>(size >> 16);
    *p++ = static_cast<char>(size >> 8);
    *p++ = static_cast<char>(size);
    std::memcpy(p, head, headSize);
    std::memcpy(p + headSize, tail, static_cast<size_t>(t - tail));
    if (message) message->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(p + headSize + (t - tail)));
}

// The frames the runtime writes for these calls, field for field (see ClientCallImpl and ServerCallImpl).
void AppendOpen(std::string& out, uint64_t id, const std::string& method, bool single) {
    Frame open;
    open.set_type(Frame::CALL_OPEN);
    open.set_stream_id(id);
    open.set_service(EchoTest::service_full_name());
    open.set_method(method);
    open.set_single_request(single);
    open.set_client_id("bench");
    const std::string body = open.SerializeAsString();
    AppendFrame(out, body.data(), body.size(), nullptr);
}

void AppendMessage(std::string& out, uint64_t id, const google::protobuf::MessageLite& message) {
    char head[16] = {0x08, static_cast<char>(Frame::MESSAGE), 0x10};
    AppendFrame(out, head, static_cast<size_t>(PutVarint(head + 3, id) - head), &message);
}

void AppendHalfClose(std::string& out, uint64_t id) {
    char head[16] = {0x08, static_cast<char>(Frame::HALF_CLOSE), 0x10};
    char* p = PutVarint(head + 3, id);
    *p++ = 0x30;  // code 0
    *p++ = 0x00;
    AppendFrame(out, head, static_cast<size_t>(p - head), nullptr);
}

// A frame as the floor writes it: its type, its stream id and, for a MESSAGE, its payload.
struct RawFrame {
    uint64_t type = 0;
    uint64_t id = 0;
    const char* payload = nullptr;
    size_t payloadSize = 0;
};

bool ReadRawFrame(const char* p, size_t size, RawFrame& frame) {
    const char* end = p + size;
    uint64_t length = 0;
    if (size < 4 || p[0] != 0x08 || !GetVarint(++p, end, frame.type) || p == end || *p++ != 0x10 ||
        !GetVarint(p, end, frame.id))
        return false;
    if (frame.type != Frame::MESSAGE) return true;
    if (p == end || *p++ != 0x2a || !GetVarint(p, end, length) || length > static_cast<uint64_t>(end - p)) return false;
    frame.payload = p;
    frame.payloadSize = length;
    return true;
}

class RawSide {
public:
    using Handler = std::function<void(RawSide&, const char* frame, size_t size)>;
    RawSide(boost::asio::ip::tcp::socket socket, Handler handler)
        : socket_(std::move(socket)), handler_(std::move(handler)) {
        socket_.set_option(boost::asio::ip::tcp::no_delay(true));
        in_.resize(64 * 1024);
    }
    void Start() { Read(); }
    // I/O thread only: frames already prefixed.
    void QueueFrames(const std::string& frames) {
        pending_.append(frames);
        if (!writing_) Write();
    }

private:
    void Write() {
        if (pending_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        sending_.swap(pending_);
        pending_.clear();
        boost::asio::async_write(socket_, boost::asio::buffer(sending_),
                                 [this](const boost::system::error_code& e, size_t) {
                                     if (!e) Write();
                                 });
    }
    void Read() {
        socket_.async_read_some(
            boost::asio::buffer(&in_[used_], in_.size() - used_), [this](const boost::system::error_code& e, size_t n) {
                if (e) return;
                used_ += n;
                size_t at = 0;
                while (used_ - at >= 4) {
                    const unsigned char* p = reinterpret_cast<const unsigned char*>(&in_[at]);
                    size_t size = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
                    if (used_ - at < 4 + size) break;
                    handler_(*this, &in_[at + 4], size);
                    at += 4 + size;
                }
                std::memmove(&in_[0], &in_[at], used_ - at);
                used_ -= at;
                Read();
            });
    }

    boost::asio::ip::tcp::socket socket_;
    Handler handler_;
    std::vector<char> in_;
    size_t used_ = 0;
    std::string pending_, sending_;
    bool writing_ = false;
};

// What the floor's server answers: which method is called is set by the benchmark, not looked up per call.
enum class RawMethod { ECHO, REPEAT, SUM };

struct RawSetup {
    boost::asio::io_context serverIo, clientIo;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> serverWork{serverIo.get_executor()};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> clientWork{clientIo.get_executor()};
    boost::asio::ip::tcp::acceptor acceptor{serverIo, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::unique_ptr<RawSide> server, client;
    std::thread serverThread, clientThread;
    std::atomic<RawMethod> method{RawMethod::ECHO};
    // Server thread.
    EchoRequestMsg request;
    EchoResponseMsg response;
    uint32_t summed = 0;
    std::string reply;
    // Client thread: the messages are parsed as the runtime's observers receive them.
    EchoResponseMsg received;
    uint64_t messages = 0;
    std::mutex mutex;
    std::condition_variable cond;
    uint64_t ended = 0;     // calls whose half-close the client got
    uint64_t awaited = 0;   // what WaitFor waits for: the half-close that makes `ended` reach it wakes it
    std::mutex queueMutex;  // guards queued and posted
    std::string queued;     // whole frames the caller queued
    bool posted = false;    // a Flush is due on the I/O thread
    std::string taken;      // I/O thread
    uint64_t nextId = 1;    // caller

    RawSetup() {
        std::promise<void> accepted;
        acceptor.async_accept([&](const boost::system::error_code&, boost::asio::ip::tcp::socket s) {
            server = std::make_unique<RawSide>(std::move(s),
                                               [this](RawSide& side, const char* p, size_t n) { Serve(side, p, n); });
            server->Start();
            accepted.set_value();
        });
        serverThread = std::thread([this]() { serverIo.run(); });
        boost::asio::ip::tcp::socket s(clientIo);
        s.connect(acceptor.local_endpoint());
        client = std::make_unique<RawSide>(std::move(s), [this](RawSide&, const char* p, size_t n) { Receive(p, n); });
        client->Start();
        clientThread = std::thread([this]() { clientIo.run(); });
        accepted.get_future().wait();
    }
    void Serve(RawSide& side, const char* p, size_t n) {
        RawFrame frame;
        if (!ReadRawFrame(p, n, frame)) return;
        reply.clear();
        const RawMethod serving = method.load(std::memory_order_relaxed);
        if (frame.type == Frame::MESSAGE) {
            if (!request.ParseFromArray(frame.payload, static_cast<int>(frame.payloadSize))) return;
            if (serving == RawMethod::SUM) {
                ++summed;
                return;
            }
            response.Clear();
            response.set_text(request.text());
            if (serving == RawMethod::ECHO) {
                AppendMessage(reply, frame.id, response);
            } else {
                for (uint32_t i = 0; i < request.count(); ++i) {
                    response.set_index(i);
                    AppendMessage(reply, frame.id, response);
                }
            }
            AppendHalfClose(reply, frame.id);
        } else if (frame.type == Frame::HALF_CLOSE && serving == RawMethod::SUM) {
            response.Clear();
            response.set_index(summed);
            summed = 0;
            AppendMessage(reply, frame.id, response);
            AppendHalfClose(reply, frame.id);
        }
        if (!reply.empty()) side.QueueFrames(reply);
    }
    void Receive(const char* p, size_t n) {
        RawFrame frame;
        if (!ReadRawFrame(p, n, frame)) return;
        if (frame.type == Frame::MESSAGE) {
            if (received.ParseFromArray(frame.payload, static_cast<int>(frame.payloadSize))) ++messages;
        } else if (frame.type == Frame::HALF_CLOSE) {
            std::lock_guard<std::mutex> lock(mutex);
            if (++ended == awaited) cond.notify_all();
        }
    }
    // From the caller's thread: the frame is appended under a lock, and the I/O thread is woken only when it is
    // not already due to take what is queued, as the runtime's connection queues its frames.
    void Send(const std::string& frame) {
        bool kick = false;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queued.append(frame);
            kick = !posted;
            posted = true;
        }
        if (kick) boost::asio::post(clientIo, [this]() { Flush(); });
    }
    // I/O thread: hands everything queued to the writer in one.
    void Flush() {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            taken.swap(queued);
            queued.clear();
            posted = false;
        }
        client->QueueFrames(taken);
    }
    // Caller: opens a call, frame by frame as the runtime sends them; returns its stream id.
    uint64_t Open(const std::string& methodName, bool single, std::string& scratch) {
        const uint64_t id = nextId;
        nextId += 2;
        scratch.clear();
        AppendOpen(scratch, id, methodName, single);
        Send(scratch);
        return id;
    }
    void Write(uint64_t id, const EchoRequestMsg& message, std::string& scratch) {
        scratch.clear();
        AppendMessage(scratch, id, message);
        Send(scratch);
    }
    void Finish(uint64_t id, std::string& scratch) {
        scratch.clear();
        AppendHalfClose(scratch, id);
        Send(scratch);
    }
    void WaitFor(uint64_t calls) {
        std::unique_lock<std::mutex> lock(mutex);
        awaited = calls;
        cond.wait(lock, [&]() { return ended >= calls; });
        ended -= calls;
        awaited = 0;
    }
};

RawSetup& RawShared() {
    static RawSetup* setup = new RawSetup();  // kept for the process, as the runtime's providers are
    return *setup;
}

void BM_RawEchoFloor(benchmark::State& state) {
    RawSetup& s = RawShared();
    s.method = RawMethod::ECHO;
    const int64_t inflight = state.range(0);
    EchoRequestMsg request;
    request.set_text(std::string(64, 'x'));
    std::string scratch;
    for (auto _ : state) {
        for (int64_t i = 0; i < inflight; ++i) {
            const uint64_t id = s.Open("Echo", true, scratch);
            s.Write(id, request, scratch);
            s.Finish(id, scratch);
        }
        s.WaitFor(static_cast<uint64_t>(inflight));
    }
    state.counters["round_trips/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * inflight), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawEchoFloor)->Arg(1)->Arg(64)->UseRealTime()->MeasureProcessCPUTime();

void BM_RawServerStreamFloor(benchmark::State& state) {
    RawSetup& s = RawShared();
    s.method = RawMethod::REPEAT;
    EchoRequestMsg request;
    request.set_text(std::string(64, 'y'));
    request.set_count(static_cast<uint32_t>(state.range(0)));
    std::string scratch;
    for (auto _ : state) {
        const uint64_t id = s.Open("Repeat", true, scratch);
        s.Write(id, request, scratch);
        s.Finish(id, scratch);
        s.WaitFor(1);
    }
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawServerStreamFloor)->Arg(10000)->UseRealTime()->MeasureProcessCPUTime();

void BM_RawClientStreamFloor(benchmark::State& state) {
    RawSetup& s = RawShared();
    s.method = RawMethod::SUM;
    EchoRequestMsg request;
    request.set_text(std::string(64, 'z'));
    std::string scratch;
    for (auto _ : state) {
        const uint64_t id = s.Open("Sum", false, scratch);
        for (int64_t i = 0; i < state.range(0); ++i) s.Write(id, request, scratch);
        s.Finish(id, scratch);
        s.WaitFor(1);
    }
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawClientStreamFloor)->Arg(10000)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
