/*
 * Plays both server and client over one gateway peer. Incoming calls land in the nested Service,
 * which records them in the peer and answers at once. Outgoing calls go through CallThroughStub,
 * which creates a stub for the target, issues the call, blocks on an observer and closes the stub
 * again. The asynchronous callbacks thus become blocking calls with a plain result, and observers
 * of calls that outlast their wait are parked in the host until the peer is gone.
 */
#include "sim/snproxy/SNProxyHost.h"

#include <chrono>
#include <thread>

#include "proto/agg_service_unified.pb.h"
#include "rpc/StubCreator.h"

namespace pyr::sim {

using quorin::pyr::VoidMsg;
using quorin::pyr::agg_service::messaging::AggSvcHostService;
using quorin::pyr::agg_service::messaging::AggSvcHostUnifiedMsg;
using quorin::pyr::agg_service::messaging::AggSvcMpService;
using quorin::pyr::agg_service::messaging::AggSvcMpUnifiedMsg;
using quorin::pyr::messaging::GenericUnifiedMsg;

namespace {

// Collects one call's responses and end; waited on by the calling test.
template <class Resp>
class WaitingObserver : public rpc::CallObserver<Resp> {
public:
    // Only GenericUnifiedMsg answers fit into responses, so the push is compiled for that type
    // alone. For VoidMsg the answer is dropped, and success shows in finished and code.
    void Next(const Resp& msg) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if constexpr (std::is_same<Resp, GenericUnifiedMsg>::value) result_.responses.push_back(msg);
    }
    void CallStatus(const rpc::Status& status) override {
        // Holding the lock through notify_all keeps the waiter, which deletes this observer once
        // finished is set, from waking before the result is complete.
        std::lock_guard<std::mutex> lock(mutex_);
        result_.finished = true;
        result_.code = status.code();
        result_.message = status.message();
        done_.notify_all();
    }
    // Returns a copy of whatever has arrived. On a timeout finished is false and code is still -1,
    // but responses may already hold messages.
    SNHostCallResult Wait(int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return result_.finished; });
        return result_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    SNHostCallResult result_;
};

// Turns the asynchronous stub creation into a blocking one; the result is empty when no stub could
// be created.
boost::optional<AggSvcHostService::Stub> CreateHostStub(AsioPyrProvider& provider, const std::string& target,
                                                        int timeoutMs) {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    boost::optional<AggSvcHostService::Stub> stub;
    provider.rpc().stub_factory().CreateStub<AggSvcHostService::Stub>(
        "sim-host", target, rpc::ClientContext(), RetryPolicy(1, 1, 1.0, 0), timeoutMs, rpc::RpcChannelOptions(),
        [&](const boost::optional<AggSvcHostService::Stub>& created, rpc::StubCreationStatus) {
            // The lock is held while signalling, so the waiting frame, which owns mutex and ready,
            // cannot return before notify_all is done.
            std::lock_guard<std::mutex> lock(mutex);
            stub = created;
            done = true;
            ready.notify_all();
        });
    // If the callback has already run, done is true and the wait ends at once.
    std::unique_lock<std::mutex> lock(mutex);
    // The creation reports within its timeout; its callback points here, so it is waited for.
    ready.wait(lock, [&] { return done; });
    return stub;
}

// Ends the stream a stub holds open: the connection counts every stream against its limit until it is closed,
// and dropping the stub does not close it.
void CloseStub(boost::optional<AggSvcHostService::Stub>& stub) {
    if (stub && stub->channel()) stub->channel()->Close(rpc::CloseReason::CLOSED_BY_CLIENT);
    stub.reset();
}

// A call that has not ended by the wait leaves its observer to `abandoned`, freed once the runtime is gone.
template <class Resp, class Call>
SNHostCallResult CallThroughStub(AsioPyrProvider& provider, const std::string& target, int timeoutMs,
                                 std::vector<std::shared_ptr<void>>& abandoned, std::mutex& mutex, Call call) {
    // timeoutMs applies to the creation and again to the wait below, so a call given 2000 can take
    // close to 4000 ms.
    boost::optional<AggSvcHostService::Stub> stub = CreateHostStub(provider, target, timeoutMs);
    // The default result has finished false and code -1, so a target without a stub looks to the
    // caller like a call that timed out with no responses.
    if (!stub) return SNHostCallResult();
    // Closes the stub on every way out of the function, also when the call throws, so that no
    // stream stays counted against the connection's limit.
    struct Closer {
        boost::optional<AggSvcHostService::Stub>& stub;
        ~Closer() { CloseStub(stub); }
    } closer{stub};
    // Allocated on the heap because the runtime may still call the observer after this function
    // has given up waiting.
    auto* observer = new WaitingObserver<Resp>();
    call(*stub, observer);
    SNHostCallResult result = observer->Wait(timeoutMs);
    if (result.finished) {
        delete observer;
    } else {
        std::lock_guard<std::mutex> lock(mutex);
        // The deleter restores the concrete type, which shared_ptr<void> has lost; the vector can
        // so hold observers of both response types.
        abandoned.emplace_back(observer, [](void* p) { delete static_cast<WaitingObserver<Resp>*>(p); });
    }
    return result;
}

}  // namespace

