/*
 * Keeps one stub per SmartNIC peer listed by the proxy client and sends an app's messages through
 * those stubs or its app-specific layer. An update pass compares the proxy's peer map with the
 * previous one and starts a creation for a peer without a stub; the result either saves the stub
 * or arms a retry timer that starts another. When the saved stubs reach the expected number, the
 * app-init handshake runs. Stubs, in-flight peers, retry timers and the pending flag share
 * stubMapLock_, which is taken after updateMutex_ and snProxyLock_. Asynchronous callbacks hold
 * weak references, so they may outlive the client.
 */
#include "qen/QenClientSNPrivate.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <vector>

#include "platform/host/SNUtil.h"
#include "qen/AggSvcHostService.h"
#include "qen/AggSvcMpService.h"
#include "qen/QenClientAggService.h"
#include "qen/QenClientAppSpecific.h"
#include "qen/QenClientMpAggService.h"
#include "qen/QenLog.h"
#include "qen/SNProxyClientCommon.h"
#include "rpc/StubCreator.h"

namespace pyr {
namespace {

constexpr int64_t kNsPerMs = 1000000;
// Five minutes. Multiplied by kNsPerMs this is 300000000000 ns, which does not fit in 32 bits, so
// these constants are int64_t.
constexpr int64_t kPurgePeriodMs = 300000;
// Thirty minutes, used for the app named SwitchingVertical in place of the period above.
constexpr int64_t kSwitchingPurgePeriodMs = 1800000;

// Back-off for a peer that has no policy when an update pass finds it without a stub. It stays in
// retryPolicies_ between failures, so its state carries over from one attempt to the next. A
// successful creation resets it, and the pass that sees the peer leave the proxy's map erases it.
RetryPolicy NewPeerBackOff() { return RetryPolicy(1000, 5000, 2.0, 4294967295u); }
// One attempt per creation: the back-off between attempts is the client's own.
RetryPolicy CreatorRetryPolicy() { return RetryPolicy(1, 1, 1.0, 0); }

}  // namespace

// Keeps stubsProvider as a raw pointer, so that provider must outlive the client; stubs, timers
// and the RPC server all run on it, while provider goes to the base class. The persona is read
// once here, and a later change of the node's persona does not alter how this client sends.
template <class Stub>
QenClientSNPrivate<Stub>::QenClientSNPrivate(AsioPyrProvider& provider, AsioPyrProvider& stubsProvider,
                                             RxCallback rxCallback, const std::string& appName,
                                             const std::string& appType, int32_t rmqInitParam, uint16_t port)
    : QenClient(provider, std::move(rxCallback), appName, appType, rmqInitParam, port, ErrorCallback()),
      stubsProvider_(&stubsProvider),
      persona_(static_cast<uint32_t>(SNUtil::GetNodePersona())) {
    QEN_LOG(4).put("QenClientSNPrivate [%s] Ctor, persona %d", appName_.c_str(), static_cast<int>(persona_));
    // Just the proxy client is attached here. The callbacks wait for RegisterWithSNProxyClient,
    // because they need WeakThis, and shared_from_this does not work before a shared_ptr owns the
    // object.
    SetSNProxyClient(SNProxyClientCommon::getInstance());
}

template <class Stub>
QenClientSNPrivate<Stub>::~QenClientSNPrivate() {
    QEN_LOG(4).put("QenClientSNPrivate [%s] Dtor", appName_.c_str());
    // No lock is needed: the last shared_ptr is gone, so a timer or stub callback that still fires
    // fails to promote its weak reference and returns.
    ClearTimerMap();
    CancelAndRelease(updateTimer_);
    CancelAndRelease(purgeTimer_);
}

// The object must already be owned by a shared_ptr, so this cannot be called from the constructor
// or destructor. The temporary shared_ptr ends with the call, and what callbacks capture does not
// prolong the client's life.
template <class Stub>
boost::weak_ptr<QenClientSNPrivate<Stub>> QenClientSNPrivate<Stub>::WeakThis() {
    return boost::static_pointer_cast<QenClientSNPrivate<Stub>>(shared_from_this());
}

// Returns a copy of the pointer, which keeps the layer alive for the caller even if
// ReleaseAppSpecificInstance runs meanwhile. Do not call it with stubMapLock_ held, as that mutex
// is not recursive.
template <class Stub>
boost::shared_ptr<QenClientAppSpecific> QenClientSNPrivate<Stub>::AppSpecific() {
    boost::shared_lock<boost::shared_mutex> lock(stubMapLock_);
    return appSpecific_;
}

// The number of saved stubs that counts as complete. Without a proxy client it is 0, which cannot
// match in StubCreateDone_, since the comparison there follows the saving of a stub and the map
// holds at least one.
template <class Stub>
size_t QenClientSNPrivate<Stub>::ExpectedPeers() {
    return snProxyClient_ ? snProxyClient_->numSmartNICs_ : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Registration with the proxy client.

template <class Stub>
void QenClientSNPrivate<Stub>::RegisterWithSNProxyClient() {
    QEN_LOG(4).put("[%s] QenClientSNPrivate::RegisterWithSNProxyClient", appName_.c_str());
    if (!snProxyClient_) return;
    QEN_LOG(4).put("[%s] QenClientSNPrivate::RegisterWithSNProxyClient Inside if", appName_.c_str());
    boost::weak_ptr<QenClientSNPrivate> weak = WeakThis();
    // Copied to a local so that the disconnect callback captures the pointer itself and can post
    // its job without first promoting the client.
    AsioPyrProvider* stubs = stubsProvider_;
    // Each callback promotes the weak reference when it runs, so a notice that arrives after the
    // client is gone does nothing.
    snProxyClient_->SetSNProxyConnectionUp(appName_, [weak]() {
        if (auto self = weak.lock()) self->OnSNProxyConnected();
    });
    // The proxy calls this with its own locks held; the clean-up it starts reads the proxy's state again, so it
    // runs later on the stubs provider, in order with the proxy's other notices.
    snProxyClient_->SetSNProxyConnectionDown(appName_, [weak, stubs](pyr::rpc::CloseReason reason) {
        // The weak reference is promoted inside the posted job and not before it, so the client
        // may be destroyed while the job is still queued.
        stubs->dispatcher().Post([weak, reason]() {
            if (auto self = weak.lock()) self->OnSNProxyDisconnected(reason);
        });
    });
    snProxyClient_->SetUpdateStubs(appName_, [weak]() {
        if (auto self = weak.lock()) self->updateStubMap();
    });
}

// ---------------------------------------------------------------------------------------------------------------
// The app-specific layer, the service object and the purge timer.

template <class Stub>
template <class Service>
void QenClientSNPrivate<Stub>::CreateLayer(boost::shared_ptr<QenClient> self, bool snHost) {
    const char* op = snHost ? "CreateSNHostAppSpecificInstance" : "CreateAppSpecificInstance";
    QEN_LOG(5).put("[%s] %s Begin", appName_.c_str(), op);
    std::vector<std::string> ids{appName_};
    boost::shared_ptr<QenClientAppSpecific> layer;
    // An app name that IsAggSvcAppName rejects gets no layer, service or endpoint, and a layer
    // left from an earlier call is dropped. The purge timer is armed in both cases.
    if (IsAggSvcAppName(appName_)) {
        if (snHost)
            layer = boost::make_shared<QenClientMpAggService>(appName_, self);
        else
            layer = boost::make_shared<QenClientAggService>(appName_, self);
        // A server is built just when Init returns true. Otherwise the layer is registered with
        // the existing service instance and this client holds no new server.
        bool created = Service::Init();
        boost::shared_ptr<Service> service = Service::GetInstance();
        // The layer is registered before BuildStarted, so a request that reaches the new server at
        // once already finds the layer for this app.
        Service::Register(layer, appName_);
        stubsProvider_->rpc().transport().AddLocalEndpointIds(ids);
        QEN_LOG(5).put("[%s] %s Added listening endpoint (%s)", appName_.c_str(), op, appName_.c_str());
        std::unique_ptr<rpc::Server> server;
        if (created) {
            rpc::ServerBuilder builder(stubsProvider_->rpc());
            builder.RegisterService(service.get());
            QEN_LOG(5).put("[%s] %s Registered Service", appName_.c_str(), op);
            server = builder.BuildStarted();
        }
        if (!snHost) {
            QEN_LOG(5).put("[%s] CreateAppSpecificInstance Build Started", appName_.c_str());
        }
        // The server is built and started before the lock is taken, and the lock covers just the
        // change of members, so senders waiting in AppSpecific are not held up by the start.
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        aggService_ = service;
        if (server) {
            // The order matters: the builder was given a raw service pointer, and servedService_
            // keeps that service alive. An old server must therefore be destroyed before
            // servedService_ is overwritten.
            rpcServer_.reset();
            servedService_ = service;
            rpcServer_ = std::move(server);
        }
        appSpecific_ = layer;
    } else {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        appSpecific_.reset();
    }
    int64_t periodMs = appName_ == "SwitchingVertical" ? kSwitchingPurgePeriodMs : kPurgePeriodMs;
    boost::weak_ptr<QenClientSNPrivate> weak = WeakThis();
    TimerHandlePtr timer = stubsProvider_->timers().ScheduleRepeated(
        periodMs * kNsPerMs, [weak]() { PurgeStaleCallHandles(weak); }, TimerOptions::Default);
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        // An earlier call may have left a timer. It is released before the assignment, so that two
        // purge timers do not run side by side.
        CancelAndRelease(purgeTimer_);
        purgeTimer_ = timer;
    }
    QEN_LOG(4).put("[%s] CreateAppSpecificInstance End (QEN_CLIENT_PURGE_TIMER: %d)", appName_.c_str(),
                   static_cast<int>(periodMs));
}

// Serves AggSvcHostService and uses a QenClientAggService layer. RegisterSN calls this for a
// client whose own stubs are for AggSvcMpService.
template <class Stub>
void QenClientSNPrivate<Stub>::CreateAppSpecificInstance(boost::shared_ptr<QenClient> self) {
    CreateLayer<AggSvcHostService>(std::move(self), false);
}

// The mirror image of CreateAppSpecificInstance: serves AggSvcMpService with a
// QenClientMpAggService layer, while RegisterSNHost gives the client stubs for AggSvcHostService.
template <class Stub>
void QenClientSNPrivate<Stub>::CreateSNHostAppSpecificInstance(boost::shared_ptr<QenClient> self) {
    CreateLayer<AggSvcMpService>(std::move(self), true);
}

// Timer callback. The promoted pointer keeps the client alive until the purge returns, and the
// timer may fire harmlessly after the layer was released, since an empty layer is skipped.
template <class Stub>
void QenClientSNPrivate<Stub>::PurgeStaleCallHandles(const boost::weak_ptr<QenClientSNPrivate>& weak) {
    QEN_LOG(5).put("PurgeStaleCallHandles Begin");
    boost::shared_ptr<QenClientSNPrivate> self = weak.lock();
    if (!self) {
        QEN_LOG(3).put("QenClientSNPrivate has been destroyed already");
        return;
    }
    if (auto layer = self->AppSpecific()) layer->PurgeStaleCallHandles();
    QEN_LOG(5).put("[%s] PurgeStaleCallHandles End", self->appName_.c_str());
}

// Swaps the layer and service into locals under the lock, then unregisters and drops them outside
// it. rpcServer_ and servedService_ are left alone, so a server started by this client goes on
// running with its service alive.
template <class Stub>
void QenClientSNPrivate<Stub>::ReleaseAppSpecificInstance() {
    QEN_LOG(5).put("[%s] ReleaseAppSpecificInstance ", appName_.c_str());
    boost::shared_ptr<QenClientAppSpecific> layer;
    boost::shared_ptr<rpc::ServiceBase> service;
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        CancelAndRelease(purgeTimer_);
        service.swap(aggService_);
        layer.swap(appSpecific_);
    }
    if (layer) {
        // Which of the two create methods made the layer is not recorded, so both services are
        // asked to unregister it.
        AggSvcHostService::Unregister(layer, appName_);
        AggSvcMpService::Unregister(layer, appName_);
    }
    // The layer holds a reference back to this client: it goes outside the lock.
}

