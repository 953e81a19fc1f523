/*
 * Carries messages between QEN, the messaging layer, and the AggServiceClient of one application,
 * using one AggSvcQenClient per application name. Incoming records reach two free callback
 * functions, which look the client up in a process-wide registry; the client deep-copies the
 * record onto its own queue, and its receive thread pops it and handles acknowledgements, closes
 * and data. Outgoing payloads are wrapped in a record and sent straight from the caller's thread.
 * RegisterVertical must succeed before the registry can route to a client, and SetAggServiceClient
 * must supply the receiver before the first record is processed. Stopping clears a flag,
 * interrupts the thread and waits a limited time; a thread that does not end is parked in a list
 * that is never destroyed.
 */
#include "aggsvc/AggSvcQenClient.h"

#include <boost/chrono.hpp>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "aggsvc/AggServiceClient.h"
#include "aggsvc/AggSvcLog.h"
#include "aggsvc/MsgMetadata.h"
#include "aggsvc/QenMsgOwnership.h"
#include "core/Exception.h"
#include "platform/host/SNUtil.h"
#include "platform/rmq/rmqClient.h"
#include "qen/BsonHeader.h"
#include "qen/QenClient.h"

using namespace aggsvc_log;

namespace {

constexpr const char* kAppType = "pyr";
constexpr int32_t kProtocol = 1;
constexpr uint16_t kRegistrationPort = 9002;
// 30,000,000 microseconds are 30 seconds, and the reconnect value below is 5 seconds. Both go
// unchanged into each registration call in CreateQenClients.
constexpr uint64_t kAckWaitMicros = 30000000;
constexpr uint64_t kReconnectMicros = 5000000;
// Values of RxThreadState, guarded by rxMutex_. The third value is 0, set by StartRxThread before
// the thread exists, so a run goes 0, 1, 2 and a waiter can tell "not yet started" from "already
// ended".
constexpr uint32_t kStarted = 1;
constexpr uint32_t kTerminated = 2;

// The registry and its mutex live for the process: on a SmartNIC the receive threads still wait on their queues
// when the process exits, so nothing of theirs may be destroyed under them.
AggSvcQenClient::ClientMap& AppToAggSvcQenClientMap() {
    static auto* map = new AggSvcQenClient::ClientMap;
    return *map;
}

boost::mutex& AppToAggSvcQenClientMapMutex() {
    static auto* mutex = new boost::mutex;
    return *mutex;
}

// What a receive thread that a stop gave up on may still reach: its client and the messaging clients it held
// then. Never destroyed, so that the thread, whenever it ends, drops no last reference under a torn-down
// process.
struct Abandoned {
    boost::shared_ptr<AggSvcQenClient> client;
    boost::shared_ptr<pyr::QenClient> host;
    boost::shared_ptr<pyr::QenClient> sn;
};

// Guarded by AbandonedMutex. Remove adds an entry when a stop times out, and AbandonedRxThreadRuns
// reads the entries to learn whether such a thread is still alive.
std::vector<Abandoned>& AbandonedClients() {
    static auto* list = new std::vector<Abandoned>;
    return *list;
}

boost::mutex& AbandonedMutex() {
    static auto* mutex = new boost::mutex;
    return *mutex;
}

// The limit Remove gives StopRxThread. Atomic because a test may change it while another thread is
// removing a client; ResetRegistryForTest passes the constant instead and ignores this value.
std::atomic<uint32_t> g_stopWaitSeconds{AggSvcQenClient::kStopWaitSeconds};

// Needed wherever a record's text goes to %s or into a std::string, since a null pointer is
// undefined behaviour in both.
const char* OrEmpty(const char* text) { return text ? text : ""; }

// Keeps null as null, so a copied record still shows which fields were absent. The result comes
// from strdup and has to be released with free.
char* Duplicate(const char* text) { return text ? strdup(text) : nullptr; }

// A heap document destroyed with its owner.
struct OwnedDocument {
    // The allocation may yield null; SendMsg tests doc before it uses the document.
    OwnedDocument() : doc(pyr::NewBsonDocument()) {}
    ~OwnedDocument() {
        if (doc) pyr::DestroyBsonDocument(doc);
    }
    // A copy would hold the same pointer, and the document would then be destroyed twice.
    OwnedDocument(const OwnedDocument&) = delete;
    OwnedDocument& operator=(const OwnedDocument&) = delete;
    bson_t* doc;
};

// The types ProcessRecord hands to the AggServiceClient as payload. Types 2 (registration
// acknowledgement) and 5 (close) have their own branches there, and what remains is reported as
// unrecognised. Type 4, which SendMsg uses for sending, is not in this set, so a received 4 counts
// as unrecognised.
bool IsDataType(uint32_t type) { return type == 3 || type == 8 || type == 9 || type == 11 || type == 13; }

// Shared body of the two callbacks; sn tells which side delivered the record. It also becomes
// checkClient further down, so only records from the SN side are dropped at this point when no
// AggServiceClient can be locked.
void RxCallbackWrapper(rmqClientMessage* msg, bool sn, const char* function) {
    const char* side = sn ? "SN QEN" : "QEN";
    if (!msg) {
        AGG_LOG(kError).tag("errorCode:QEN10055").put("[%s] NULL RMQCLIENT_Message received from %s\n", function, side);
        return;
    }
    AGG_LOG(kVerbose).put("[%s] RMQCLIENT_Message received from %s\n", function, side);
    if (sn) {
        AGG_LOG(kInfo).put("[%s] app %s", function, OrEmpty(msg->app_type));
    }
    // Held across the whole callback, so Remove cannot erase the entry while a record is being
    // queued. The callback must therefore stay short and must never take this non-recursive mutex
    // again. It may take linkMutex_ underneath, so code holding linkMutex_ must not ask for the
    // registry mutex.
    boost::lock_guard<boost::mutex> lock(AppToAggSvcQenClientMapMutex());
    const AggSvcQenClient::ClientMap& map = AppToAggSvcQenClientMap();
    auto it = map.find(OrEmpty(msg->app_type));
    if (it == map.end()) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10056")
            .put("[%s] No callback function available for app: %s\n", function, OrEmpty(msg->app_type));
        return;
    }
    it->second->AggSvcQenClientRxCallback(msg, sn);
}

}  // namespace

