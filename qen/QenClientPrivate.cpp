/*
 * Keeps an RPC stub for the ZORs that the proxy client lists and sends messages through those
 * stubs. An update compares the old and new ZOR sets and sets timers; a timer leads through
 * GetStub_ and GetStub to StubCreateDone_, which stores the stub or schedules a retry. Once the
 * master's stub is stored, the app-init handshake starts. stubMapLock_ guards stubs, timers,
 * in-flight set and retry state, and zorMapLock_ guards the ZOR map. Where locks nest, the order
 * is updateMutex_ or tnProxyLock_, then stubMapLock_, then zorMapLock_.
 */
#include "qen/QenClientPrivate.h"

#include <boost/bind/bind.hpp>
#include <functional>
#include <vector>

#include "qen/QenClientAppSpecific.h"
#include "qen/QenLog.h"
#include "qen/TnProxyClientCommon.h"
#include "rpc/StubCreator.h"

namespace pyr {
namespace {

// Being 64-bit, this keeps the products below from overflowing: 300000 ms becomes 300000000000 ns,
// far beyond 32 bits.
constexpr int64_t kMs = 1000000;  // nanoseconds per millisecond
// Passed to CreateStub as it stands, unlike the timer delays, which are multiplied by kMs.
constexpr int64_t kCreatorTimeoutMs = 60000;
constexpr int64_t kUpdateRerunMs = 500;
constexpr int64_t kPurgePeriodMs = 300000;
constexpr int64_t kSwitchingPurgePeriodMs = 1800000;
constexpr int32_t kStubRetryBudget = 100;

// The delays of this policy go to ScheduleStubCreationWithLock, so they count in milliseconds.
RetryPolicy PerZorBackOff() { return RetryPolicy(1000, 10000, 2.0, 4294967295u); }
RetryPolicy CreatorRetryPolicy() { return RetryPolicy(1000000, 10000000, 2.0, 0); }

}  // namespace

// Keeps only the address of stubsProvider, which later runs the timers and the stub creation, so
// the provider must outlive this client. The base class gets the other provider.
template <class Stub>
QenClientPrivate<Stub>::QenClientPrivate(AsioPyrProvider& provider, AsioPyrProvider& stubsProvider,
                                         RxCallback rxCallback, const std::string& appName, const std::string& appType,
                                         int32_t rmqInitParam, uint16_t port, ErrorCallback errorCallback)
    : QenClient(provider, std::move(rxCallback), appName, appType, rmqInitParam, port, std::move(errorCallback)),
      stubsProvider_(&stubsProvider) {
    SetTnProxyClient(TnProxyClientCommon::getInstance());
}

// No weak pointer to this client can be locked any more, so ClearTimerMap may run here without
// stubMapLock_. A timer that still fires stops at its failed lock.
template <class Stub>
QenClientPrivate<Stub>::~QenClientPrivate() {
    QEN_LOG(5).put("QenClientPrivate [%s] Dtor", appName_.c_str());
    ClearTimerMap();
    CancelAndRelease(updateTimer_);
    CancelAndRelease(purgeTimer_);
}

// shared_from_this throws when no shared_ptr owns the object, so this must not be called from the
// constructor or destructor, nor on a client created on the stack.
template <class Stub>
boost::weak_ptr<QenClientPrivate<Stub>> QenClientPrivate<Stub>::WeakThis() {
    return boost::static_pointer_cast<QenClientPrivate<Stub>>(shared_from_this());
}

// The ZOR uuid is not part of the hash, so one client uses the same offset for all its ZORs, while
// clients on different hosts or of different types mostly get different ones.
template <class Stub>
size_t QenClientPrivate<Stub>::StubHash() {
    return std::hash<std::string>{}(getTnUuidStr() + appType_);
}

// Returns a copy, so the caller can go on using the layer after the lock is released, even if
// ReleaseAppSpecificInstance runs meanwhile. It may return null. Don't call it with stubMapLock_
// held, since that mutex is not recursive.
template <class Stub>
boost::shared_ptr<QenClientAppSpecific> QenClientPrivate<Stub>::AppSpecific() {
    boost::shared_lock<boost::shared_mutex> lock(stubMapLock_);
    return appSpecific_;
}

// ---------------------------------------------------------------------------------------------------------------
// Registration with the proxy client, app-specific instance and purge timer.

template <class Stub>
void QenClientPrivate<Stub>::OnTnProxyConnectedCb(const boost::weak_ptr<QenClient>& weak) {
    // The locked pointer keeps the client alive until the call returns; if the client is gone, the
    // notification is dropped. The two callbacks below work the same way.
    if (auto self = weak.lock()) self->OnTnProxyConnected();
}

template <class Stub>
void QenClientPrivate<Stub>::OnTnProxyDisconnectedCb(const boost::weak_ptr<QenClient>& weak,
                                                     pyr::rpc::CloseReason reason) {
    if (auto self = weak.lock()) self->OnTnProxyDisconnected(reason);
}

template <class Stub>
void QenClientPrivate<Stub>::UpdateStubMapCb(const boost::weak_ptr<QenClient>& weak) {
    if (auto self = weak.lock()) self->updateStubMap();
}

template <class Stub>
void QenClientPrivate<Stub>::RegisterWithTnProxyClient() {
    QEN_LOG(5).put("[%s] QenClientPrivate::RegisterWithTnProxyClient", appName_.c_str());
    if (!tnProxyClient_) return;
    // Weakly bound: a notification racing UnRegister must not reach a destroyed client.
    boost::weak_ptr<QenClient> weak = WeakSelf();
    // Callbacks are registered under the application name, so the proxy client tells applications
    // apart by that name.
    tnProxyClient_->SetTnProxyConnectionUp(appName_, [weak] { OnTnProxyConnectedCb(weak); });
    tnProxyClient_->SetTnProxyConnectionDown(
        appName_, [weak](pyr::rpc::CloseReason reason) { OnTnProxyDisconnectedCb(weak, reason); });
    // Applications with these two names get the connection callbacks but no stub-update callback,
    // so changes in the ZOR map do not reach updateStubMap by this route.
    if (appName_ != "SupportBundle" && appName_ != "UPGRADE") {
        tnProxyClient_->SetUpdateStubs(appName_, [weak] { UpdateStubMapCb(weak); });
    }
}

template <class Stub>
void QenClientPrivate<Stub>::CreateAppSpecificInstance(boost::shared_ptr<QenClient>) {
    QEN_LOG(5).put("[%s] CreateAppSpecificInstance Begin", appName_.c_str());
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        appSpecific_.reset();
    }
    // One application purges every 30 minutes (1800000 ms), the others every 5 minutes (300000
    // ms).
    int64_t period = appName_ == "SwitchingVertical" ? kSwitchingPurgePeriodMs : kPurgePeriodMs;
    // A strong pointer in a repeating timer would keep the client alive for as long as the timer
    // runs.
    boost::weak_ptr<QenClientPrivate> weak = WeakThis();
    TimerHandlePtr timer = stubsProvider_->timers().ScheduleRepeated(
        period * kMs, [weak] { PurgeStaleCallHandles(weak); }, TimerOptions::Default);
    // Cancels the timer of an earlier call, so that repeated calls leave a single purge timer
    // running.
    CancelAndRelease(purgeTimer_);
    purgeTimer_ = timer;
    QEN_LOG(4).put("[%s] CreateAppSpecificInstance End (QEN_CLIENT_PURGE_TIMER: %d)", appName_.c_str(),
                   static_cast<int>(period));
}

