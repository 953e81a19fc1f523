#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/unordered_map.hpp>
#include <boost/unordered_set.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/rpc/Server.h"
#include "platform/rpc/StubFactory.h"
#include "proto/product_version.pb.h"
#include "qen/QenClient.h"
#include "rpc/AggSvcMessagingServices.h"

namespace pyr {

class QenClientAppSpecific;

using AggSvcHostServiceStub = quorin::pyr::agg_service::messaging::AggSvcHostService::Stub;
using AggSvcMpServiceStub = quorin::pyr::agg_service::messaging::AggSvcMpService::Stub;

// One application's client between the two ends of a host–SmartNIC pair: a stub per peer (the host's
// SmartNICs on persona 1, the SmartNIC's host on persona 2), kept in step with the peer set that the SmartNIC
// proxy client reports. Every function it hands to a timer, the stub creator, a stub or the proxy client holds a
// weak reference to it.
//
// Lock order: updateMutex_, snProxyLock_, stubMapLock_; snProxyLock_ before rmqLock_; stubMapLock_ and
// snMapLock_ never together; mpVersionMutex_ alone. No lock of this class is held across an RPC call, a stub
// creation or a call into the layer, except the acknowledgement and close notices under snProxyLock_.
template <class Stub>
class QenClientSNPrivate : public QenClient {
public:
    static constexpr int32_t kStubRetryBudget = 100;
    static constexpr int64_t kUpdateRerunMs = 500;

    QenClientSNPrivate(AsioPyrProvider& provider, AsioPyrProvider& stubsProvider, RxCallback rxCallback,
                       const std::string& appName, const std::string& appType, int32_t rmqInitParam, uint16_t port);
    ~QenClientSNPrivate() override;

    bool IsDisconnected() override;
    void updateStubMap() override;
    void AppInitHandshake() override;
    void CreateAppSpecificInstance(boost::shared_ptr<QenClient> self) override;
    void ReleaseAppSpecificInstance() override;
    void RegisterWithSNProxyClient() override;
    void CreateSNHostAppSpecificInstance(boost::shared_ptr<QenClient> self) override;
    int SendMsgViaSNProxy(rmqClientMessage* msg, const std::string& uuid) override;
    bool GetMpVersionSNQenClient(uint32_t* major, uint32_t* minor) override;
    int MsgHandler(const GenericUnifiedMsg& msg, std::string& uuid, VoidCallObserver* observer) override;
    int RpcMsgHandler(const GenericUnifiedMsg& msg, std::string& uuid, RpcCallObserver* observer,
                      uint32_t seq = 0) override;
    void CleanUpForStubs() override;

    boost::optional<Stub> getSNStub(const std::string& uuid);
    std::string getLocalUuidStr();

    // Test support.
    boost::shared_ptr<QenClientAppSpecific> AppSpecificForTest();
    size_t StubCountForTest();
    size_t InflightCountForTest();
    size_t TimerCountForTest();
    int32_t StubRetryBudgetForTest();
    bool UpdatePendingForTest();
    TimerHandlePtr PurgeTimerForTest();
    bool HasServerForTest();
    // A stream-loss notice for that peer, as its stub reports one.
    void StreamDownForTest(const std::string& uuid, pyr::rpc::CloseReason reason);

private:
    boost::weak_ptr<QenClientSNPrivate> WeakThis();
    boost::shared_ptr<QenClientAppSpecific> AppSpecific();
    template <class Service>
    void CreateLayer(boost::shared_ptr<QenClient> self, bool snHost);

    void performUpdateStubMap();
    static void performUpdateStubMapCb(const boost::weak_ptr<QenClientSNPrivate>& weak);
    bool WaitForInfightStubCreateRequest();
    void GetStub(const std::string& uuid);
    static void StubCreateDone(const boost::weak_ptr<QenClientSNPrivate>& weak, const std::string& uuid,
                               const boost::optional<Stub>& stub, pyr::rpc::StubCreationStatus status);
    void StubCreateDone_(const std::string& uuid, const boost::optional<Stub>& stub,
                         pyr::rpc::StubCreationStatus status);
    static void GetStub_(const std::string& uuid, const boost::weak_ptr<QenClientSNPrivate>& weak);
    static void OnStreamDown_(const std::string& uuid, const boost::weak_ptr<QenClientSNPrivate>& weak,
                              pyr::rpc::CloseReason reason);
    void OnStreamDown(const std::string& uuid, pyr::rpc::CloseReason reason);
    void RemoveSNUuidFromInflightSet(const std::string& uuid);
    void ClearTimerMap();
    static void PurgeStaleCallHandles(const boost::weak_ptr<QenClientSNPrivate>& weak);
    size_t ExpectedPeers();

    AsioPyrProvider* stubsProvider_;
    bool allSNStubsCreated_ = false;
    int32_t stubRetryBudget_ = kStubRetryBudget;
    boost::unordered_map<std::string, boost::optional<Stub>> stubMap_;
    boost::shared_mutex stubMapLock_;
    boost::unordered_set<std::string> inflightSet_;
    // Guarded by stubMapLock_ as well: the send paths, the purge and the notices read it from other threads.
    boost::shared_ptr<QenClientAppSpecific> appSpecific_;
    boost::shared_ptr<rpc::ServiceBase> aggService_;
    // The server holds the service by address: the service goes only after the server.
    boost::shared_ptr<rpc::ServiceBase> servedService_;
    std::unique_ptr<rpc::Server> rpcServer_;
    boost::unordered_map<std::string, TimerHandlePtr> timer_map_;
    boost::shared_mutex snMapLock_;
    std::map<std::string, bool> snMap_;
    bool updateStubPending_ = false;
    TimerHandlePtr updateTimer_;
    TimerHandlePtr purgeTimer_;
    // Its own lock: the reader runs under snProxyLock_ (AppInitHandshake holds it exclusively).
    std::mutex mpVersionMutex_;
    quorin::pyr::ProductVersionMsg mpVersion_;
    uint32_t persona_;
    boost::unordered_map<std::string, RetryPolicy> retryPolicies_;
    boost::mutex updateMutex_;
};

extern template class QenClientSNPrivate<AggSvcHostServiceStub>;
extern template class QenClientSNPrivate<AggSvcMpServiceStub>;

}  // namespace pyr
