#include "platform/rpc/AsioPyrProvider.h"

#include <boost/asio/post.hpp>
#include <boost/property_tree/ptree.hpp>
#include <future>

#include "platform/metrics/MetricRegistry.h"
#include "platform/rpc/Internal.h"

namespace pyr {

namespace rpc {

AsioPyrRpcProvider::AsioPyrRpcProvider(AsioPyrProvider& provider)
    : provider_(provider),
      transport_(std::make_unique<Transport>(new detail::TransportImpl(provider))),
      channelFactory_(detail::NewChannelFactory()),
      stubFactory_(
          std::make_unique<StubFactory>(*transport_, *channelFactory_, provider.dispatcher(), provider.timers())) {}

AsioPyrRpcProvider::~AsioPyrRpcProvider() = default;

}  // namespace rpc

namespace {
thread_local const AsioPyrProvider* currentProvider = nullptr;
}

AsioPyrProvider::AsioPyrProvider(const Options& options, const std::string& name)
    : name_(name),
      options_(options),
      work_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())),
      timers_(std::make_unique<TimerFactory>(io_, options.manualClock)),
      dispatcher_(std::make_unique<Dispatcher>(io_)),
      metrics_(std::make_unique<metrics::MetricRegistry>()),
      rpc_(std::make_unique<rpc::AsioPyrRpcProvider>(*this)) {}

AsioPyrProvider::AsioPyrProvider(const boost::property_tree::ptree& /*config*/, const std::string& name)
    : AsioPyrProvider(Options(), name) {}

AsioPyrProvider::~AsioPyrProvider() {
    StopAndWait(true);
    timers_->CancelAll();
    rpc_->transport().Shutdown();
}

void AsioPyrProvider::RunThread() {
    const AsioPyrProvider* previous = currentProvider;
    currentProvider = this;
    io_.run();
    currentProvider = previous;
}

void AsioPyrProvider::Run(uint32_t threads) {
    if (stopped_.load()) return;
    running_ = true;
    std::vector<std::thread> extra;
    for (uint32_t i = 1; i < threads; ++i) extra.emplace_back([this]() { RunThread(); });
    RunThread();
    for (auto& t : extra) t.join();
    std::lock_guard<std::mutex> lock(threadsMutex_);
    running_ = !threads_.empty() && !stopped_.load();
}

void AsioPyrProvider::RunFor(int64_t milliseconds, uint32_t threads) {
    if (stopped_.load()) return;
    running_ = true;
    auto body = [this, milliseconds]() {
        const AsioPyrProvider* previous = currentProvider;
        currentProvider = this;
        io_.run_for(std::chrono::milliseconds(milliseconds));
        currentProvider = previous;
    };
    std::vector<std::thread> extra;
    for (uint32_t i = 1; i < threads; ++i) extra.emplace_back(body);
    body();
    for (auto& t : extra) t.join();
    running_ = false;
}

void AsioPyrProvider::RunAsync(uint32_t threads) {
    if (stopped_.load()) return;
    std::lock_guard<std::mutex> lock(threadsMutex_);
    running_ = true;
    for (uint32_t i = 0; i < threads; ++i) threads_.emplace_back([this]() { RunThread(); });
}

void AsioPyrProvider::StopAndWait(bool shutdownTransport) {
    if (shutdownTransport && !stopped_.load()) {
        rpc_->transport().Shutdown();
        // Let the loop end the calls and streams of the closed connections (their observers see the final
        // status and may free themselves), unless it cannot run them: not running, or this is its thread.
        if (running_.load() && !InProviderThread()) {
            // A marker on the io_context alone can run on one thread while another is still inside a
            // connection's down notice, so each connection's own strand is drained first.
            rpc_->transport().impl().DrainStrands(std::chrono::seconds(2));
            for (int round = 0; round < 2; ++round) {  // the second round lets the strands' work behind it end
                auto drained = std::make_shared<std::promise<void>>();
                std::future<void> done = drained->get_future();
                boost::asio::post(io_, [drained]() { drained->set_value(); });
                if (done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) break;
            }
        }
    }
    stopped_ = true;
    work_.reset();
    io_.stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // stopped from its own callback: it ends once that callback returns
        else
            t.join();
    }
    running_ = false;
}

bool AsioPyrProvider::InProviderThread() const { return currentProvider == this; }

}  // namespace pyr
