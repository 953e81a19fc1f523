#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/Channel.h"
#include "platform/rpc/StubFactory.h"
#include "platform/rpc/Timers.h"
#include "platform/rpc/Transport.h"

namespace pyr::metrics {
class MetricRegistry;
}

namespace pyr {

class AsioPyrProvider;

struct AsioPyrProviderOptions {
    bool dedicatedThread = false;  // carried, not interpreted
    uint32_t reserved = 0;
    // Replaces the steady clock of the timers: tests advance it by hand.
    std::shared_ptr<ManualClock> manualClock;

    // Connection liveness and limits. They run on the steady clock even when a manual clock drives the timers:
    // they guard sockets against stalled and hostile peers, not the application's schedules.
    // A connection that received nothing for this long gets a ping; 0 or less: no pings.
    int64_t keepaliveIntervalMs = 10000;
    // Pings left unanswered (one per silent interval) before the connection is closed as lost.
    uint32_t keepaliveMaxUnanswered = 3;
    // A frame begun must arrive whole within this, or the connection is closed as a protocol error; 0: no bound.
    int64_t partialFrameTimeoutMs = 30000;
    // Bytes waiting to be written on one connection; a message beyond them ends its call with
    // RESOURCE_EXHAUSTED. A single frame always fits into an empty queue.
    size_t maxOutputBytes = 64u * 1024u * 1024u;
    // Calls and channels the peer may have open on one connection; one more is refused with RESOURCE_EXHAUSTED.
    uint32_t maxStreamsPerConnection = 1024;
};

namespace rpc {

// The RPC side of a provider: transport, channel factory and stub factory.
class AsioPyrRpcProvider {
public:
    explicit AsioPyrRpcProvider(AsioPyrProvider& provider);
    ~AsioPyrRpcProvider();

    StubFactory& stub_factory() { return *stubFactory_; }
    Transport& transport() { return *transport_; }
    ChannelFactory& channel_factory() { return *channelFactory_; }
    AsioPyrProvider& provider() { return provider_; }

private:
    AsioPyrProvider& provider_;
    std::unique_ptr<Transport> transport_;
    std::unique_ptr<ChannelFactory> channelFactory_;
    std::unique_ptr<StubFactory> stubFactory_;
};

}  // namespace rpc

// An event loop (io_context) with its threads, timers, dispatcher, RPC transport and metric registry.
// Every callback of the runtime runs on the threads that run it.
class AsioPyrProvider {
public:
    using Options = AsioPyrProviderOptions;

    AsioPyrProvider() : AsioPyrProvider(Options()) {}
    explicit AsioPyrProvider(const Options& options, const std::string& name = std::string());
    // The configuration tree is accepted for the callers that have one; no key is read.
    AsioPyrProvider(const boost::property_tree::ptree& config, const std::string& name);
    ~AsioPyrProvider();
    AsioPyrProvider(const AsioPyrProvider&) = delete;
    AsioPyrProvider& operator=(const AsioPyrProvider&) = delete;

    // Runs the loop on the calling thread plus (threads - 1) more until StopAndWait or Stop.
    void Run(uint32_t threads = 1);
    // Like Run, but returns after the given milliseconds.
    void RunFor(int64_t milliseconds, uint32_t threads = 1);
    // Starts the given number of threads of its own and returns.
    void RunAsync(uint32_t threads = 1);
    // Stops the loop and joins its own threads (from another thread than the loop's); after it returns no
    // callback of this provider runs. shutdownTransport also closes every connection (CLOSED_LOCALLY) first.
    void StopAndWait(bool shutdownTransport = false);
    bool IsRunning() const { return running_.load(); }

    TimerFactory& timers() { return *timers_; }
    Dispatcher& dispatcher() { return *dispatcher_; }
    rpc::AsioPyrRpcProvider& rpc() { return *rpc_; }
    metrics::MetricRegistry& metrics() { return *metrics_; }
    boost::asio::io_context& io() { return io_; }
    const std::string& name() const { return name_; }
    const Options& options() const { return options_; }
    // Whether the calling thread is one that runs this provider.
    bool InProviderThread() const;

private:
    void RunThread();

    std::string name_;
    Options options_;
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::unique_ptr<TimerFactory> timers_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<metrics::MetricRegistry> metrics_;
    std::unique_ptr<rpc::AsioPyrRpcProvider> rpc_;
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace pyr
