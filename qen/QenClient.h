#pragma once

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rmq/rmqClient.h"
#include "qen/QenRpcTypes.h"

namespace pyr {

class RmqClientInterface;
class TnProxyClientCommon;
class SNProxyClientCommon;

// The per-application client of the management-plane message agent. Holds what does not depend on the
// transport: identity, the process-wide registry, the receive path, the legacy link state and the app-init state.
// Always held by a boost::shared_ptr.
//
// Lock order: registryLock, then a client's tnProxyLock_ / snProxyLock_ / rmqLock_ (never two of these at once).
class QenClient : public boost::enable_shared_from_this<QenClient> {
public:
    using RxCallback = boost::function<void(rmqClientMessage*)>;
    using ErrorCallback = boost::function<void(int, const std::string&)>;
    using TnUuidCallback = boost::function<void(const std::string&)>;
    using ClientMap = std::map<std::string, boost::shared_ptr<QenClient>>;

    static constexpr uint32_t STATE_INIT = 1;
    static constexpr uint32_t STATE_CONNECTED = 2;
    static constexpr uint16_t kLegacyPort = 6666;

    // One entry of CollectSNAppNames.
    struct SNAppState {
        std::string appName;
        uint32_t connState;
        int cookie;
    };

    QenClient(AsioPyrProvider& provider, RxCallback rxCallback, const std::string& appName, const std::string& appType,
              int32_t rmqInitParam, uint16_t port, ErrorCallback errorCallback);
    virtual ~QenClient();
    QenClient(const QenClient&) = delete;
    QenClient& operator=(const QenClient&) = delete;

    // ---- virtual operations (the transports override most of them) ----
    virtual int SendMsg(rmqClientMessage* msg);
    virtual int SendMsg(rmqClientMessage* msg, const std::string& correlationId);
    virtual bool IsDisconnected();
    virtual void updateStubMap();
    virtual void AppInitHandshake();
    virtual void CreateAppSpecificInstance(boost::shared_ptr<QenClient> self);
    virtual void ReleaseAppSpecificInstance();
    virtual boost::optional<GenericCallHandlePtr> GetFromAppSpecificSeqToCallHandleMap(uint32_t seq);
    virtual void RegisterWithTnProxyClient();
    virtual int SendMsgViaTnProxy(rmqClientMessage* msg, const std::string& correlationId, const std::string& zorUuid);
    virtual void RegisterWithSNProxyClient();
    virtual void CreateSNHostAppSpecificInstance(boost::shared_ptr<QenClient> self);
    virtual int SendMsgViaSNProxy(rmqClientMessage* msg, const std::string& snUuid);
    virtual bool GetMpVersionSNQenClient(uint32_t* major, uint32_t* minor);
    // The send operations take over the observer: it is either handed to a started call (which ends with
    // CallStatus) or deleted here. uuid may be rewritten (an empty uuid names the master endpoint).
    virtual int MsgHandler(const GenericUnifiedMsg& msg, std::string& uuid, VoidCallObserver* observer);
    virtual int RpcMsgHandler(const GenericUnifiedMsg& msg, std::string& uuid, RpcCallObserver* observer,
                              uint32_t seq = 0);
    virtual void CreateRmqClient();
    virtual void ResetRmqClient();
    virtual void CleanUpForStubs();