void AggSvcQenClientRxCallbackWrapper(rmqClientMessage* msg) {
    RxCallbackWrapper(msg, false, "AggSvcQenClientRxCallbackWrapper");
}

void AggSvcSNQenClientRxCallbackWrapper(rmqClientMessage* msg) {
    RxCallbackWrapper(msg, true, "AggSvcSNQenClientRxCallbackWrapper");
}

// ---------------------------------------------------------------------------------------------------------------
// Registration and construction.

boost::shared_ptr<AggSvcQenClient> AggSvcQenClient::RegisterVertical(const std::string& app,
                                                                     pyr::AsioPyrProvider* providerA,
                                                                     pyr::AsioPyrProvider* providerB) {
    {
        // The check has its own scope because the steps that follow can block for seconds while
        // the thread starts, and callbacks for other applications need this mutex meanwhile.
        boost::lock_guard<boost::mutex> lock(AppToAggSvcQenClientMapMutex());
        if (AppToAggSvcQenClientMap().count(app) != 0) {
            AGG_LOG(kError).tag("errorCode:QEN10077").put("[%s] Vertical is already registered.", app.c_str());
            return {};
        }
    }
    boost::shared_ptr<AggSvcQenClient> client = CreateQenClients(app, providerA, providerB);
    if (!client) return {};
    bool started = false;
    try {
        // Creating the thread can throw when the system has no thread to give. That is treated
        // like a thread that failed to report its start in time, so both cases take the same
        // clean-up path.
        started = client->StartRxThread();
    } catch (const boost::thread_resource_error&) {
        started = false;
    }
    if (!started) {
        AGG_LOG(kError).tag("errorCode:QEN10051").put("[%s] Failed to start AggSvcQenClient's RxThread", app.c_str());
        // A thread that starts late leaves at once and lets the client go.
        client->running_ = false;
        client->rxThread_.interrupt();
        return {};
    }
    // The client becomes reachable only now, with its thread running. A record that arrives
    // earlier finds no entry and is dropped by RxCallbackWrapper with QEN10056.
    boost::lock_guard<boost::mutex> lock(AppToAggSvcQenClientMapMutex());
    boost::shared_ptr<AggSvcQenClient>& entry = AppToAggSvcQenClientMap()[app];
    entry = client;
    return entry;
}

// The node's persona decides the registrations: 1 registers a host client on provider A and an
// SN-host client on provider B, 2 registers only an SN client on provider B, and any other value
// registers only the host client. The finished client stores 1, 2 or, for every other value, 3.
boost::shared_ptr<AggSvcQenClient> AggSvcQenClient::CreateQenClients(const std::string& app,
                                                                     pyr::AsioPyrProvider* providerA,
                                                                     pyr::AsioPyrProvider* providerB) {
    using pyr::QenClient;
    const int persona = SNUtil::GetNodePersona();
    // Rejects a null provider before it is dereferenced below, but only one that this persona
    // uses. Persona 2 passes with a null providerA, and persona 3 passes with a null providerB;
    // persona 1 needs both.
    if ((persona != 2 && !providerA) || ((persona == 1 || persona == 2) && !providerB)) {
        AGG_LOG(kError).put("[%s][%s] No event provider to register with", "CreateQenClients", app.c_str());
        return {};
    }
    if (persona == 1) {
        QenClient::Register(*providerA, &AggSvcQenClientRxCallbackWrapper, app, kAppType, kProtocol, kRegistrationPort,
                            kAckWaitMicros, kReconnectMicros, QenClient::ErrorCallback());
        QenClient::RegisterSNHost(*providerB, &AggSvcSNQenClientRxCallbackWrapper, app, kAppType, kProtocol,
                                  kRegistrationPort, kAckWaitMicros, kReconnectMicros);
        return boost::make_shared<AggSvcQenClient>(app, QenClient::GetClient(app), QenClient::GetPersonaClient(app), 1);
    }
    if (persona == 2) {
        QenClient::RegisterSN(*providerB, &AggSvcSNQenClientRxCallbackWrapper, app, kAppType, kProtocol,
                              kRegistrationPort, kAckWaitMicros, kReconnectMicros);
        // The same messaging client fills both slots, so code that reads hostClient_ finds it too.
        // Whoever lets go of it has to clear both slots.
        boost::shared_ptr<QenClient> sn = QenClient::GetPersonaClient(app);
        return boost::make_shared<AggSvcQenClient>(app, sn, sn, 2);
    }
    QenClient::Register(*providerA, &AggSvcQenClientRxCallbackWrapper, app, kAppType, kProtocol, kRegistrationPort,
                        kAckWaitMicros, kReconnectMicros, QenClient::ErrorCallback());
    return boost::make_shared<AggSvcQenClient>(app, QenClient::GetClient(app));
}

// With persona 2 the acknowledgement is set here, so SendMsg and the data branch of ProcessRecord
// work without a type 2 record having arrived. The receive thread is not started here, because
// StartRxThread uses shared_from_this, which needs a shared_ptr that already owns the object.
AggSvcQenClient::AggSvcQenClient(const std::string& app, const boost::shared_ptr<pyr::QenClient>& hostClient,
                                 const boost::shared_ptr<pyr::QenClient>& snClient, int32_t persona)
    : appName_(app),
      hostClient_(hostClient),
      snClient_(snClient),
      persona_(persona),
      msgFromQenQ_(boost::make_shared<CPQueue<RecordPtr>>(kQueueCapacity, false)) {
    // A SmartNIC's application is acknowledged by its host from the start.
    if (persona_ == 2 && snClient_) snClient_->SetRegistrationAck(true);
}

