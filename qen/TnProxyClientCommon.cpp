/*
 * Builds one shared proxy client on the first Init and hands it out through getInstance.
 * Applications register up to three callbacks under their name, and the Notify methods call those
 * callbacks when a test asks for it. stateMutex_ guards the connected flag, the uuid and the ZOR
 * map that the getters copy out, while clientsMutex_ guards the three callback registries.
 * Registrations last until RemoveClient, since Stop leaves them in place.
 */
#include "qen/TnProxyClientCommon.h"

#include <boost/make_shared.hpp>
#include <mutex>
#include <vector>

#include "qen/QenLog.h"

namespace pyr {
namespace {

// Guards both instance and providerOptions, so Init reads a complete set of options while it
// builds the client.
std::mutex instanceMutex;
boost::shared_ptr<TnProxyClientCommon> instance;
AsioPyrProvider::Options providerOptions;

}  // namespace

TnProxyClientCommon::TnProxyClientCommon(const std::string& clientId, const std::string& endpoint,
                                         const std::string& stubsEndpoint, const AsioPyrProvider::Options& options)
    : proxyProvider_(options, std::string()),
      endpoint_(endpoint),
      stubsEndpoint_(stubsEndpoint),
      clientId_(clientId),
      stubsProvider_(options, std::string()) {
    TNPROXY_LOG(5).put("TnProxyClientCommon Ctor ... Begin");
    TNPROXY_LOG(4).put("TnProxyClientCommon endpoints %s %s", endpoint_.c_str(), stubsEndpoint_.c_str());
    // Each manager is built on the rpc() of its own provider, so this waits until the initializer
    // list has constructed both providers.
    proxyConnectionManager_ = std::make_unique<pyr::rpc::ConnectionManager>(proxyProvider_.rpc());
    stubsConnectionManager_ = std::make_unique<pyr::rpc::ConnectionManager>(stubsProvider_.rpc());
    TNPROXY_LOG(5).put("TnProxyClientCommon Ctor ... End");
}

TnProxyClientCommon::~TnProxyClientCommon() {
    TNPROXY_LOG(5).put("TnProxyClientCommon Dtor ... Begin");
    // Releases both managers while both providers still exist, because the members are destroyed
    // only after this body ends.
    proxyConnectionManager_.reset();
    stubsConnectionManager_.reset();
    connectedForForwarding_ = false;
    TNPROXY_LOG(5).put("TnProxyClientCommon Dtor ... End");
}

void TnProxyClientCommon::Init(const std::string& clientId, const std::string& endpoint,
                               const std::string& stubsEndpoint) {
    TNPROXY_LOG(4).put("TnProxyClientCommon Init - clientId (%s), EndPoint (%s), StubsEndPoint (%s)", clientId.c_str(),
                       endpoint.c_str(), stubsEndpoint.c_str());
    std::lock_guard<std::mutex> lock(instanceMutex);
    // The first call wins: a later Init with other endpoints leaves the existing client and its
    // endpoints unchanged.
    if (!instance) {
        instance = boost::make_shared<TnProxyClientCommon>(clientId, endpoint, stubsEndpoint, providerOptions);
    }
}

boost::shared_ptr<TnProxyClientCommon> TnProxyClientCommon::getInstance() {
    TNPROXY_LOG(5).put("TnProxyClientCommon getInstance ");
    std::lock_guard<std::mutex> lock(instanceMutex);
    // Null before the first Init and after ResetForTest. The returned pointer shares ownership, so
    // a holder keeps its client alive across a reset.
    return instance;
}

void TnProxyClientCommon::ResetForTest() {
    // Declared before the lock so that it is destroyed after it: if this was the last reference,
    // the client's destructor runs with instanceMutex already released.
    boost::shared_ptr<TnProxyClientCommon> old;
    std::lock_guard<std::mutex> lock(instanceMutex);
    old.swap(instance);
}

void TnProxyClientCommon::SetProviderOptionsForTest(const AsioPyrProvider::Options& options) {
    std::lock_guard<std::mutex> lock(instanceMutex);
    // Takes effect at the next Init that builds a client; ResetForTest does not restore the
    // defaults.
    providerOptions = options;
}

void TnProxyClientCommon::SetProxyStateForTest(const std::map<std::string, bool>& zorMap, const std::string& tnUuid,
                                               bool connected) {
    // One exclusive lock covers the three fields, so no getter reads a half-written value. No
    // callback runs from here; a test calls the Notify methods itself.
    boost::unique_lock<boost::shared_mutex> state(stateMutex_);
    zorMap_ = zorMap;
    tnUuidStr_ = tnUuid;
    connectedForForwarding_ = connected;
}

void TnProxyClientCommon::SetProductVersionForTest(const quorin::pyr::ProductVersionMsg& version) {
    boost::unique_lock<boost::shared_mutex> state(stateMutex_);
    productVersion_ = version;
}

void TnProxyClientCommon::NotifyConnectedForTest() {
    // The functions are copied under the shared lock and called after it is released, because a
    // callback that registers or removes a client needs clientsMutex_ exclusively and would
    // otherwise deadlock. The call order is unspecified, as the registry is an unordered map.
    std::vector<boost::function<void()>> functions;
    {
        boost::shared_lock<boost::shared_mutex> clients(clientsMutex_);
        for (auto& entry : connectCallbacks_) functions.push_back(entry.second);
    }
    for (auto& f : functions) f();
}

void TnProxyClientCommon::NotifyUpdateStubsForTest() {
    std::vector<boost::function<void()>> functions;
    {
        boost::shared_lock<boost::shared_mutex> clients(clientsMutex_);
        for (auto& entry : updateStubsCallbacks_) functions.push_back(entry.second);
    }
    for (auto& f : functions) f();
}

void TnProxyClientCommon::NotifyDisconnectedForTest(pyr::rpc::CloseReason reason) {
    std::vector<boost::function<void(pyr::rpc::CloseReason)>> functions;
    {
        boost::shared_lock<boost::shared_mutex> clients(clientsMutex_);
        for (auto& entry : disconnectCallbacks_) functions.push_back(entry.second);
    }
    // Each function must be non-empty: calling an empty boost::function throws, and the remaining
    // ones would then be skipped.
    for (auto& f : functions) f(reason);
}

bool TnProxyClientCommon::IsConnectedForForwarding() {
    boost::shared_lock<boost::shared_mutex> lock(stateMutex_);
    return connectedForForwarding_;
}

bool TnProxyClientCommon::IsConnected() {
    boost::shared_lock<boost::shared_mutex> lock(stateMutex_);
    return connectedForForwarding_;
}

std::map<std::string, bool> TnProxyClientCommon::GetZorMap() {
    boost::shared_lock<boost::shared_mutex> lock(stateMutex_);
    // Returns a copy made under the lock, so the caller can iterate it while the map is replaced.
    return zorMap_;
}

std::string TnProxyClientCommon::getTnUuidStr() {
    boost::shared_lock<boost::shared_mutex> state(stateMutex_);
    TNPROXY_LOG(5).put("TnProxyClientCommon::getTnUuidStr: %s", tnUuidStr_.c_str());
    return tnUuidStr_;
}

void TnProxyClientCommon::SetTnProxyConnectionUp(const std::string& appName, boost::function<void()> callback) {
    TNPROXY_LOG(4).put("[%s] TnProxyClientCommon SetTnProxyConnectionUp", appName.c_str());
    boost::unique_lock<boost::shared_mutex> state(stateMutex_);
    boost::unique_lock<boost::shared_mutex> clients(clientsMutex_);
    // Registering again under the same name replaces the earlier callback. The callback is not
    // called here, even if the connected flag is already set.
    connectCallbacks_[appName] = std::move(callback);
}

void TnProxyClientCommon::SetUpdateStubs(const std::string& appName, boost::function<void()> callback) {
    TNPROXY_LOG(4).put("[%s] TnProxyClientCommon SetUpdateStubs", appName.c_str());
    boost::unique_lock<boost::shared_mutex> state(stateMutex_);
    boost::unique_lock<boost::shared_mutex> clients(clientsMutex_);
    updateStubsCallbacks_[appName] = std::move(callback);
}

void TnProxyClientCommon::SetTnProxyConnectionDown(const std::string& appName,
                                                   boost::function<void(pyr::rpc::CloseReason)> callback) {
    TNPROXY_LOG(4).put("[%s] TnProxyClientCommon SetTnProxyConnectionDown", appName.c_str());
    boost::unique_lock<boost::shared_mutex> clients(clientsMutex_);
    disconnectCallbacks_[appName] = std::move(callback);
}

void TnProxyClientCommon::RemoveClient(const std::string& appName) {
    TNPROXY_LOG(5).put("TnProxyClientCommon %s", appName.c_str());
    {
        // One exclusive lock spans the three erases, so no notification copies a registry midway.
        // A notification that took its copy earlier can still call the removed function
        // afterwards. Erasing an unknown name does nothing.
        boost::unique_lock<boost::shared_mutex> clients(clientsMutex_);
        disconnectCallbacks_.erase(appName);
        connectCallbacks_.erase(appName);
        updateStubsCallbacks_.erase(appName);
    }
    TNPROXY_LOG(5).put("TnProxyClientCommon Client %s removed.", appName.c_str());
}

bool TnProxyClientCommon::HasCallbacksForTest(const std::string& appName, bool& up, bool& updateStubs, bool& down) {
    boost::shared_lock<boost::shared_mutex> clients(clientsMutex_);
    // Tests for an entry, not for a callable function. With only SetUpdateStubs called for a name,
    // the flags are false, true, false and the result is true.
    up = connectCallbacks_.count(appName) != 0;
    updateStubs = updateStubsCallbacks_.count(appName) != 0;
    down = disconnectCallbacks_.count(appName) != 0;
    return up || updateStubs || down;
}

void TnProxyClientCommon::Stop() {
    boost::unique_lock<boost::shared_mutex> state(stateMutex_);
    // Nothing starts this client, so there is never a connection to tear down.
    if (!started_) {
        TNPROXY_LOG(4).put("TnProxyClientCommon Stop, Already stopped");
    }
}

}  // namespace pyr