template <class Stub>
void QenClientPrivate<Stub>::ReleaseAppSpecificInstance() {
    QEN_LOG(5).put("[%s] ReleaseAppSpecificInstance ", appName_.c_str());
    // A purge that is already running holds its own reference to the layer; one that starts after
    // the swap below finds null and does nothing.
    CancelAndRelease(purgeTimer_);
    // Declared outside the locked block, so that if this is the last reference, the layer is
    // destroyed after stubMapLock_ is released. A destructor that needed the lock would otherwise
    // deadlock.
    boost::shared_ptr<QenClientAppSpecific> layer;
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        layer.swap(appSpecific_);
    }
}

template <class Stub>
void QenClientPrivate<Stub>::PurgeStaleCallHandles(const boost::weak_ptr<QenClientPrivate>& weak) {
    QEN_LOG(5).put("PurgeStaleCallHandles Begin");
    auto self = weak.lock();
    if (!self) {
        QEN_LOG(3).put("QenClientPrivate has been destroyed already");
        return;
    }
    if (auto layer = self->AppSpecific()) layer->PurgeStaleCallHandles();
    QEN_LOG(5).put("[%s] PurgeStaleCallHandles End", self->appName_.c_str());
}

// ---------------------------------------------------------------------------------------------------------------
// The ZOR set.

template <class Stub>
void QenClientPrivate<Stub>::updateStubMap() {
    // Held for the whole pass, so that two updates, or an update and the rerun from
    // performUpdateStubMapCb, never work on the ZOR sets at the same time.
    boost::mutex::scoped_lock update(updateMutex_);
    QEN_LOG(5).put("[%s] updateStubMap", appName_.c_str());
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        // The flag is still set here only if an earlier pass is waiting for in-flight creations.
        // Its rerun fetches the ZOR map afresh, so it also covers the change that caused this
        // call.
        if (updateStubPending_) {
            QEN_LOG(4).put("[%s] updateStubMap: Already Pending", appName_.c_str());
            return;
        }
    }
    QEN_LOG(5).put("[%s] cleaning up for stubs", appName_.c_str());
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        // From here on, GetStub_ and StubCreateDone_ give up their work and leave the in-flight
        // set instead of scheduling more, which lets the set drain.
        updateStubPending_ = true;
        // A ZOR waiting for a retry has both a timer and an in-flight entry. Both go here, so the
        // pass below waits only for creations that have really been sent.
        ClearTimerMap();
        stubRetryBudget_ = kStubRetryBudget;
    }
    // Runs without stubMapLock_ but with updateMutex_ held, so the callback must not call
    // updateStubMap, or it would deadlock.
    if (tnUuidCallback_) tnUuidCallback_(getTnUuidStr());
    performUpdateStubMap();
}

template <class Stub>
void QenClientPrivate<Stub>::performUpdateStubMapCb(const boost::weak_ptr<QenClientPrivate>& weak) {
    auto self = weak.lock();
    if (!self) {
        QEN_LOG(3).put("performUpdateStubMapCb: QenClientPrivate has been destroyed already");
        return;
    }
    QEN_LOG(5).put("[%s] In performUpdateStubMapCb()", self->appName_.c_str());
    // performUpdateStubMap takes no update lock itself and relies on its callers to hold it.
    boost::mutex::scoped_lock update(self->updateMutex_);
    self->performUpdateStubMap();
}