// The host-only form: persona 3 with an empty SN slot. Close then ends after the host part, and
// Open skips OpenSN.
AggSvcQenClient::AggSvcQenClient(const std::string& app, const boost::shared_ptr<pyr::QenClient>& hostClient)
    : AggSvcQenClient(app, hostClient, boost::shared_ptr<pyr::QenClient>(), 3) {}

AggSvcQenClient::~AggSvcQenClient() {
    Close();
    // Close leaves the host slot filled for persona 2, so both slots are emptied here whatever the
    // persona. The atomic calls match the atomic loads used by the senders and the receive thread.
    boost::atomic_store(&hostClient_, boost::shared_ptr<pyr::QenClient>());
    boost::atomic_store(&snClient_, boost::shared_ptr<pyr::QenClient>());
    // The running thread holds the client, so it has ended (or runs this destructor) by now.
    if (rxThread_.joinable()) rxThread_.detach();
}

// Returns an owning pointer, so the client stays valid for the caller even if it is removed from
// the registry right afterwards. An unknown name gives an empty pointer.
boost::shared_ptr<AggSvcQenClient> AggSvcQenClient::Find(const std::string& app) {
    boost::lock_guard<boost::mutex> lock(AppToAggSvcQenClientMapMutex());
    auto it = AppToAggSvcQenClientMap().find(app);
    return it == AppToAggSvcQenClientMap().end() ? boost::shared_ptr<AggSvcQenClient>() : it->second;
}

void AggSvcQenClient::ResetRegistryForTest() {
    ClientMap clients;
    {
        // Swapping the entries out lets the stops and the destructors run without the mutex. A
        // destructor may reach Remove, which locks the same mutex and would deadlock if it were
        // still held here.
        boost::lock_guard<boost::mutex> lock(AppToAggSvcQenClientMapMutex());
        clients.swap(AppToAggSvcQenClientMap());
    }
    for (const auto& entry : clients) entry.second->StopRxThread(kStopWaitSeconds);
}

// ---------------------------------------------------------------------------------------------------------------
// Opening, closing, removal.

bool AggSvcQenClient::Open() {
    AGG_LOG(kVerbose).put("AggSvcQenClient Open for vertical: %s", appName_.c_str());
    // Local owning copies: a Close on another thread may empty the slots at any moment, but these
    // keep the messaging clients alive until both calls are done.
    boost::shared_ptr<pyr::QenClient> host = boost::atomic_load(&hostClient_);
    boost::shared_ptr<pyr::QenClient> sn = boost::atomic_load(&snClient_);
    if (persona_ != 2 && host) host->Open(pyr::QenClient::TnUuidCallback());
    if ((persona_ == 1 || persona_ == 2) && sn) sn->OpenSN();
    return true;
}

// For personas other than 2 the order is disconnect, Remove, then empty the host slot; Remove
// needs the slot still filled, because it may have to save that client for an abandoned thread.
// Persona 2 does not call Remove here, so its receive thread and registry entry last until
// RemoveAll or Remove. Persona 1 goes through both halves.
void AggSvcQenClient::Close() {
    if (persona_ != 2) {
        if (boost::shared_ptr<pyr::QenClient> host = boost::atomic_load(&hostClient_)) host->DisconnectRmq();
        Remove();
        boost::atomic_store(&hostClient_, boost::shared_ptr<pyr::QenClient>());
        if (persona_ != 1) return;
    }
    // The exchange takes the pointer out in one step, so if two threads close at once, only one of
    // them gets it and calls Close on it.
    if (boost::shared_ptr<pyr::QenClient> sn =
            boost::atomic_exchange(&snClient_, boost::shared_ptr<pyr::QenClient>())) {
        sn->Close();
    }
}

// Stops the receive thread first, then takes the client out of the registry and cancels its QEN
// registrations. The removal goes ahead even when the thread did not stop in time, so the name
// becomes free either way.
void AggSvcQenClient::Remove() {
    AGG_LOG(kInfo).put("Removing AggSvcQenClient for app: %s", appName_.c_str());
    if (!StopRxThread(g_stopWaitSeconds.load())) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10052")
            .put("[%s] Failed to stop AggSvcQenClient's RxThread", appName_.c_str());
        // The running thread holds this client, so it is not being destroyed. Nothing will join the thread.
        {
            // Saved before the detach, while the slots are still filled: Close and RemoveAll empty
            // them soon after, and the thread may still be using those objects.
            boost::lock_guard<boost::mutex> lock(AbandonedMutex());
            AbandonedClients().push_back(
                {shared_from_this(), boost::atomic_load(&hostClient_), boost::atomic_load(&snClient_)});
        }
        if (rxThread_.joinable()) rxThread_.detach();
    }
    // Released after the mutex: the entry may hold the last reference to this client.
    boost::shared_ptr<AggSvcQenClient> erased;
    boost::lock_guard<boost::mutex> lock(AppToAggSvcQenClientMapMutex());
    ClientMap& map = AppToAggSvcQenClientMap();
    auto it = map.find(appName_);
    // Comparing the pointer as well as the name keeps an old client from erasing a newer one. If
    // the name is absent altogether, the code still goes on to unregister; if it belongs to
    // another client, it returns before that.
    if (it == map.end() || it->second.get() != this) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10053")
            .put("[%s] Remove failed in AppToAggSvcQenClientMap", appName_.c_str());
        // A later client of the same application owns the name and its registrations now.
        if (it != map.end()) return;
    } else {
        erased = it->second;
        map.erase(it);
    }
    // Mirrors CreateQenClients: the plain registration is cancelled for every persona, the SN-host
    // one only for 1 and the SN one only for 2. The registry mutex is still held, so
    // RegisterVertical cannot enter a new client under this name between the erase and these
    // calls.
    pyr::QenClient::UnRegister(appName_);
    if (persona_ == 1) pyr::QenClient::UnRegisterSNHost(appName_);
    if (persona_ == 2) pyr::QenClient::UnRegisterSN(appName_);
}