// ---------------------------------------------------------------------------------------------------------------
// Sending.

template <class Stub>
boost::optional<Stub> QenClientSNPrivate<Stub>::getSNStub(const std::string& uuid) {
    QEN_LOG(5).put("[%s] getSNStub SN: (%s)", appName_.c_str(), uuid.c_str());
    boost::optional<Stub> stub;
    {
        // The stub is copied out, so the lock is free again before the caller sends on it, and a
        // stream that goes down meanwhile can erase the map entry.
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        auto it = stubMap_.find(uuid);
        // Uses find and not operator[], which would insert an empty entry for an unknown peer.
        // That entry would count in stubMap_.size() and upset the comparison with ExpectedPeers.
        if (it != stubMap_.end() && it->second) stub = it->second;
    }
    QEN_LOG(5).put("[%s] getSNStub End, SN: (%s), exist (%s)", appName_.c_str(), uuid.c_str(), stub ? "true" : "false");
    return stub;
}

// Gives the id sent as client id with each message and used when stubs are created. It is an empty
// string when there is no proxy client.
template <class Stub>
std::string QenClientSNPrivate<Stub>::getLocalUuidStr() {
    QEN_LOG(5).put("[%s] QenClientSNPrivate getLocalUuidStr", appName_.c_str());
    return snProxyClient_ ? snProxyClient_->getSNUuidStr() : std::string();
}

