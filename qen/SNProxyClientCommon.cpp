#include "qen/SNProxyClientCommon.h"

#include <boost/make_shared.hpp>
#include <mutex>

#include "platform/host/SNUtil.h"
#include "qen/QenLog.h"

namespace pyr {
namespace {

std::mutex instanceMutex;
boost::shared_ptr<SNProxyClientCommon> instance;

}  // namespace

SNProxyClientCommon::SNProxyClientCommon(const std::string& clientId, const std::string& endpoint)
    : endpoint_(endpoint), clientId_(clientId), stubsProvider_(AsioPyrProvider::Options(), std::string()) {
    SNPROXY_LOG(5).put("SNProxyClientCommon Ctor ... Begin");
    persona_ = SNUtil::GetNodePersona();
    if (persona_ == 1) numSmartNICs_ = SNUtil::GetNumSmartNICs();
    if (persona_ == 2) numSmartNICs_ = 1;
    SNPROXY_LOG(5).put("SNProxyClientCommon Ctor ... End");
}

SNProxyClientCommon::~SNProxyClientCommon() = default;

void SNProxyClientCommon::Init(const std::string& clientId, const std::string& endpoint) {
    SNPROXY_LOG(4).put("SNProxyClientCommon Init - (%s), (%s)", clientId.c_str(), endpoint.c_str());
    std::lock_guard<std::mutex> lock(instanceMutex);
    if (!instance) instance = boost::make_shared<SNProxyClientCommon>(clientId, endpoint);
}

boost::shared_ptr<SNProxyClientCommon> SNProxyClientCommon::getInstance() {
    SNPROXY_LOG(5).put("SNProxyClientCommon getInstance ");
    std::lock_guard<std::mutex> lock(instanceMutex);
    return instance;
}

void SNProxyClientCommon::ResetForTest() {
    boost::shared_ptr<SNProxyClientCommon> old;
    std::lock_guard<std::mutex> lock(instanceMutex);
    old.swap(instance);
}

void SNProxyClientCommon::Stop() {
    SNPROXY_LOG(4).put("SNProxyClientCommon Stop, Begin");
    {
        boost::unique_lock<boost::shared_mutex> state(stateMutex_);
        stopped_ = true;
        connectedForForwarding_ = false;
    }
    SNPROXY_LOG(4).put("SNProxyClientCommon Stop, End");
}

void SNProxyClientCommon::SetSNProxyConnectionUp(const std::string& appName, boost::function<void()> callback) {
    SNPROXY_LOG(4).put("[%s] SNProxyClientCommon SetSNProxyConnectionUp", appName.c_str());
    boost::unique_lock<boost::shared_mutex> state(stateMutex_);
    boost::unique_lock<boost::shared_mutex> clients(clientsMutex_);
    connectCallbacks_[appName] = std::move(callback);
}

void SNProxyClientCommon::SetUpdateStubs(const std::string& appName, boost::function<void()> callback) {
    SNPROXY_LOG(4).put("[%s] SNProxyClientCommon SetUpdateStubs", appName.c_str());
    boost::unique_lock<boost::shared_mutex> state(stateMutex_);
    boost::unique_lock<boost::shared_mutex> clients(clientsMutex_);
    updateStubsCallbacks_[appName] = std::move(callback);
}

void SNProxyClientCommon::SetSNProxyConnectionDown(const std::string& appName,
                                                   boost::function<void(pyr::rpc::CloseReason)> callback) {
    SNPROXY_LOG(4).put("[%s] SNProxyClientCommon SetSNProxyConnectionDown", appName.c_str());
    boost::unique_lock<boost::shared_mutex> clients(clientsMutex_);
    disconnectCallbacks_[appName] = std::move(callback);
}

void SNProxyClientCommon::RemoveClient(const std::string& appName) {
    SNPROXY_LOG(5).put("SNProxyClientCommon %s", appName.c_str());
    {
        boost::unique_lock<boost::shared_mutex> clients(clientsMutex_);
        disconnectCallbacks_.erase(appName);
        connectCallbacks_.erase(appName);
        updateStubsCallbacks_.erase(appName);
    }
    SNPROXY_LOG(5).put("SNProxyClientCommon Client %s removed.", appName.c_str());
}

std::string SNProxyClientCommon::getSNUuidStr() {
    boost::shared_lock<boost::shared_mutex> state(stateMutex_);
    SNPROXY_LOG(5).put("SNProxyClientCommon::getSNUuidStr: %s", snUuidStr_.c_str());
    return snUuidStr_;
}

const quorin::pyr::ProductVersionMsg& SNProxyClientCommon::GetProductVersion() {
    SNPROXY_LOG(5).put("GetProductVersion: Product version is (%s)", productVersion_.ShortDebugString().c_str());
    return productVersion_;
}

bool SNProxyClientCommon::IsConnectedForForwarding() {
    boost::shared_lock<boost::shared_mutex> state(stateMutex_);
    return connectedForForwarding_;
}

std::map<std::string, bool> SNProxyClientCommon::GetSNUuidMap() {
    boost::shared_lock<boost::shared_mutex> lock(snUuidMapMutex_);
    return snUuidMap_;
}

}  // namespace pyr
