/*
 * Plays the provider's end of the monitoring service and records what clients send. The two
 * private classes receive the RPC callbacks and hand them to the sim, which updates its records
 * under `mutex_`, wakes waiters through `changed_`, and prints or writes replies only after
 * releasing the lock. Test threads script the answers, write to open streams and wait on the same
 * records. Streams, messages and host-data calls are never removed, not even by Stop, so the
 * counts passed to the Wait methods are totals since construction.
 */
#include "sim/monitoring/MonitoringProviderSim.h"

#include <chrono>

#include "base/Logger.h"
#include "core/UuidMsg.h"

namespace pyr::sim {

using quorin::pyr::monitoring::MonitoringHostDataRequestMsg;
using quorin::pyr::monitoring::MonitoringHostDataResponseMsg;
using quorin::pyr::monitoring::MonitoringProviderService;
using quorin::pyr::monitoring::MonitoringStatusProviderMsg;
using quorin::pyr::monitoring::MonitoringStatusSourceMsg;

// Ties a stream's callbacks to its number. It is allocated when the stream opens and deletes
// itself in CallStatus, so that has to be the last callback it gets; the sim is told first, while
// the members still exist.
class MonitoringProviderSim::SourceObserver : public rpc::CallObserver<MonitoringStatusSourceMsg> {
public:
    SourceObserver(MonitoringProviderSim& sim, size_t stream) : sim_(sim), stream_(stream) {}
    void Next(const MonitoringStatusSourceMsg& message) override { sim_.OnSourceMessage(stream_, message); }
    void CallStatus(const rpc::Status& status) override {
        sim_.OnStreamEnded(stream_, status);
        delete this;
    }

private:
    MonitoringProviderSim& sim_;
    size_t stream_;
};

class MonitoringProviderSim::Service : public MonitoringProviderService::Service {
public:
    explicit Service(MonitoringProviderSim& sim) : sim_(sim) {}
    rpc::CallObserver<MonitoringStatusSourceMsg>* RegisterStatusSource(
        const rpc::ServerContext& context, rpc::CallHandlePtr<MonitoringStatusProviderMsg> call) override {
        size_t number = 0;
        // The stream is recorded before its observer exists, so the observer's first message
        // already has a valid number.
        sim_.OnStreamOpened(context, call, &number);
        return new SourceObserver(sim_, number);
    }
    void GetHostData(const rpc::ServerContext& context, const MonitoringHostDataRequestMsg& request,
                     rpc::CallHandlePtr<MonitoringHostDataResponseMsg> call) override {
        sim_.OnHostData(context, request, call);
    }

private:
    MonitoringProviderSim& sim_;
};

MonitoringProviderSim::MonitoringProviderSim(std::string endpoint)
    : endpoint_(std::move(endpoint)), service_(std::make_unique<Service>(*this)) {}

MonitoringProviderSim::~MonitoringProviderSim() {
    Stop();
    // Calls still held survive Stop, so their handles are dropped here. This also covers a sim
    // that was never started because a gateway peer served it, where Stop returns at once.
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
}

bool MonitoringProviderSim::Start() {
    provider_ = std::make_unique<AsioPyrProvider>(AsioPyrProvider::Options(), "sim-monitoring");
    rpc::ServerBuilder builder(provider_->rpc());
    builder.RegisterService(service_.get()).AddListeningPort(endpoint_);
    server_ = builder.BuildStarted();
    if (!server_) {
        // A null `provider_` means "not running", which is what Stop tests, so a failed start has
        // to clear it again.
        provider_.reset();
        return false;
    }
    provider_->RunAsync(1);
    return true;
}

void MonitoringProviderSim::Stop() {
    if (!provider_) return;
    server_->Shutdown();
    provider_->StopAndWait(true);
    // The handles are moved to a local list and released after the lock is gone, so anything their
    // release triggers can still take `mutex_`. The entries themselves stay in `streams_`, closed:
    // after two streams and a restart, the next one is number 3.
    std::vector<Stream> streams;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Stream& stream : streams_) {
            stream.open = false;
            streams.push_back(stream);
            stream.call.reset();
        }
    }
    streams.clear();
    // The server was built on the provider's RPC object, so it goes first.
    server_.reset();
    provider_.reset();
}