// Returns 0 once the message has been handed to the peer's stub, which says nothing about the
// peer's answer. With no stub for the peer it deletes the observer and returns -1, so the caller
// must not touch or delete the observer after a failure. The last argument is ignored.
template <class Stub>
int QenClientSNPrivate<Stub>::RpcMsgHandler(const GenericUnifiedMsg& msg, std::string& uuid, RpcCallObserver* observer,
                                            uint32_t) {
    QEN_LOG(4).put("[%s] RpcMsgHandler Send message to SN (%s)", appName_.c_str(), uuid.c_str());
    boost::optional<Stub> stub = getSNStub(uuid);
    if (!stub) {
        QEN_LOG(4).put("[%s] RpcMsgHandler for SN (%s) has invalid stub", appName_.c_str(), uuid.c_str());
        delete observer;
        return -1;
    }
    rpc::ClientContext context;
    context.set_client_id(getLocalUuidStr());
    stub->RpcMsgHandler(context, msg, observer);
    return 0;
}

// Follows the same contract as RpcMsgHandler for calls without a reply value: the observer is
// deleted here when there is no stub, and 0 means just that the stub took the call.
template <class Stub>
int QenClientSNPrivate<Stub>::MsgHandler(const GenericUnifiedMsg& msg, std::string& uuid, VoidCallObserver* observer) {
    boost::optional<Stub> stub = getSNStub(uuid);
    if (!stub) {
        QEN_LOG(4).put("[%s] MsgHandler : Invalid stub for SN (%s)", appName_.c_str(), uuid.c_str());
        delete observer;
        return -1;
    }
    rpc::ClientContext context;
    context.set_client_id(getLocalUuidStr());
    stub->MsgHandler(context, msg, observer);
    return 0;
}

// Picks a layer method by message type and persona. Types 4, 8, 10 and 12 are sent to the given
// peer; types 9 and 11 are responses, for which uuid is ignored. Type 10 with persona 1 becomes
// SendMsgToSN(msg, uuid), and type 11 with persona 2 becomes RespondMsg(msg). A null message, a
// missing layer or another type gives -1.
template <class Stub>
int QenClientSNPrivate<Stub>::SendMsgViaSNProxy(rmqClientMessage* msg, const std::string& uuid) {
    if (!msg) return -1;
    QEN_LOG(4).put("[%s] SendMsgViaSNProxy: SN (%s) Message (%d)", appName_.c_str(), uuid.c_str(),
                   static_cast<int>(msg->type));
    boost::shared_ptr<QenClientAppSpecific> layer = AppSpecific();
    switch (msg->type) {
        case 4:
        case 8:
        case 10:
        case 12:
            if (!layer) return -1;
            return persona_ == 1 ? layer->SendMsgToSN(msg, uuid) : layer->SendMsg(msg, uuid);
        case 9:
        case 11:
            if (!layer) return -1;
            return persona_ == 1 ? layer->RespondMsgToSN(msg) : layer->RespondMsg(msg);
        default:
            QEN_LOG(4).put("[%s] QenClientSNPrivate SendMsgViaSNProxy: Unsupported message (%d)", appName_.c_str(),
                           static_cast<int>(msg->type));
            return -1;
    }
}

// Either pointer may be null. A part that is not set reads as 0 and the result is true even then,
// so a caller has to recognise an unknown version by its zeros.
template <class Stub>
bool QenClientSNPrivate<Stub>::GetMpVersionSNQenClient(uint32_t* major, uint32_t* minor) {
    QEN_LOG(5).put("[%s] GetMpVersionSNQenClient: Entered", appName_.c_str());
    std::lock_guard<std::mutex> lock(mpVersionMutex_);
    if (major) *major = mpVersion_.has_major() ? mpVersion_.major() : 0;
    if (minor) *minor = mpVersion_.has_minor() ? mpVersion_.minor() : 0;
    return true;
}

// The caller holds snProxyLock_.
template <class Stub>
void QenClientSNPrivate<Stub>::AppInitHandshake() {
    QEN_LOG(5).put("[%s] QenClientSNPrivate AppInitHandshake - Begin", appName_.c_str());
    // A repeated handshake is just logged and then runs in full, so the success handling and the
    // registration ack happen again.
    if (appInitCompleted_.load()) {
        QEN_LOG(5).put("[%s] QenClientSNPrivate::Reinitialization while in initialized state", appName_.c_str());
    }
    HandleAppInitSuccess();
    // AppSpecific takes stubMapLock_, so the caller must have released that lock before it comes
    // here with snProxyLock_ held.
    if (auto layer = AppSpecific()) layer->SendRegistrationAckToVertical(true);
    QEN_LOG(5).put("[%s] QenClientSNPrivate AppInitHandshake : End", appName_.c_str());
}

// True until the full set of stubs exists. With two expected peers and one stream down it reports
// disconnected, although messages to the other peer can still be sent.
template <class Stub>
bool QenClientSNPrivate<Stub>::IsDisconnected() {
    boost::shared_lock<boost::shared_mutex> lock(stubMapLock_);
    return !allSNStubsCreated_;
}

// ---------------------------------------------------------------------------------------------------------------
// Stub-map maintenance.