// Brings stubs and timers in line with the proxy client's ZOR map; the caller holds updateMutex_.
// For example, with A (master) and B before, and B (master) and C now, A loses its stub, B keeps
// its stub and gets a handshake after the loop, and C gets a creation timer.
template <class Stub>
void QenClientPrivate<Stub>::performUpdateStubMap() {
    // While a creation is out, nothing is changed and the pass runs again after 500 ms, as often
    // as needed. updateStubPending_ stays set in the meantime.
    if (WaitForInfightStubCreateRequest()) {
        QEN_LOG(4).put("[%s] performUpdateStubMap: Re-scheduling self on provider thread", appName_.c_str());
        boost::weak_ptr<QenClientPrivate> weak = WeakThis();
        TimerHandlePtr timer =
            stubsProvider_->timers().Schedule(kUpdateRerunMs * kMs, [weak] { performUpdateStubMapCb(weak); });
        // Kept so that the destructor can cancel the rerun.
        updateTimer_ = timer;
        return;
    }
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        // Must be cleared before timers are set below, because GetStub_ drops its creation while
        // the flag is set.
        updateStubPending_ = false;
    }
    std::map<std::string, bool> oldSet;
    // Without a proxy client the new set is empty, so the loop below removes the stubs of all ZORs
    // known so far.
    std::map<std::string, bool> newSet = tnProxyClient_ ? tnProxyClient_->GetZorMap() : std::map<std::string, bool>();
    {
        // Old and new sets are copied out under one lock, and the comparison then works on the
        // copies, so zorMapLock_ is never held while stubMapLock_ is taken.
        boost::unique_lock<boost::shared_mutex> lock(zorMapLock_);
        oldSet = zorMap_;
        zorMap_ = newSet;
    }
    for (const auto& [uuid, master] : oldSet) {
        (void)master;
        if (newSet.count(uuid)) continue;
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        if (stubMap_.count(uuid)) {
            QEN_LOG(4).put("[%s] performUpdateStubMap: Removing stub for ZOR (%s)", appName_.c_str(), uuid.c_str());
            stubMap_.erase(uuid);
        }
        // A ZOR that comes back later starts with a fresh back-off.
        retryPolicies_.erase(uuid);
    }

    bool startHandshake = false;
    // Voids handshake progress made with the previous master: the new sequence number makes an
    // older attempt stale for IsAppInitSeqCurrent. The two locks are taken one after the other,
    // not nested.
    auto newMaster = [this] {
        GetNewAppInitSequenceNumber();
        {
            boost::unique_lock<boost::shared_mutex> lock(tnProxyLock_);
            appInitCompleted_.store(false);
        }
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        masterStubReady_ = 0;
    };
    for (const auto& [uuid, master] : newSet) {
        bool hasStub;
        {
            boost::shared_lock<boost::shared_mutex> lock(stubMapLock_);
            auto it = stubMap_.find(uuid);
            // An entry that holds an empty optional counts as no stub.
            hasStub = it != stubMap_.end() && it->second;
        }
        auto old = oldSet.find(uuid);
        // A ZOR that was not in the old set counts as not having been master.
        bool wasMaster = old != oldSet.end() && old->second;
        if (hasStub) {
            if (!master) continue;
            if (!wasMaster) {
                QEN_LOG(4).put("[%s] performUpdateStubMap: New Master ZOR (%s)", appName_.c_str(), uuid.c_str());
                newMaster();
                startHandshake = true;
            } else {
                QEN_LOG(4).put("[%s] performUpdateStubMap: No Mastership change.", appName_.c_str());
            }
            continue;
        }
        // No handshake is requested here, as there is no stub to send it through; StubCreateDone_
        // starts it when the stub arrives.
        if (master) {
            QEN_LOG(4).put("[%s] performUpdateStubMap: New Master ZOR (%s)", appName_.c_str(), uuid.c_str());
            newMaster();
        }
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        // An existing policy is kept, so a ZOR that has been failing goes on with its longer
        // delays.
        if (!retryPolicies_.count(uuid)) retryPolicies_.emplace(uuid, PerZorBackOff());
        // Gives 1000 to 4999 ms. A hash of 12345678, for instance, leaves 1678 and so a delay of
        // 2678 ms.
        int64_t delay = 1000 + static_cast<int64_t>(StubHash() % 4000);
        QEN_LOG(4).put("[%s] performUpdateStubMap: scheduling Stub creation for ZOR (%s) with delay (%lld)",
                       appName_.c_str(), uuid.c_str(), static_cast<long long>(delay));
        ScheduleStubCreationWithLock(uuid, delay);
    }
    // Done after the loop, with stubMapLock_ free: AppInitHandshake expects tnProxyLock_ to be
    // held and takes stubMapLock_ itself through AppSpecific.
    if (startHandshake) {
        SetConnState(STATE_CONNECTED);
        boost::unique_lock<boost::shared_mutex> lock(tnProxyLock_);
        AppInitHandshake();
    }
    QEN_LOG(5).put("[%s] performUpdateStubMap End", appName_.c_str());
}

