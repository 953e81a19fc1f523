// Unary round trips and streamed messages over loopback TCP, through the stub and service templates, each beside
// its floor: a bare Boost.Asio echo of the same 64-byte frames with the same threads (the caller, one client I/O
// thread, one server I/O thread), which pays for the sockets and the wake-ups and for nothing else. The caller
// queues its frames as the runtime's connection does (appended under a lock, one wake-up while the I/O thread is
// not due anyway). CPU is the whole process's: the work is on the I/O threads.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <thread>

#include "core/Logger.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "rpc/StubCreator.h"
#include "tests/rpc/EchoTestService.h"

namespace {

using quorin::pyr::rpctest::EchoRequestMsg;
using quorin::pyr::rpctest::EchoResponseMsg;
using quorin::pyr::rpctest::EchoTest;

class Service : public EchoTest::Service {
public:
    void Echo(const pyr::rpc::ServerContext&, const EchoRequestMsg& r,
              pyr::rpc::CallHandlePtr<EchoResponseMsg> h) override
    {
        EchoResponseMsg response;
        response.set_text(r.text());
        h->writer()->Last(response);
    }
    void Repeat(const pyr::rpc::ServerContext&, const EchoRequestMsg& r,
                pyr::rpc::CallHandlePtr<EchoResponseMsg> h) override
    {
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
        void CallStatus(const pyr::rpc::Status&) override
        {
            EchoResponseMsg response;
            response.set_index(count);
            handle->writer()->Last(response);
            delete this;
        }
    };
    pyr::rpc::CallObserver<EchoRequestMsg>* Sum(const pyr::rpc::ServerContext&,
                                                pyr::rpc::CallHandlePtr<EchoResponseMsg> h) override
    {
        auto* c = new Counter;
        c->handle = h;
        return c;
    }
    pyr::rpc::CallObserver<EchoRequestMsg>* Chat(const pyr::rpc::ServerContext& c,
                                                 pyr::rpc::CallHandlePtr<EchoResponseMsg> h) override
    {
        return Sum(c, h);
    }
};

// Counts responses and completed calls; Wait blocks until `calls` calls have ended.
class Waiter : public pyr::rpc::CallObserver<EchoResponseMsg> {
public:
    void Next(const EchoResponseMsg&) override { messages.fetch_add(1, std::memory_order_relaxed); }
    void CallStatus(const pyr::rpc::Status&) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++ended_;
        cond_.notify_all();
    }
    void Wait(uint64_t calls)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&]() { return ended_ >= calls; });
    }
    std::atomic<uint64_t> messages{0};

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    uint64_t ended_ = 0;
};

struct Setup {
    pyr::AsioPyrProvider server;
    pyr::AsioPyrProvider client;
    Service service;
    std::unique_ptr<pyr::rpc::Server> rpcServer;
    boost::optional<EchoTest::Stub> stub;