    // ---- registry ----
    static void Start(const std::string& clientId, const std::string& endpoint, const std::string& stubsEndpoint);
    static void Stop();
    static void Register(AsioPyrProvider& provider, RxCallback rxCallback, const std::string& appName,
                         const std::string& appType, int32_t rmqInitParam, uint16_t port, uint64_t ackWaitMicros,
                         uint64_t reconnectMicros, ErrorCallback errorCallback);
    static void UnRegister(const std::string& appName);
    static void UnRegisterSN(const std::string& appName);
    static void UnRegisterSNHost(const std::string& appName);
    static boost::shared_ptr<QenClient> GetClient(const std::string& appName);
    static boost::shared_ptr<QenClient> GetPersonaClient(const std::string& appName);
    static void CollectSNAppNames(std::vector<SNAppState>& out);
    static bool GetQenClientAllSNAppsConnected();
    static void RmqRxCallback(rmqClientMessage* msg);
    static void DeliverError(int kind, const std::string& text, const std::string& appName, bool forSN);
    static boost::shared_ptr<QenClient> CreateQenClient(AsioPyrProvider& provider, RxCallback rxCallback,
                                                        const std::string& appName, const std::string& appType,
                                                        int32_t rmqInitParam, uint16_t port,
                                                        ErrorCallback errorCallback);
    static bool IsAggSvcAppName(const std::string& appName);
    // The SmartNIC clients (persona 2: toward the host; persona 1: toward each SmartNIC).
    static void RegisterSN(AsioPyrProvider& provider, RxCallback rxCallback, const std::string& appName,
                           const std::string& appType, int32_t rmqInitParam, uint16_t port, uint64_t ackWaitMicros,
                           uint64_t reconnectMicros);
    static void RegisterSNHost(AsioPyrProvider& provider, RxCallback rxCallback, const std::string& appName,
                               const std::string& appType, int32_t rmqInitParam, uint16_t port, uint64_t ackWaitMicros,
                               uint64_t reconnectMicros);
    static boost::shared_ptr<QenClient> CreateSNClient(AsioPyrProvider& provider, RxCallback rxCallback,
                                                       const std::string& appName, const std::string& appType,
                                                       int32_t rmqInitParam, uint16_t port);
    static boost::shared_ptr<QenClient> CreateSNHostClient(AsioPyrProvider& provider, RxCallback rxCallback,
                                                           const std::string& appName, const std::string& appType,
                                                           int32_t rmqInitParam, uint16_t port);
    // The aggregation-service applications that get a hub client, in the factory's order.
    static std::vector<std::string> AggSvcAppNames();
    static uint32_t GetNodePersona() { return NodePersona.load(); }

    // ---- members ----
    void Open(TnUuidCallback callback);
    void OpenSN();
    void Close();
    int SendMsgToSNHost(rmqClientMessage* msg, const std::string& replyTo);
    // The receive path of every record that reaches the application.
    void HandleRxMessage(rmqClientMessage* msg, bool forSN);
    bool GetMpVersion(uint32_t* major, uint32_t* minor);
    bool GetSNMpVersion(uint32_t* major, uint32_t* minor);
    void SetTnProxyClient(boost::shared_ptr<TnProxyClientCommon> client);
    void SetSNProxyClient(boost::shared_ptr<SNProxyClientCommon> client);
    static std::string UuidHalvesToString(uint64_t first, uint64_t second);
    static void HexDump(const char* label, const void* data, uint64_t length);
    // The bytes as lines of 16: two lower-case hex digits and a blank per byte (48 characters), and the bytes as
    // characters with the non-printable ones as '.'.
    static void ForEachHexLine(const void* data, uint64_t length,
                               const boost::function<void(const char* hex, const char* text)>& line);
    const std::string& GetAppName() const { return appName_; }
    AsioPyrProvider& GetProvider() const { return *provider_; }

    // ---- legacy link ----
    bool IsPyrRpcEnabled() const { return port_ != kLegacyPort; }
    void SetConnState(uint32_t state);
    static bool ExpectsRegistrationAck(const std::string& appName);
    static const char* RmqErrorName(int code);
    void Connect();
    void ScheduleTimer(uint64_t micros);  // caller holds rmqLock_ exclusively
    void OnReconnectTimeout();
    void DisconnectRmq();
    int GetCookie();
    int GetConnState();
    TimerHandlePtr GetReconnectTimer();
    void SetRegistrationAck(bool received);
    bool GetRegistrationAck();
    void SetCookie(int cookie);
    // Replaces the library wrapper (tests drive the link through their own).
    void SetRmqClientForTest(boost::shared_ptr<RmqClientInterface> client);

    // ---- app-init handshake ----
    uint32_t GetNewAppInitSequenceNumber();
    uint32_t GetAppInitSeqNum() const { return app_init_seq_num_.load(); }
    bool IsAppInitSeqCurrent(uint32_t seq);
    bool IsAppInitCompleted() const { return appInitCompleted_.load(); }
    void RetryAppInitHandshake(uint32_t seq);
    void ScheduleWaitTnProxyTimer(uint64_t millis, uint32_t seq);
    void WaitForAppInitHandshakeCompletion(uint32_t seq);
    void ScheduleWaitAppInitTimer(uint64_t micros, uint32_t seq);
    void CancelAppInitCall(GenericCallHandlePtr handle);
    void HandleAppInitSuccess();
    void HandleClose();
    void WaitTnProxyTimeout(uint32_t seq);
    void WaitAppInitTimeout(uint32_t seq);
    bool CompleteAppInitHanshake(uint32_t seq, bool success);
    bool IsTnProxyConnected();
    bool IsSNProxyConnected();