void AggSvcQenClient::RemoveAll() {
    ClientMap clients;
    {
        // Works on a copy because Remove erases from the registry and locks this mutex itself. The
        // copy also keeps each client alive until its slots have been emptied.
        boost::lock_guard<boost::mutex> lock(AppToAggSvcQenClientMapMutex());
        clients = AppToAggSvcQenClientMap();
    }
    for (const auto& entry : clients) {
        entry.second->Remove();
        // A SmartNIC's client keeps its one messaging client in both slots; Close let go of one of them only.
        boost::atomic_store(&entry.second->hostClient_, boost::shared_ptr<pyr::QenClient>());
        boost::atomic_store(&entry.second->snClient_, boost::shared_ptr<pyr::QenClient>());
    }
}

bool AggSvcQenClient::AbandonedRxThreadRuns() {
    std::vector<boost::shared_ptr<AggSvcQenClient>> clients;
    {
        // Copies the clients first, so that their rxMutex_ is never taken while AbandonedMutex is
        // held.
        boost::lock_guard<boost::mutex> lock(AbandonedMutex());
        for (const Abandoned& entry : AbandonedClients()) clients.push_back(entry.client);
    }
    for (const auto& client : clients) {
        if (!client->IsRxThreadTerminated()) return true;
    }
    return false;
}

void AggSvcQenClient::SetStopWaitForTest(uint32_t seconds) { g_stopWaitSeconds = seconds; }

// ---------------------------------------------------------------------------------------------------------------
// Sending.

bool AggSvcQenClient::SendMsgToQenWrapper(const std::string& payload, const std::string& typeId,
                                          const std::string& correlationId, const std::string& replyTo) {
    AGG_LOG(kVerbose).put("[%s] Sending message to QEN\n", "SendMsgToQenWrapper");
    // The length comes from size(), so a binary payload with zero bytes inside goes out whole.
    return SendMsg(payload.data(), static_cast<int>(payload.size()), typeId, correlationId, replyTo);
}

// The link is weak and does not keep the AggServiceClient alive. If the receive thread handles a
// record when no client can be locked, it ends for good, so this call has to come before records
// flow.
void AggSvcQenClient::SetAggServiceClient(const boost::shared_ptr<AggServiceClient>& client) {
    boost::lock_guard<boost::mutex> lock(linkMutex_);
    aggServiceClient_ = client;
}

bool AggSvcQenClient::SendMsg(const char* payload, int length, const std::string& typeId,
                              const std::string& correlationId, const std::string& replyTo) {
    static const char* const kName = "SendMsg";
    AGG_LOG(kVerbose).put("[%s] Sending message to QEN (payloadType:%s, msgLen:%d)\n", kName, typeId.c_str(), length);
    boost::shared_ptr<pyr::QenClient> host = boost::atomic_load(&hostClient_);
    boost::shared_ptr<pyr::QenClient> sn = boost::atomic_load(&snClient_);
    // Persona 2 needs the SN client and its acknowledgement. The others need a host client and are
    // refused only when its state is 1 and no acknowledgement has come, which is the condition
    // HandleCloseMsg leaves behind when it closes a connection in state 2.
    if (persona_ == 2) {
        if (!sn || !sn->GetRegistrationAck()) {
            AGG_LOG(kError).tag("errorCode:QEN10066").put("[%s] SN QEN is not connected, do nothing\n", kName);
            return false;
        }
    } else if (!host || (host->GetConnState() == 1 && !host->GetRegistrationAck())) {
        AGG_LOG(kError).tag("errorCode:QEN10066").put("[%s] QEN is not connected, do nothing\n", kName);
        return false;
    }
    // An empty message is allowed even with a null payload; a negative length, or a positive
    // length without data, is not.
    if (length < 0 || (length > 0 && !payload)) {
        AGG_LOG(kError).tag("errorCode:QEN10067").put("[%s] failed to send message to qen(SNHost)\n", kName);
        return false;
    }

    rmqClientMessage record;
    // Fields not set below stay null or zero instead of holding stack garbage.
    std::memset(&record, 0, sizeof record);
    record.cookie = persona_ == 2 ? sn->GetCookie() : host->GetCookie();
    AGG_LOG(kVerbose).put("[%s] Sending msg to qen with payload of length %ld\n", kName, static_cast<long>(length));
    // malloc(0) may return null, which the test below would take for a failed allocation, so an
    // empty payload still asks for one byte. The record only borrows these buffers; their owners
    // free them on every way out, after the send call has returned.
    std::unique_ptr<char, decltype(&free)> body(static_cast<char*>(malloc(length > 0 ? length : 1)), &free);
    std::unique_ptr<char, decltype(&free)> contentType(strdup("application/protobuf"), &free);
    std::unique_ptr<char, decltype(&free)> routingKey(strdup(replyTo.c_str()), &free);
    OwnedDocument header;
    if (!body || !contentType || !routingKey || !header.doc) {
        AGG_LOG(kError).tag("errorCode:QEN10067").put("[%s] failed to send message to qen(SNHost)\n", kName);
        return false;
    }
    if (length > 0) std::memcpy(body.get(), payload, static_cast<size_t>(length));
    record.payload = body.get();
    record.payload_len = static_cast<uint64_t>(length);
    record.content_type = contentType.get();
    record.routing_key = routingKey.get();
    AGG_LOG(kVerbose).put("[%s] Appended routing key: %s\n", kName, replyTo.c_str());
    pyr::BsonAppendString(header.doc, "__TypeId__", typeId);
    if (!correlationId.empty()) {
        pyr::BsonAppendString(header.doc, "amqp_correlationId", correlationId);
        AGG_LOG(kVerbose).put("[%s] Appended correlation id: %s\n", kName, correlationId.c_str());
    }
    record.header = header.doc;
    // The correlation id decides the kind of message: an empty one gives type 4, a plain payload,
    // and one such as "42" gives type 11, an RPC response, with the id also placed in the header.
    record.type = correlationId.empty() ? 4 : 11;
    AGG_LOG(kVerbose).put("[%s] MsgType RPC/PUBLISH: %s\n", kName,
                          correlationId.empty() ? "RMQ_QLM_PAYLOAD" : "RMQ_CLIENT_RPC_RESPONSE");

    // Every reply goes through the SmartNIC-side client, whatever the persona.
    AGG_LOG(kVerbose).put("[%s] Invoking rmqClient_SendToQLM\n", kName);
    int result = sn ? sn->SendMsgToSNHost(&record, replyTo) : -1;
    if (result != 0) {
        AGG_LOG(kError).tag("errorCode:QEN10067").put("[%s] failed to send message to qen(SNHost)\n", kName);
        return false;
    }
    AGG_LOG(kVerbose).put("[%s] Sent message to QEN(SNHost) for app (%s)", kName, appName_.c_str());
    return true;
}