    Setup()
    {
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
    ~Setup()
    {
        stub.reset();
        client.StopAndWait(true);
        server.StopAndWait(true);
        rpcServer.reset();
    }
};

Setup& Shared()
{
    static Setup* setup = new Setup();  // kept for the process: providers are reused across benchmarks
    return *setup;
}

void BM_UnaryRoundTrip(benchmark::State& state)
{
    Setup& s = Shared();
    const int64_t inflight = state.range(0);
    EchoRequestMsg request;
    request.set_text(std::string(64, 'x'));
    pyr::rpc::ClientContext context;
    for (auto _ : state) {
        Waiter waiter;
        for (int64_t i = 0; i < inflight; ++i)
            s.stub->Echo(context, request, &waiter);
        waiter.Wait(static_cast<uint64_t>(inflight));
    }
    state.SetItemsProcessed(state.iterations() * inflight);
    state.counters["round_trips/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * inflight), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UnaryRoundTrip)->Arg(1)->Arg(64)->UseRealTime()->MeasureProcessCPUTime();

void BM_ServerStream(benchmark::State& state)
{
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

void BM_ClientStream(benchmark::State& state)
{
    Setup& s = Shared();
    EchoRequestMsg request;
    request.set_text(std::string(64, 'z'));
    for (auto _ : state) {
        Waiter waiter;
        pyr::rpc::CallHandlePtr<EchoRequestMsg> h = s.stub->Sum(pyr::rpc::ClientContext(), &waiter);
        for (int64_t i = 0; i < state.range(0); ++i)
            h->writer()->Next(request);
        h->writer()->Done();
        waiter.Wait(1);
    }
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClientStream)->Arg(10000)->UseRealTime()->MeasureProcessCPUTime();

// ---- floor: a bare Asio echo ---------------------------------------------------------------------------------

// Frames are a 4-byte length and a payload. The first payload byte says what the server does: 'e' echoes the
// frame, 'r' answers it with as many frames as the next four bytes say, 's' counts it silently, 'f' answers the
// count of 's' frames seen so far.
class RawSide {
public:
    using Handler = std::function<void(RawSide&, const char* payload, size_t size)>;
    RawSide(boost::asio::ip::tcp::socket socket, Handler handler) : socket_(std::move(socket)), handler_(std::move(handler))
    {
        socket_.set_option(boost::asio::ip::tcp::no_delay(true));
        in_.resize(64 * 1024);
    }
    void Start() { Read(); }
    // I/O thread only.
    void Queue(const char* payload, uint32_t size)
    {
        char prefix[4] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
        pending_.append(prefix, 4).append(payload, size);
        if (!writing_)
            Write();
    }
    // I/O thread only: frames already prefixed.
    void QueueFrames(const std::string& frames)
    {
        pending_.append(frames);
        if (!writing_)
            Write();
    }

private:
    void Write()
    {
        if (pending_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        sending_.swap(pending_);
        pending_.clear();
        boost::asio::async_write(socket_, boost::asio::buffer(sending_), [this](const boost::system::error_code& e, size_t) {
            if (!e)
                Write();
        });
    }
    void Read()
    {
        socket_.async_read_some(boost::asio::buffer(&in_[used_], in_.size() - used_),
                                [this](const boost::system::error_code& e, size_t n) {
                                    if (e)
                                        return;
                                    used_ += n;
                                    size_t at = 0;
                                    while (used_ - at >= 4) {
                                        const unsigned char* p = reinterpret_cast<const unsigned char*>(&in_[at]);
                                        size_t size = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
                                        if (used_ - at < 4 + size)
                                            break;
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

struct RawSetup {
    boost::asio::io_context serverIo, clientIo;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> serverWork{serverIo.get_executor()};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> clientWork{clientIo.get_executor()};
    boost::asio::ip::tcp::acceptor acceptor{serverIo, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::unique_ptr<RawSide> server, client;
    std::thread serverThread, clientThread;
    uint64_t silent = 0;  // server thread
    std::mutex mutex;
    std::condition_variable cond;
    uint64_t received = 0;  // frames the client got back
    std::mutex queueMutex;  // guards queued and posted
    std::string queued;     // whole frames the caller queued
    bool posted = false;    // a Flush is due on the I/O thread
    std::string taken;      // I/O thread

    RawSetup()
    {
        std::promise<void> accepted;
        acceptor.async_accept([&](const boost::system::error_code&, boost::asio::ip::tcp::socket s) {
            server = std::make_unique<RawSide>(std::move(s), [this](RawSide& side, const char* p, size_t n) { Serve(side, p, n); });
            server->Start();
            accepted.set_value();
        });
        serverThread = std::thread([this]() { serverIo.run(); });
        boost::asio::ip::tcp::socket s(clientIo);
        s.connect(acceptor.local_endpoint());
        client = std::make_unique<RawSide>(std::move(s), [this](RawSide&, const char*, size_t) {
            std::lock_guard<std::mutex> lock(mutex);
            ++received;
            cond.notify_all();
        });
        client->Start();
        clientThread = std::thread([this]() { clientIo.run(); });
        accepted.get_future().wait();
    }
    void Serve(RawSide& side, const char* p, size_t n)
    {
        switch (p[0]) {
        case 'e': side.Queue(p, static_cast<uint32_t>(n)); break;
        case 'r': {
            uint32_t count;
            std::memcpy(&count, p + 1, 4);
            for (uint32_t i = 0; i < count; ++i)
                side.Queue(p, static_cast<uint32_t>(n));
            break;
        }
        case 's': ++silent; break;
        case 'f': side.Queue(p, static_cast<uint32_t>(n)); silent = 0; break;
        }
    }
    // From the caller's thread: the frame is appended under a lock, and the I/O thread is woken only when it is
    // not already due to take what is queued, as the runtime's connection queues its frames.
    void Send(const std::string& payload)
    {
        bool kick = false;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            const uint32_t size = static_cast<uint32_t>(payload.size());
            const char prefix[4] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
            queued.append(prefix, 4).append(payload);
            kick = !posted;
            posted = true;
        }
        if (kick)
            boost::asio::post(clientIo, [this]() { Flush(); });
    }
    // I/O thread: hands everything queued to the writer in one.
    void Flush()
    {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            taken.swap(queued);
            queued.clear();
            posted = false;
        }
        client->QueueFrames(taken);
    }
    void WaitFor(uint64_t frames)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&]() { return received >= frames; });
        received -= frames;
    }
};

RawSetup& RawShared()
{
    static RawSetup* setup = new RawSetup();  // kept for the process, as the runtime's providers are
    return *setup;
}

void BM_RawEchoFloor(benchmark::State& state)
{
    RawSetup& s = RawShared();
    const int64_t inflight = state.range(0);
    std::string payload(64, 'x');
    payload[0] = 'e';
    for (auto _ : state) {
        for (int64_t i = 0; i < inflight; ++i)
            s.Send(payload);
        s.WaitFor(static_cast<uint64_t>(inflight));
    }
    state.counters["round_trips/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * inflight), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawEchoFloor)->Arg(1)->Arg(64)->UseRealTime()->MeasureProcessCPUTime();

void BM_RawServerStreamFloor(benchmark::State& state)
{
    RawSetup& s = RawShared();
    std::string payload(64, 'y');
    payload[0] = 'r';
    uint32_t count = static_cast<uint32_t>(state.range(0));
    std::memcpy(&payload[1], &count, 4);
    for (auto _ : state) {
        s.Send(payload);
        s.WaitFor(count);
    }
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawServerStreamFloor)->Arg(10000)->UseRealTime()->MeasureProcessCPUTime();

void BM_RawClientStreamFloor(benchmark::State& state)
{
    RawSetup& s = RawShared();
    std::string payload(64, 'z');
    payload[0] = 's';
    std::string last(64, 'z');
    last[0] = 'f';
    for (auto _ : state) {
        for (int64_t i = 0; i < state.range(0); ++i)
            s.Send(payload);
        s.Send(last);
        s.WaitFor(1);
    }
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawClientStreamFloor)->Arg(10000)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