class SNProxyHost::Service : public AggSvcMpService::Service {
public:
    explicit Service(SNProxyHost& host) : host_(host) {}
    void RpcMsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& request,
                       rpc::CallHandlePtr<GenericUnifiedMsg> call) override {
        Record("RpcMsgHandler", context, request);
        GenericUnifiedMsg answer;
        AggSvcMpUnifiedMsg unified;
        // A payload that does not parse, or holds another message, leaves answer empty. It is
        // still sent, so the caller's stream ends either way.
        if (unified.ParseFromString(request.payload()) && unified.has_app_init_msg()) {
            AggSvcHostUnifiedMsg config;
            config.mutable_app_init_config_msg()->set_source(host_.uuid());
            answer.set_payload(config.SerializeAsString());
        }
        call->writer()->Last(answer);
    }
    void MsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& request,
                    rpc::CallHandlePtr<VoidMsg> call) override {
        Record("MsgHandler", context, request);
        call->writer()->Last(VoidMsg());
    }

private:
    void Record(const char* method, const rpc::ServerContext& context, const GenericUnifiedMsg& request) {
        host_.peer_.Record(method, context, request);
    }
    SNProxyHost& host_;
};

SNProxyHost::SNProxyHost(std::string hostUuid, std::string gateway)
    : peer_(std::move(hostUuid), std::move(gateway), "sim-host") {}

// Members are destroyed in reverse order of declaration: peer_ stops its runtime first, then
// service_ goes, and last the abandoned observers, which the runtime could still have called.
SNProxyHost::~SNProxyHost() = default;

void SNProxyHost::Start(const std::vector<rpc::ServiceBase*>& moreServices) {
    // The service has to exist before the peer starts, since calls can arrive as soon as the
    // provider's thread runs.
    service_ = std::make_unique<Service>(*this);
    std::vector<rpc::ServiceBase*> services{service_.get()};
    services.insert(services.end(), moreServices.begin(), moreServices.end());
    peer_.Start(services);
}

// Tries at least once, even with a timeout of 0. The deadline is checked only between attempts of
// up to 1000 ms each, so a timeout of 300 may return after about a second.
bool SNProxyHost::WaitRoutable(const std::string& target, int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        boost::optional<AggSvcHostService::Stub> stub = CreateHostStub(peer_.provider(), target, 1000);
        const bool created = static_cast<bool>(stub);
        // The stub was only a probe; closing it each round keeps repeated attempts from piling up
        // open streams.
        CloseStub(stub);
        if (created) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

SNHostCallResult SNProxyHost::CallRpcMsgHandler(const std::string& target, const GenericUnifiedMsg& msg,
                                                int timeoutMs) {
    // msg is captured by reference, which suffices because the lambda is run before
    // CallThroughStub returns.
    return CallThroughStub<GenericUnifiedMsg>(
        peer_.provider(), target, timeoutMs, abandoned_, abandonedMutex_,
        [&](AggSvcHostService::Stub& stub, rpc::CallObserver<GenericUnifiedMsg>* o) {
            stub.RpcMsgHandler(rpc::ClientContext(), msg, o);
        });
}

SNHostCallResult SNProxyHost::CallMsgHandler(const std::string& target, const GenericUnifiedMsg& msg, int timeoutMs) {
    return CallThroughStub<VoidMsg>(peer_.provider(), target, timeoutMs, abandoned_, abandonedMutex_,
                                    [&](AggSvcHostService::Stub& stub, rpc::CallObserver<VoidMsg>* o) {
                                        stub.MsgHandler(rpc::ClientContext(), msg, o);
                                    });
}

}  // namespace pyr::sim