// Returns the messaging client's own result, or -1 when the host slot has been emptied.
int AggSvcQenClient::ForwardRecord(rmqClientMessage* record) {
    boost::shared_ptr<pyr::QenClient> host = boost::atomic_load(&hostClient_);
    return host ? host->SendMsg(record) : -1;
}

bool AggSvcQenClient::SendToPYRWrapper(rmqClientMessage* record) {
    int result = rmqClient_SendToQLM(record);
    if (result != 0) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10054")
            .put("[%s][%s] rmqClient_SendToQLM failed with err: %d", "SendToPYRWrapper", appName_.c_str(), result);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Receive path: the callback half.

void AggSvcQenClient::AggSvcQenClientRxCallback(rmqClientMessage* msg, bool checkClient) {
    static const char* const kName = "AggSvcQenClientRxCallback";
    const char* app = appName_.c_str();
    if (!msg) {
        AGG_LOG(kError).tag("errorCode:QEN10055").put("[%s][%s] Received NULL message from QEN", kName, app);
        return;
    }
    // The callback's record is copied so that the receive thread can work on it after this call
    // has returned. A failed copy comes back empty and is reported below as a dropped message.
    RecordPtr copy = CopyRecord(*msg);
    if (checkClient && !LockClient(kName)) return;
    if (!copy) {
        AGG_LOG(kError).tag("errorCode:QEN10058").put("[%s][%s] Unable to enqueue msg, dropping it", kName, app);
        return;
    }
    AGG_LOG(kVerbose).put("[%s][%s] Callback enqueueing msg", kName, app);
    if (msgFromQenQ_->Push(copy)) {
        AGG_LOG(kVerbose).put("[%s][%s] Successfully enqueued msg", kName, app);
    } else {
        AGG_LOG(kError).tag("errorCode:QEN10058").put("[%s][%s] Unable to enqueue msg, dropping it", kName, app);
    }
}

AggSvcQenClient::RecordPtr AggSvcQenClient::CopyRecord(const rmqClientMessage& msg) {
    RecordPtr copy = NewQueuedRecord();
    if (msg.header_bytes) {
        bson_t* header = pyr::NewBsonDocument();
        std::string typeId, correlationId, replyTo;
        // A header that does not validate stays behind: the copy then has none and ends as unrecognised.
        if (header && GetAmqpHeaders(&msg, header, &typeId, &correlationId, &replyTo, false)) {
            AGG_LOG(kVerbose).put("In %s, typeId:%s, correlationId%s, relyTo:%s", "AggSvcQenClientRxCallback",
                                  typeId.c_str(), correlationId.c_str(), replyTo.c_str());
            copy->header = header;
        } else if (header) {
            pyr::DestroyBsonDocument(header);
        }
    }
    copy->type = msg.type;
    if (msg.payload) {
        // Asks for at least one byte, so that null can only mean the allocation failed. In that
        // case the half-built copy is given up and the caller drops the message.
        copy->payload = malloc(msg.payload_len > 0 ? msg.payload_len : 1);
        if (!copy->payload) return {};
        if (msg.payload_len > 0) std::memcpy(copy->payload, msg.payload, msg.payload_len);
    }
    copy->app_type = Duplicate(msg.app_type);
    copy->app_id = Duplicate(msg.app_id);
    copy->routing_key = Duplicate(msg.routing_key);
    copy->content_type = Duplicate(msg.content_type);
    copy->cookie = msg.cookie;
    copy->mp_major_version = msg.mp_major_version;
    copy->mp_minor_version = msg.mp_minor_version;
    // The length follows the pointer: a record that claims 64 bytes but has a null payload is
    // queued with length 0, so nobody reads past missing data.
    copy->payload_len = msg.payload ? msg.payload_len : 0;
    return copy;
}

// Turns the weak link into an owning pointer, or into an empty one plus a QEN10060 record when
// locking throws. The mutex covers only the locking; afterwards the returned pointer keeps the
// client alive for the caller.
boost::shared_ptr<AggServiceClient> AggSvcQenClient::LockClient(const char* function) {
    try {
        boost::lock_guard<boost::mutex> lock(linkMutex_);
        return LockWeakPtr(aggServiceClient_);
    } catch (const pyr::Exception& e) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10060")
            .put("[%s][%s] No AggServiceClient registered: %s\n", function, appName_.c_str(), e.message.c_str());
        return {};
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Receive thread.

bool AggSvcQenClient::StartRxThread() {
    // Both values are set before the thread exists: the loop tests running_ at once, and a state
    // left from an earlier run would make the wait below return too soon.
    running_ = true;
    {
        boost::lock_guard<boost::mutex> lock(rxMutex_);
        RxThreadState = 0;
    }
    // The thread holds its client while it runs; the holder hands that reference to the thread's own frame, so
    // the thread object (a member) does not keep the client alive after the thread has ended.
    auto holder = std::make_shared<boost::shared_ptr<AggSvcQenClient>>(shared_from_this());
    boost::thread thread([holder] {
        boost::shared_ptr<AggSvcQenClient> self;
        self.swap(*holder);
        self->DequeueRxCallbackMsg();
    });
    // Depending on how Boost.Thread is configured, assigning over a joinable thread object can
    // terminate the process, so an earlier handle is let go first.
    if (rxThread_.joinable()) rxThread_.detach();
    rxThread_ = boost::move(thread);
    return WaitForStartCompletion(kStartWaitSeconds);
}

bool AggSvcQenClient::WaitForStartCompletion(uint32_t seconds) {
    boost::unique_lock<boost::mutex> lock(rxMutex_);
    if (RxThreadState == kTerminated) return false;
    if (RxThreadState == kStarted) return true;
    auto deadline = boost::chrono::steady_clock::now() + boost::chrono::seconds(seconds);
    // The test is for "not 0" rather than "started", so a thread that has already ended also wakes
    // the waiter, which then returns false instead of sitting out the limit. The predicate also
    // absorbs spurious wake-ups.
    rxStarted_.wait_until(lock, deadline, [this] { return RxThreadState != 0; });
    if (RxThreadState == kStarted) return true;
    AGG_LOG(kError)
        .tag("errorCode:QEN10063")
        .put("[%s] [%s] Failed to start DequeueRxCallbackMsg thread. _rxThreadState: [%d]", "WaitForStartCompletion",
             appName_.c_str(), static_cast<int>(RxThreadState));
    return false;
}

void AggSvcQenClient::SignalStartCompletion() {
    {
        boost::lock_guard<boost::mutex> lock(rxMutex_);
        RxThreadState = kStarted;
        rxStarted_.notify_all();
    }
    AGG_LOG(kInfo).put("[%s] Signaled RxThread start completion", "SignalStartCompletion");
}

void AggSvcQenClient::SignalRxThreadTermination() {
    {
        // Signalled under the mutex: a stopper that wakes may let the client go as soon as it has the mutex.
        boost::lock_guard<boost::mutex> lock(rxMutex_);
        RxThreadState = kTerminated;
        rxTerminated_.notify_all();
    }
    AGG_LOG(kInfo).put("[%s] Signaled RxThread termination", "SignalRxThreadTermination");
}

bool AggSvcQenClient::IsRxThreadTerminated() {
    boost::lock_guard<boost::mutex> lock(rxMutex_);
    return RxThreadState == kTerminated;
}

bool AggSvcQenClient::StopRxThread(uint32_t seconds) {
    static const char* const kName = "StopRxThread";
    // One time limit covers both waits below, the one for the termination signal and the one for
    // the join, so the start time is taken before either.
    auto started = boost::chrono::steady_clock::now();
    running_ = false;
    rxThread_.interrupt();
    {
        boost::unique_lock<boost::mutex> lock(rxMutex_);
        // State 0 means no thread has reported its start, so there is nothing to wait for; one
        // that starts late finds running_ false and leaves. State 2 also covers a destructor that
        // runs on the receive thread itself, which would otherwise wait for its own end.
        if (RxThreadState == 0 || RxThreadState == kTerminated) return true;
        if (!rxTerminated_.wait_until(lock, started + boost::chrono::seconds(seconds),
                                      [this] { return RxThreadState == kTerminated; })) {
            AGG_LOG(kError)
                .tag("errorCode:QEN10061")
                .put("[%s] Timeout waiting for dequeue thread to end. _rxThreadState: [%d]", kName,
                     static_cast<int>(RxThreadState));
            return false;
        }
    }
    // The cast drops fractions: with a limit of 10 and a signal after 3.6 seconds, spent is 3 and
    // the join may take 7 more. A thread that has signalled has little left to do, so even a
    // remainder of 0 can succeed.
    auto spent = boost::chrono::duration_cast<boost::chrono::seconds>(boost::chrono::steady_clock::now() - started);
    long remaining = static_cast<long>(seconds) - static_cast<long>(spent.count());
    if (remaining < 0) remaining = 0;
    // A thread given up on before has been detached: its end is all there is to wait for.
    if (rxThread_.joinable() && rxThread_.get_id() != boost::this_thread::get_id() &&
        !rxThread_.try_join_for(boost::chrono::seconds(remaining))) {
        AGG_LOG(kError).tag("errorCode:QEN10062").put("[%s] Timeout waiting for dequeue thread to join", kName);
        return false;
    }
    AGG_LOG(kInfo).put("[%s] Successfully stopped dequeue thread", kName);
    return IsRxThreadTerminated();
}

// Reached from both ways out of the loop, the normal one and the interruption, so a stopper
// waiting on rxTerminated_ is woken in either case.
void AggSvcQenClient::EndRxThread(const std::string& app) {
    running_ = false;
    SignalRxThreadTermination();
    AGG_LOG(kInfo).put("[%s][%s] DequeueRxCallbackMsg thread exiting", "DequeueRxCallbackMsg", app.c_str());
}

// Body of the receive thread. Records are handled one at a time in the order they are popped, so a
// slow one, such as a close with its pause, holds up those behind it. A failed record is logged
// and the loop goes on; only a cleared running_, an interruption or a missing AggServiceClient
// ends it.
void AggSvcQenClient::DequeueRxCallbackMsg() {
    static const char* const kName = "DequeueRxCallbackMsg";
    const std::string app = appName_;
    AGG_LOG(kInfo).put("[%s][%s] Started DequeueRxCallbackMsg thread", kName, app.c_str());
    SignalStartCompletion();
    try {
        while (running_) {
            boost::this_thread::interruption_point();
            RecordPtr msg = msgFromQenQ_->Pop();
            AGG_LOG(kVerbose).put("[%s][%s] Dequeued msg from _msgFromQenQ. Total msgs in queue: %zd", kName,
                                  app.c_str(), static_cast<ssize_t>(msgFromQenQ_->Size()));
            Outcome outcome = Outcome::kDone;
            if (persona_ == 2) {
                outcome = ProcessCatching(msg, true, app);
                if (outcome == Outcome::kFailed) {
                    AGG_LOG(kWarning).put("[%s] ProcessRxCallbackMsgSN failed for app [%s]", kName, app.c_str());
                }
            } else if (boost::shared_ptr<AggServiceClient> client = LockClient(kName)) {
                // The owning pointer from the condition outlives hookEnd, so the end hook still
                // has a live object to call. Persona 2 records are processed without these hooks.
                client->RxHookBegin();
                // The end hook runs however the processing ends, an interruption included.
                std::unique_ptr<AggServiceClient, void (*)(AggServiceClient*)> hookEnd(
                    client.get(), [](AggServiceClient* c) { c->RxHookEnd(); });
                outcome = ProcessCatching(msg, false, app);
                if (outcome == Outcome::kFailed) {
                    AGG_LOG(kWarning).put("[%s] ProcessRxCallbackMsg failed for app [%s]", kName, app.c_str());
                }
            } else {
                outcome = Outcome::kClientGone;
            }
            // Without its AggServiceClient the thread has nothing to hand records to: it leaves the orderly way,
            // so that a later stop does not wait out its limit.
            if (outcome == Outcome::kClientGone) break;
        }
    } catch (const boost::thread_interrupted&) {
        AGG_LOG(kWarning).put("[%s][%s] DequeueRxCallbackMsg thread interrupted", kName, app.c_str());
        running_ = false;
    }
    EndRxThread(app);
}

AggSvcQenClient::Outcome AggSvcQenClient::ProcessCatching(const RecordPtr& msg, bool sn, const std::string& app) {
    // Anything a record's processing throws, of whatever kind, costs that record only; an interruption ends the
    // thread.
    try {
        // The interruption needs its own handler ahead of the others, because the final catch-all
        // would swallow it and the thread would carry on after a stop. Other exceptions are logged
        // once here and give kDone, so the loop does not log the same record as failed again.
        return ProcessRecord(msg, sn, sn ? "ProcessRxCallbackMsgSN" : "ProcessRxCallbackMsg");
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (const std::exception&) {
    } catch (const pyr::Exception&) {
    } catch (...) {
    }
    AGG_LOG(kWarning).put("[%s] Exception while ProcessRxCallbackMsg for app [%s]", "DequeueRxCallbackMsg",
                          app.c_str());
    return Outcome::kDone;
}

// Folds the outcome into a bool: a failed record and a missing AggServiceClient both give false.
// Unlike the thread's path through ProcessCatching, exceptions reach the caller.
bool AggSvcQenClient::ProcessRxCallbackMsg(RecordPtr msg) {
    return ProcessRecord(msg, false, "ProcessRxCallbackMsg") == Outcome::kDone;
}

bool AggSvcQenClient::ProcessRxCallbackMsgSN(RecordPtr msg) {
    return ProcessRecord(msg, true, "ProcessRxCallbackMsgSN") == Outcome::kDone;
}

AggSvcQenClient::Outcome AggSvcQenClient::ProcessRecord(const RecordPtr& msg, bool sn, const char* function) {
    const char* app = appName_.c_str();
    if (!msg) {
        AGG_LOG(kError).tag("errorCode:QEN10055").put("[%s] Received NULL message from QEN\n", function);
        return Outcome::kFailed;
    }
    AGG_LOG(kVerbose).put("[%s][%s] Invoked process msg cb \n", function, app);
    boost::shared_ptr<AggServiceClient> client = LockClient(function);
    if (!client) return Outcome::kClientGone;
    // One owning snapshot serves the whole record, so a Close during processing cannot destroy the
    // messaging client in use. Which slot is read depends on the side, not on the persona.
    boost::shared_ptr<pyr::QenClient> qen = sn ? boost::atomic_load(&snClient_) : boost::atomic_load(&hostClient_);

    // The headers are parsed an extra time purely for the log, so the work is skipped below
    // verbose level.
    if (pyr::Logger::logLevel >= kVerbose) {
        OwnedDocument scratch;
        std::string typeId, correlationId, replyTo;
        GetAmqpHeaders(msg.get(), scratch.doc, &typeId, &correlationId, &replyTo, true);
        AGG_LOG(kVerbose).put("In%s, typeId: %s, CorrelationId:%s, replyTo:%s msg->messageType:%d appname %s", function,
                              typeId.c_str(), correlationId.c_str(), replyTo.c_str(), static_cast<int>(msg->type),
                              OrEmpty(msg->app_type));
        DumpRecord(*msg);
    }
    // Stops only the types whose branches dereference qen. An unknown type needs no messaging
    // client and still reaches the branch that reports it.
    if (!qen && (msg->type == 2 || msg->type == 5 || IsDataType(msg->type))) {
        // Closed meanwhile: the messaging client that the record was for is gone.
        AGG_LOG(kWarning).put("[%s][%s] No messaging client, ignoring received message of type: %d", function, app,
                              static_cast<int>(msg->type));
        return Outcome::kFailed;
    }

    bool ok = true;
    if (msg->type == 5) {
        AGG_LOG(kInfo).put("[%s][%s] Got RMQ_CLIENT_CLOSE msg for cookieId %d\n", function, app, msg->cookie);
        HandleCloseMsg(*qen, msg->cookie);
        AGG_LOG(kVerbose).put("[%s] Completed handling close msg", function);
    } else if (msg->type == 2) {
        int cookie = qen->GetCookie();
        // The cookie ties an acknowledgement to one connection: with current cookie 9, an
        // acknowledgement for 8 belongs to an earlier attempt and must not open the gate for
        // sending. On a match the pending reconnect is cancelled, and the version is stored before
        // the flag is set, so code that sees the flag finds the version in place.
        if (msg->cookie == cookie) {
            if (pyr::TimerHandlePtr timer = qen->GetReconnectTimer()) timer->Cancel();
            AGG_LOG(kInfo).put(
                "[%s] Received REGISTRATION_ACK for cookieId %d, MP major version %d, MP minor version %d, can start "
                "sending messages\n",
                function, msg->cookie, static_cast<int>(msg->mp_major_version),
                static_cast<int>(msg->mp_minor_version));
            client->SetMPVersion(msg->mp_major_version, msg->mp_minor_version);
            qen->SetRegistrationAck(true);
        } else {
            AGG_LOG(kWarning).put(
                "[%s] Received REGISTRATION_ACK with cookieId %d while current cookieId is %d, ignoring\n", function,
                msg->cookie, cookie);
        }
    } else if (IsDataType(msg->type)) {
        // After a close, data is dropped until the new connection is acknowledged. It is not put
        // back on the queue, so such a record is lost.
        if (!qen->GetRegistrationAck()) {
            AGG_LOG(kWarning).put(
                "[%s] Waiting for REGISTRATION_ACK for cookieId %d, ignoring received message of type: %d\n", function,
                qen->GetCookie(), static_cast<int>(msg->type));
            return Outcome::kFailed;
        }
        std::string typeId, correlationId, replyTo;
        ExtractAmqpHeaders(msg.get(), &typeId, &correlationId, &replyTo);
        AGG_LOG(kVerbose).put("In %s typeId: %s, CorrelationId:%s, replyTo:%s", function, typeId.c_str(),
                              correlationId.c_str(), replyTo.c_str());
        MsgMetadata metadata(typeId, correlationId, replyTo);
        int rc = client->ProcessReceivedMessage(static_cast<const char*>(msg->payload),
                                                static_cast<int>(msg->payload_len), &metadata);
        // Only a negative result counts as failure; zero and positive values both end as done.
        if (rc < 0) {
            AGG_LOG(kVerbose).put("[%s][%s] Process message failed with error: %d\n", function, app, rc);
            ok = false;
        }
    } else {
        AGG_LOG(kError)
            .tag("errorCode:QEN10006")
            .put("Unrecognized messageType [%d] from QEN\n", static_cast<int>(msg->type));
        ok = false;
    }
    AGG_LOG(kVerbose).put("[%s][%s] End of %s\n", function, app, function);
    return ok ? Outcome::kDone : Outcome::kFailed;
}

// Restarts the connection after a close: cancel the reconnect timer, reset the state, pause,
// connect again. A close whose cookie is not the current one is about an earlier connection and
// changes nothing.
void AggSvcQenClient::HandleCloseMsg(pyr::QenClient& client, int32_t cookie) {
    static const char* const kName = "HandleCloseMsg";
    int current = client.GetCookie();
    if (cookie != current) {
        AGG_LOG(kWarning).put("[%s] Message's cookieId %d is not match for client's cookieId %d, ignored", kName,
                              cookie, current);
        return;
    }
    if (pyr::TimerHandlePtr timer = client.GetReconnectTimer()) timer->Cancel();
    AGG_LOG(kVerbose).put("[%s] Closing client with cookieId %d\n", kName, cookie);
    int state = client.GetConnState();
    // Only state 2 is moved back to 1. Any other state is just logged, but the acknowledgement,
    // the cookie and the reconnect below are handled the same way.
    if (state == 2) {
        client.SetConnState(1);
        AGG_LOG(kVerbose).put("Changed connection state to STATE_INIT\n");
    } else {
        AGG_LOG(kWarning).put("Got CLOSE Message in state %d\n", state);
    }
    // Clearing the flag makes ProcessRecord drop data until a new acknowledgement. Setting the
    // cookie to -1 keeps an acknowledgement still queued for the old connection from matching.
    client.SetRegistrationAck(false);
    client.SetCookie(-1);
    // The records queued behind the close wait this second out.
    boost::this_thread::sleep_for(boost::chrono::seconds(1));
    // Not reached when a stop interrupts the sleep: the exception then leaves through
    // ProcessCatching and ends the thread, so a client being stopped does not connect again.
    client.Connect();
}

// Called only at verbose level. Each optional field is tested first because a null must not reach
// %s, and the name printed is this client's own, not the text in the record.
void AggSvcQenClient::DumpRecord(const rmqClientMessage& msg) {
    AGG_LOG(kVerbose).put("Received message of type [%d] from QEN for cookieId %d\n", static_cast<int>(msg.type),
                          msg.cookie);
    if (msg.app_type) {
        AGG_LOG(kVerbose).put("Got Message for App Name %s\n", appName_.c_str());
    }
    if (msg.routing_key) {
        AGG_LOG(kVerbose).put("Routing Key %s\n", msg.routing_key);
    }
    if (msg.content_type) {
        AGG_LOG(kVerbose).put("Content Type %s\n", msg.content_type);
    }
    if (msg.payload) {
        AGG_LOG(kVerbose).put("Payload Len %ld\n", static_cast<long>(msg.payload_len));
        pyr::QenClient::ForEachHexLine(msg.payload, msg.payload_len, [](const char* hex, const char* text) {
            AGG_LOG(kVerbose).put("%s: %s %s\n", "Payload", hex, text);
        });
    }
}
