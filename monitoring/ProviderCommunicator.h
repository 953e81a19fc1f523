#pragma once

#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "monitoring/ProviderCommunicatorFacade.h"
#include "monitoring/StatusSource.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/ConnectionManager.h"
#include "platform/rpc/RetryPolicy.h"
#include "rpc/MonitoringProviderService.h"

namespace pyr::StatusSource {

// The status source's link to the host's monitoring provider: a kept connection, a stub created with retries
// and one RegisterStatusSource stream, whose provider messages go to the handler. A member of the status
// source; every callback runs on the source's single event-loop thread, which also does every write, so the
// link has no lock. Callbacks hold it by plain pointer: the source stops its event loop before it goes.
class ProviderCommunicator : public ProviderCommunicatorFacade {
public:
    using Stub = quorin::pyr::monitoring::MonitoringProviderService::Stub;

    class RegisterStatusSourceObserver
        : public rpc::CallObserver<quorin::pyr::monitoring::MonitoringStatusProviderMsg> {
    public:
        explicit RegisterStatusSourceObserver(ProviderCommunicator* communicator) : communicator_(communicator) {}
        void Next(const quorin::pyr::monitoring::MonitoringStatusProviderMsg& message) override;
        void RemoteStatus(const rpc::Status& status) override;
        // The end of the call: finishes the writing side of its own stream (a newer one may have replaced it
        // in the communicator) and deletes the observer.
        void CallStatus(const rpc::Status& status) override;
        void SetStream(const rpc::CallHandlePtr<quorin::pyr::monitoring::MonitoringStatusSourceMsg>& stream) {
            stream_ = stream;
        }

    private:
        ProviderCommunicator* communicator_;
        rpc::CallHandlePtr<quorin::pyr::monitoring::MonitoringStatusSourceMsg> stream_;
    };

    ProviderCommunicator(AsioPyrProvider& provider, ProviderMessageHandler& handler, const std::string& endpoint);
    ~ProviderCommunicator() override;
    ProviderCommunicator(const ProviderCommunicator&) = delete;
    ProviderCommunicator& operator=(const ProviderCommunicator&) = delete;

    void Connect();
    void Teardown();
    bool SendStatusSourceMsg(const quorin::pyr::monitoring::MonitoringStatusSourceMsg& message) override;

    void OnConnectionUp(const rpc::ConnectionInfo& info);
    void OnConnectionClosed(const net::Endpoint& endpoint, rpc::CloseReason reason);
    void StubCreateDone(uint64_t seq, const boost::optional<Stub>& stub, rpc::StubCreationStatus status);
    void OnStubDown(rpc::CloseReason reason);
    void HandleProviderMessage(const quorin::pyr::monitoring::MonitoringStatusProviderMsg& message);

    uint64_t GetStubSeq() const { return stubSeq_; }

private:
    void RequestConnection(const std::string& endpoint);
    void CreateStub();

    AsioPyrProvider& provider_;
    ProviderMessageHandler& handler_;
    std::string endpoint_;
    std::string clientName_ = "StatusSource";
    uint64_t stubCreationTimeoutSeconds_ = 30;
    RetryPolicy retryPolicy_{1000, 5000, 2.0, RetryPolicy::UNLIMITED};
    std::unique_ptr<rpc::ConnectionManager> connectionManager_;
    boost::optional<Stub> stub_;
    bool connected_ = false;
    rpc::CallHandlePtr<quorin::pyr::monitoring::MonitoringStatusSourceMsg> stream_;
    TimerPtr retryTimer_;
    uint64_t stubSeq_ = 0;
};

}  // namespace pyr::StatusSource
