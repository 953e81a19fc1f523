#include "sim/snproxy/SNProxyHost.h"

#include <chrono>

#include "rpc/StubCreator.h"

namespace pyr::sim {

using quorin::pyr::VoidMsg;
using quorin::pyr::agg_service::messaging::AggSvcHostService;
using quorin::pyr::agg_service::messaging::AggSvcMpService;
using quorin::pyr::messaging::GenericUnifiedMsg;

namespace {

// Collects one call's responses and end; waited on by the calling test.
template <class Resp>
class WaitingObserver : public rpc::CallObserver<Resp> {
public:
    void Next(const Resp& msg) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if constexpr (std::is_same<Resp, GenericUnifiedMsg>::value) result_.responses.push_back(msg);
    }
    void CallStatus(const rpc::Status& status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        result_.finished = true;
        result_.code = status.code();
        done_.notify_all();
    }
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

template <class Resp, class Call>
SNHostCallResult CallThroughStub(AsioPyrProvider& provider, const std::string& target, int timeoutMs, Call call) {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    boost::optional<AggSvcHostService::Stub> stub;
    provider.rpc().stub_factory().CreateStub<AggSvcHostService::Stub>(
        "sim-host", target, rpc::ClientContext(), RetryPolicy(1, 1, 1.0, 0), timeoutMs, rpc::RpcChannelOptions(),
        [&](const boost::optional<AggSvcHostService::Stub>& created, rpc::StubCreationStatus) {
            std::lock_guard<std::mutex> lock(mutex);
            stub = created;
            done = true;
            ready.notify_all();
        });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait_for(lock, std::chrono::milliseconds(timeoutMs + 1000), [&] { return done; });
        if (!done || !stub) return SNHostCallResult();
    }
    // The observer outlives the wait only when the call never ends; it is then leaked rather than freed under
    // the runtime.
    auto* observer = new WaitingObserver<Resp>();
    call(*stub, observer);
    SNHostCallResult result = observer->Wait(timeoutMs);
    if (result.finished) delete observer;
    return result;
}

}  // namespace

class SNProxyHost::Service : public AggSvcMpService::Service {
public:
    explicit Service(SNProxyHost& host) : host_(host) {}
    void RpcMsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& request,
                       rpc::CallHandlePtr<GenericUnifiedMsg> call) override {
        Record("RpcMsgHandler", context, request);
        call->writer()->Last(GenericUnifiedMsg());
    }
    void MsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& request,
                    rpc::CallHandlePtr<VoidMsg> call) override {
        Record("MsgHandler", context, request);
        call->writer()->Last(VoidMsg());
    }
    std::vector<SNHostReceivedCall> calls;

private:
    void Record(const char* method, const rpc::ServerContext& context, const GenericUnifiedMsg& request) {
        std::lock_guard<std::mutex> lock(host_.mutex_);
        calls.push_back(SNHostReceivedCall{method, context.peer_endpoint_id(), request});
        host_.changed_.notify_all();
    }
    SNProxyHost& host_;
};

SNProxyHost::SNProxyHost(std::string hostUuid, std::string gateway)
    : uuid_(std::move(hostUuid)), gateway_(std::move(gateway)) {}

SNProxyHost::~SNProxyHost() {
    manager_.reset();
    if (provider_) provider_->StopAndWait(true);
    server_.reset();
}

void SNProxyHost::Start() {
    provider_ = std::make_unique<AsioPyrProvider>(AsioPyrProvider::Options(), "sim-host");
    service_ = std::make_unique<Service>(*this);
    rpc::ServerBuilder builder(provider_->rpc());
    builder.AddLocalEndpointId(uuid_).RegisterService(service_.get());
    server_ = builder.BuildStarted();
    provider_->RunAsync(1);
    manager_ = std::make_unique<rpc::ConnectionManager>(provider_->rpc());
    rpc::ConnectionParams params;
    params.retryPolicy = RetryPolicy(100);
    params.reconnectPolicy = rpc::ReconnectPolicy(rpc::ReconnectPolicy::RECONNECT, RetryPolicy(100));
    params.rpcConnectionOptions = rpc::RpcConnectionOptions(rpc::RpcConnectionOptions::Gateway(true, true));
    params.onConnectionUp = [this](const rpc::ConnectionInfo&) {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = true;
        changed_.notify_all();
    };
    params.onConnectionClosed = [this](const net::Endpoint&, rpc::CloseReason) {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = false;
    };
    manager_->RequestConnection(net::Endpoint(gateway_), params);
}

bool SNProxyHost::WaitConnected(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return connected_; });
}

SNHostCallResult SNProxyHost::CallRpcMsgHandler(const std::string& target, const GenericUnifiedMsg& msg,
                                                int timeoutMs) {
    return CallThroughStub<GenericUnifiedMsg>(
        *provider_, target, timeoutMs, [&](AggSvcHostService::Stub& stub, rpc::CallObserver<GenericUnifiedMsg>* o) {
            stub.RpcMsgHandler(rpc::ClientContext(), msg, o);
        });
}

SNHostCallResult SNProxyHost::CallMsgHandler(const std::string& target, const GenericUnifiedMsg& msg, int timeoutMs) {
    return CallThroughStub<VoidMsg>(*provider_, target, timeoutMs,
                                    [&](AggSvcHostService::Stub& stub, rpc::CallObserver<VoidMsg>* o) {
                                        stub.MsgHandler(rpc::ClientContext(), msg, o);
                                    });
}

std::vector<SNHostReceivedCall> SNProxyHost::ReceivedCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return service_ ? service_->calls : std::vector<SNHostReceivedCall>();
}

bool SNProxyHost::WaitReceived(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return service_ && service_->calls.size() >= count; });
}

}  // namespace pyr::sim
