/*
 * Keeps one process-wide client with two connections to the SmartNIC proxy: one carries a
 * subscription to peer information, the other is for forwarding. On the first, connection up leads
 * through GetStub, StubCreateDone_ and SubscribeForSNInfo to HandleInfo, which stores the peers.
 * Registered clients are told to update their stubs when the forwarding connection is up and
 * information has arrived. The flags and timers are under stateMutex_ and the callback tables
 * under clientsMutex_, taken in that order; the peer data has snUuidMapMutex_, which is never held
 * together with either.
 */
#include "qen/SNProxyClientCommon.h"

#include <boost/make_shared.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/UuidMsg.h"
#include "platform/host/SNUtil.h"
#include "platform/rpc/WeakCallback.h"
#include "qen/QenLog.h"
#include "rpc/StubCreator.h"

namespace pyr {
namespace {

// Timers are scheduled in nanoseconds, so a delay of 1000 ms becomes 1,000,000,000.
constexpr int64_t kNsPerMs = 1000000;

// Guards both the instance and the options that the next Init will build it with.
std::mutex instanceMutex;
boost::shared_ptr<SNProxyClientCommon> instance;
AsioPyrProvider::Options providerOptions;

}  // namespace

using quorin::pyr::messaging::SNProxyInfoReqMsg;
using quorin::pyr::messaging::SNProxyInfoRspMsg;

// Only starts the providers and builds the managers on them. No connection is requested here
// because the callbacks need weak_from_this, which works only once a shared_ptr owns the object;
// Start does that part.
SNProxyClientCommon::SNProxyClientCommon(const std::string& clientId, const std::string& endpoint,
                                         const AsioPyrProvider::Options& options)
    : proxyProvider_(options, std::string()),
      endpoint_(endpoint),
      clientId_(clientId),
      stubsProvider_(options, std::string()) {
    SNPROXY_LOG(5).put("SNProxyClientCommon Ctor ... Begin");
    proxyProvider_.RunAsync(1);
    proxyConnectionManager_ = std::make_unique<rpc::ConnectionManager>(proxyProvider_.rpc());
    stubsProvider_.RunAsync(1);
    stubsConnectionManager_ = std::make_unique<rpc::ConnectionManager>(stubsProvider_.rpc());
    persona_ = SNUtil::GetNodePersona();
    // Any other persona keeps the SmartNIC side unstarted.
    if (persona_ == 1) numSmartNICs_ = SNUtil::GetNumSmartNICs();
    if (persona_ == 2) numSmartNICs_ = 1;
    SNPROXY_LOG(5).put("SNProxyClientCommon Ctor ... End");
}

// Each connection manager goes before the provider it was built on. The provider threads are
// joined without stateMutex_ held, since a callback still running there may be waiting for that
// lock and the join would then never end.
SNProxyClientCommon::~SNProxyClientCommon() {
    SNPROXY_LOG(5).put("SNProxyClientCommon Dtor ... Begin");
    snProxyInfoStub_.reset();
    proxyConnectionManager_.reset();
    proxyProvider_.StopAndWait(true);
    {
        boost::unique_lock<boost::shared_mutex> state(stateMutex_);
        stopped_ = true;
        retryTimer_.reset();
        reconnectTimer_.reset();
    }
    stubsConnectionManager_.reset();
    stubsProvider_.StopAndWait(true);
    {
        boost::unique_lock<boost::shared_mutex> state(stateMutex_);
        stubCreationEnabled_ = false;
        connectedForForwarding_ = false;
    }
    {
        boost::unique_lock<boost::shared_mutex> lock(snUuidMapMutex_);
        snUuidMap_.clear();
    }
    stubRetriesLeft_ = kStubRetries;
    SNPROXY_LOG(5).put("SNProxyClientCommon Dtor ... End");
}

// The first call decides the id and endpoint; later calls leave the existing instance as it is and
// ignore their arguments. The instance is created but not connected, so the caller still has to
// call Start.
void SNProxyClientCommon::Init(const std::string& clientId, const std::string& endpoint) {
    SNPROXY_LOG(4).put("SNProxyClientCommon Init - (%s), (%s)", clientId.c_str(), endpoint.c_str());
    std::lock_guard<std::mutex> lock(instanceMutex);
    if (!instance) instance = boost::make_shared<SNProxyClientCommon>(clientId, endpoint, providerOptions);
}

void SNProxyClientCommon::SetProviderOptionsForTest(const AsioPyrProvider::Options& options) {
    std::lock_guard<std::mutex> lock(instanceMutex);
    providerOptions = options;
}

// Null until Init has run and again after ResetForTest. The returned reference keeps the client
// alive even if the instance is replaced meanwhile.
boost::shared_ptr<SNProxyClientCommon> SNProxyClientCommon::getInstance() {
    SNPROXY_LOG(5).put("SNProxyClientCommon getInstance ");
    std::lock_guard<std::mutex> lock(instanceMutex);
    return instance;
}

void SNProxyClientCommon::ResetForTest() {
    boost::shared_ptr<SNProxyClientCommon> old;
    {
        std::lock_guard<std::mutex> lock(instanceMutex);
        // Swapped out so that Stop and the destructor run without instanceMutex; a callback that
        // calls getInstance during the teardown would otherwise block it.
        old.swap(instance);
    }
    if (old) old->Stop();
    // The destructor stops and joins the providers, so it must run here and not on one of their threads, where
    // a callback may briefly hold the last reference.
    for (int i = 0; old && old.use_count() > 1 && i < 1000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---------------------------------------------------------------------------------------------------------------
// Start, stop and the two connections.

void SNProxyClientCommon::Start() {
    SNPROXY_LOG(4).put("SNProxyClientCommon Start");
    {
        // Before connecting: a creation that fails at once must find the client started, or it is not retried.
        boost::unique_lock<boost::shared_mutex> state(stateMutex_);
        stopped_ = false;
    }
    connectAndSubscribeForSNInfo();
    connectForForwarding();
}

// Tears down both connections first, then marks the client stopped and cancels the timers under
// one exclusive lock. Code that schedules a timer checks stopped_ under the same lock, so no timer
// can be added after this point. A second call finds no timers and a cleared forwarding flag, and
// notifies nobody again.
void SNProxyClientCommon::Stop() {
    SNPROXY_LOG(5).put("SNProxyClientCommon Stop, Begin");
    bool torn = proxyConnectionManager_->TeardownConnection(net::Endpoint(endpoint_));
    SNPROXY_LOG(4).put("TeardownConnection status:%d ", torn ? 0 : -1);
    torn = stubsConnectionManager_->TeardownConnection(net::Endpoint(kForwardingEndpoint));
    SNPROXY_LOG(4).put("Teardown Forwarding Connection status:%d ", torn ? 0 : -1);
    {
        boost::unique_lock<boost::shared_mutex> state(stateMutex_);
        stopped_ = true;
        if (retryTimer_) {
            retryTimer_->Cancel();
            retryTimer_.reset();
        }
        if (reconnectTimer_) {
            reconnectTimer_->Cancel();
            reconnectTimer_.reset();
        }
        stubCreationEnabled_ = false;
        // A teardown of our own reports no close: without this the clients would go on retrying their
        // creations on the connection that is gone.
        if (connectedForForwarding_) {
            // The flag is cleared before the callbacks run, so a close that was already reported
            // is not reported twice. The callbacks run with stateMutex_ held exclusively and must
            // not call a method that takes it, such as IsConnectedForForwarding, nor RemoveClient,
            // which needs clientsMutex_.
            connectedForForwarding_ = false;
            boost::shared_lock<boost::shared_mutex> clients(clientsMutex_);
            for (auto& entry : disconnectCallbacks_) entry.second(rpc::CloseReason::CLOSED_LOCALLY);
        }
    }
    SNPROXY_LOG(4).put("SNProxyClientCommon Stop, End");
}

// Blocks until the provider threads have ended, so it must not be called from a callback running
// on one of them.
void SNProxyClientCommon::JoinThreads() {
    SNPROXY_LOG(5).put("SNProxyClientCommon JoinThreads");
    // The information stream first: its notices post work onto the stubs provider.
    proxyProvider_.StopAndWait(true);
    stubsProvider_.StopAndWait(true);
}

RetryPolicy SNProxyClientCommon::MakeRetryPolicy() { return RetryPolicy(1000, 5000, 2.0, 4294967295u); }

// Both connections share the retry and reconnect policy and differ in their handlers and in the
// gateway option. The handlers hold only a weak reference, so an open connection does not keep the
// client alive and an event after its destruction is dropped.
rpc::ConnectionParams SNProxyClientCommon::MakeParams(bool forwarding) {
    rpc::ConnectionParams params;
    params.retryPolicy = MakeRetryPolicy();
    params.reconnectPolicy = rpc::ReconnectPolicy(rpc::ReconnectPolicy::RECONNECT, params.retryPolicy);
    boost::weak_ptr<SNProxyClientCommon> weak = weak_from_this();
    if (forwarding) {
        params.onConnectionUp = WeakCallback1<SNProxyClientCommon, const rpc::ConnectionInfo&>(
            weak, &SNProxyClientCommon::OnForwardingConnectionUp);
        params.onConnectionClosed = WeakCallback2<SNProxyClientCommon, const net::Endpoint&, rpc::CloseReason>(
            weak, &SNProxyClientCommon::OnForwardingConnectionClosed);
        params.rpcConnectionOptions = rpc::RpcConnectionOptions(rpc::RpcConnectionOptions::Gateway(true, true));
    } else {
        params.onConnectionUp =
            WeakCallback1<SNProxyClientCommon, const rpc::ConnectionInfo&>(weak, &SNProxyClientCommon::OnConnectionUp);
        params.onConnectionClosed = WeakCallback2<SNProxyClientCommon, const net::Endpoint&, rpc::CloseReason>(
            weak, &SNProxyClientCommon::OnConnectionClosed);
    }
    return params;
}

// A new request ends in OnConnectionUp, which creates the stub. When the manager already has the
// connection, no such event need follow, so the stub is requested directly. ReconnectTimeout comes
// through here too, after the old connection has been torn down.
void SNProxyClientCommon::connectAndSubscribeForSNInfo() {
    SNPROXY_LOG(5).put("SNProxyClientCommon: connectAndSubscribeForSNInfo Enter");
    SNPROXY_LOG(4).put("Requesting connection for sn-proxy-info-service");
    if (!proxyConnectionManager_->RequestConnection(net::Endpoint(endpoint_), MakeParams(false))) {
        SNPROXY_LOG(4).put("Already a CK for connection to SNProxy.");
        GetStub();
    } else {
        SNPROXY_LOG(4).put("Request for a connection with SNProxy.");
    }
    SNPROXY_LOG(5).put("connectAndSubscribeForSNInfo Exit");
}

// Needs no further step for an existing connection, because the forwarding state is carried
// entirely by the up and closed handlers.
void SNProxyClientCommon::connectForForwarding() {
    SNPROXY_LOG(5).put("connectForForwarding Enter");
    SNPROXY_LOG(4).put("Requesting connection for forwarding");
    if (!stubsConnectionManager_->RequestConnection(net::Endpoint(kForwardingEndpoint), MakeParams(true))) {
        SNPROXY_LOG(4).put("Already a CK for connection to SNProxy for forwarding.");
    } else {
        SNPROXY_LOG(4).put("Connecting to SNProxy for forwarding.");
    }
    SNPROXY_LOG(5).put("connectForForwarding Exit");
}

void SNProxyClientCommon::OnConnectionUp(const rpc::ConnectionInfo& info) {
    SNPROXY_LOG(4).put("Connected with SNProxy");
    SNPROXY_LOG(5).put("SNProxyClientCommon connected with (%s)", info.ToString().c_str());
    // Each new connection starts with the full retry budget, whatever the previous one used up.
    stubRetriesLeft_ = kStubRetries;
    GetStub();
}

void SNProxyClientCommon::OnConnectionClosed(const net::Endpoint&, rpc::CloseReason reason) {
    SNPROXY_LOG(4).put("Connection closed with SNProxy, reason: %s", rpc::CloseReasonToCStr(reason));
    boost::unique_lock<boost::shared_mutex> state(stateMutex_);
    // Forwarding that comes up from now on reports the connection but asks for no stub updates,
    // until HandleInfo receives a fresh message. The last known peers stay readable.
    stubCreationEnabled_ = false;
}

void SNProxyClientCommon::OnForwardingConnectionUp(const rpc::ConnectionInfo& info) {
    SNPROXY_LOG(4).put("SNProxyClientCommon: Connected with SNProxy for forwarding");
    SNPROXY_LOG(5).put("SNProxyClientCommon connected with (%s)", info.ToString().c_str());
    boost::unique_lock<boost::shared_mutex> state(stateMutex_);
    SNPROXY_LOG(5).put("SNProxyClientCommon: setting connectedForForwarding_ to true");
    connectedForForwarding_ = true;
    // This handler sets its own flag and reads the other one under one exclusive lock, and
    // HandleInfo does the mirror image. Whichever comes second therefore sees both set: if
    // forwarding comes up first, clients get only the connect notice here, and the first
    // information message then posts the stub updates.
    bool updateStubs = stubCreationEnabled_;
    QEN_LOG(4).put("SNProxyClientCommon: OnForwardingConnectionUp Invoking NotifyClients");
    // Turns the exclusive lock into a shared one without releasing it, so no writer can change the
    // flags between setting them and telling the clients, while other readers can proceed.
    boost::shared_lock<boost::shared_mutex> shared(std::move(state));
    NotifyClients(updateStubs, true);
    shared.unlock();
    SNPROXY_LOG(5).put("SNProxyClientCommon: OnForwardingConnectionUp: End");
}

void SNProxyClientCommon::OnForwardingConnectionClosed(const net::Endpoint&, rpc::CloseReason reason) {
    SNPROXY_LOG(4).put("SNProxyClientCommon: Forwarding Connection closed with SNProxy, reason: %s",
                       rpc::CloseReasonToCStr(reason));
    boost::unique_lock<boost::shared_mutex> state(stateMutex_);
    connectedForForwarding_ = false;
    boost::shared_lock<boost::shared_mutex> clients(clientsMutex_);
    for (auto& entry : disconnectCallbacks_) entry.second(reason);
}

// ---------------------------------------------------------------------------------------------------------------
// The information stub and the stream.

void SNProxyClientCommon::GetStub() {
    SNPROXY_LOG(5).put("SNProxyClientCommon GetStub");
    boost::weak_ptr<SNProxyClientCommon> weak = weak_from_this();
    // One attempt per creation: the runtime's default would retry without end and never report a failure, so
    // the 1 s retry and the reconnect after a run of failures are this client's own.
    proxyProvider_.rpc().stub_factory().CreateStub<InfoStub>(
        clientId_, endpoint_, rpc::ClientContext(), RetryPolicy(1, 1, 1.0, 0), -1, rpc::RpcChannelOptions(),
        WeakCallback2<SNProxyClientCommon, const boost::optional<InfoStub>&, rpc::StubCreationStatus>(
            weak, &SNProxyClientCommon::StubCreateDone));
    SNPROXY_LOG(4).put("SNProxyClientCommon GetStub : Stub creation scheduled for sn-proxy-info-service");
}

void SNProxyClientCommon::StubCreateDone(const boost::optional<InfoStub>& stub, rpc::StubCreationStatus status) {
    SNPROXY_LOG(5).put("SNProxyClientCommon: In StubCreateDone()");
    StubCreateDone_(stub, status);
}

// Success subscribes at once. A failure either schedules another GetStub or, when the budget is
// spent, drops the connection and starts again from a new one.
void SNProxyClientCommon::StubCreateDone_(const boost::optional<InfoStub>& stub, rpc::StubCreationStatus status) {
    SNPROXY_LOG(5).put("SNProxyClientCommon::StubCreateDone_");
    if (status == 0 && stub) {
        SNPROXY_LOG(4).put("SNProxyClientCommon::StubCreateDone_: Stub creation successful");
        SNPROXY_LOG(5).put("Stub created for snProxyInfoService.");
        snProxyInfoStub_ = stub;
        SubscribeForSNInfo();
        return;
    }
    SNPROXY_LOG(4).put("SNProxyClientCommon::StubCreateDone_: Stub creation failed");
    {
        boost::shared_lock<boost::shared_mutex> state(stateMutex_);
        // A failure that arrives after Stop must neither use up the budget nor bring the
        // connection back.
        if (stopped_) return;
    }
    // With 3 left, the first two failures lower it to 2 and 1 and each schedule a retry; the third
    // reaches 0, restores the full budget and reconnects.
    if (--stubRetriesLeft_ <= 0) {
        stubRetriesLeft_ = kStubRetries;
        bool torn = proxyConnectionManager_->TeardownConnection(net::Endpoint(endpoint_));
        SNPROXY_LOG(4).put("TeardownConnection status:%d ", torn ? 0 : -1);
        ReconnectForSNInfo();
        return;
    }
    SNPROXY_LOG(4).put("SNProxyClientCommon::StubCreateDone_: Starting timer for retry.");
    boost::unique_lock<boost::shared_mutex> state(stateMutex_);
    // Checked again under the exclusive lock, because Stop may have run since the first check and
    // would not see a timer set now.
    if (stopped_) return;
    retryTimer_ = proxyProvider_.timers().Schedule(
        kStubRetryDelayMs * kNsPerMs,
        WeakCallback0<SNProxyClientCommon>(weak_from_this(), &SNProxyClientCommon::GetStub));
}

// The wait before reconnecting is a timer: sleeping here would block the only thread of the information side
// and every reader of the state lock.
void SNProxyClientCommon::ReconnectForSNInfo() {
    boost::unique_lock<boost::shared_mutex> state(stateMutex_);
    if (stopped_) return;
    reconnectTimer_ = proxyProvider_.timers().Schedule(
        kReconnectDelayMs * kNsPerMs,
        WeakCallback0<SNProxyClientCommon>(weak_from_this(), &SNProxyClientCommon::ReconnectTimeout));
}

// The timer may already have fired when Stop cancels it, hence the check before connecting again.
void SNProxyClientCommon::ReconnectTimeout() {
    {
        boost::shared_lock<boost::shared_mutex> state(stateMutex_);
        if (stopped_) return;
    }
    connectAndSubscribeForSNInfo();
}

void SNProxyClientCommon::SubscribeForSNInfo() {
    rpc::ClientContext context;
    context.set_client_id(clientId_);
    SNProxyInfoReqMsg request;
    // The observer belongs to the call, not to this client: it deletes itself in CallStatus and
    // holds only a weak reference back, so the client can be destroyed while the stream is open.
    auto* observer = new SNProxyInfoObserver(weak_from_this());
    snProxyInfoStub_->Subscribe(context, request, observer);
    SNPROXY_LOG(4).put("SNProxyInfoService: Subscribed.");
}

void SNProxyClientCommon::SNProxyInfoObserver::Next(const SNProxyInfoRspMsg& response) {
    boost::shared_ptr<SNProxyClientCommon> owner = owner_.lock();
    if (!owner) {
        SNPROXY_LOG(2).tag("errorCode:QEN00108").put("QENClient has been destroyed already");
        return;
    }
    owner->HandleInfo(response);
}

// Stores the message in full before enabling stub creation, so a client that is told to update
// reads the new peer set. snUuidMapMutex_ is released before the notices, which lets the callbacks
// call GetSNUuidMap and the other getters.
void SNProxyClientCommon::HandleInfo(const SNProxyInfoRspMsg& response) {
    {
        boost::unique_lock<boost::shared_mutex> lock(snUuidMapMutex_);
        // The local uuid and the version are optional: a message without them leaves the earlier
        // values in place.
        if (response.has_local_sn_uuid()) {
            snUuidStr_ = UuidMsgToString(response.local_sn_uuid());
            SNPROXY_LOG(5).put("The local uuid received in SNProxyInfoRspMsg is: %s", snUuidStr_.c_str());
        }
        if (response.has_product_version()) {
            productVersion_.Clear();
            productVersion_.CopyFrom(response.product_version());
            SNPROXY_LOG(4).put("The prod version received in SNProxyInfoRspMsg is %s",
                               productVersion_.ShortDebugString().c_str());
        }
    }
    SNPROXY_LOG(4).put("SNProxyInfoObserver::Receiving message: %s ", response.ShortDebugString().c_str());
    {
        boost::unique_lock<boost::shared_mutex> lock(snUuidMapMutex_);
        // The peer list is a full snapshot, not a change: with A and B stored, a message listing B
        // and C leaves B and C. An empty list leaves no peers, and the clients are still notified.
        if (!snUuidMap_.empty()) {
            SNPROXY_LOG(5).put("SNProxyInfoObserver: Clearing snUuidMap_");
            snUuidMap_.clear();
        }
        for (int i = 0; i < response.sn_info_size(); ++i) {
            const auto& info = response.sn_info(i);
            if (!info.has_id()) {
                SNPROXY_LOG(2).tag("errorCode:QEN00104").put("snProxyInfoMsg does not have id field");
                return;
            }
            std::string uuid = UuidMsgToString(info.id());
            SNPROXY_LOG(5).put("uuid string (%d):%s ", i, uuid.c_str());
            snUuidMap_[uuid] = true;
        }
    }
    SNPROXY_LOG(5).put("SNProxyInfoObserver: Processed snProxyInfo Response.");
    {
        boost::unique_lock<boost::shared_mutex> state(stateMutex_);
        bool updateStubs = connectedForForwarding_;
        SNPROXY_LOG(5).put("SNProxyInfoObserver::Next SNProxyClientCommon Enabling Stub Creation!");
        stubCreationEnabled_ = true;
        QEN_LOG(4).put("SNProxyInfoObserver::Invoking NotifyClients update_stubs:%d disconnect_mps:%d",
                       updateStubs ? 1 : 0, 0);
        boost::shared_lock<boost::shared_mutex> shared(std::move(state));
        NotifyClients(updateStubs, false);
    }
    SNPROXY_LOG(5).put("SNProxyInfoObserver: End.");
}

void SNProxyClientCommon::SNProxyInfoObserver::RemoteStatus(const rpc::Status& status) {
    SNPROXY_LOG(5).put("SNProxyClientCommon response debug message (%s)", status.ToString().c_str());
}

void SNProxyClientCommon::SNProxyInfoObserver::CallStatus(const rpc::Status& status) {
    SNPROXY_LOG(4).put("SNProxyClientCommon received status (%s)", status.ToString().c_str());
    // The final event of the call; nothing may touch the observer after this line.
    delete this;
}

// The caller must hold stateMutex_. Connect callbacks run inline, under that lock and
// clientsMutex_, and before any update is posted, so they must not register or remove clients.
void SNProxyClientCommon::NotifyClients(bool updateStubs, bool connect) {
    SNPROXY_LOG(5).put("SNProxyClientCommon::NotifyClients: Begin");
    boost::shared_lock<boost::shared_mutex> clients(clientsMutex_);
    SNPROXY_LOG(4).put("SNProxyClientCommon::NotifyClients: %s %s", connect ? "(CONNECT_SNPROXY)" : "",
                       updateStubs ? "(UPDATE_STUB)" : "");
    if (connect) {
        for (auto& entry : connectCallbacks_) {
            SNPROXY_LOG(4).put("SNProxyClientCommon::NotifyClients: [%s] Invoking CONNECT_SNPROXY",
                               entry.first.c_str());
            entry.second();
        }
    }
    if (updateStubs) {
        for (auto& entry : updateStubsCallbacks_) {
            SNPROXY_LOG(4).put("SNProxyClientCommon::NotifyClients: [%s] Invoking UPDATE_STUB", entry.first.c_str());
            // Posted rather than called, so stub updates run on the stubs provider and not under
            // the locks held here. One that is already queued can still run after RemoveClient has
            // erased its entry.
            stubsProvider_.dispatcher().Post(entry.second);
        }
    }
    SNPROXY_LOG(5).put("SNProxyClientCommon::NotifyClients: End");
}

// ---------------------------------------------------------------------------------------------------------------
// Registries and accessors.

void SNProxyClientCommon::SetSNProxyConnectionUp(const std::string& appName, boost::function<void()> callback) {
    SNPROXY_LOG(4).put("[%s] SNProxyClientCommon SetSNProxyConnectionUp", appName.c_str());
    boost::unique_lock<boost::shared_mutex> state(stateMutex_);
    boost::unique_lock<boost::shared_mutex> clients(clientsMutex_);
    connectCallbacks_[appName] = std::move(callback);
}

void SNProxyClientCommon::SetUpdateStubs(const std::string& appName, boost::function<void()> callback) {
    SNPROXY_LOG(4).put("[%s] SNProxyClientCommon SetUpdateStubs", appName.c_str());
    // Taking the state lock exclusively makes registration wait for a notification round in
    // progress, so a client is registered either before or after the whole round.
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
        // Waits for callbacks running under the shared lock, so no connect or disconnect callback
        // of this client runs once this returns. For the same reason it would deadlock if called
        // from inside one.
        boost::unique_lock<boost::shared_mutex> clients(clientsMutex_);
        disconnectCallbacks_.erase(appName);
        connectCallbacks_.erase(appName);
        updateStubsCallbacks_.erase(appName);
    }
    SNPROXY_LOG(5).put("SNProxyClientCommon Client %s removed.", appName.c_str());
}

// Empty until a message with a local uuid has arrived.
std::string SNProxyClientCommon::getSNUuidStr() {
    boost::shared_lock<boost::shared_mutex> lock(snUuidMapMutex_);
    SNPROXY_LOG(5).put("SNProxyClientCommon::getSNUuidStr: %s", snUuidStr_.c_str());
    return snUuidStr_;
}

quorin::pyr::ProductVersionMsg SNProxyClientCommon::GetProductVersion() {
    boost::shared_lock<boost::shared_mutex> lock(snUuidMapMutex_);
    SNPROXY_LOG(5).put("GetProductVersion: Product version is (%s)", productVersion_.ShortDebugString().c_str());
    return productVersion_;
}

bool SNProxyClientCommon::IsConnectedForForwarding() {
    boost::shared_lock<boost::shared_mutex> state(stateMutex_);
    return connectedForForwarding_;
}

// Returns a copy, so the caller can walk it without the lock while the next message replaces the
// original.
std::map<std::string, bool> SNProxyClientCommon::GetSNUuidMap() {
    boost::shared_lock<boost::shared_mutex> lock(snUuidMapMutex_);
    return snUuidMap_;
}

bool SNProxyClientCommon::IsStubCreationEnabledForTest() {
    boost::shared_lock<boost::shared_mutex> state(stateMutex_);
    return stubCreationEnabled_;
}

int32_t SNProxyClientCommon::StubRetriesLeftForTest() { return stubRetriesLeft_; }

}  // namespace pyr