// Does not block, despite its name: it reports whether creations are outstanding, and the caller
// reschedules itself if so.
template <class Stub>
bool QenClientPrivate<Stub>::WaitForInfightStubCreateRequest() {
    QEN_LOG(4).put("[%s] WaitForInfightStubCreateRequest", appName_.c_str());
    boost::shared_lock<boost::shared_mutex> lock(stubMapLock_);
    if (inflightSet_.empty()) return false;
    QEN_LOG(4).put("[%s] Waiting for (%lu) stub creation request(s) to finish.", appName_.c_str(),
                   static_cast<unsigned long>(inflightSet_.size()));
    for (const auto& uuid : inflightSet_) {
        QEN_LOG(4).put("[%s] stub-creation pending for ZOR (%s)", appName_.c_str(), uuid.c_str());
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Stub creation.

template <class Stub>
void QenClientPrivate<Stub>::ScheduleStubCreationWithLock(const std::string& uuid, int64_t delayMs) {
    QEN_LOG(5).put("[%s] ScheduleStubCreationWithLock : delay (%lld)", appName_.c_str(),
                   static_cast<long long>(delayMs));
    // At most one timer per ZOR: a second request is dropped and the first keeps its delay. The
    // caller must hold stubMapLock_ exclusively.
    if (timer_map_.count(uuid)) return;
    boost::weak_ptr<QenClientPrivate> weak = WeakThis();
    std::string id = uuid;
    timer_map_[uuid] = stubsProvider_->timers().Schedule(delayMs * kMs, [id, weak] { GetStub_(id, weak); });
}

// For callers that do not hold stubMapLock_; calling it with the lock held would deadlock.
template <class Stub>
void QenClientPrivate<Stub>::ScheduleStubCreation(const std::string& uuid, int64_t delayMs) {
    QEN_LOG(5).put("[%s] ScheduleStubCreation : delay (%lld)", appName_.c_str(), static_cast<long long>(delayMs));
    boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
    ScheduleStubCreationWithLock(uuid, delayMs);
}

// Timer callback that checks whether the creation is still wanted before GetStub sends it.
template <class Stub>
void QenClientPrivate<Stub>::GetStub_(const std::string& uuid, const boost::weak_ptr<QenClientPrivate>& weak) {
    auto self = weak.lock();
    if (!self) {
        QEN_LOG(3).put("QenClientPrivate has been destroyed already");
        return;
    }
    const char* app = self->appName_.c_str();
    QEN_LOG(5).put("[%s] GetStub_ for ZOR (%s).", app, uuid.c_str());
    bool connected = self->IsTnProxyConnected();
    {
        boost::unique_lock<boost::shared_mutex> lock(self->stubMapLock_);
        auto it = self->timer_map_.find(uuid);
        // A missing entry is only logged; the checks below decide whether to go on. An entry that
        // is present must be erased, or ScheduleStubCreationWithLock would refuse a later retry
        // for this ZOR.
        if (it == self->timer_map_.end()) {
            QEN_LOG(4).put("[%s] GetStub_ Timer for (%s) is not present in timer_map_", app, uuid.c_str());
        } else {
            self->timer_map_.erase(it);
        }
        if (!connected) {
            QEN_LOG(4).put("[%s] GetStub_ ZOR (%s), not connected to tnProxy.", app, uuid.c_str());
            // After a failed attempt the uuid is still in the in-flight set. Left there, it would
            // make performUpdateStubMap rerun every 500 ms without end. On a first attempt it is
            // not in the set yet, and the removal only logs.
            self->RemoveZorUuidFromInflightSet(uuid);
            return;
        }
        if (self->updateStubPending_) {
            QEN_LOG(4).put("[%s] GetStub_ ZOR (%s), update stub pending.", app, uuid.c_str());
            self->RemoveZorUuidFromInflightSet(uuid);
            return;
        }
    }
    // Called after the block has released stubMapLock_, because GetStub takes it again.
    self->GetStub(uuid);
}

template <class Stub>
void QenClientPrivate<Stub>::GetStub(const std::string& uuid) {
    QEN_LOG(5).put("[%s] QenClientPrivate GetStub (%s)", appName_.c_str(), uuid.c_str());
    std::string clientId = getTnUuidStr();
    boost::weak_ptr<QenClientPrivate> weak = WeakThis();
    std::string id = uuid;
    boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
    // Entered before the request goes out and under the same lock, so a completion on another
    // thread cannot look for the uuid before it is there. On a retry the uuid is already in the
    // set.
    inflightSet_.insert(uuid);
    stubsProvider_->rpc().stub_factory().template CreateStub<Stub>(
        clientId, "pyr://" + uuid, pyr::rpc::ClientContext(), CreatorRetryPolicy(), kCreatorTimeoutMs,
        pyr::rpc::RpcChannelOptions(),
        [weak, id](const boost::optional<Stub>& stub, pyr::rpc::StubCreationStatus status) {
            StubCreateDone(weak, id, stub, status);
        });
    QEN_LOG(5).put("[%s] QenClientPrivate GetStub: Stub creation scheduled for ZOR (%s)", appName_.c_str(),
                   uuid.c_str());
}

template <class Stub>
void QenClientPrivate<Stub>::StubCreateDone(const boost::weak_ptr<QenClientPrivate>& weak, const std::string& uuid,
                                            const boost::optional<Stub>& stub, pyr::rpc::StubCreationStatus status) {
    // The creation can outlast the client; in that case the result is dropped here.
    auto self = weak.lock();
    if (!self) {
        QEN_LOG(3).put("StubCreateDone: QenClientPrivate has been destroyed already (%s)", uuid.c_str());
        return;
    }
    QEN_LOG(5).put("[%s] In StubCreateDone() (%s)", self->appName_.c_str(), uuid.c_str());
    self->StubCreateDone_(uuid, stub, status);
}

template <class Stub>
void QenClientPrivate<Stub>::StubCreateDone_(const std::string& uuid, const boost::optional<Stub>& stub,
                                             pyr::rpc::StubCreationStatus status) {
    const char* app = appName_.c_str();
    QEN_LOG(5).put("[%s] QenClientPrivate::StubCreateDone_ (%s)", app, uuid.c_str());
    // A success status without a stub is handled as a failure.
    if (status != pyr::rpc::STUB_CREATED || !stub) {
        QEN_LOG(5).put("[%s] QenClientPrivate::StubCreateDone_: Stub creation failed for zor (%s)", app, uuid.c_str());
        // Both this client's own state and the proxy client's must say connected; otherwise the
        // attempt ends here and leaves the in-flight set.
        bool proxyConnected = IsTnProxyConnected() && tnProxyClient_ && tnProxyClient_->IsConnected();
        if (!proxyConnected) {
            QEN_LOG(4).put("[%s] Not connected with TnProxy. Not re-trying stub creation for ZOR (%s).", app,
                           uuid.c_str());
            boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
            RemoveZorUuidFromInflightSet(uuid);
            return;
        }
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        // The budget is shared by all ZORs of this client. From 100, the first 99 failures leave
        // 99 down to 1 and use the per-ZOR back-off; the 100th reaches 0 and takes the branch
        // below, which refills the budget.
        if (--stubRetryBudget_ > 0) {
            // The in-flight entry is what entitles an attempt to continue. If it is gone, the
            // attempt was called off, for instance by ClearTimerMap.
            if (!inflightSet_.count(uuid)) {
                QEN_LOG(4).put("[%s] Not re-trying Stub creation for ZOR (%s), uuid not in in-flight set.", app,
                               uuid.c_str());
            } else if (updateStubPending_) {
                QEN_LOG(4).put("[%s] Not re-trying Stub creation for ZOR (%s), update stub is pending.", app,
                               uuid.c_str());
                RemoveZorUuidFromInflightSet(uuid);
            } else if (timer_map_.count(uuid)) {
                QEN_LOG(4).put("[%s] Timer for (%s) already present in timer_map_", app, uuid.c_str());
            } else {
                QEN_LOG(5).put("[%s] QenClientPrivate::StubCreateDone_: Starting timer for retry. ZOR (%s)", app,
                               uuid.c_str());
                auto policy = retryPolicies_.find(uuid);
                if (policy == retryPolicies_.end()) policy = retryPolicies_.emplace(uuid, RetryPolicy()).first;
                // The uuid stays in the in-flight set during the back-off, so an update that comes
                // in between has to clear this timer before it can proceed.
                ScheduleStubCreationWithLock(uuid, policy->second.NextDelay());
            }
            return;
        }
        stubRetryBudget_ = kStubRetryBudget;
        // ScheduleStubCreation takes stubMapLock_ itself.
        lock.unlock();
        // Gives 1000 to 10999 ms and leaves the ZOR's back-off policy where it stands. A hash of
        // 12345678 gives 6678 ms.
        ScheduleStubCreation(uuid, 1000 + static_cast<int64_t>(StubHash() % 10000));
        return;
    }

    QEN_LOG(4).put("[%s] QenClientPrivate::StubCreateDone_: Stub creation successful for zor (%s)", app, uuid.c_str());
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        auto policy = retryPolicies_.find(uuid);
        if (policy == retryPolicies_.end()) policy = retryPolicies_.emplace(uuid, RetryPolicy()).first;
        // The next failure for this ZOR starts from the beginning of the back-off again, even if
        // the stub is dropped below.
        policy->second.Reset();
    }
    QEN_LOG(5).put("[%s] Stub created for ZOR (%s).", app, uuid.c_str());
    bool master = false;
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        if (!inflightSet_.count(uuid)) {
            QEN_LOG(4).put("[%s] Dropping Stub for ZOR (%s), uuid not in in-flight set.", app, uuid.c_str());
            return;
        }
        // The waiting update finds no stub for this ZOR and schedules a new creation if the ZOR is
        // still listed, so dropping this one loses nothing.
        if (updateStubPending_) {
            QEN_LOG(4).put("[%s] Dropping Stub for ZOR (%s), update stub is pending.", app, uuid.c_str());
            RemoveZorUuidFromInflightSet(uuid);
            return;
        }
        RemoveZorUuidFromInflightSet(uuid);
        stubMap_[uuid] = stub;
        boost::weak_ptr<QenClientPrivate> weak = WeakThis();
        std::string id = uuid;
        // Set while stubMapLock_ is held: if the stream breaks at once on another thread,
        // OnStreamDown has to wait for the lock and so erases the stub after it was stored, not
        // before.
        stubMap_[uuid]->SetOnStreamDown([id, weak](pyr::rpc::CloseReason reason) { OnStreamDown_(id, weak, reason); });
        // Takes zorMapLock_ inside stubMapLock_. Taking them in the opposite order anywhere else
        // could deadlock.
        if (IsMasterZor(uuid)) {
            QEN_LOG(4).put("[%s] Stub created for Master ZOR (%s).", app, uuid.c_str());
            masterStubReady_ = 1;
            master = true;
        }
    }
    // Delayed until stubMapLock_ is released, since the handshake takes it again through
    // AppSpecific.
    if (master) {
        SetConnState(STATE_CONNECTED);
        boost::unique_lock<boost::shared_mutex> lock(tnProxyLock_);
        AppInitHandshake();
    }
}

