#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/unordered_map.hpp>
#include <map>
#include <memory>
#include <string>

#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/ConnectionManager.h"
#include "platform/rpc/Status.h"
#include "proto/product_version.pb.h"

namespace pyr {

// The process-wide client of the host's transport-node proxy. It is initialised, registered with and stopped,
// but nothing in the daemon connects it: its registries fill and are never called, its providers never run.
// Lock order: stateMutex_, then clientsMutex_.
class TnProxyClientCommon : public boost::enable_shared_from_this<TnProxyClientCommon> {
public:
    TnProxyClientCommon(const std::string& clientId, const std::string& endpoint, const std::string& stubsEndpoint,
                        const AsioPyrProvider::Options& options = AsioPyrProvider::Options());
    ~TnProxyClientCommon();
    TnProxyClientCommon(const TnProxyClientCommon&) = delete;
    TnProxyClientCommon& operator=(const TnProxyClientCommon&) = delete;

    static void Init(const std::string& clientId, const std::string& endpoint, const std::string& stubsEndpoint);
    static boost::shared_ptr<TnProxyClientCommon> getInstance();

    AsioPyrProvider& GetStubsProvider() { return stubsProvider_; }
    AsioPyrProvider& GetProxyProvider() { return proxyProvider_; }
    const quorin::pyr::ProductVersionMsg& GetProductVersion() const { return productVersion_; }
    bool IsConnectedForForwarding();
    // The transport node has no ZOR set or link while nothing connects the proxy.
    bool IsConnected();
    std::map<std::string, bool> GetZorMap();
    std::string getTnUuidStr();

    void SetTnProxyConnectionUp(const std::string& appName, boost::function<void()> callback);
    void SetUpdateStubs(const std::string& appName, boost::function<void()> callback);
    void SetTnProxyConnectionDown(const std::string& appName, boost::function<void(pyr::rpc::CloseReason)> callback);
    void RemoveClient(const std::string& appName);
    void Stop();

    const std::string& endpoint() const { return endpoint_; }
    const std::string& stubsEndpoint() const { return stubsEndpoint_; }
    // Test view of the registries: whether an application has each of the three functions.
    bool HasCallbacksForTest(const std::string& appName, bool& up, bool& updateStubs, bool& down);

    // Test support: drops the singleton so that a test starts from no client; the options (a manual clock) go
    // to the providers of the next client made.
    static void ResetForTest();
    static void SetProviderOptionsForTest(const AsioPyrProvider::Options& options);
    // Test support standing in for a connected proxy: its ZOR set, transport-node uuid and connected flag, and
    // the notifications it would deliver.
    void SetProxyStateForTest(const std::map<std::string, bool>& zorMap, const std::string& tnUuid, bool connected);
    void SetProductVersionForTest(const quorin::pyr::ProductVersionMsg& version);
    void NotifyConnectedForTest();
    void NotifyUpdateStubsForTest();
    void NotifyDisconnectedForTest(pyr::rpc::CloseReason reason);

private:
    boost::unordered_map<std::string, boost::function<void(pyr::rpc::CloseReason)>> disconnectCallbacks_;
    boost::unordered_map<std::string, boost::function<void()>> connectCallbacks_;
    boost::unordered_map<std::string, boost::function<void()>> updateStubsCallbacks_;
    AsioPyrProvider proxyProvider_;
    std::unique_ptr<pyr::rpc::ConnectionManager> proxyConnectionManager_;
    std::string endpoint_;
    std::string stubsEndpoint_;
    std::string clientId_;
    bool started_ = false;
    bool connectedForForwarding_ = false;
    AsioPyrProvider stubsProvider_;
    std::unique_ptr<pyr::rpc::ConnectionManager> stubsConnectionManager_;
    std::string tnUuidStr_;
    quorin::pyr::ProductVersionMsg productVersion_;
    std::map<std::string, bool> zorMap_;
    boost::shared_mutex clientsMutex_;
    boost::shared_mutex stateMutex_;
};

}  // namespace pyr
