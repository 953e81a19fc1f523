#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/unordered_map.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/Status.h"
#include "proto/product_version.pb.h"

namespace pyr {

// The process-wide client of the local SmartNIC proxy: the registries, accessors and singleton that the client
// core relies on. The information stream and the forwarding connection are built on top of this by the
// SmartNIC path.
// Lock order: stateMutex_, then clientsMutex_.
class SNProxyClientCommon : public boost::enable_shared_from_this<SNProxyClientCommon> {
public:
    SNProxyClientCommon(const std::string& clientId, const std::string& endpoint);
    ~SNProxyClientCommon();
    SNProxyClientCommon(const SNProxyClientCommon&) = delete;
    SNProxyClientCommon& operator=(const SNProxyClientCommon&) = delete;

    static void Init(const std::string& clientId, const std::string& endpoint);
    static boost::shared_ptr<SNProxyClientCommon> getInstance();
    static void ResetForTest();

    void Stop();
    void SetSNProxyConnectionUp(const std::string& appName, boost::function<void()> callback);
    void SetUpdateStubs(const std::string& appName, boost::function<void()> callback);
    void SetSNProxyConnectionDown(const std::string& appName, boost::function<void(pyr::rpc::CloseReason)> callback);
    void RemoveClient(const std::string& appName);
    std::string getSNUuidStr();
    const quorin::pyr::ProductVersionMsg& GetProductVersion();
    bool IsConnectedForForwarding();
    std::map<std::string, bool> GetSNUuidMap();
    AsioPyrProvider& GetStubsProvider() { return stubsProvider_; }
    const std::string& endpoint() const { return endpoint_; }

    uint32_t numSmartNICs_ = 0;

private:
    boost::unordered_map<std::string, boost::function<void(pyr::rpc::CloseReason)>> disconnectCallbacks_;
    boost::unordered_map<std::string, boost::function<void()>> connectCallbacks_;
    boost::unordered_map<std::string, boost::function<void()>> updateStubsCallbacks_;
    std::string endpoint_;
    std::string clientId_;
    bool stopped_ = true;
    int32_t persona_ = 0;
    bool connectedForForwarding_ = false;
    AsioPyrProvider stubsProvider_;
    boost::shared_mutex snUuidMapMutex_;
    std::map<std::string, bool> snUuidMap_;
    std::string snUuidStr_;
    quorin::pyr::ProductVersionMsg productVersion_;
    boost::shared_mutex clientsMutex_;
    boost::shared_mutex stateMutex_;
};

}  // namespace pyr