template <class Stub>
void QenClientSNPrivate<Stub>::updateStubMap() {
    // Held through performUpdateStubMap, so that passes started by a proxy notice and by the rerun
    // timer follow one another and do not mix their changes.
    boost::unique_lock<boost::mutex> update(updateMutex_);
    QEN_LOG(5).put("[%s] updateStubMap", appName_.c_str());
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        // A pass is already waiting for in-flight creations. It reads the proxy's peer map when it
        // finally runs, so it covers this notice too.
        if (updateStubPending_) {
            QEN_LOG(4).put("[%s] updateStubMap: Already Pending", appName_.c_str());
            return;
        }
    }
    QEN_LOG(5).put("[%s] cleaning up for stubs", appName_.c_str());
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        // From here on, a finished creation or a fired retry sees the flag, gives up its work and
        // leaves inflightSet_. That is how the set drains and the waiting pass gets its turn.
        updateStubPending_ = true;
        // Also takes the cancelled peers out of inflightSet_. Left there, they would keep the pass
        // waiting for retries that are no longer going to happen.
        ClearTimerMap();
        stubRetryBudget_ = kStubRetryBudget;
    }
    performUpdateStubMap();
}

// Rerun timer callback. It calls performUpdateStubMap directly, because updateStubPending_ is
// still set and updateStubMap would return at once.
template <class Stub>
void QenClientSNPrivate<Stub>::performUpdateStubMapCb(const boost::weak_ptr<QenClientSNPrivate>& weak) {
    boost::shared_ptr<QenClientSNPrivate> self = weak.lock();
    if (!self) {
        QEN_LOG(3).put("performUpdateStubMapCb: QenClientSNPrivate has been destroyed already");
        return;
    }
    QEN_LOG(5).put("[%s] In performUpdateStubMapCb()", self->appName_.c_str());
    boost::unique_lock<boost::mutex> update(self->updateMutex_);
    self->performUpdateStubMap();
}

// Does not block. It reports whether creations are outstanding, and the caller puts itself off
// with a timer when they are.
template <class Stub>
bool QenClientSNPrivate<Stub>::WaitForInfightStubCreateRequest() {
    QEN_LOG(4).put("[%s] WaitForInfightStubCreateRequest", appName_.c_str());
    boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
    if (inflightSet_.empty()) return false;
    QEN_LOG(4).put("[%s] Waiting for (%lu) stub creation request(s) to finish.", appName_.c_str(),
                   static_cast<unsigned long>(inflightSet_.size()));
    for (const auto& uuid : inflightSet_) {
        QEN_LOG(4).put("[%s] stub-creation pending for SN (%s)", appName_.c_str(), uuid.c_str());
    }
    return true;
}

// The caller holds updateMutex_.
template <class Stub>
void QenClientSNPrivate<Stub>::performUpdateStubMap() {
    // The pass must not start while an older creation is outstanding, or the two could work on the
    // same peer. updateStubPending_ stays set while the rerun timer is armed.
    if (WaitForInfightStubCreateRequest()) {
        QEN_LOG(4).put("[%s] performUpdateStubMap: Re-scheduling self on provider thread", appName_.c_str());
        boost::weak_ptr<QenClientSNPrivate> weak = WeakThis();
        TimerHandlePtr timer =
            stubsProvider_->timers().Schedule(kUpdateRerunMs * kNsPerMs, [weak]() { performUpdateStubMapCb(weak); });
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        updateTimer_ = timer;
        return;
    }
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        // Must come before the GetStub calls below, because StubCreateDone_ drops a stub that
        // arrives while the flag is set.
        updateStubPending_ = false;
    }
    std::map<std::string, bool> old;
    std::map<std::string, bool> current =
        snProxyClient_ ? snProxyClient_->GetSNUuidMap() : std::map<std::string, bool>();
    {
        boost::unique_lock<boost::shared_mutex> lock(snMapLock_);
        // The shared map is replaced in one step and the comparison works on local copies.
        // OnStreamDown reads snMap_ to tell whether a peer still belongs to the cluster.
        old.swap(snMap_);
        snMap_ = current;
    }
    for (const auto& entry : old) {
        // With old peers A and B and current peers B and C, A loses its stub and back-off here, B
        // is left alone, and C gets a creation in the loop further down.
        if (current.count(entry.first)) continue;
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        auto it = stubMap_.find(entry.first);
        if (it != stubMap_.end()) {
            QEN_LOG(4).put("[%s] performUpdateStubMap: Removing stub for SN (%s)", appName_.c_str(),
                           entry.first.c_str());
            stubMap_.erase(it);
        }
        retryPolicies_.erase(entry.first);
    }

    // Tells whether a registration ack is due when no creation is started. With 4.1 stored, a
    // reported 4.1 gives false, while 4.2 is stored and gives true. If the version cannot be read
    // the result is true and the stored version stays as it is.
    bool changed;
    {
        boost::unique_lock<boost::shared_mutex> proxy(snProxyLock_);
        uint32_t major = 0, minor = 0;
        if (!GetSNMpVersion(&major, &minor)) {
            changed = true;
        } else {
            std::lock_guard<std::mutex> version(mpVersionMutex_);
            bool same = mpVersion_.has_major() && mpVersion_.has_minor() && mpVersion_.major() == major &&
                        mpVersion_.minor() == minor;
            // A reported 0.0 counts as no news, so it does not overwrite a version stored earlier.
            if ((major == 0 && minor == 0) || same) {
                changed = false;
                QEN_LOG(5).put("[%s] performUpdateStubMap Prod version unchanged (%s)", appName_.c_str(),
                               mpVersion_.ShortDebugString().c_str());
            } else {
                mpVersion_.set_major(major);
                mpVersion_.set_minor(minor);
                QEN_LOG(4).put("[%s] performUpdateStubMap New Prod version (%s)", appName_.c_str(),
                               mpVersion_.ShortDebugString().c_str());
                changed = true;
            }
        }
    }

    bool started = false;
    for (const auto& entry : current) {
        const std::string& peer = entry.first;
        {
            boost::shared_lock<boost::shared_mutex> lock(stubMapLock_);
            // A peer that already has an entry keeps its stub and its stream, so running a pass
            // twice with the same peer map starts nothing new.
            if (stubMap_.count(peer)) continue;
        }
        QEN_LOG(4).put("[%s] performUpdateStubMap: New SN/SNHost (%s)", appName_.c_str(), peer.c_str());
        {
            boost::unique_lock<boost::shared_mutex> proxy(snProxyLock_);
            // A new peer reopens the init phase. The handshake runs again from StubCreateDone_
            // once the stub count is complete.
            appInitCompleted_.store(false);
        }
        {
            boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
            allSNStubsCreated_ = false;
            // An existing policy is kept, so a peer that is still failing does not fall back to
            // the start of its back-off because of an update notice.
            if (!retryPolicies_.count(peer)) retryPolicies_.emplace(peer, NewPeerBackOff());
        }
        QEN_LOG(4).put("[%s] performUpdateStubMap: Calling GetStub for SN (%s)", appName_.c_str(), peer.c_str());
        // Called with stubMapLock_ released, since GetStub takes it.
        GetStub(peer);
        started = true;
    }
    {
        boost::unique_lock<boost::shared_mutex> proxy(snProxyLock_);
        // If a creation was started, the ack is left to AppInitHandshake, which sends it when the
        // stubs are complete. It is sent here just when the version changed, no creation was
        // needed and at least one peer is listed.
        if (changed && !started && !current.empty()) {
            QEN_LOG(4).put("[%s] performUpdateStubMap Sending reg ack", appName_.c_str());
            if (auto layer = AppSpecific()) layer->SendRegistrationAckToVertical(true);
        }
    }
    QEN_LOG(5).put("[%s] performUpdateStubMap End", appName_.c_str());
}