    // ---- proxy connection events ----
    void OnTnProxyConnected();
    void HandleTnProxyConnected();
    void OnTnProxyDisconnected(pyr::rpc::CloseReason reason);
    void HandleTnProxyDisconnected();
    void OnSNProxyConnected();
    void HandleSNProxyConnected();
    void OnSNProxyDisconnected(pyr::rpc::CloseReason reason);
    void HandleSNProxyDisconnected();

    // Test support: the registry maps and the persona, without the proxies.
    static void ResetRegistryForTest();
    static void SetNodePersonaForTest(uint32_t persona) { NodePersona.store(persona); }
    static std::map<std::string, uint64_t> AckWaitDelaysForTest();
    static std::map<std::string, uint64_t> ReconnectDelaysForTest();
    uint64_t AckWaitMicros() const { return ackWaitMicros_.load(); }
    uint64_t ReconnectMicros() const { return reconnectMicros_.load(); }
    TimerHandlePtr WaitTnProxyTimerForTest();
    TimerHandlePtr WaitAppInitTimerForTest();
    uint32_t AppInitTimerSeqForTest();
    RetryPolicy& RetryPolicyForTest() { return retryPolicy_; }
    uint64_t RxCountForTest() const { return rxMetric_->value(); }
    uint64_t TxCountForTest() const { return txMetric_->value(); }
    uint64_t EstablishCountForTest() const { return establishMetric_->value(); }

protected:
    // Timer functions hold this, never the client itself.
    boost::weak_ptr<QenClient> WeakSelf() { return weak_from_this(); }
    static void CancelAndRelease(TimerHandlePtr& timer);
    boost::shared_ptr<RmqClientInterface> rmqClient_;
    AsioPyrProvider* provider_;
    std::string appName_;
    std::string appType_;
    int32_t rmqInitParam_;
    TnUuidCallback tnUuidCallback_;
    bool registrationAckReceived_ = false;
    boost::shared_ptr<TnProxyClientCommon> tnProxyClient_;
    boost::shared_ptr<SNProxyClientCommon> snProxyClient_;
    // Written under tnProxyLock_, under snProxyLock_ and under none.
    std::atomic<bool> appInitCompleted_{false};
    boost::shared_mutex tnProxyLock_;
    boost::shared_mutex snProxyLock_;
    uint32_t connState_ = STATE_INIT;
    boost::shared_mutex rmqLock_;
    RxCallback rxCallback_;
    ErrorCallback errorCallback_;
    uint16_t port_;
    int cookie_ = -1;
    TimerHandlePtr reconnectTimer_;
    TimerHandlePtr waitTnProxyTimer_;
    TimerHandlePtr waitSNProxyTimer_;
    TimerHandlePtr waitAppInitTimer_;
    UnitCounterMetric establishMetric_;
    UnitCounterMetric rxMetric_;
    UnitCounterMetric txMetric_;
    uint32_t appInitTimerSeq_ = 0;
    bool tnProxyConnected_ = false;
    bool snProxyConnected_ = false;
    std::atomic<uint32_t> app_init_seq_num_{0};
    std::mutex connectMutex_;
    RetryPolicy retryPolicy_;
    // Copies of the application's legacy-link delays, taken by Register so that Connect needs no registry lock.
    std::atomic<uint64_t> ackWaitMicros_{0};
    std::atomic<uint64_t> reconnectMicros_{0};

    static boost::shared_mutex registryLock;
    static ClientMap hostClients;
    static ClientMap snClients;
    static ClientMap snHostClients;
    static std::map<std::string, uint64_t> ackWaitDelays;
    static std::map<std::string, uint64_t> reconnectDelays;
    static std::atomic<uint32_t> NodePersona;

private:
    static void UnRegisterFrom(ClientMap& map, const std::string& appName, bool resetRmq);
    static boost::shared_ptr<QenClient> FindDeliveryClient(const std::string& appType, bool forSN, bool& dropped);
    void FreeRxBuffer(rmqClientMessage* msg);
};

}  // namespace pyr