rpc::ServiceBase* MonitoringProviderSim::service() { return service_.get(); }

void MonitoringProviderSim::SetPrinter(std::function<void(const std::string&)> printer) {
    std::lock_guard<std::mutex> lock(mutex_);
    printer_ = std::move(printer);
}

// The printer is copied under the lock and called without it, so it may call back into the sim.
// Callers must not hold `mutex_` either, because it is not recursive.
void MonitoringProviderSim::Print(const std::string& line) {
    std::function<void(const std::string&)> printer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        printer = printer_;
    }
    if (printer) printer(line);
}

void MonitoringProviderSim::OnStreamOpened(const rpc::ServerContext& context,
                                           rpc::CallHandlePtr<MonitoringStatusProviderMsg> call, size_t* number) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        streams_.push_back(Stream{call, true});
        *number = streams_.size();
        changed_.notify_all();
    }
    Print("stream " + std::to_string(*number) + " opened by client " + context.client_id() + " from " +
          context.peer_address());
}

void MonitoringProviderSim::OnSourceMessage(size_t stream, const MonitoringStatusSourceMsg& message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(MonitoringSourceMessage{stream, message});
        changed_.notify_all();
    }
    Print("stream " + std::to_string(stream) + ": " + message.ShortDebugString());
}

void MonitoringProviderSim::OnStreamEnded(size_t stream, const rpc::Status& status) {
    rpc::CallHandlePtr<MonitoringStatusProviderMsg> call;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stream >= 1 && stream <= streams_.size()) {
            streams_[stream - 1].open = false;
            // Swapping takes the handle out of the record, so Done is written at most once. If
            // EndStream or Stop took it earlier, `call` stays empty here and nothing is written.
            call.swap(streams_[stream - 1].call);
        }
        changed_.notify_all();
    }
    // The source has finished writing: finish this side too.
    if (call) call->writer()->Done();
    Print("stream " + std::to_string(stream) + " ended: " + status.ToString());
}

size_t MonitoringProviderSim::StreamCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.size();
}

bool MonitoringProviderSim::WaitStreams(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first wait, so streams opened earlier count, and so do
    // ended ones. On timeout the result is the predicate's last value.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return streams_.size() >= count; });
}

std::vector<MonitoringSourceMessage> MonitoringProviderSim::Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool MonitoringProviderSim::WaitReceived(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() >= count; });
}

bool MonitoringProviderSim::Send(const MonitoringStatusProviderMsg& message) {
    rpc::CallHandlePtr<MonitoringStatusProviderMsg> call;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Searches from the back because the newest stream is last. The write happens after the
        // lock is released, and true means that the message was handed to the writer, not that the
        // source has received it.
        for (auto it = streams_.rbegin(); it != streams_.rend() && !call; ++it) {
            if (it->open) call = it->call;
        }
    }
    if (!call) return false;
    call->writer()->Next(message);
    return true;
}

bool MonitoringProviderSim::SendFullSyncRequest(boost::optional<bool> globalCollection) {
    MonitoringStatusProviderMsg message;
    message.set_msg_type(quorin::pyr::monitoring::PROVIDER_FULLSYNC_REQUEST);
    // An absent value leaves the field unset, which the receiver can tell apart from an explicit
    // false.
    if (globalCollection) message.set_global_status_collection(*globalCollection);
    return Send(message);
}

bool MonitoringProviderSim::SendStartPeriodicPoll() {
    MonitoringStatusProviderMsg message;
    message.set_msg_type(quorin::pyr::monitoring::PROVIDER_START_PERIODIC_POLL);
    return Send(message);
}