// The caller holds stubMapLock_, except in the destructor. An absent uuid is normal: a ZOR waiting
// for its first attempt has a timer but no in-flight entry.
template <class Stub>
void QenClientPrivate<Stub>::RemoveZorUuidFromInflightSet(const std::string& uuid) {
    if (inflightSet_.erase(uuid) == 0) {
        QEN_LOG(4).put("[%s] RemoveZorUuidFromInflightSet (%s) is not present in inflight set", appName_.c_str(),
                       uuid.c_str());
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Stream loss and proxy connection.

template <class Stub>
void QenClientPrivate<Stub>::OnStreamDown_(const std::string& uuid, const boost::weak_ptr<QenClientPrivate>& weak,
                                           pyr::rpc::CloseReason reason) {
    QEN_LOG(5).put("OnStreamDown_ for ZOR (%s), reason (%s)", uuid.c_str(), pyr::rpc::CloseReasonToCStr(reason));
    auto self = weak.lock();
    if (!self) {
        QEN_LOG(3).put("OnStreamDown_: QenClientPrivate has been destroyed already");
        return;
    }
    self->OnStreamDown(uuid, reason);
}

// Withdraws the handshake state if the master was lost, removes the stub, and then decides by the
// close reason whether to reconnect.
template <class Stub>
void QenClientPrivate<Stub>::OnStreamDown(const std::string& uuid, pyr::rpc::CloseReason reason) {
    const char* app = appName_.c_str();
    const char* why = pyr::rpc::CloseReasonToCStr(reason);
    QEN_LOG(4).put("[%s] OnStreamDown for ZOR (%s), reason (%s)", app, uuid.c_str(), why);
    // Decided by the current ZOR map, so a ZOR that has lost the master role in the meantime is
    // handled as an ordinary one.
    bool master = IsMasterZor(uuid);
    if (master) {
        GetNewAppInitSequenceNumber();
        SetConnState(STATE_INIT);
        // Called with no lock of this class held, so the layer can call back into the client.
        if (auto layer = AppSpecific()) layer->SendCloseToVertical(false);
        boost::unique_lock<boost::shared_mutex> lock(tnProxyLock_);
        appInitCompleted_.store(false);
        // Stops the timer under the same lock that guards the handshake, so no new handshake can
        // start between the two steps.
        CancelAndRelease(waitTnProxyTimer_);
    }
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        timer_map_.erase(uuid);
        stubMap_.erase(uuid);
        stubRetryBudget_ = kStubRetryBudget;
        if (master) masterStubReady_ = 0;
        // The pending pass will see that the stub is missing and schedule a new one if the ZOR is
        // still listed.
        if (updateStubPending_) {
            QEN_LOG(4).put("[%s] OnStreamDown ZOR (%s), not re-trying : updateStubMap pending.", app, uuid.c_str());
            return;
        }
    }
    // An orderly close from either side schedules no reconnect. The stub is already erased, so a
    // later update pass creates a new one if the ZOR is still listed.
    if (reason == pyr::rpc::CloseReason::CLOSED_BY_PEER || reason == pyr::rpc::CloseReason::CLOSED_LOCALLY) {
        QEN_LOG(4).put("[%s] OnStreamDown for ZOR (%s), reason (%s): Nothing to do for stream down", app, uuid.c_str(),
                       why);
        return;
    }
    // Only this reason is checked against the ZOR map; other reasons go straight to the connection
    // test below.
    if (reason == pyr::rpc::CloseReason::CONNECTION_LOST) {
        boost::shared_lock<boost::shared_mutex> lock(zorMapLock_);
        if (!zorMap_.count(uuid)) {
            QEN_LOG(4).put("[%s] OnStreamDown for ZOR (%s), reason (%s): ZOR was removed from cluster", app,
                           uuid.c_str(), why);
            return;
        }
    }
    if (IsTnProxyConnected() && tnProxyClient_ && tnProxyClient_->IsConnected()) {
        // The delay lies between 1000 and 10999 ms, and GetStub_ checks the connection again when
        // the timer fires.
        ScheduleStubCreation(uuid, 1000 + static_cast<int64_t>(StubHash() % 10000));
    } else {
        QEN_LOG(4).put("[%s] OnStreamDown ZOR (%s), not connected to tnProxy.", app, uuid.c_str());
    }
}

template <class Stub>
void QenClientPrivate<Stub>::CleanUpForStubs() {
    QEN_LOG(5).put("[%s] CleanUpForStubs", appName_.c_str());
    boost::shared_ptr<QenClientAppSpecific> layer;
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        masterStubReady_ = 0;
        ClearTimerMap();
        stubMap_.clear();
        stubRetryBudget_ = kStubRetryBudget;
        // Read directly, because AppSpecific would take the lock that is already held here.
        layer = appSpecific_;
    }
    // Runs after stubMapLock_ is released; the copy keeps the layer alive even if it is released
    // elsewhere meanwhile.
    if (layer) layer->PurgeCallHandleMap();
    QEN_LOG(5).put("[%s] CleanUpForStubs Done", appName_.c_str());
}