// Starts one asynchronous attempt and returns. The outcome arrives in StubCreateDone, and further
// attempts come from this class's timers and not from the factory. The caller must not hold
// stubMapLock_.
template <class Stub>
void QenClientSNPrivate<Stub>::GetStub(const std::string& uuid) {
    QEN_LOG(5).put("[%s] QenClientSNPrivate GetStub (%s)", appName_.c_str(), uuid.c_str());
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        // Inserted before the request, because StubCreateDone_ discards a stub whose peer is not
        // in the set and the answer may come quickly. On a retry the peer is normally still there,
        // and a second insert changes nothing.
        inflightSet_.insert(uuid);
    }
    boost::weak_ptr<QenClientSNPrivate> weak = WeakThis();
    stubsProvider_->rpc().stub_factory().template CreateStub<Stub>(
        getLocalUuidStr(), "pyr://" + uuid, rpc::ClientContext(), CreatorRetryPolicy(), -1, rpc::RpcChannelOptions(),
        [weak, uuid](const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
            StubCreateDone(weak, uuid, stub, status);
        });
    QEN_LOG(5).put("[%s] QenClientSNPrivate GetStub: Stub creation scheduled for SN (%s)", appName_.c_str(),
                   uuid.c_str());
}

// Factory callback. It promotes the weak reference and holds it while StubCreateDone_ runs, so the
// client cannot be destroyed halfway through.
template <class Stub>
void QenClientSNPrivate<Stub>::StubCreateDone(const boost::weak_ptr<QenClientSNPrivate>& weak, const std::string& uuid,
                                              const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
    boost::shared_ptr<QenClientSNPrivate> self = weak.lock();
    if (!self) {
        QEN_LOG(3).put("StubCreateDone: QenClientSNPrivate has been destroyed already (%s)", uuid.c_str());
        return;
    }
    QEN_LOG(5).put("[%s] In StubCreateDone() (%s)", self->appName_.c_str(), uuid.c_str());
    self->StubCreateDone_(uuid, stub, status);
}

