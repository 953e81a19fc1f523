/*
 * Keeps a registry of messaging clients by application name and runs each client's link to QEN,
 * either over the message-queue library or over RPC proxies. Start must come before Register for
 * the aggregation names to get the hub client. Register fills the host map, Open hands the client
 * to its proxy, and Connect opens the queue link when RPC is off. Records arrive through a static
 * callback, are matched to a client by application type, update that client's link state and then
 * go to the application's callback. Separate locks guard the registry, the queue link and each
 * proxy's handshake state.
 */
#include "qen/QenClient.h"

#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/Logger.h"
#include "core/NodeIdentity.h"
#include "core/UuidMsg.h"
#include "platform/host/SNUtil.h"
#include "qen/QenClientPrivate.h"
#include "qen/QenLog.h"
#include "qen/RandomUuid.h"
#include "qen/RmqClient.h"
#include "qen/SNProxyClientCommon.h"
#include "qen/TnProxyClientCommon.h"

namespace pyr {

// Guards the three client maps and the two delay maps. Where a client's rmqLock_ is needed as
// well, registryLock is taken first, as in Register, UnRegisterFrom and CollectSNAppNames; taking
// them the other way round could deadlock.
boost::shared_mutex QenClient::registryLock;
QenClient::ClientMap QenClient::hostClients;
QenClient::ClientMap QenClient::snClients;
QenClient::ClientMap QenClient::snHostClients;
std::map<std::string, uint64_t> QenClient::ackWaitDelays;
std::map<std::string, uint64_t> QenClient::reconnectDelays;
// Stays 0 until Start stores the real value. It is atomic because it is read in places that hold
// no lock. The code here tells apart 1 (uses snHostClients), 2 (uses snClients) and 3 (has no SN
// proxy).
std::atomic<uint32_t> QenClient::NodePersona{0};

namespace {

// Waits named Micros are in microseconds, so 30000000 is 30 seconds. They are multiplied by 1000
// for the timer service, which counts in nanoseconds.
constexpr uint64_t kDefaultAckWaitMicros = 30000000;
constexpr uint64_t kDefaultReconnectMicros = 5000000;
constexpr uint64_t kCloseReconnectMicros = 1000000;
constexpr uint64_t kAppInitWaitMicros = 30000000;
constexpr int64_t kSlowCallbackMillis = 250;

// Names that get the hub client in CreateQenClient instead of a plain one. The match is on the
// whole name and is case-sensitive.
const char* const kAggSvcAppNames[] = {
    "HostNodeStatusVertical",
    "AggSvc-L2-Switching",
    "AggSvc-Routing",
    "DFWRuleStats",
    "IDPSRuleStats",
    "PBRStats",
    "FabricStats",
    "TransportNodeStatusVertical",
    "edge_l2_exporter",
    "edge_l3_exporter",
    "edge_bridge_exporter",
    "edge_l4l7_exporter",
    "AggSvc-Lb",
    "edge_dfw_exporter",
    "edge_status_exporter",
    "vpn-vertical-name",
    "AggSvc-Vpn",
    "AggSvc-L4L7",
    "AggSvc-L2-Bridging",
    "SimpleL2Vertical",
};

// Names for which Connect arms a timer after a successful connect, so that a missing registration
// acknowledgement leads to a new attempt. Other names stay connected without one.
const char* const kRegistrationAckAppNames[] = {
    "SwitchingVertical",
    "ControllerMgmtVertical",
    "SimpleL2Vertical",
    "HostNodeStatusVertical",
    "FabricStats",
    "AggSvc-Routing",
    "AggSvc-L2-Switching",
    "AggSvc-L2-Bridging",
    "DFWRuleStats",
    "AggSvc-L4L7",
    "AggSvc-Lb",
    "AggSvc-Vpn",
    "TransportNodeStatusVertical",
    "PBRStats",
    "SERVICE_FABRIC_APPLICATION",
    "Context-Health",
    "EdgeVertical",
    "HealthCheck",
    "INVENTORY_DISCOVERY_APPLICATION",
    "Traceflow",
    "CustomerVertical",
    "TRKD",
    "L3UD",
};

struct RmqErrorEntry {
    int code;
    const char* name;
};

// Negative results of the library's connect call, used for log text only. Codes that are not
// listed come out as "UNKNOWN".
const RmqErrorEntry kRmqErrors[] = {
    {-2000, "ENOMEM"},       {-2001, "NO_SESSION"},    {-2002, "INVALID_COOKIE"}, {-2003, "INVALID_ARGS"},
    {-2004, "NULL_PTR"},     {-2005, "ERR_SEND"},      {-2006, "INVALID_LEN"},    {-2007, "TCPNO_DELAY"},
    {-2008, "CONNECT_FAIL"}, {-2009, "NON_BLOCKING"},  {-2010, "CLIENT_TYPE"},    {-2011, "SOCKET_FLAGS"},
    {-2012, "INVALID_BSON"}, {-2013, "REG_INIT"},      {-2014, "LISTEN_EXISTS"},  {-2015, "CLIENT_EXISTS"},
    {-2016, "NO_CLIENT"},    {-2017, "STARTED"},       {-2018, "UNHEALTHY"},      {-2019, "NO_LISTENER"},
    {-2020, "ERR_RECEIVE"},  {-2021, "STARTING_LOOP"}, {-2022, "NUM_CLIENTS"},    {-2023, "BAD_PAYLOAD"},
    {-2024, "NO_EVENTLOOP"}, {-2025, "CREATE_CLIENT"}, {-2026, "NO_CALLBACK"},    {-2027, "BAD_EPHM_PORT"},
    {-2100, "GENERIC"},      {-2101, "EXCEPTION"},
};

// Record types that go to an application's callback. HandleRxMessage treats any type outside this
// list as a protocol error and disconnects, so a new type has to be added here before a peer may
// send it. Types 2 and 5 also change link state before they are delivered.
bool IsDeliveredType(uint32_t type) {
    switch (type) {
        case 2:
        case 3:
        case 5:
        case 8:
        case 9:
        case 10:
        case 11:
        case 12:
        case 13:
            return true;
        default:
            return false;
    }
}

// A null pointer must reach neither a %s in a log call nor a std::string constructor; both are
// undefined.
const char* OrEmpty(const char* text) { return text ? text : ""; }

}  // namespace

// The two delays start at defaults, which Register overwrites with the caller's values. The
// message-queue wrapper is not created here but by CreateRmqClient.
QenClient::QenClient(AsioPyrProvider& provider, RxCallback rxCallback, const std::string& appName,
                     const std::string& appType, int32_t rmqInitParam, uint16_t port, ErrorCallback errorCallback)
    : provider_(&provider),
      appName_(appName),
      appType_(appType),
      rmqInitParam_(rmqInitParam),
      rxCallback_(std::move(rxCallback)),
      errorCallback_(std::move(errorCallback)),
      port_(port),
      establishMetric_(provider.metrics(), "rmq/connection/establish"),
      rxMetric_(provider.metrics(), MetricInstanceName("rmq/msg/rx", "app", appName)),
      txMetric_(provider.metrics(), MetricInstanceName("rmq/msg/tx", "app", appName)),
      retryPolicy_(10000, 30000, 2.0, 4294967295u),
      ackWaitMicros_(kDefaultAckWaitMicros),
      reconnectMicros_(kDefaultReconnectMicros) {}

QenClient::~QenClient() {
    QEN_LOG(5).put("%s qen client destroyed", appName_.c_str());
    // No timer of a destroyed client may fire; the functions hold weak references as well.
    CancelAndRelease(reconnectTimer_);
    CancelAndRelease(waitTnProxyTimer_);
    CancelAndRelease(waitSNProxyTimer_);
    CancelAndRelease(waitAppInitTimer_);
}

// Takes no lock itself, so a caller sharing the timer with other threads must already hold the
// lock that guards it. A null handle is fine, and a repeated call does nothing.
void QenClient::CancelAndRelease(TimerHandlePtr& timer) {
    if (timer) {
        timer->Cancel();
        timer.reset();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Virtual operations: base behaviour.

bool QenClient::IsDisconnected() { return false; }

void QenClient::updateStubMap() { QEN_LOG(4).put("[%s] RPC Service Not Implemented.", appName_.c_str()); }

// The base version only logs. WaitTnProxyTimeout and WaitAppInitTimeout call this with
// tnProxyLock_ held exclusively, and that mutex is not recursive, so an override must not lock it
// again.
void QenClient::AppInitHandshake() {
    QEN_LOG(5).put("[%s] QenClient::AppInitHandshake Begin", appName_.c_str());
    if (appInitCompleted_.load()) {
        QEN_LOG(5).put("[%s] QenClient::Reinitialization while in initialized state", appName_.c_str());
    }
    QEN_LOG(5).put("[%s] QenClient::AppInitHandshake End", appName_.c_str());
}

// Register calls this with registryLock held exclusively, so an override may touch the client maps
// directly but must not call anything that takes that lock, such as GetClient.
void QenClient::CreateAppSpecificInstance(boost::shared_ptr<QenClient>) {
    QEN_LOG(4).put("[%s] CreateAppSpecificInstance : Not Implemented.", appName_.c_str());
}

// UnRegisterFrom calls this under registryLock, after the proxies have dropped the client and
// before the map entry goes.
void QenClient::ReleaseAppSpecificInstance() {
    QEN_LOG(4).put("[%s] ReleaseAppSpecificInstance : Not Implemented.", appName_.c_str());
}

boost::optional<GenericCallHandlePtr> QenClient::GetFromAppSpecificSeqToCallHandleMap(uint32_t seq) {
    QEN_LOG(4).put("[%s] GetFromAppSpecificSeqToCallHandleMap seq(%d): Not Implemented.", appName_.c_str(),
                   static_cast<int>(seq));
    // An empty result tells ScheduleWaitAppInitTimer that there is no outstanding call to cancel.
    return boost::none;
}

// Open calls this with registryLock held exclusively, so the same locking limit applies to
// overrides as for CreateAppSpecificInstance.
void QenClient::RegisterWithTnProxyClient() {
    QEN_LOG(4).put("[%s] RegisterWithTnProxyClient: Not Implemented!", appName_.c_str());
}

int QenClient::SendMsgViaTnProxy(rmqClientMessage*, const std::string& correlationId, const std::string& zorUuid) {
    QEN_LOG(4).put("[%s] SendMsgViaTnProxy: (%s), (%s) Not Implemented!", appName_.c_str(), correlationId.c_str(),
                   zorUuid.c_str());
    // Any nonzero result counts as a failed send, so SendMsg does not raise the transmit counter.
    return -1;
}

void QenClient::RegisterWithSNProxyClient() {
    QEN_LOG(4).put("%s QenClient::RegisterWithSNProxyClient not implemented", appName_.c_str());
}

void QenClient::CreateSNHostAppSpecificInstance(boost::shared_ptr<QenClient>) {
    QEN_LOG(4).put("[%s] CreateSNHostAppSpecificInstance : Not Implemented.", appName_.c_str());
}

int QenClient::SendMsgViaSNProxy(rmqClientMessage*, const std::string& snUuid) {
    QEN_LOG(4).put("[%s] SendMsgViaSNProxy: (%s) Not Implemented!", appName_.c_str(), snUuid.c_str());
    return -1;
}

bool QenClient::GetMpVersionSNQenClient(uint32_t*, uint32_t*) {
    QEN_LOG(4).put("[%s] GetMpVersionSNQenClient: Not Implemented!", appName_.c_str());
    return false;
}

int QenClient::MsgHandler(const GenericUnifiedMsg&, std::string&, VoidCallObserver* observer) {
    // Nothing is sent, so the observer would never hear of a call.
    delete observer;
    return 0;
}

// Takes over the observer. Since no call is made that could report back to it, it is deleted here
// rather than leaked, and the result is still 0.
int QenClient::RpcMsgHandler(const GenericUnifiedMsg&, std::string& uuid, RpcCallObserver* observer, uint32_t) {
    QEN_LOG(4).put("[%s] UNUSED RpcMsgHandler for ZOR (%s) entry.", appName_.c_str(), uuid.c_str());
    delete observer;
    return 0;
}

// Users of rmqClient_ copy the pointer under rmqLock_ and then work on the copy without the lock,
// so replacing or resetting it never destroys a wrapper in the middle of a call.
void QenClient::CreateRmqClient() {
    boost::unique_lock<boost::shared_mutex> lock(rmqLock_);
    rmqClient_ = boost::make_shared<RmqClient>();
}

// A send or connect that has already copied the pointer finishes on its copy. Later ones see null:
// SendMsg returns -1 and Connect gives up.
void QenClient::ResetRmqClient() {
    boost::unique_lock<boost::shared_mutex> lock(rmqLock_);
    rmqClient_.reset();
}

void QenClient::CleanUpForStubs() { QEN_LOG(4).put("[%s] CleanUpForStubs: Not Implemented!", appName_.c_str()); }

// ---------------------------------------------------------------------------------------------------------------
// Registry.

std::vector<std::string> QenClient::AggSvcAppNames() {
    return std::vector<std::string>(std::begin(kAggSvcAppNames), std::end(kAggSvcAppNames));
}

bool QenClient::IsAggSvcAppName(const std::string& appName) {
    for (const char* name : kAggSvcAppNames) {
        if (appName == name) return true;
    }
    return false;
}

// Chooses the concrete class from the application name. This always yields a client: when the name
// is not listed, or no proxy instance exists yet, the result is a plain QenClient whose proxy
// operations are the base versions that return -1.
boost::shared_ptr<QenClient> QenClient::CreateQenClient(AsioPyrProvider& provider, RxCallback rxCallback,
                                                        const std::string& appName, const std::string& appType,
                                                        int32_t rmqInitParam, uint16_t port,
                                                        ErrorCallback errorCallback) {
    if (IsAggSvcAppName(appName)) {
        boost::shared_ptr<TnProxyClientCommon> tnProxy = TnProxyClientCommon::getInstance();
        if (tnProxy) {
            // The hub client works with two providers: the application's own, and the one on which
            // the proxy runs its stubs.
            return boost::make_shared<QenClientPrivate<AggSvcMpServiceStub>>(
                provider, tnProxy->GetStubsProvider(), std::move(rxCallback), appName, appType, rmqInitParam, port,
                std::move(errorCallback));
        }
        // Without Start there is no proxy to build the hub client on.
        QEN_LOG(2).put("%s Register qen client before QenClient::Start, plain client built", appName.c_str());
    } else {
        QEN_LOG(3).put("Unknown app type in AggSvc %s", appName.c_str());
    }
    return boost::make_shared<QenClient>(provider, std::move(rxCallback), appName, appType, rmqInitParam, port,
                                         std::move(errorCallback));
}

// The order matters. SNUtil must be initialised before it is asked for the persona, the persona
// decides whether an SN proxy is started, and the TN proxy has to exist before Register can build
// hub clients.
void QenClient::Start(const std::string& clientId, const std::string& endpoint, const std::string& stubsEndpoint) {
    QEN_LOG(4).put("Starting QEN client event loop thread...");
    SNUtil::Init();
    NodePersona.store(static_cast<uint32_t>(SNUtil::GetNodePersona()));
    QEN_LOG(4).put("QEN Client Got Node Persona %d", static_cast<int>(NodePersona.load()));
    TnProxyClientCommon::Init(clientId, endpoint, stubsEndpoint);
    // Persona 3 runs without an SN proxy; Stop makes the same test. The SN proxy is reached over
    // the loopback interface.
    if (NodePersona.load() != 3) SNProxyClientCommon::Init(clientId, "tcp://127.0.0.1:5001");
}

// Stops the proxies only. Registered clients stay in their maps until they are unregistered.
void QenClient::Stop() {
    QEN_LOG(4).put("Stopping QEN client event loop thread...");
    if (auto tn = TnProxyClientCommon::getInstance()) tn->Stop();
    if (NodePersona.load() != 3) {
        if (auto sn = SNProxyClientCommon::getInstance()) sn->Stop();
    }
}

// Holds registryLock from creation to the end, so no other thread can find a client whose delays
// or message-queue wrapper are not set yet. Both delays are in microseconds. Registering a name
// again overwrites its map entry and its delays.
void QenClient::Register(AsioPyrProvider& provider, RxCallback rxCallback, const std::string& appName,
                         const std::string& appType, int32_t rmqInitParam, uint16_t port, uint64_t ackWaitMicros,
                         uint64_t reconnectMicros, ErrorCallback errorCallback) {
    QEN_LOG(4).put("%s Register qen client", appName.c_str());
    boost::unique_lock<boost::shared_mutex> lock(registryLock);
    boost::shared_ptr<QenClient> client = CreateQenClient(provider, std::move(rxCallback), appName, appType,
                                                          rmqInitParam, port, std::move(errorCallback));
    // Connect reads these per-client values, not the registry maps filled below.
    client->ackWaitMicros_.store(ackWaitMicros);
    client->reconnectMicros_.store(reconnectMicros);
    hostClients[appName] = client;
    ackWaitDelays[appName] = ackWaitMicros;
    reconnectDelays[appName] = reconnectMicros;
    client->CreateAppSpecificInstance(client);
    // Looks the name up again instead of using `client`, so the wrapper goes to whichever client
    // the map holds after the hook has run.
    hostClients[appName]->CreateRmqClient();
}

// Common path for the three maps. An unknown name is ignored, so unregistering twice is harmless.
// Only host clients ask for resetRmq, because Register gives the wrapper to those.
void QenClient::UnRegisterFrom(ClientMap& map, const std::string& appName, bool resetRmq) {
    boost::shared_ptr<QenClient> client;
    {
        boost::unique_lock<boost::shared_mutex> lock(registryLock);
        auto it = map.find(appName);
        if (it == map.end()) return;
        // This second reference keeps the object alive past the erase below, which drops the map's
        // own reference while the lock is still held.
        client = it->second;
        if (resetRmq) client->ResetRmqClient();
        // The proxies forget the client before its application-specific instance is released, so
        // they no longer list a client that is half taken down.
        if (client->tnProxyClient_) client->tnProxyClient_->RemoveClient(appName);
        if (client->snProxyClient_) client->snProxyClient_->RemoveClient(appName);
        client->ReleaseAppSpecificInstance();
        map.erase(it);
    }
    // The last reference may go here, outside the registry lock: the destructor cancels timers.
}

void QenClient::UnRegister(const std::string& appName) {
    QEN_LOG(4).put("%s UnRegister qen client", appName.c_str());
    UnRegisterFrom(hostClients, appName, true);
}

void QenClient::UnRegisterSN(const std::string& appName) {
    QEN_LOG(4).put("%s UnRegisterSN qen client", appName.c_str());
    UnRegisterFrom(snClients, appName, false);
}

void QenClient::UnRegisterSNHost(const std::string& appName) {
    QEN_LOG(4).put("%s UnRegisterSNHost qen client", appName.c_str());
    UnRegisterFrom(snHostClients, appName, false);
}

// Searches host clients only. The returned pointer keeps the client alive even if it is
// unregistered right afterwards.
boost::shared_ptr<QenClient> QenClient::GetClient(const std::string& appName) {
    boost::shared_lock<boost::shared_mutex> lock(registryLock);
    auto it = hostClients.find(appName);
    return it == hostClients.end() ? boost::shared_ptr<QenClient>() : it->second;
}

// Persona 1 searches snHostClients and persona 2 searches snClients. Any other value, including
// the 0 in place before Start, gives an empty pointer.
boost::shared_ptr<QenClient> QenClient::GetPersonaClient(const std::string& appName) {
    boost::shared_lock<boost::shared_mutex> lock(registryLock);
    const ClientMap* map = nullptr;
    if (NodePersona.load() == 1) map = &snHostClients;
    if (NodePersona.load() == 2) map = &snClients;
    if (!map) return {};
    auto it = map->find(appName);
    return it == map->end() ? boost::shared_ptr<QenClient>() : it->second;
}

// Appends to `out` without clearing it. Name, state and cookie of a client are read under that
// client's rmqLock_, so the three belong to the same moment.
void QenClient::CollectSNAppNames(std::vector<SNAppState>& out) {
    boost::shared_lock<boost::shared_mutex> lock(registryLock);
    ClientMap copy;
    if (NodePersona.load() == 2)
        copy = snClients;
    else if (NodePersona.load() == 1)
        copy = snHostClients;
    for (const auto& entry : copy) {
        QenClient& client = *entry.second;
        boost::shared_lock<boost::shared_mutex> clientLock(client.rmqLock_);
        out.push_back({client.appName_, client.connState_, client.cookie_});
    }
}

// One client in another state is enough for false. With no SN clients, or with a persona other
// than 1 or 2, the list is empty and the answer is true.
bool QenClient::GetQenClientAllSNAppsConnected() {
    std::vector<SNAppState> apps;
    CollectSNAppNames(apps);
    for (const auto& app : apps) {
        if (app.connState != STATE_CONNECTED) {
            QEN_LOG(4).put("GetQenClientAllSNAppsConnected: All SN apps not yet connected [%s]", app.appName.c_str());
            return false;
        }
    }
    QEN_LOG(4).put("GetQenClientAllSNAppsConnected: All SN apps connected");
    return true;
}

// Handed to the message-queue library by Connect as a plain function, so it has no client of its
// own and must find one through the record's app_type. Only host clients are searched.
void QenClient::RmqRxCallback(rmqClientMessage* msg) {
    if (!msg) return;
    boost::shared_ptr<QenClient> client;
    {
        boost::shared_lock<boost::shared_mutex> lock(registryLock);
        // A null app_type is treated as not found, since building the map key from a null pointer
        // would be undefined.
        auto it = msg->app_type ? hostClients.find(msg->app_type) : hostClients.end();
        if (it != hostClients.end()) client = it->second;
    }
    if (!client) {
        QEN_LOG(2).tag("errorCode:QEN00106").put("No callback function for app type %s", OrEmpty(msg->app_type));
        // With no client, nobody further down would free the buffer; on the normal path
        // HandleRxMessage does. Freeing a null pointer has no effect.
        std::free(msg->rx_buffer);
        msg->rx_buffer = nullptr;
        return;
    }
    // The application's callback runs without the registry lock, so that it may unregister.
    client->HandleRxMessage(msg, false);
}

// For SN messages the error is only logged, whatever the persona. For host messages the callback
// is copied under the lock and called after its release, so that it may use the registry itself.
void QenClient::DeliverError(int kind, const std::string& text, const std::string& appName, bool forSN) {
    if (forSN) {
        uint32_t persona = NodePersona.load();
        if (persona == 1) {
            QEN_LOG(5).put("[%s] SN host, No error callback registered\n", appName.c_str());
        } else if (persona == 2) {
            QEN_LOG(5).put("[%s] SN, No error callback registered\n", appName.c_str());
        } else {
            QEN_LOG(3).put("[%s] Message forSN on regular Host undelivered [%d]\n", appName.c_str(),
                           static_cast<int>(persona));
        }
        return;
    }
    ErrorCallback callback;
    {
        boost::shared_lock<boost::shared_mutex> lock(registryLock);
        auto it = hostClients.find(appName);
        if (it != hostClients.end()) callback = it->second->errorCallback_;
    }
    if (callback) {
        callback(kind, text);
    } else {
        QEN_LOG(5).put("[%s] No error callback registered\n", appName.c_str());
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Opening, sending, receiving.

void QenClient::Open(TnUuidCallback callback) {
    QEN_LOG(4).put("[%s] Starting QEN client thread...\n", appName_.c_str());
    // Returns before the callback is stored, so with persona 2 the callback passed to Open is
    // dropped.
    if (NodePersona.load() == 2) {
        QEN_LOG(4).put("[%s] Running on SN. Nothing to do...\n", appName_.c_str());
        return;
    }
    boost::unique_lock<boost::shared_mutex> lock(registryLock);
    tnUuidCallback_ = std::move(callback);
    // A client that is not registered under its name only keeps the callback and is not handed to
    // the proxy.
    if (hostClients.count(appName_)) {
        QEN_LOG(5).put("[%s] Calling RegisterWithTnProxyClient\n", appName_.c_str());
        RegisterWithTnProxyClient();
    }
}

// Acts only when the persona and the map agree: persona 2 with snClients, or persona 1 with
// snHostClients. In every other case nothing is registered. RegisterWithSNProxyClient runs with
// registryLock held exclusively.
void QenClient::OpenSN() {
    QEN_LOG(4).put("[%s] OpenSN: Starting QEN client thread...\n", appName_.c_str());
    boost::unique_lock<boost::shared_mutex> lock(registryLock);
    uint32_t persona = NodePersona.load();
    if (persona == 2 && snClients.count(appName_)) {
        QEN_LOG(4).put("[%s] SN: Calling RegisterWithSNProxyClient\n", appName_.c_str());
        RegisterWithSNProxyClient();
    } else if (persona == 1 && snHostClients.count(appName_)) {
        QEN_LOG(4).put("[%s] SNHost: Calling RegisterWithSNProxyClient\n", appName_.c_str());
        RegisterWithSNProxyClient();
    }
}

// Ends the queue link first and the handshake second. Each step takes and releases its own lock,
// so rmqLock_ and tnProxyLock_ are not held together. The client stays registered.
void QenClient::Close() {
    DisconnectRmq();
    HandleClose();
}

// Sends over the proxy when RPC is on and over the message queue otherwise. The result is 0 on
// success, and only then is the transmit counter raised.
int QenClient::SendMsg(rmqClientMessage* msg) {
    if (IsPyrRpcEnabled()) {
        uint64_t first = 0, second = 0;
        // The proxy path needs a correlation id, and this overload has none from its caller, so a
        // random one is made for each message.
        GenerateRandomUuidHalves(first, second);
        int result = SendMsgViaTnProxy(msg, UuidHalvesToString(first, second), "");
        if (result == 0) ++*txMetric_;
        return result;
    }
    // The pointer is copied under the lock and used after its release, so a slow send does not
    // hold up state changes on the link.
    boost::shared_ptr<RmqClientInterface> rmq;
    {
        boost::shared_lock<boost::shared_mutex> lock(rmqLock_);
        rmq = rmqClient_;
    }
    if (!rmq) return -1;
    int result = rmq->SendToQLM(msg);
    if (result == 0) {
        ++*txMetric_;
        QEN_LOG(5).put("%s sent message to QEN", appName_.c_str());
    } else {
        QEN_LOG(2).tag("errorCode:QEN00103").put("%s failed to send message to QEN", appName_.c_str());
    }
    return result;
}

// The id must parse as a UUID even when RPC is off; otherwise nothing is sent and the result is
// -1. The parsed halves are not used further, as the proxy gets the original text.
int QenClient::SendMsg(rmqClientMessage* msg, const std::string& correlationId) {
    QEN_LOG(5).put("[%s] SendMsg : send message to QEN, corelationId (%s)", appName_.c_str(), correlationId.c_str());
    uint64_t first = 0, second = 0;
    if (!ParseUuidStrict(correlationId, first, second)) {
        QEN_LOG(4).put("[%s] SendMsg : correlationId (%s), not in uuid format.", appName_.c_str(),
                       correlationId.c_str());
        return -1;
    }
    if (IsPyrRpcEnabled()) {
        int result = SendMsgViaTnProxy(msg, correlationId, "");
        if (result == 0) ++*txMetric_;
        return result;
    }
    // The message queue path does not carry the id. The other overload counts the message, so it
    // must not be counted here as well.
    return SendMsg(msg);
}

// There is no message-queue fallback: without RPC the call logs an error and returns -1.
int QenClient::SendMsgToSNHost(rmqClientMessage* msg, const std::string& replyTo) {
    if (IsPyrRpcEnabled()) {
        int result = SendMsgViaSNProxy(msg, replyTo);
        if (result != 0) {
            QEN_LOG(2)
                .tag("errorCode:QEN00103")
                .put("[%s] %s failed to send message to SNHost %s", "SendMsgToSNHost", appName_.c_str(),
                     replyTo.c_str());
        }
        return result;
    }
    QEN_LOG(2)
        .tag("errorCode:QEN00103")
        .put("[%s] %s failed to send message to SNHost %s, PYR RPC not enabled", "SendMsgToSNHost", appName_.c_str(),
             replyTo.c_str());
    return -1;
}

void QenClient::HexDump(const char* label, const void* data, uint64_t length) {
    // Checked before any formatting, so that payloads cost nothing at normal log levels.
    if (Logger::logLevel < 6 || !data) return;
    ForEachHexLine(data, length,
                   [label](const char* hex, const char* text) { QEN_LOG(6).put("%s: %s %s\n", label, hex, text); });
}

// Calls `line` once per 16 bytes, with nothing for a length of 0. A length of 20 gives two lines:
// the second has four bytes filled in and spaces for the rest, so columns stay aligned. Both
// strings live in local buffers and are valid only during the call.
void QenClient::ForEachHexLine(const void* data, uint64_t length,
                               const boost::function<void(const char* hex, const char* text)>& line) {
    if (!data) return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (uint64_t offset = 0; offset < length; offset += 16) {
        // Three characters per byte, two digits and a space, plus the terminator: 49 in all.
        char hex[16 * 3 + 1];
        char text[16 + 1];
        std::memset(hex, ' ', sizeof hex - 1);
        std::memset(text, ' ', sizeof text - 1);
        hex[sizeof hex - 1] = 0;
        text[sizeof text - 1] = 0;
        for (uint64_t i = 0; i < 16 && offset + i < length; ++i) {
            unsigned char c = bytes[offset + i];
            static const char digits[] = "0123456789abcdef";
            // The high half of the byte comes first, so 0x4a is written as "4a" and shows up as
            // 'J' in the text column.
            hex[i * 3] = digits[c >> 4];
            hex[i * 3 + 1] = digits[c & 0xf];
            // Only printable ASCII, 0x20 to 0x7e, is shown as it is. The bytes are unsigned, so
            // values from 0x80 up fail the upper bound rather than turning negative.
            text[i] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
        }
        line(hex, text);
    }
}

// An empty result has two meanings, told apart by `dropped`: true means an SN message on a node
// whose persona has no SN map, false means that no client has this name. The caller logs them
// differently.
boost::shared_ptr<QenClient> QenClient::FindDeliveryClient(const std::string& appType, bool forSN, bool& dropped) {
    dropped = false;
    boost::shared_lock<boost::shared_mutex> lock(registryLock);
    const ClientMap* map = &hostClients;
    if (forSN) {
        uint32_t persona = NodePersona.load();
        if (persona == 1) {
            map = &snHostClients;
        } else if (persona == 2) {
            map = &snClients;
        } else {
            dropped = true;
            return {};
        }
    }
    auto it = map->find(appType);
    return it == map->end() ? boost::shared_ptr<QenClient>() : it->second;
}

// The buffer belongs to the C heap, hence free and not delete. Clearing the pointer makes a second
// call harmless.
void QenClient::FreeRxBuffer(rmqClientMessage* msg) {
    if (msg->rx_buffer) {
        std::free(msg->rx_buffer);
        msg->rx_buffer = nullptr;
    }
}

// Handles link state first and delivery second, so the application's callback already sees the new
// state. A close record whose cookie does not match is the only one that ends here without going
// through delivery. On every path with a non-null record the receive buffer is freed once.
void QenClient::HandleRxMessage(rmqClientMessage* msg, bool forSN) {
    if (!msg) return;
    QEN_LOG(5).put("[%s] Received Message from QEN [%d]\n", appName_.c_str(), static_cast<int>(msg->type));
    ++*rxMetric_;

    if (msg->type == 5) {
        boost::unique_lock<boost::shared_mutex> lock(rmqLock_);
        // Keeps a late close for an earlier connection from taking down the present one.
        // DisconnectRmq relies on this too: it sets cookie_ to -1 before closing cookie 7, say, so
        // a close record for 7 is ignored and causes no reconnect.
        if (msg->cookie != cookie_) {
            QEN_LOG(2)
                .tag("errorCode:QEN00101")
                .put("[%s] Message's cookieId [%d] does not match with [%d], ignored\n", appName_.c_str(), msg->cookie,
                     cookie_);
            // The lock guards link state, not the record, so it is released before the buffer is
            // freed.
            lock.unlock();
            FreeRxBuffer(msg);
            return;
        }
        QEN_LOG(4).put("[%s] Got CLIENT CLOSE Message for cookie:[%d], disconnected from QEN\n", appName_.c_str(),
                       msg->cookie);
        registrationAckReceived_ = false;
        if (connState_ == STATE_CONNECTED) {
            connState_ = STATE_INIT;
        } else {
            QEN_LOG(3).put("[%s] Got CLOSE Message in state %d\n", appName_.c_str(), static_cast<int>(connState_));
        }
        cookie_ = -1;
        // Reconnects after one second. ScheduleTimer needs rmqLock_, which is still held here. The
        // close record itself then goes on to the application, as type 5 is a delivered type.
        ScheduleTimer(kCloseReconnectMicros);
    } else {
        QEN_LOG(5).put("[%s] Got Message in app_type:[%s]\n", appName_.c_str(), OrEmpty(msg->app_type));
    }

    if (msg->routing_key) {
        QEN_LOG(5).put("[%s] Message Routing Key %s\n", appName_.c_str(), msg->routing_key);
    }
    if (msg->content_type) {
        QEN_LOG(5).put("[%s] Message Content Type %s\n", appName_.c_str(), msg->content_type);
    }
    if (msg->payload) {
        QEN_LOG(5).put("[%s] Message Payload Len %llu\n", appName_.c_str(),
                       static_cast<unsigned long long>(msg->payload_len));
        if (msg->payload_len > 0) HexDump("Payload", msg->payload, msg->payload_len);
    }

    if (msg->type == 2) {
        QEN_LOG(4).put("Received client registration ACK from QEN, sending/receiving messages is enabled\n");
        boost::unique_lock<boost::shared_mutex> lock(rmqLock_);
        // The timer that Connect armed for this acknowledgement is not cancelled here. When it
        // fires, Connect sees the flag and returns without touching the link.
        registrationAckReceived_ = true;
        connState_ = STATE_CONNECTED;
    }

    if (IsDeliveredType(msg->type)) {
        bool dropped = false;
        // The receiver is looked up by the record's app_type and need not be this client. The
        // shared pointer keeps it alive during its callback even if the callback unregisters it.
        boost::shared_ptr<QenClient> target = FindDeliveryClient(OrEmpty(msg->app_type), forSN, dropped);
        if (dropped) {
            QEN_LOG(3).put("[%s] Message forSN on regular Host undelivered [%d]\n", appName_.c_str(),
                           static_cast<int>(NodePersona.load()));
        } else if (!target) {
            QEN_LOG(2).tag("errorCode:QEN00106").put("No callback function for app type %s", OrEmpty(msg->app_type));
        } else if (target->rxCallback_) {
            // Timed on the provider's clock: the steady clock, or a test's manual one.
            const int64_t started = provider_->timers().Now();
            target->rxCallback_(msg);
            // Now counts in nanoseconds. A callback that took 300000000 gives 300 milliseconds,
            // which is above the limit of 250 and is logged.
            const int64_t took = (provider_->timers().Now() - started) / 1000000;
            if (took > kSlowCallbackMillis) {
                QEN_LOG(4).put("Vertical (%s) rx-callback took (%ld) msecs", target->appName_.c_str(),
                               static_cast<long>(took));
            }
        }
    } else {
        int cookie;
        {
            // The shared lock ends with this block, because DisconnectRmq below takes rmqLock_
            // exclusively and would otherwise block on its own thread.
            boost::shared_lock<boost::shared_mutex> lock(rmqLock_);
            cookie = cookie_;
        }
        QEN_LOG(2)
            .tag("errorCode:QEN00104")
            .put(
                "[%s] Unrecognized RMQ messageType [%d] from QEN. Disconnect from qen due to unrecognized message. "
                "CookieId :%d\n",
                appName_.c_str(), static_cast<int>(msg->type), cookie);
        DisconnectRmq();
    }
    // Freed only after the callback has returned, so an application that needs data from the
    // buffer later must copy it.
    FreeRxBuffer(msg);
}

// Needs both numbers to be present, so on false neither output has been written. Either pointer
// may be null when the caller wants only one of the numbers.
bool QenClient::GetMpVersion(uint32_t* major, uint32_t* minor) {
    if (!tnProxyClient_) return false;
    const quorin::pyr::ProductVersionMsg& version = tnProxyClient_->GetProductVersion();
    if (!version.has_major() || !version.has_minor()) return false;
    if (major) *major = version.major();
    if (minor) *minor = version.minor();
    return true;
}

// Same contract as GetMpVersion, but asks the SN proxy.
bool QenClient::GetSNMpVersion(uint32_t* major, uint32_t* minor) {
    if (!snProxyClient_) return false;
    const quorin::pyr::ProductVersionMsg& version = snProxyClient_->GetProductVersion();
    if (!version.has_major() || !version.has_minor()) return false;
    if (major) *major = version.major();
    if (minor) *minor = version.minor();
    return true;
}

void QenClient::SetTnProxyClient(boost::shared_ptr<TnProxyClientCommon> client) { tnProxyClient_ = std::move(client); }

void QenClient::SetSNProxyClient(boost::shared_ptr<SNProxyClientCommon> client) { snProxyClient_ = std::move(client); }

std::string QenClient::UuidHalvesToString(uint64_t first, uint64_t second) { return UuidToString(first, second); }

// ---------------------------------------------------------------------------------------------------------------
// Legacy message-queue link.

void QenClient::SetConnState(uint32_t state) {
    boost::unique_lock<boost::shared_mutex> lock(rmqLock_);
    connState_ = state;
}

bool QenClient::ExpectsRegistrationAck(const std::string& appName) {
    for (const char* name : kRegistrationAckAppNames) {
        if (appName == name) return true;
    }
    return false;
}

// Searches the table in order and never returns null: -2008 gives "CONNECT_FAIL", and a code such
// as -5 gives "UNKNOWN". The strings are static and must not be freed.
const char* QenClient::RmqErrorName(int code) {
    for (const auto& entry : kRmqErrors) {
        if (entry.code == code) return entry.name;
    }
    return "UNKNOWN";
}

// Called directly and from the reconnect timer. An acknowledged connection is kept, an
// unacknowledged one is closed and replaced, and a failed attempt arms the timer for another.
// Suppose cookie 7 is opened with a 30-second wait and no acknowledgement comes: the timer calls
// Connect again, which closes 7 and connects anew in the same call.
void QenClient::Connect() {
    // Allows one attempt at a time. rmqLock_ cannot do this, since it is released around the
    // library calls below.
    std::lock_guard<std::mutex> connectLock(connectMutex_);
    if (IsPyrRpcEnabled()) {
        QEN_LOG(4).put("[%s] pyr rpc enabled\n", appName_.c_str());
        boost::unique_lock<boost::shared_mutex> lock(rmqLock_);
        // With RPC on there is no queue link, and a negative cookie makes DisconnectRmq a no-op.
        cookie_ = -1;
        return;
    }
    boost::unique_lock<boost::shared_mutex> lock(rmqLock_);
    // The timer has fired or is superseded by this attempt.
    reconnectTimer_.reset();
    if (connState_ == STATE_CONNECTED) {
        // STATE_CONNECTED is set as soon as the library accepts the connection, so this flag is
        // what tells an acknowledged link from one still waiting.
        if (registrationAckReceived_) {
            QEN_LOG(4).put("[%s] Already connected to qen, cookie:[%d]\n", appName_.c_str(), cookie_);
            return;
        }
        // A cookie of 0 is a live connection like any other.
        if (cookie_ >= 0) {
            QEN_LOG(5).put("[%s] Already conncted to [%d] but didn't receive RMQ_CLIENT_REGISTRATION_ACK. \n",
                           appName_.c_str(), cookie_);
            connState_ = STATE_INIT;
            int cookie = cookie_;
            boost::shared_ptr<RmqClientInterface> rmq = rmqClient_;
            // The library may deliver a record from within the call, and HandleRxMessage takes
            // rmqLock_, so the lock must not be held here.
            lock.unlock();
            if (rmq) rmq->CloseClient(cookie);
            lock.lock();
            cookie_ = -1;
        }
    }
    boost::shared_ptr<RmqClientInterface> rmq = rmqClient_;
    // Released for the connect call as well, which can be slow and may lead to callbacks that need
    // rmqLock_.
    lock.unlock();
    if (!rmq) {
        // Unregistered meanwhile: there is no library wrapper to connect with.
        QEN_LOG(4).put("[%s] Connect: no message-queue client, not connecting", appName_.c_str());
        return;
    }
    QEN_LOG(5).put("[%s] Connecting to qen...\n", appName_.c_str());
    int result = rmq->InitNETClient(appType_.c_str(), appName_.c_str(), rmqInitParam_, &QenClient::RmqRxCallback);
    lock.lock();
    // A failure code is stored too. Code elsewhere therefore tests for a cookie below 0, not for
    // exactly -1.
    cookie_ = result;
    if (result < 0) {
        QEN_LOG(3).put("[%s] connecting to qen return cookie [%s]\n", appName_.c_str(), RmqErrorName(result));
        ScheduleTimer(reconnectMicros_.load());
    } else {
        registrationAckReceived_ = false;
        connState_ = STATE_CONNECTED;
        ++*establishMetric_;
        QEN_LOG(4).put("[%s] Connected to qen, cookie:[%d]\n", appName_.c_str(), cookie_);
        // For these names the timer is armed even though the connect succeeded; it leads back into
        // Connect, which checks whether the acknowledgement came.
        if (ExpectsRegistrationAck(appName_)) {
            QEN_LOG(4).put("[%s] need to retry connection since ACK not received ..", appName_.c_str());
            ScheduleTimer(ackWaitMicros_.load());
        }
    }
}

// The caller must hold rmqLock_ exclusively, because reconnectTimer_ is replaced here. The old
// timer is cancelled first, so at most one reconnect is pending, and with RPC on none is armed.
void QenClient::ScheduleTimer(uint64_t micros) {
    CancelAndRelease(reconnectTimer_);
    if (IsPyrRpcEnabled()) {
        QEN_LOG(5).put("%s pyr-rpc enabled. qen client won't re-connect with rmqClient.", appName_.c_str());
        return;
    }
    boost::weak_ptr<QenClient> weak = WeakSelf();
    // Microseconds become nanoseconds: 5000000 gives 5000000000, or five seconds. The function
    // holds a weak pointer, so a pending timer does not keep an unregistered client alive.
    reconnectTimer_ = provider_->timers().Schedule(static_cast<int64_t>(micros) * 1000, [weak] {
        if (auto self = weak.lock()) self->OnReconnectTimeout();
    });
    QEN_LOG(5).put("[%s] ScheduleTimer after %lu microseconds\n", appName_.c_str(), static_cast<unsigned long>(micros));
}

void QenClient::OnReconnectTimeout() {
    QEN_LOG(5).put("%s Qen reconnect timeout", appName_.c_str());
    Connect();
}

// A negative cookie means there is no open link to close. Otherwise the state is reset under the
// lock and the library is called last.
void QenClient::DisconnectRmq() {
    boost::unique_lock<boost::shared_mutex> lock(rmqLock_);
    if (cookie_ < 0) return;
    CancelAndRelease(reconnectTimer_);
    registrationAckReceived_ = false;
    connState_ = STATE_INIT;
    int cookie = cookie_;
    // Cleared before CloseClient, so that a close record for the old cookie no longer matches in
    // HandleRxMessage and does not schedule a reconnect.
    cookie_ = -1;
    boost::shared_ptr<RmqClientInterface> rmq = rmqClient_;
    lock.unlock();
    // Outside rmqLock_: the library may deliver a close record for this cookie from within the call.
    if (rmq) rmq->CloseClient(cookie);
}

// Zero and above is a live connection. A negative value is either -1 or the error code of the last
// failed connect, for example -2008.
int QenClient::GetCookie() {
    boost::shared_lock<boost::shared_mutex> lock(rmqLock_);
    return cookie_;
}

int QenClient::GetConnState() {
    boost::shared_lock<boost::shared_mutex> lock(rmqLock_);
    return static_cast<int>(connState_);
}

TimerHandlePtr QenClient::GetReconnectTimer() {
    boost::shared_lock<boost::shared_mutex> lock(rmqLock_);
    return reconnectTimer_;
}

void QenClient::SetRegistrationAck(bool received) {
    boost::unique_lock<boost::shared_mutex> lock(rmqLock_);
    registrationAckReceived_ = received;
}

bool QenClient::GetRegistrationAck() {
    boost::shared_lock<boost::shared_mutex> lock(rmqLock_);
    return registrationAckReceived_;
}

void QenClient::SetCookie(int cookie) {
    boost::unique_lock<boost::shared_mutex> lock(rmqLock_);
    cookie_ = cookie;
}

void QenClient::SetRmqClientForTest(boost::shared_ptr<RmqClientInterface> client) {
    boost::unique_lock<boost::shared_mutex> lock(rmqLock_);
    rmqClient_ = std::move(client);
}

// ---------------------------------------------------------------------------------------------------------------
// App-init handshake state.

uint32_t QenClient::GetNewAppInitSequenceNumber() {
    // Returns the value before the increment, so the newest attempt is always one behind the
    // counter: with the counter at 4, the attempt gets 4 and the counter becomes 5.
    uint32_t seq = app_init_seq_num_.fetch_add(1);
    QEN_LOG(5).put("[%s] GetNewAppInitSequenceNumber (%d)", appName_.c_str(), static_cast<int>(seq));
    return seq;
}

// True only for the newest number handed out. With the counter at 5, 4 is current and 3 is not.
// The addition is unsigned, so the test still holds when the counter wraps to 0.
bool QenClient::IsAppInitSeqCurrent(uint32_t seq) {
    uint32_t current = app_init_seq_num_.load();
    if (seq + 1 == current) return true;
    QEN_LOG(4).put("[%s] AppInit sequence is not current seq: (%d), current: (%d)", appName_.c_str(),
                   static_cast<int>(seq), static_cast<int>(current));
    return false;
}

// Runs after a failed handshake and waits for the next back-off delay. The failed attempt's number
// is passed on, so the retry is dropped if a newer attempt or a disconnect advances the counter in
// the meantime.
void QenClient::RetryAppInitHandshake(uint32_t seq) {
    QEN_LOG(4).put("[%s] QenClient::RetryAppInitHandshake", appName_.c_str());
    if (appInitCompleted_.load()) {
        QEN_LOG(4).put("[%s] QenClient::RetryAppInitHandshake appInitCompleted_ is [%d], not retrying app-init",
                       appName_.c_str(), 1);
        return;
    }
    int64_t delay = retryPolicy_.NextDelay();
    // A negative delay means the policy grants no further attempt, and no timer is armed.
    if (delay < 0) return;
    ScheduleWaitTnProxyTimer(static_cast<uint64_t>(delay), seq);
}

// The delay is in milliseconds, unlike the other two schedulers: 10000 becomes 10000000000
// nanoseconds, or ten seconds. The timer runs on the proxy's stub provider, not on this client's
// own. If there is no proxy, the old timer has still been cancelled.
void QenClient::ScheduleWaitTnProxyTimer(uint64_t millis, uint32_t seq) {
    CancelAndRelease(waitTnProxyTimer_);
    boost::shared_ptr<TnProxyClientCommon> tnProxy = TnProxyClientCommon::getInstance();
    if (!tnProxy) return;
    boost::weak_ptr<QenClient> weak = WeakSelf();
    waitTnProxyTimer_ =
        tnProxy->GetStubsProvider().timers().Schedule(static_cast<int64_t>(millis) * 1000000, [weak, seq] {
            if (auto self = weak.lock()) self->WaitTnProxyTimeout(seq);
        });
}

void QenClient::WaitForAppInitHandshakeCompletion(uint32_t seq) {
    QEN_LOG(5).put("[%s] QenClient::WaitForAppInitHandshakeCompletion Begin", appName_.c_str());
    ScheduleWaitAppInitTimer(kAppInitWaitMicros, seq);
    QEN_LOG(5).put("[%s] QenClient::WaitForAppInitHandshakeCompletion End", appName_.c_str());
}

// Starting a new wait also abandons the previous attempt: its timer and its RPC are both
// cancelled. A timer that has fired keeps its handle here, so a wait started after a timeout still
// cancels the call that timed out.
void QenClient::ScheduleWaitAppInitTimer(uint64_t micros, uint32_t seq) {
    if (waitAppInitTimer_) {
        waitAppInitTimer_->Cancel();
        // Uses the number of the old attempt, which is why appInitTimerSeq_ is only overwritten at
        // the end.
        boost::optional<GenericCallHandlePtr> handle = GetFromAppSpecificSeqToCallHandleMap(appInitTimerSeq_);
        if (handle && *handle) {
            QEN_LOG(4).put("[%s] Cancelling last RPC call handle for seq %d", appName_.c_str(),
                           static_cast<int>(appInitTimerSeq_));
            CancelAppInitCall(*handle);
        }
        waitAppInitTimer_.reset();
    }
    boost::weak_ptr<QenClient> weak = WeakSelf();
    waitAppInitTimer_ = provider_->timers().Schedule(static_cast<int64_t>(micros) * 1000, [weak, seq] {
        if (auto self = weak.lock()) self->WaitAppInitTimeout(seq);
    });
    appInitTimerSeq_ = seq;
}

void QenClient::CancelAppInitCall(GenericCallHandlePtr handle) {
    QEN_LOG(4).put("[%s] CancelAppInitCall", appName_.c_str());
    if (handle) handle->Cancel();
}

void QenClient::HandleAppInitSuccess() {
    QEN_LOG(4).put("[%s] HandleAppInitSuccess", appName_.c_str());
    if (appInitCompleted_.load()) {
        QEN_LOG(5).put("[%s] QenClient::App init success while in success state", appName_.c_str());
    }
    appInitCompleted_.store(true);
    // Resets the back-off, so failures before this success do not lengthen the delays after a
    // later disconnect.
    retryPolicy_.Reset();
}

// Leaves tnProxyConnected_ as it is, because closing the client does not end the proxy's own
// connection.
void QenClient::HandleClose() {
    QEN_LOG(5).put("[%s] HandleClose", appName_.c_str());
    boost::unique_lock<boost::shared_mutex> lock(tnProxyLock_);
    CancelAndRelease(waitTnProxyTimer_);
    CancelAndRelease(waitAppInitTimer_);
    appInitCompleted_.store(false);
}

void QenClient::WaitTnProxyTimeout(uint32_t seq) {
    QEN_LOG(4).put("[%s] Starting AppInitHandshake from timer", appName_.c_str());
    boost::unique_lock<boost::shared_mutex> lock(tnProxyLock_);
    // Cancelling a timer may come too late when its function is already waiting for tnProxyLock_.
    // The number settles it: a disconnect advances the counter, so the late function finds itself
    // outdated and does nothing.
    if (IsAppInitSeqCurrent(seq)) {
        if (tnProxyConnected_) {
            AppInitHandshake();
        } else {
            QEN_LOG(4).put("[%s] WaitTnProxyTimeout : Not Connected with TnProxy", appName_.c_str());
        }
    } else {
        QEN_LOG(4).put("[%s] WaitTnProxyTimeout seq (%d) is not current (%d)", appName_.c_str(), static_cast<int>(seq),
                       static_cast<int>(app_init_seq_num_.load()));
    }
}

// Starts the next handshake at once, without the back-off that follows an explicit failure.
// Completion is checked first, because a reply may have been handled while this function waited
// for the lock.
void QenClient::WaitAppInitTimeout(uint32_t seq) {
    QEN_LOG(4).put("[%s] AppInitHandshake timed-out. Seq (%d)", appName_.c_str(), static_cast<int>(seq));
    boost::unique_lock<boost::shared_mutex> lock(tnProxyLock_);
    if (appInitCompleted_.load()) {
        QEN_LOG(4).put("[%s] WaitAppInitTimeout AppInit already completed (%d)", appName_.c_str(),
                       static_cast<int>(seq));
        return;
    }
    QEN_LOG(5).put("[%s] WaitAppInitTimeout AppInit Handshake has timed out.", appName_.c_str());
    if (IsAppInitSeqCurrent(seq)) {
        QEN_LOG(5).put("[%s] WaitAppInitTimeout Starting a new AppInitHandshake.", appName_.c_str());
        AppInitHandshake();
    } else {
        QEN_LOG(4).put("[%s] WaitAppInitTimeout seq (%d) is not current (%d)", appName_.c_str(),
                       static_cast<int>(seq + 1), static_cast<int>(app_init_seq_num_.load()));
    }
}

// Returns true only for the reply that completes the handshake. A repeated reply, one for an older
// attempt and a failed one all give false, and only the failed one schedules a retry.
bool QenClient::CompleteAppInitHanshake(uint32_t seq, bool success) {
    QEN_LOG(4).put("%s CompleteAppInitHanshake, Seq (%d) (%s)", appName_.c_str(), static_cast<int>(seq),
                   success ? "Success" : "Failed");
    boost::unique_lock<boost::shared_mutex> lock(tnProxyLock_);
    if (appInitCompleted_.load()) return false;
    uint32_t current = app_init_seq_num_.load();
    // With the counter at 6, a reply for attempt 4 is outdated and must not mark the newer attempt
    // as done.
    if (seq + 1 != current) {
        QEN_LOG(3).put("[%s] CompleteAppInitHanshake : AppInit Sequence number has moved ahead seq (%d), current (%d)",
                       appName_.c_str(), static_cast<int>(seq), static_cast<int>(current));
        return false;
    }
    QEN_LOG(5).put("[%s] CompleteAppInitHanshake : Completed successfully seq (%d)", appName_.c_str(),
                   static_cast<int>(seq));
    // Without this the timeout would still fire, and after a failure it could start a handshake
    // alongside the scheduled retry.
    CancelAndRelease(waitAppInitTimer_);
    if (success) {
        HandleAppInitSuccess();
        return true;
    }
    RetryAppInitHandshake(seq);
    return false;
}

bool QenClient::IsTnProxyConnected() {
    boost::shared_lock<boost::shared_mutex> lock(tnProxyLock_);
    return tnProxyConnected_;
}

bool QenClient::IsSNProxyConnected() {
    boost::shared_lock<boost::shared_mutex> lock(snProxyLock_);
    return snProxyConnected_;
}

// ---------------------------------------------------------------------------------------------------------------
// Proxy connection events.

void QenClient::OnTnProxyConnected() {
    QEN_LOG(4).put("[%s] TnProxy Connected.", appName_.c_str());
    HandleTnProxyConnected();
}

// Clears timers left from an earlier connection. The base class does not start a handshake here;
// it only records that the proxy is connected.
void QenClient::HandleTnProxyConnected() {
    QEN_LOG(5).put("[%s] HandleTnProxyConnected", appName_.c_str());
    boost::unique_lock<boost::shared_mutex> lock(tnProxyLock_);
    tnProxyConnected_ = true;
    CancelAndRelease(waitTnProxyTimer_);
    CancelAndRelease(waitAppInitTimer_);
}

void QenClient::OnTnProxyDisconnected(pyr::rpc::CloseReason reason) {
    QEN_LOG(4).put("[%s] TnProxy Disconnected (%s)", appName_.c_str(), pyr::rpc::CloseReasonToCStr(reason));
    HandleTnProxyDisconnected();
}

// Takes rmqLock_ in its own block and releases it before tnProxyLock_, so the two are not nested.
// CleanUpForStubs runs with tnProxyLock_ held, so an override must not take it again.
void QenClient::HandleTnProxyDisconnected() {
    QEN_LOG(5).put("[%s] HandleTnProxyDisconnected", appName_.c_str());
    {
        boost::unique_lock<boost::shared_mutex> lock(rmqLock_);
        connState_ = STATE_INIT;
    }
    boost::unique_lock<boost::shared_mutex> lock(tnProxyLock_);
    appInitCompleted_.store(false);
    tnProxyConnected_ = false;
    CancelAndRelease(waitTnProxyTimer_);
    CancelAndRelease(waitAppInitTimer_);
    CleanUpForStubs();
    // The returned number is not needed; the point is to advance the counter. If attempt 4 was
    // current with the counter at 5, it is now 6, and replies or timers for attempt 4 are ignored.
    GetNewAppInitSequenceNumber();
}

void QenClient::OnSNProxyConnected() {
    QEN_LOG(4).put("[%s] SNProxy Connected.", appName_.c_str());
    HandleSNProxyConnected();
}

// SN counterpart of HandleTnProxyConnected, with its own flag and lock.
void QenClient::HandleSNProxyConnected() {
    QEN_LOG(5).put("[%s] HandleSNProxyConnected", appName_.c_str());
    boost::unique_lock<boost::shared_mutex> lock(snProxyLock_);
    snProxyConnected_ = true;
    CancelAndRelease(waitSNProxyTimer_);
    CancelAndRelease(waitAppInitTimer_);
}

void QenClient::OnSNProxyDisconnected(pyr::rpc::CloseReason reason) {
    QEN_LOG(4).put("[%s] SNProxy Disconnected (%s)", appName_.c_str(), pyr::rpc::CloseReasonToCStr(reason));
    HandleSNProxyDisconnected();
}

void QenClient::HandleSNProxyDisconnected() {
    QEN_LOG(5).put("[%s] HandleSNProxyDisconnected", appName_.c_str());
    {
        boost::unique_lock<boost::shared_mutex> lock(rmqLock_);
        // GetQenClientAllSNAppsConnected reads this state, so one SN client whose proxy is lost
        // makes it report false.
        connState_ = STATE_INIT;
    }
    boost::unique_lock<boost::shared_mutex> lock(snProxyLock_);
    appInitCompleted_.store(false);
    snProxyConnected_ = false;
    CancelAndRelease(waitSNProxyTimer_);
    CancelAndRelease(waitAppInitTimer_);
    CleanUpForStubs();
}

// ---------------------------------------------------------------------------------------------------------------
// Test support.

void QenClient::ResetRegistryForTest() {
    // The maps are swapped into locals that outlive the locked block, so clients are destroyed
    // after registryLock is released, as in UnRegisterFrom.
    ClientMap host, sn, snHost;
    {
        boost::unique_lock<boost::shared_mutex> lock(registryLock);
        host.swap(hostClients);
        sn.swap(snClients);
        snHost.swap(snHostClients);
        ackWaitDelays.clear();
        reconnectDelays.clear();
    }
}

std::map<std::string, uint64_t> QenClient::AckWaitDelaysForTest() {
    boost::shared_lock<boost::shared_mutex> lock(registryLock);
    return ackWaitDelays;
}

std::map<std::string, uint64_t> QenClient::ReconnectDelaysForTest() {
    boost::shared_lock<boost::shared_mutex> lock(registryLock);
    return reconnectDelays;
}

TimerHandlePtr QenClient::WaitTnProxyTimerForTest() {
    boost::shared_lock<boost::shared_mutex> lock(tnProxyLock_);
    return waitTnProxyTimer_;
}

TimerHandlePtr QenClient::WaitAppInitTimerForTest() {
    boost::shared_lock<boost::shared_mutex> lock(tnProxyLock_);
    return waitAppInitTimer_;
}

// Keeps the number of the last wait that was scheduled, even after its timer has been cancelled.
uint32_t QenClient::AppInitTimerSeqForTest() {
    boost::shared_lock<boost::shared_mutex> lock(tnProxyLock_);
    return appInitTimerSeq_;
}

}  // namespace pyr
