#pragma once

#include <boost/optional.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/ConnectionManager.h"
#include "platform/rpc/RetryPolicy.h"
#include "rpc/MonitoringProviderService.h"

// A one-shot client of the host's monitoring provider: on a SmartNIC it asks, through the SmartNIC proxy's
// forwarding gateway, for the SmartNIC's id and alias. The host node vertical creates it at start-up, calls
// Init (which returns once the answer is there), reads GetHostInfo and destroys it.
//
// Threads: Init, GetHostInfo and the destructor run on the caller's thread; everything else on the client's
// own event-loop thread. The stub mutex guards the stub; the host-data mutex the answer, its flag and the
// condition variable Init waits on. Callbacks and observers hold the client by plain pointer: the destructor
// stops the event loop before anything else goes.
class SnicAlarmsProviderCommunicator {
public:
    using Stub = quorin::pyr::monitoring::MonitoringProviderService::Stub;

    static constexpr const char* kForwardingEndpoint = "tcp://127.0.0.1:4999";

    // The name changes nothing; the provider stays "snicAlarmsProviderCommunicator".
    explicit SnicAlarmsProviderCommunicator(const std::string& name = std::string());
    // Tests: a manual clock in the options.
    SnicAlarmsProviderCommunicator(const std::string& name, const pyr::AsioPyrProvider::Options& options);
    ~SnicAlarmsProviderCommunicator();
    SnicAlarmsProviderCommunicator(const SnicAlarmsProviderCommunicator&) = delete;
    SnicAlarmsProviderCommunicator& operator=(const SnicAlarmsProviderCommunicator&) = delete;

    // Returns once the host data has arrived, or at once when a SmartNIC uuid is missing.
    void Init();
    // (SmartNIC id, alias); both empty before an answer.
    std::pair<std::string, std::string> GetHostInfo();

    // Event-loop thread.
    void ConnectWithAlarmsProvider(const std::string& endpoint);
    void OnConnectionUp(const pyr::rpc::ConnectionInfo& info);
    void OnConnectionClosed(const pyr::net::Endpoint& endpoint, pyr::rpc::CloseReason reason);
    void GetAlarmsProviderStub();
    void StubCreateDone(const boost::optional<Stub>& stub, pyr::rpc::StubCreationStatus status);
    void OnStreamDown(pyr::rpc::CloseReason reason);
    void GetHostData();
    void SetHostData(const std::string& snicId, const std::string& alias);
    // A host-data call that ended without an answer: asked again after the retry policy's next delay.
    void OnHostDataCallFailed();

    const std::string& GetSourceId() const { return sourceId_; }
    pyr::AsioPyrProvider& provider() { return *provider_; }
    // Tests: the period after which Init warns again while it waits.
    void SetHostDataWaitPeriodForTest(std::chrono::milliseconds period) { waitPeriod_ = period; }

private:
    // Caller holds the stub mutex.
    void GetHostDataLocked();
    void ScheduleHostDataRetry();

    std::unique_ptr<pyr::AsioPyrProvider> provider_;
    std::string sourceId_;
    bool connected_ = false;
    bool hostDataReceived_ = false;
    pyr::RetryPolicy retryPolicy_;
    std::unique_ptr<pyr::rpc::ConnectionManager> connectionManager_;
    boost::optional<Stub> stub_;
    std::mutex stubMutex_;
    std::mutex hostDataMutex_;
    pyr::TimerPtr retryTimer_;
    pyr::TimerPtr hostDataRetryTimer_;
    std::string snicId_;
    std::string snProxyUuid_;
    std::string snHostUuid_;
    std::string snicAlias_;
    std::string stubEndpoint_;
    std::condition_variable cv_;
    std::chrono::milliseconds waitPeriod_{10000};
};

// The observer of one GetHostData call; deletes itself when the call ends.
class GetHostDataObserver : public pyr::rpc::CallObserver<quorin::pyr::monitoring::MonitoringHostDataResponseMsg> {
public:
    explicit GetHostDataObserver(SnicAlarmsProviderCommunicator* communicator) : communicator_(communicator) {}
    void Next(const quorin::pyr::monitoring::MonitoringHostDataResponseMsg& answer) override;
    void RemoteStatus(const pyr::rpc::Status& status) override;
    void CallStatus(const pyr::rpc::Status& status) override;

private:
    SnicAlarmsProviderCommunicator* communicator_;
    bool answered_ = false;
};