// Handles both outcomes of an attempt. A new stub is saved unless it has been overtaken by a
// clean-up or a pending update. A failure leads to a delayed retry, an immediate one when the
// retry budget is used up, or none while the proxy is unreachable. It must be entered without
// stubMapLock_ held.
template <class Stub>
void QenClientSNPrivate<Stub>::StubCreateDone_(const std::string& uuid, const boost::optional<Stub>& stub,
                                               rpc::StubCreationStatus status) {
    QEN_LOG(5).put("[%s] QenClientSNPrivate::StubCreateDone_ (%s)", appName_.c_str(), uuid.c_str());
    if (status == 0 && stub) {
        QEN_LOG(4).put("[%s] QenClientSNPrivate::StubCreateDone_: Stub creation successful for sn (%s)",
                       appName_.c_str(), uuid.c_str());
        {
            boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
            // Happens even if the stub is dropped below: the peer did answer, so its next failure
            // starts the back-off afresh.
            retryPolicies_[uuid].Reset();
        }
        QEN_LOG(4).put("[%s] Stub created for SN (%s).", appName_.c_str(), uuid.c_str());
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        // CleanUpForStubs empties the set while attempts may still be running, so a missing peer
        // means this stub belongs to a connection that was given up.
        if (!inflightSet_.count(uuid)) {
            QEN_LOG(4).put("[%s] Dropping Stub for SN (%s), uuid not in in-flight set.", appName_.c_str(),
                           uuid.c_str());
            return;
        }
        // Leaving the set lets the waiting pass go on, and that pass starts a new creation if the
        // peer is still listed and has no stub.
        if (updateStubPending_) {
            QEN_LOG(4).put("[%s] Dropping Stub for SN (%s), update stub is pending.", appName_.c_str(), uuid.c_str());
            RemoveSNUuidFromInflightSet(uuid);
            return;
        }
        RemoveSNUuidFromInflightSet(uuid);
        boost::optional<Stub>& saved = stubMap_[uuid];
        saved = stub;
        boost::weak_ptr<QenClientSNPrivate> weak = WeakThis();
        // The handler goes on the copy kept in the map. stubMapLock_ is still held, so a stream
        // loss reported from another thread waits in OnStreamDown until the entry is complete.
        saved->SetOnStreamDown([uuid, weak](rpc::CloseReason reason) { OnStreamDown_(uuid, weak, reason); });
        QEN_LOG(4).put("[%s] Stub saved for SN (%s).", appName_.c_str(), uuid.c_str());
        // With two expected peers, the first stub makes the size 1 and nothing more happens; the
        // second makes it 2 and starts the handshake.
        if (stubMap_.size() == ExpectedPeers()) {
            QEN_LOG(4).put("[%s] StubCreateDone_: All SN stubs created", appName_.c_str());
            allSNStubsCreated_ = true;
            // snProxyLock_ comes before stubMapLock_ in the lock order, and AppInitHandshake takes
            // stubMapLock_ again through AppSpecific. Keeping the lock here would deadlock.
            lock.unlock();
            {
                boost::unique_lock<boost::shared_mutex> proxy(snProxyLock_);
                SetConnState(STATE_CONNECTED);
                AppInitHandshake();
            }
            GetQenClientAllSNAppsConnected();
        }
        return;
    }

    QEN_LOG(5).put("[%s] QenClientSNPrivate::StubCreateDone_: Stub creation failed for sn (%s)", appName_.c_str(),
                   uuid.c_str());
    // Without a forwarding connection no retry is armed. The peer leaves the in-flight set, and a
    // later update pass starts it again if it is still listed.
    if (!IsSNProxyConnected() || !snProxyClient_ || !snProxyClient_->IsConnectedForForwarding()) {
        QEN_LOG(4).put("[%s] Not connected with SNProxy. Not re-trying stub creation for SN (%s).", appName_.c_str(),
                       uuid.c_str());
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        RemoveSNUuidFromInflightSet(uuid);
        return;
    }
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        // The budget is shared by all peers of this client and not counted per peer. Starting from
        // 3, two failures leave 2 and 1 and may arm timers; the third reaches 0, refills the
        // budget and calls GetStub at once without a delay.
        --stubRetryBudget_;
        if (stubRetryBudget_ > 0) {
            if (!inflightSet_.count(uuid)) {
                QEN_LOG(4).put("[%s] Not re-trying Stub creation for SN (%s), uuid not in in-flight set.",
                               appName_.c_str(), uuid.c_str());
            } else if (updateStubPending_) {
                QEN_LOG(4).put("[%s] Not re-trying Stub creation for SN (%s), update stub is pending.",
                               appName_.c_str(), uuid.c_str());
                // As with a dropped stub, the peer must leave the set or the pending update would
                // go on waiting.
                RemoveSNUuidFromInflightSet(uuid);
            } else if (!timer_map_.count(uuid)) {
                QEN_LOG(4).put("[%s] QenClientSNPrivate::StubCreateDone_: Starting timer for retry. SN (%s)",
                               appName_.c_str(), uuid.c_str());
                auto policy = retryPolicies_.find(uuid);
                // The policy may be missing if an update pass erased it when the peer left the
                // proxy's map. A default one then takes its place.
                if (policy == retryPolicies_.end()) policy = retryPolicies_.emplace(uuid, RetryPolicy()).first;
                int64_t delay = policy->second.NextDelay();
                // A spent policy keeps the last delay rather than never retrying.
                if (delay < 0) delay = 5000;
                boost::weak_ptr<QenClientSNPrivate> weak = WeakThis();
                // The handle is stored while stubMapLock_ is held, so a timer that fires at once
                // cannot look for its entry in GetStub_ before it exists. The peer stays in
                // inflightSet_ while the timer is armed, which makes an update pass count it as
                // outstanding. A delay of 5000 ms is scheduled as 5000000000 ns.
                timer_map_[uuid] =
                    stubsProvider_->timers().Schedule(delay * kNsPerMs, [uuid, weak]() { GetStub_(uuid, weak); });
            } else {
                QEN_LOG(4).put("[%s] Timer for SN (%s) already present in timer_map_", appName_.c_str(), uuid.c_str());
            }
            return;
        }
        stubRetryBudget_ = kStubRetryBudget;
    }
    // Outside the block above because GetStub takes stubMapLock_ itself.
    GetStub(uuid);
}

// Retry timer callback. It removes its own entry from timer_map_, without which the next failure
// would find a timer present and arm none. It then starts a new attempt, or takes the peer out of
// the in-flight set if an update is pending or the proxy is not connected.
template <class Stub>
void QenClientSNPrivate<Stub>::GetStub_(const std::string& uuid, const boost::weak_ptr<QenClientSNPrivate>& weak) {
    boost::shared_ptr<QenClientSNPrivate> self = weak.lock();
    if (!self) {
        QEN_LOG(3).put("QenClientSNPrivate has been destroyed already");
        return;
    }
    QEN_LOG(5).put("[%s] GetStub_ for SN (%s).", self->appName_.c_str(), uuid.c_str());
    // Read before stubMapLock_ is taken, so the proxy state is not queried while the innermost
    // lock is held.
    bool connected = self->IsSNProxyConnected();
    {
        boost::unique_lock<boost::shared_mutex> lock(self->stubMapLock_);
        auto it = self->timer_map_.find(uuid);
        if (it != self->timer_map_.end()) {
            self->timer_map_.erase(it);
        } else {
            QEN_LOG(4).put("[%s] GetStub_ Timer for SN (%s) is not present in timer_map_", self->appName_.c_str(),
                           uuid.c_str());
        }
        if (connected && self->updateStubPending_) {
            QEN_LOG(4).put("[%s] GetStub_ SN (%s), update stub pending.", self->appName_.c_str(), uuid.c_str());
            self->RemoveSNUuidFromInflightSet(uuid);
            return;
        }
        if (!connected) {
            QEN_LOG(4).put("[%s] GetStub_ SN (%s), not connected to SNProxy.", self->appName_.c_str(), uuid.c_str());
            self->RemoveSNUuidFromInflightSet(uuid);
            return;
        }
    }
    self->GetStub(uuid);
}

// Callback installed on each saved stub. It carries the peer's uuid because the close reason alone
// does not say which stream ended.
template <class Stub>
void QenClientSNPrivate<Stub>::OnStreamDown_(const std::string& uuid, const boost::weak_ptr<QenClientSNPrivate>& weak,
                                             rpc::CloseReason reason) {
    QEN_LOG(5).put("OnStreamDown_ for SN (%s), reason (%s)", uuid.c_str(), rpc::CloseReasonToCStr(reason));
    boost::shared_ptr<QenClientSNPrivate> self = weak.lock();
    if (!self) {
        QEN_LOG(3).put("OnStreamDown_: QenClientSNPrivate has been destroyed already");
        return;
    }
    self->OnStreamDown(uuid, reason);
}

