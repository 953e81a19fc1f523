#pragma once

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/unordered_map.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/ConnectionManager.h"
#include "platform/rpc/Status.h"
#include "platform/rpc/StubFactory.h"
#include "platform/rpc/Timers.h"
#include "proto/product_version.pb.h"
#include "rpc/CallObserver.h"
#include "rpc/SNProxyInfoService.h"

namespace pyr {

// The process-wide client of the local SmartNIC proxy. It learns the SmartNIC set, the local SmartNIC's uuid and
// the product version from the proxy's information stream (proxyProvider_), keeps the forwarding connection on
// which the per-application SmartNIC clients reach their peers (stubsProvider_), and tells those clients when
// the forwarding connection comes up or goes down and when their stub maps must be rebuilt.
//
// Lock order: stateMutex_, then clientsMutex_. snUuidMapMutex_ is never held with another lock of this class.
class SNProxyClientCommon : public boost::enable_shared_from_this<SNProxyClientCommon> {
public:
    static constexpr const char* kForwardingEndpoint = "tcp://127.0.0.1:4999";
    static constexpr int32_t kStubRetries = 100;
    static constexpr int64_t kStubRetryDelayMs = 1000;
    static constexpr int64_t kReconnectDelayMs = 5000;

    SNProxyClientCommon(const std::string& clientId, const std::string& endpoint,
                        const AsioPyrProvider::Options& options = AsioPyrProvider::Options());
    ~SNProxyClientCommon();
    SNProxyClientCommon(const SNProxyClientCommon&) = delete;
    SNProxyClientCommon& operator=(const SNProxyClientCommon&) = delete;

    static void Init(const std::string& clientId, const std::string& endpoint);
    // Tests: the options of the providers that the next Init builds (a manual clock).
    static void SetProviderOptionsForTest(const AsioPyrProvider::Options& options);
    static boost::shared_ptr<SNProxyClientCommon> getInstance();
    static void ResetForTest();

    void Start();
    void Stop();
    // The end of the process's stop, after Stop: closes what is left of both connections, lets the notices of
    // that close run, and joins both providers' threads. After it returns no notice of the proxy, of a stub on
    // the forwarding connection or of a call served on it runs, so the clients those notices reach may go.
    void JoinThreads();
    void SetSNProxyConnectionUp(const std::string& appName, boost::function<void()> callback);
    void SetUpdateStubs(const std::string& appName, boost::function<void()> callback);
    void SetSNProxyConnectionDown(const std::string& appName, boost::function<void(pyr::rpc::CloseReason)> callback);
    void RemoveClient(const std::string& appName);
    std::string getSNUuidStr();
    // A copy: the information stream replaces the version while other threads read it.
    quorin::pyr::ProductVersionMsg GetProductVersion();
    bool IsConnectedForForwarding();
    std::map<std::string, bool> GetSNUuidMap();
    AsioPyrProvider& GetStubsProvider() { return stubsProvider_; }
    AsioPyrProvider& GetProxyProvider() { return proxyProvider_; }
    const std::string& endpoint() const { return endpoint_; }

    // Test support.
    bool IsStubCreationEnabledForTest();
    int32_t StubRetriesLeftForTest();

    uint32_t numSmartNICs_ = 0;

    class SNProxyInfoObserver : public pyr::rpc::CallObserver<quorin::pyr::messaging::SNProxyInfoRspMsg> {
    public:
        explicit SNProxyInfoObserver(boost::weak_ptr<SNProxyClientCommon> owner) : owner_(std::move(owner)) {}
        void Next(const quorin::pyr::messaging::SNProxyInfoRspMsg& response) override;
        void RemoteStatus(const pyr::rpc::Status& status) override;
        void CallStatus(const pyr::rpc::Status& status) override;

    private:
        boost::weak_ptr<SNProxyClientCommon> owner_;
    };

private:
    using InfoStub = quorin::pyr::messaging::SNProxyInfoService::Stub;

    void connectAndSubscribeForSNInfo();
    void connectForForwarding();
    static RetryPolicy MakeRetryPolicy();
    pyr::rpc::ConnectionParams MakeParams(bool forwarding);
    void OnConnectionUp(const pyr::rpc::ConnectionInfo& info);
    void OnConnectionClosed(const pyr::net::Endpoint& endpoint, pyr::rpc::CloseReason reason);
    void OnForwardingConnectionUp(const pyr::rpc::ConnectionInfo& info);
    void OnForwardingConnectionClosed(const pyr::net::Endpoint& endpoint, pyr::rpc::CloseReason reason);
    void GetStub();
    void StubCreateDone(const boost::optional<InfoStub>& stub, pyr::rpc::StubCreationStatus status);
    void StubCreateDone_(const boost::optional<InfoStub>& stub, pyr::rpc::StubCreationStatus status);
    void SubscribeForSNInfo();
    void ReconnectForSNInfo();
    void ReconnectTimeout();
    // The caller holds stateMutex_ shared.
    void NotifyClients(bool updateStubs, bool connect);
    void HandleInfo(const quorin::pyr::messaging::SNProxyInfoRspMsg& response);

    boost::unordered_map<std::string, boost::function<void(pyr::rpc::CloseReason)>> disconnectCallbacks_;
    boost::unordered_map<std::string, boost::function<void()>> connectCallbacks_;
    boost::unordered_map<std::string, boost::function<void()>> updateStubsCallbacks_;
    AsioPyrProvider proxyProvider_;
    std::unique_ptr<pyr::rpc::ConnectionManager> proxyConnectionManager_;
    std::string endpoint_;
    std::string clientId_;
    bool stubCreationEnabled_ = false;
    bool stopped_ = true;
    int32_t persona_ = 0;
    boost::optional<InfoStub> snProxyInfoStub_;
    // Guarded by stateMutex_, so that no retry or reconnect is armed once Stop has run.
    TimerPtr retryTimer_;
    TimerPtr reconnectTimer_;
    bool connectedForForwarding_ = false;
    AsioPyrProvider stubsProvider_;
    std::unique_ptr<pyr::rpc::ConnectionManager> stubsConnectionManager_;
    // Also guards snUuidStr_ and productVersion_, which the stream writes while the clients read them.
    boost::shared_mutex snUuidMapMutex_;
    std::map<std::string, bool> snUuidMap_;
    std::string snUuidStr_;
    quorin::pyr::ProductVersionMsg productVersion_;
    boost::shared_mutex clientsMutex_;
    boost::shared_mutex stateMutex_;
    // Touched on proxyProvider_'s thread only.
    std::atomic<int32_t> stubRetriesLeft_{kStubRetries};
};

}  // namespace pyr
