#pragma once

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/unordered_map.hpp>
#include <boost/unordered_set.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "platform/rpc/StubFactory.h"
#include "qen/QenClient.h"
#include "rpc/AggSvcMessagingServices.h"

namespace pyr {

class QenClientAppSpecific;

using AggSvcMpServiceStub = quorin::pyr::agg_service::messaging::AggSvcMpService::Stub;

// The hub client: reaches the management plane's ZOR endpoints through the transport-node proxy, one stub per
// ZOR, and runs the app-init handshake with the master ZOR. Every function it hands to a timer, the stub
// creator, a stub or the proxy client holds a weak reference to it.
//
// Lock order: updateMutex_, tnProxyLock_, stubMapLock_, zorMapLock_, the proxy client's own lock; rmqLock_ alone.
template <class Stub>
class QenClientPrivate : public QenClient {
public:
    QenClientPrivate(AsioPyrProvider& provider, AsioPyrProvider& stubsProvider, RxCallback rxCallback,
                     const std::string& appName, const std::string& appType, int32_t rmqInitParam, uint16_t port,
                     ErrorCallback errorCallback);
    ~QenClientPrivate() override;

    bool IsDisconnected() override;
    void updateStubMap() override;
    void AppInitHandshake() override;
    void CreateAppSpecificInstance(boost::shared_ptr<QenClient> self) override;
    void ReleaseAppSpecificInstance() override;
    boost::optional<GenericCallHandlePtr> GetFromAppSpecificSeqToCallHandleMap(uint32_t seq) override;
    void RegisterWithTnProxyClient() override;
    int SendMsgViaTnProxy(rmqClientMessage* msg, const std::string& correlationId, const std::string& zorUuid) override;
    int MsgHandler(const GenericUnifiedMsg& msg, std::string& zorUuid, VoidCallObserver* observer) override;
    int RpcMsgHandler(const GenericUnifiedMsg& request, std::string& zorUuid, RpcCallObserver* observer,
                      uint32_t seq = 0) override;
    void CleanUpForStubs() override;

    std::string getTnUuidStr();
    std::string GetMasterZorUuid();
    bool IsMasterZor(const std::string& uuid);
    boost::optional<Stub> getZorStub(const std::string& uuid);

    // The notification functions registered with the proxy client (weakly bound).
    static void OnTnProxyConnectedCb(const boost::weak_ptr<QenClient>& weak);
    static void OnTnProxyDisconnectedCb(const boost::weak_ptr<QenClient>& weak, pyr::rpc::CloseReason reason);
    static void UpdateStubMapCb(const boost::weak_ptr<QenClient>& weak);

    // Test support.
    void SetAppSpecificForTest(boost::shared_ptr<QenClientAppSpecific> layer);
    TimerHandlePtr PurgeTimerForTest();
    std::map<std::string, bool> ZorMapForTest();
    // True once a stub creation for the ZOR is armed on the clock (not merely logged).
    bool StubCreationScheduledForTest(const std::string& uuid);

private:
    boost::weak_ptr<QenClientPrivate> WeakThis();
    size_t StubHash();
    void performUpdateStubMap();
    static void performUpdateStubMapCb(const boost::weak_ptr<QenClientPrivate>& weak);
    bool WaitForInfightStubCreateRequest();
    void ScheduleStubCreation(const std::string& uuid, int64_t delayMs);
    void ScheduleStubCreationWithLock(const std::string& uuid, int64_t delayMs);
    static void GetStub_(const std::string& uuid, const boost::weak_ptr<QenClientPrivate>& weak);
    void GetStub(const std::string& uuid);
    static void StubCreateDone(const boost::weak_ptr<QenClientPrivate>& weak, const std::string& uuid,
                               const boost::optional<Stub>& stub, pyr::rpc::StubCreationStatus status);
    void StubCreateDone_(const std::string& uuid, const boost::optional<Stub>& stub,
                         pyr::rpc::StubCreationStatus status);
    void RemoveZorUuidFromInflightSet(const std::string& uuid);
    static void OnStreamDown_(const std::string& uuid, const boost::weak_ptr<QenClientPrivate>& weak,
                              pyr::rpc::CloseReason reason);
    void OnStreamDown(const std::string& uuid, pyr::rpc::CloseReason reason);
    void ClearTimerMap();
    static void PurgeStaleCallHandles(const boost::weak_ptr<QenClientPrivate>& weak);
    boost::shared_ptr<QenClientAppSpecific> AppSpecific();

    AsioPyrProvider* stubsProvider_;
    uint32_t masterStubReady_ = 0;
    int32_t stubRetryBudget_ = 100;
    boost::unordered_map<std::string, boost::optional<Stub>> stubMap_;
    boost::shared_mutex stubMapLock_;
    boost::unordered_set<std::string> inflightSet_;
    // Guarded by stubMapLock_ as well: read by the send paths and the purge timer.
    boost::shared_ptr<QenClientAppSpecific> appSpecific_;
    boost::unordered_map<std::string, TimerHandlePtr> timer_map_;
    boost::shared_mutex zorMapLock_;
    std::map<std::string, bool> zorMap_;
    bool updateStubPending_ = false;
    TimerHandlePtr updateTimer_;
    TimerHandlePtr purgeTimer_;
    boost::unordered_map<std::string, RetryPolicy> retryPolicies_;
    boost::mutex updateMutex_;
};

extern template class QenClientPrivate<AggSvcMpServiceStub>;

}  // namespace pyr
