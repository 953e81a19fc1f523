// Unary round trips and streamed messages over loopback TCP, through the stub and service templates.

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <benchmark/benchmark.h>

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
BENCHMARK(BM_UnaryRoundTrip)->Arg(1)->Arg(64)->UseRealTime();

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
BENCHMARK(BM_ServerStream)->Arg(10000)->UseRealTime();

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
BENCHMARK(BM_ClientStream)->Arg(10000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