// Cancels the waiting creations and takes their ZORs out of the in-flight set. Creations already
// sent have no timer and stay in that set. Callers hold stubMapLock_ exclusively, apart from the
// destructor.
template <class Stub>
void QenClientPrivate<Stub>::ClearTimerMap() {
    QEN_LOG(5).put("[%s] ClearTimerMap (%lu)", appName_.c_str(), static_cast<unsigned long>(timer_map_.size()));
    std::vector<std::string> uuids;
    for (auto& [uuid, timer] : timer_map_) {
        if (timer) timer->Cancel();
        uuids.push_back(uuid);
    }
    timer_map_.clear();
    for (const auto& uuid : uuids) RemoveZorUuidFromInflightSet(uuid);
}

// Looks at the master alone: stubs to other ZORs may be up while this returns true.
template <class Stub>
bool QenClientPrivate<Stub>::IsDisconnected() {
    boost::shared_lock<boost::shared_mutex> lock(stubMapLock_);
    return masterStubReady_ == 0;
}

// Returns an empty string when there is no proxy client.
template <class Stub>
std::string QenClientPrivate<Stub>::getTnUuidStr() {
    QEN_LOG(5).put("[%s] QenClientPrivate getTnUuidStr", appName_.c_str());
    return tnProxyClient_ ? tnProxyClient_->getTnUuidStr() : std::string();
}