bool MonitoringProviderSim::SendPollConfig(const std::vector<std::pair<std::string, int64_t>>& intervals,
                                           boost::optional<bool> globalCollection) {
    MonitoringStatusProviderMsg message;
    message.set_msg_type(quorin::pyr::monitoring::PROVIDER_POLL_CONFIG);
    for (const auto& entry : intervals) {
        auto* config = message.add_poll_configs();
        config->set_feature_stack_name(entry.first);
        config->set_poll_interval(entry.second);
    }
    if (globalCollection) message.set_global_status_collection(*globalCollection);
    return Send(message);
}

bool MonitoringProviderSim::EndStream() {
    rpc::CallHandlePtr<MonitoringStatusProviderMsg> call;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
            if (!it->open) continue;
            // Marking the stream closed makes the next Send fall back to an older open one: with
            // streams 1 and 2 open, this ends 2 and later messages go to 1.
            it->open = false;
            call.swap(it->call);
            break;
        }
    }
    if (!call) return false;
    call->writer()->Done();
    return true;
}

void MonitoringProviderSim::SetHostData(const boost::optional<std::string>& snicUuid, const std::string& alias) {
    std::lock_guard<std::mutex> lock(mutex_);
    snicUuid_ = snicUuid;
    alias_ = alias;
}

void MonitoringProviderSim::FailHostDataCalls(int count, int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces what is left of an earlier count, so 0 cancels the remaining failures.
    failCalls_ = count;
    failCode_ = code;
}

// Reads the scripted id and alias, so the caller must hold `mutex_`.
MonitoringHostDataResponseMsg MonitoringProviderSim::Answer() {
    MonitoringHostDataResponseMsg answer;
    if (snicUuid_) StringToUuidMsg(answer.mutable_snic_id(), *snicUuid_);
    answer.set_snic_alias(alias_);
    return answer;
}

void MonitoringProviderSim::HoldHostData(bool hold) {
    std::vector<rpc::CallHandlePtr<MonitoringHostDataResponseMsg>> release;
    MonitoringHostDataResponseMsg answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = hold;
        if (!hold) release.swap(held_);
        // Built at release time, so held calls get the id and alias set last, not those in force
        // when they arrived.
        answer = Answer();
    }
    for (auto& call : release) call->writer()->Last(answer);
}

void MonitoringProviderSim::OnHostData(const rpc::ServerContext& context, const MonitoringHostDataRequestMsg& request,
                                       rpc::CallHandlePtr<MonitoringHostDataResponseMsg> call) {
    int32_t failWith = 0;
    bool held = false;
    MonitoringHostDataResponseMsg answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hostDataCalls_.push_back(MonitoringHostDataCall{context.peer_endpoint_id(), context.client_id(), request});
        // Failures take precedence over holding: with a count of 2 and holding on, the first two
        // calls fail at once and the third is held.
        if (failCalls_ > 0) {
            --failCalls_;
            failWith = failCode_;
        } else if (hold_) {
            held_.push_back(call);
            held = true;
        }
        answer = Answer();
        changed_.notify_all();
    }
    Print("GetHostData from " + context.client_id() + ": " + request.ShortDebugString());
    // `held` keeps the decision made under the lock. By now HoldHostData(false) may already have
    // answered the call, and looking at `hold_` again could answer it twice.
    if (failWith != 0) {
        call->writer()->Error(rpc::AppStatus(failWith, "scripted failure"));
    } else if (!held) {
        call->writer()->Last(answer);
    }
}

std::vector<MonitoringHostDataCall> MonitoringProviderSim::HostDataCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hostDataCalls_;
}

bool MonitoringProviderSim::WaitHostDataCalls(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A call is counted before its answer is written, so this can return while the caller is still
    // waiting for the reply, or while the call is held.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return hostDataCalls_.size() >= count; });
}

}  // namespace pyr::sim