// Drops the peer's stub, tells the layer when no stub is left, and then decides whether to
// reconnect. The decisions use values copied under stubMapLock_, because the later steps take
// other locks and GetStub takes that one again.
template <class Stub>
void QenClientSNPrivate<Stub>::OnStreamDown(const std::string& uuid, rpc::CloseReason reason) {
    const char* why = rpc::CloseReasonToCStr(reason);
    QEN_LOG(4).put("[%s] OnStreamDown for SN (%s), reason (%s)", appName_.c_str(), uuid.c_str(), why);
    bool last = false;
    bool pending;
    boost::optional<Stub> dropped;
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        timer_map_.erase(uuid);
        auto it = stubMap_.find(uuid);
        if (it != stubMap_.end()) {
            // Destroyed outside the lock: the stub's channel may report to the runtime.
            dropped.swap(it->second);
            stubMap_.erase(it);
            // True when the last stub has just gone, and also when a stream ends for a peer
            // without an entry while the map is already empty.
            last = stubMap_.empty();
        } else if (stubMap_.empty()) {
            last = true;
        }
        allSNStubsCreated_ = false;
        stubRetryBudget_ = kStubRetryBudget;
        // Copied under the lock so that it can be tested after the notices below without taking
        // the lock again.
        pending = updateStubPending_;
    }
    dropped.reset();
    if (last) {
        {
            // Released before snProxyLock_ is taken, so the two locks are not nested.
            boost::unique_lock<boost::shared_mutex> conn(rmqLock_);
            connState_ = STATE_INIT;
        }
        boost::unique_lock<boost::shared_mutex> proxy(snProxyLock_);
        // The close goes out just when no stub remains. Losing one of two peers sends none,
        // although IsDisconnected then already returns true.
        if (auto layer = AppSpecific()) layer->SendCloseToVertical(true);
        appInitCompleted_.store(false);
    }
    // The waiting pass finds this peer without a stub and starts a creation if it is still listed,
    // so a second one here would compete with it.
    if (pending) {
        QEN_LOG(4).put("[%s] OnStreamDown SN (%s), not re-trying : updateStubMap pending.", appName_.c_str(),
                       uuid.c_str());
        return;
    }
    int32_t code = static_cast<int32_t>(reason);
    // For these two reasons the stub stays dropped and no reconnect is started from here.
    if (code == 5 || code == 6) {
        QEN_LOG(4).put("[%s] OnStreamDown for SN (%s), reason (%s): Nothing to do for stream down", appName_.c_str(),
                       uuid.c_str(), why);
        return;
    }
    {
        boost::shared_lock<boost::shared_mutex> lock(snMapLock_);
        // Both conditions are needed: reason 4 for a peer that is still in snMap_ goes on to the
        // reconnect below.
        if (!snMap_.count(uuid) && code == 4) {
            QEN_LOG(4).put("[%s] OnStreamDown for SN (%s), reason (%s): SN was removed from cluster", appName_.c_str(),
                           uuid.c_str(), why);
            return;
        }
    }
    if (IsSNProxyConnected() && snProxyClient_ && snProxyClient_->IsConnectedForForwarding()) {
        // The first reconnect attempt is immediate; the back-off applies if it fails.
        GetStub(uuid);
    } else {
        QEN_LOG(4).put("[%s] OnStreamDown SN (%s), not connected to SNProxy.", appName_.c_str(), uuid.c_str());
    }
}

// The caller holds stubMapLock_.
template <class Stub>
void QenClientSNPrivate<Stub>::RemoveSNUuidFromInflightSet(const std::string& uuid) {
    // A peer that is not in the set is just logged, so callers need not check first.
    if (!inflightSet_.erase(uuid)) {
        QEN_LOG(4).put("[%s] RemoveSNUuidFromInflightSet (%s) is not present in inflight set", appName_.c_str(),
                       uuid.c_str());
    }
}

// The caller holds stubMapLock_ (the destructor excepted).
template <class Stub>
void QenClientSNPrivate<Stub>::ClearTimerMap() {
    QEN_LOG(5).put("[%s] ClearTimerMap (%lu)", appName_.c_str(), static_cast<unsigned long>(timer_map_.size()));
    // Ends with both the timer map and its peers' in-flight marks gone. Creations already handed
    // to the factory have no timer, so they stay in inflightSet_ and are what an update pass waits
    // for.
    while (!timer_map_.empty()) {
        auto it = timer_map_.begin();
        // Copied because erasing the entry destroys the key, which is still needed for the
        // in-flight set.
        std::string uuid = it->first;
        if (it->second) it->second->Cancel();
        timer_map_.erase(it);
        RemoveSNUuidFromInflightSet(uuid);
    }
}

// Called by HandleSNProxyDisconnected with snProxyLock_ held.
template <class Stub>
void QenClientSNPrivate<Stub>::CleanUpForStubs() {
    QEN_LOG(5).put("[%s] CleanUpForStubs", appName_.c_str());
    boost::unordered_map<std::string, boost::optional<Stub>> stubs;
    boost::shared_ptr<QenClientAppSpecific> layer;
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        allSNStubsCreated_ = false;
        ClearTimerMap();
        // Moved to a local so that the stubs are destroyed after the lock is released, as a
        // closing channel may report back.
        stubs.swap(stubMap_);
        stubRetryBudget_ = kStubRetryBudget;
        if (!inflightSet_.empty()) {
            QEN_LOG(5).put("[%s] in-flight set size (%lu)", appName_.c_str(),
                           static_cast<unsigned long>(inflightSet_.size()));
            // The loop works on a copy because RemoveSNUuidFromInflightSet erases from the set,
            // which would invalidate the iterator.
            std::vector<std::string> list(inflightSet_.begin(), inflightSet_.end());
            QEN_LOG(5).put("[%s] in-flight list size (%lu)", appName_.c_str(), static_cast<unsigned long>(list.size()));
            for (const auto& peer : list) {
                QEN_LOG(5).put("[%s] Removing (%s)", appName_.c_str(), peer.c_str());
                // Once the peer is out of the set, StubCreateDone_ discards a stub that arrives
                // late, unless a newer GetStub has put the peer back.
                RemoveSNUuidFromInflightSet(peer);
            }
        }
        // Read directly, since AppSpecific would try to take stubMapLock_ a second time.
        layer = appSpecific_;
    }
    stubs.clear();
    // Runs after stubMapLock_ is released but still under the caller's snProxyLock_, so the layer
    // must not take that lock here.
    if (layer) layer->PurgeCallHandleMap();
    QEN_LOG(5).put("[%s] CleanUpForStubs Done", appName_.c_str());
}