// Returns an empty string if no ZOR is marked as master. If several were marked, the first in key
// order would win.
template <class Stub>
std::string QenClientPrivate<Stub>::GetMasterZorUuid() {
    std::string master;
    {
        boost::shared_lock<boost::shared_mutex> lock(zorMapLock_);
        for (const auto& [uuid, isMaster] : zorMap_) {
            if (isMaster) {
                master = uuid;
                break;
            }
        }
    }
    QEN_LOG(5).put("MasterZor uuid : %s.", master.c_str());
    return master;
}

// Takes zorMapLock_, so the caller must not hold it.
template <class Stub>
bool QenClientPrivate<Stub>::IsMasterZor(const std::string& uuid) {
    return uuid == GetMasterZorUuid();
}

// ---------------------------------------------------------------------------------------------------------------
// Hub messaging and the app-init handshake.

template <class Stub>
int QenClientPrivate<Stub>::SendMsgViaTnProxy(rmqClientMessage* msg, const std::string& correlationId,
                                              const std::string& zorUuid) {
    if (!msg) return -1;
    QEN_LOG(5).put("[%s] SendMsgViaTnProxy: ZOR (%s) Message (%d), corelationId (%s).", appName_.c_str(),
                   zorUuid.c_str(), static_cast<int>(msg->type), correlationId.c_str());
    // Types 4, 10 and 12 go to SendMsg and type 11 to RespondMsg, which gets no ZOR uuid. A type
    // such as 5 is logged and gives -1.
    if (msg->type == 4 || msg->type == 12 || msg->type == 10 || msg->type == 11) {
        auto layer = AppSpecific();
        if (!layer) {
            QEN_LOG(3).put("[%s] SendMsgViaTnProxy: no app-specific layer, message (%d) not sent", appName_.c_str(),
                           static_cast<int>(msg->type));
            return -1;
        }
        if (msg->type == 11) return layer->RespondMsg(msg, correlationId);
        return layer->SendMsg(msg, correlationId, zorUuid);
    }
    QEN_LOG(4).put("[%s] QenClientPrivate SendMsgViaTnProxy: Unsupported message (%d), corelationId (%s).",
                   appName_.c_str(), static_cast<int>(msg->type), correlationId.c_str());
    return -1;
}

// Returns a copy of the stub, so the call can be made without the lock even if OnStreamDown erases
// the entry at the same moment.
template <class Stub>
boost::optional<Stub> QenClientPrivate<Stub>::getZorStub(const std::string& uuid) {
    QEN_LOG(5).put("[%s] getZorStub Zor: (%s)", appName_.c_str(), uuid.c_str());
    boost::optional<Stub> stub;
    {
        boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
        auto it = stubMap_.find(uuid);
        if (it != stubMap_.end() && it->second) stub = it->second;
    }
    QEN_LOG(5).put("[%s] getZorStub End, Zor: (%s), exist (%s)", appName_.c_str(), uuid.c_str(),
                   stub ? "true" : "false");
    return stub;
}

// Takes over the observer: on -1 it has been deleted here, otherwise it has been passed to the
// stub, so the caller must not delete it in either case.
template <class Stub>
int QenClientPrivate<Stub>::RpcMsgHandler(const GenericUnifiedMsg& request, std::string& zorUuid,
                                          RpcCallObserver* observer, uint32_t seq) {
    // Writes the master's uuid back to the caller. With no master it stays empty, no stub is
    // found, and the call fails with -1.
    if (zorUuid.empty()) zorUuid = GetMasterZorUuid();
    boost::optional<Stub> stub = getZorStub(zorUuid);
    if (!stub) {
        QEN_LOG(4).put("[%s] RpcMsgHandler for ZOR (%s) has invalid stub", appName_.c_str(), zorUuid.c_str());
        delete observer;
        return -1;
    }
    auto layer = AppSpecific();
    if (!layer) {
        QEN_LOG(3).put("[%s] RpcMsgHandler: no app-specific layer for ZOR (%s)", appName_.c_str(), zorUuid.c_str());
        delete observer;
        return -1;
    }
    // Must come before the stub call, since the answer may reach the observer before that call
    // returns.
    layer->SetZorUuidInRpcCallObserver(observer, zorUuid);
    pyr::rpc::ClientContext context;
    context.set_client_id(getTnUuidStr());
    GenericCallHandlePtr handle = stub->RpcMsgHandler(context, request, observer);
    // The sequence map takes its own mutex; holding it here as well would deadlock. An answer may arrive before
    // the handle is stored, and its observer's removal would then miss it: an ended call leaves no entry.
    if (seq != 0 && handle) {
        layer->AddToSeqToCallHandleMap(seq, handle);
        if (handle->status().code() != pyr::rpc::StatusCode::OPEN) layer->DeleteFromSeqToCallHandleMap(seq);
    }
    // Means that the request was handed to the stub, not that it was answered; the outcome comes
    // through the observer.
    return 0;
}

// Handles the observer and an empty uuid as RpcMsgHandler does, but keeps no call handle, so these
// calls cannot be looked up by sequence number.
template <class Stub>
int QenClientPrivate<Stub>::MsgHandler(const GenericUnifiedMsg& msg, std::string& zorUuid, VoidCallObserver* observer) {
    if (zorUuid.empty()) zorUuid = GetMasterZorUuid();
    boost::optional<Stub> stub = getZorStub(zorUuid);
    if (!stub) {
        if (!zorUuid.empty()) {
            QEN_LOG(4).put("[%s] MsgHandler : Invalid stub for ZOR (%s)", appName_.c_str(), zorUuid.c_str());
        } else {
            QEN_LOG(4).put("[%s] MsgHandler : Invalid stub for Master ZOR ", appName_.c_str());
        }
        delete observer;
        return -1;
    }
    auto layer = AppSpecific();
    if (!layer) {
        QEN_LOG(3).put("[%s] MsgHandler: no app-specific layer for ZOR (%s)", appName_.c_str(), zorUuid.c_str());
        delete observer;
        return -1;
    }
    layer->SetZorUuidInVoidCallObserver(observer, zorUuid);
    pyr::rpc::ClientContext context;
    context.set_client_id(getTnUuidStr());
    stub->MsgHandler(context, msg, observer);
    return 0;
}

// Without a layer the result is boost::none, not a null handle.
template <class Stub>
boost::optional<GenericCallHandlePtr> QenClientPrivate<Stub>::GetFromAppSpecificSeqToCallHandleMap(uint32_t seq) {
    auto layer = AppSpecific();
    if (!layer) return boost::none;
    return layer->GetFromSeqToCallHandleMap(seq);
}

// Callers hold tnProxyLock_, which is not recursive, so nothing called from here may take it
// again. stubMapLock_ must be free.
template <class Stub>
void QenClientPrivate<Stub>::AppInitHandshake() {
    QEN_LOG(5).put("[%s] QenClientPrivate AppInitHandshake - Begin", appName_.c_str());
    auto layer = AppSpecific();
    if (!layer) {
        QEN_LOG(3).put("[%s] QenClientPrivate AppInitHandshake: no app-specific layer, app-init not started",
                       appName_.c_str());
        return;
    }
    // An application without app-init counts as initialised at once: success is recorded first,
    // and only then is the acknowledgement sent to the vertical.
    if (!layer->IsAppInitRequired()) {
        HandleAppInitSuccess();
        layer->SendRegistrationAckToVertical(false);
        return;
    }
    // Each attempt gets its own number, by which a late result of an earlier attempt can be told
    // apart.
    uint32_t seq = GetNewAppInitSequenceNumber();
    QEN_LOG(4).put("[%s] QenClientPrivate AppInitHandshake : seq: %d", appName_.c_str(), static_cast<int>(seq));
    if (layer->SendAppInitRequest(seq)) {
        WaitForAppInitHandshakeCompletion(seq);
        QEN_LOG(5).put("[%s] QenClientPrivate AppInitHandshake : End", appName_.c_str());
        return;
    }
    QEN_LOG(4).put("[%s] QenClientPrivate AppInitHandshake Failed, retry", appName_.c_str());
    // If a newer number has been issued since, another attempt has taken over, and retrying this
    // one would compete with it.
    if (IsAppInitSeqCurrent(seq)) {
        RetryAppInitHandshake(seq);
    } else {
        QEN_LOG(4).put(
            "[%s] QenClientPrivate AppInitHandshake : Not retrying app-init, curr-seq: (%d) is different "
            "from app_init_seq_num_",
            appName_.c_str(), static_cast<int>(seq + 1));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Test support.

template <class Stub>
void QenClientPrivate<Stub>::SetAppSpecificForTest(boost::shared_ptr<QenClientAppSpecific> layer) {
    // Sets the layer alone; the purge timer is started only by CreateAppSpecificInstance.
    boost::unique_lock<boost::shared_mutex> lock(stubMapLock_);
    appSpecific_ = std::move(layer);
}

// Reads the handle without a lock, so it must not run alongside CreateAppSpecificInstance or
// ReleaseAppSpecificInstance.
template <class Stub>
TimerHandlePtr QenClientPrivate<Stub>::PurgeTimerForTest() {
    return purgeTimer_;
}

template <class Stub>
std::map<std::string, bool> QenClientPrivate<Stub>::ZorMapForTest() {
    boost::shared_lock<boost::shared_mutex> lock(zorMapLock_);
    return zorMap_;
}

// True only while the timer is waiting. Once GetStub_ has run it is false, even if the creation
// itself is still in flight.
template <class Stub>
bool QenClientPrivate<Stub>::StubCreationScheduledForTest(const std::string& uuid) {
    boost::shared_lock<boost::shared_mutex> lock(stubMapLock_);
    return timer_map_.count(uuid) != 0;
}

// The template's methods are defined in this source file, so other sources can link only against
// the stub types instantiated here; a new stub type needs its own line.
template class QenClientPrivate<AggSvcMpServiceStub>;

}  // namespace pyr