// ---------------------------------------------------------------------------------------------------------------
// Test support.

template <class Stub>
boost::shared_ptr<QenClientAppSpecific> QenClientSNPrivate<Stub>::AppSpecificForTest() {
    return AppSpecific();
}

template <class Stub>
size_t QenClientSNPrivate<Stub>::StubCountForTest() {
    boost::shared_lock<boost::shared_mutex> lock(stubMapLock_);
    return stubMap_.size();
}

// Counts peers waiting for a retry timer as well as those whose creation is running.
template <class Stub>
size_t QenClientSNPrivate<Stub>::InflightCountForTest() {
    boost::shared_lock<boost::shared_mutex> lock(stubMapLock_);
    return inflightSet_.size();
}

template <class Stub>
size_t QenClientSNPrivate<Stub>::TimerCountForTest() {
    boost::shared_lock<boost::shared_mutex> lock(stubMapLock_);
    return timer_map_.size();
}

template <class Stub>
int32_t QenClientSNPrivate<Stub>::StubRetryBudgetForTest() {
    boost::shared_lock<boost::shared_mutex> lock(stubMapLock_);
    return stubRetryBudget_;
}

template <class Stub>
bool QenClientSNPrivate<Stub>::UpdatePendingForTest() {
    boost::shared_lock<boost::shared_mutex> lock(stubMapLock_);
    return updateStubPending_;
}

template <class Stub>
TimerHandlePtr QenClientSNPrivate<Stub>::PurgeTimerForTest() {
    boost::shared_lock<boost::shared_mutex> lock(stubMapLock_);
    return purgeTimer_;
}

// False as well for a client whose service Init returned false, since no server was built for it.
template <class Stub>
bool QenClientSNPrivate<Stub>::HasServerForTest() {
    boost::shared_lock<boost::shared_mutex> lock(stubMapLock_);
    return static_cast<bool>(rpcServer_);
}

// Runs the real stream-down path on the calling thread, including the reconnect attempt, without a
// stub having to report anything.
template <class Stub>
void QenClientSNPrivate<Stub>::StreamDownForTest(const std::string& uuid, rpc::CloseReason reason) {
    OnStreamDown(uuid, reason);
}

// The member functions are defined in this source file, so a client for another stub type needs
// its own instantiation here or it will not link.
template class QenClientSNPrivate<AggSvcHostServiceStub>;
template class QenClientSNPrivate<AggSvcMpServiceStub>;

// ---------------------------------------------------------------------------------------------------------------
// Construction and registration of the SmartNIC clients.

boost::shared_ptr<QenClient> QenClient::CreateSNClient(AsioPyrProvider& provider, RxCallback rxCallback,
                                                       const std::string& appName, const std::string& appType,
                                                       int32_t rmqInitParam, uint16_t port) {
    // An unaccepted app name or a missing proxy client gives an empty pointer, which callers must
    // check for.
    if (!IsAggSvcAppName(appName)) return {};
    boost::shared_ptr<SNProxyClientCommon> proxy = SNProxyClientCommon::getInstance();
    if (!proxy) return {};
    return boost::make_shared<QenClientSNPrivate<AggSvcMpServiceStub>>(
        provider, proxy->GetStubsProvider(), std::move(rxCallback), appName, appType, rmqInitParam, port);
}

// Differs from CreateSNClient in the stub type: this client calls AggSvcHostService on its peers.
// It returns an empty pointer under the same conditions.
boost::shared_ptr<QenClient> QenClient::CreateSNHostClient(AsioPyrProvider& provider, RxCallback rxCallback,
                                                           const std::string& appName, const std::string& appType,
                                                           int32_t rmqInitParam, uint16_t port) {
    if (!IsAggSvcAppName(appName)) return {};
    boost::shared_ptr<SNProxyClientCommon> proxy = SNProxyClientCommon::getInstance();
    if (!proxy) return {};
    return boost::make_shared<QenClientSNPrivate<AggSvcHostServiceStub>>(
        provider, proxy->GetStubsProvider(), std::move(rxCallback), appName, appType, rmqInitParam, port);
}

// Does nothing unless the node's persona is 2. registryLock is held over the creation and the
// layer set-up, so another thread that takes it does not find a client without its layer. The last
// two arguments are ignored.
void QenClient::RegisterSN(AsioPyrProvider& provider, RxCallback rxCallback, const std::string& appName,
                           const std::string& appType, int32_t rmqInitParam, uint16_t port, uint64_t, uint64_t) {
    if (NodePersona.load() != 2) return;
    QEN_LOG(4).put("%s Register SN qen client", appName.c_str());
    boost::unique_lock<boost::shared_mutex> lock(registryLock);
    boost::shared_ptr<QenClient> client =
        CreateSNClient(provider, std::move(rxCallback), appName, appType, rmqInitParam, port);
    // An empty result is stored too, so an entry in this map may hold a null pointer and replaces
    // an earlier client of the same name.
    snClients[appName] = client;
    // This has to wait until make_shared has returned, because arming the purge timer calls
    // WeakThis, which needs an owner.
    if (client) client->CreateAppSpecificInstance(client);
}

// Counterpart of RegisterSN for persona 1, with its own client map and the host variant of the
// layer. A node whose persona is neither 1 nor 2 registers neither kind of client.
void QenClient::RegisterSNHost(AsioPyrProvider& provider, RxCallback rxCallback, const std::string& appName,
                               const std::string& appType, int32_t rmqInitParam, uint16_t port, uint64_t, uint64_t) {
    if (NodePersona.load() != 1) return;
    QEN_LOG(4).put("%s Register SN Host qen client", appName.c_str());
    boost::unique_lock<boost::shared_mutex> lock(registryLock);
    boost::shared_ptr<QenClient> client =
        CreateSNHostClient(provider, std::move(rxCallback), appName, appType, rmqInitParam, port);
    snHostClients[appName] = client;
    if (client) client->CreateSNHostAppSpecificInstance(client);
}

}  // namespace pyr
