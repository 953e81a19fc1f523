/*
 * Keeps one connection to the monitoring provider and opens a registered message stream over it.
 * Control runs from Connect through RequestConnection to OnConnectionUp, then CreateStub and
 * StubCreateDone, which opens the stream and announces this source on it. Inbound messages travel
 * from the observer's Next to HandleProviderMessage, which calls the handler and writes the
 * full-sync answer back through SendStatusSourceMsg. Two pieces of shared state steer this:
 * stubSeq_ tells the latest stub attempt from older ones, and connected_ decides whether a failed
 * attempt is repeated.
 */
#include "monitoring/ProviderCommunicator.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <exception>

#include "monitoring/StatusSourceLog.h"
#include "rpc/StubCreator.h"

namespace pyr::StatusSource {

using quorin::pyr::monitoring::MonitoringStatusProviderMsg;
using quorin::pyr::monitoring::MonitoringStatusProviderMsgType_Name;
using quorin::pyr::monitoring::MonitoringStatusSourceMsg;

// Nothing is connected until Connect. The provider and the handler are held by reference and must
// outlive this object; the endpoint text is copied.
ProviderCommunicator::ProviderCommunicator(AsioPyrProvider& provider, ProviderMessageHandler& handler,
                                           const std::string& endpoint)
    : provider_(provider), handler_(handler), endpoint_(endpoint) {}

ProviderCommunicator::~ProviderCommunicator() = default;

// The manager has to exist before RequestConnection, which dereferences it without a check.
void ProviderCommunicator::Connect() {
    connectionManager_ = std::make_unique<rpc::ConnectionManager>(provider_.rpc());
    RequestConnection(endpoint_);
}

// Does nothing before Connect or on a second call, because the manager is then null. The endpoint
// is built from the same text as in RequestConnection, so both name the same connection.
void ProviderCommunicator::Teardown() {
    if (!connectionManager_) return;
    bool torn = connectionManager_->TeardownConnection(net::Endpoint(endpoint_));
    STATUS_LOG(5).put("Connection teardown: %d", torn ? 1 : 0);
    connectionManager_.reset();
}

void ProviderCommunicator::RequestConnection(const std::string& endpoint) {
    rpc::ConnectionParams params;
    params.retryPolicy = retryPolicy_;
    params.reconnectPolicy = rpc::ReconnectPolicy(rpc::ReconnectPolicy::RECONNECT, retryPolicy_);
    params.connectionOptions.connectTimeoutMs = 2000;
    params.connectionOptions.closeTimeoutMs = 2000;
    params.onConnectionUp = boost::bind(&ProviderCommunicator::OnConnectionUp, this, boost::placeholders::_1);
    params.onConnectionClosed =
        boost::bind(&ProviderCommunicator::OnConnectionClosed, this, boost::placeholders::_1, boost::placeholders::_2);
    // A false result means a connection to this endpoint is already being kept; it is logged and
    // not treated as an error.
    if (!connectionManager_->RequestConnection(net::Endpoint(endpoint), params)) {
        STATUS_LOG(4).put("Connection keeper already present for endpoint (%s)", endpoint.c_str());
    } else {
        STATUS_LOG(4).put("Requesting connection to (%s)", endpoint.c_str());
    }
}

void ProviderCommunicator::OnConnectionUp(const rpc::ConnectionInfo& info) {
    STATUS_LOG(4).put("Connection Up with endpoint (%s)", info.ToString().c_str());
    // Set before the stub is asked for, since StubCreateDone reads it to decide on a retry.
    connected_ = true;
    CreateStub();
}

void ProviderCommunicator::OnConnectionClosed(const net::Endpoint& endpoint, rpc::CloseReason reason) {
    STATUS_LOG(4).put("Connection Closed  with endpoint (%s), reason (%s)", endpoint.ToString().c_str(),
                      rpc::CloseReasonToCStr(reason));
    connected_ = false;
}

void ProviderCommunicator::CreateStub() {
    // Each attempt gets its own number, which the bound callback carries by value. A callback that
    // comes back after a newer attempt has started can thus be recognised.
    uint64_t seq = ++stubSeq_;
    STATUS_LOG(4).put("Scheduling stub create for MonitoringProviderService with seq: %ld", static_cast<long>(seq));
    // The timeout is passed in milliseconds: 30 seconds * 1000 = 30000.
    auto creator = boost::make_shared<rpc::StubFactory::StubCreator<Stub>>(
        clientName_, endpoint_, rpc::ClientContext(), retryPolicy_,
        static_cast<int64_t>(stubCreationTimeoutSeconds_ * 1000), provider_.rpc().stub_factory(),
        rpc::RpcChannelOptions(), provider_.timers());
    rpc::StubFactory::Callback<Stub> done =
        boost::bind(&ProviderCommunicator::StubCreateDone, this, seq, boost::placeholders::_1, boost::placeholders::_2);
    creator->Begin(done);
}

void ProviderCommunicator::StubCreateDone(uint64_t seq, const boost::optional<Stub>& stub,
                                          rpc::StubCreationStatus status) {
    // Drops the result of an overtaken attempt. If attempts 1 and 2 were started, the callback of
    // 1 finds 1 < 2 and returns, so it cannot replace the stream that belongs to 2.
    if (seq < stubSeq_) {
        STATUS_LOG(4).put(
            "StubCreateDone called with with seq: %ld. Higher sequence number already handled. Current seq: %ld",
            static_cast<long>(seq), static_cast<long>(stubSeq_));
        return;
    }
    // Reached for a current result whether it succeeded or failed; the stub retry below waits a
    // fixed 5 seconds and takes no delay from this policy.
    retryPolicy_.Reset();
    // The second test keeps an empty optional from being dereferenced; such a result goes down the
    // retry path.
    if (status == rpc::STUB_CREATED && stub) {
        STATUS_LOG(4).put("(%s) Stub created successfully. Current seq: %ld", clientName_.c_str(),
                          static_cast<long>(stubSeq_));
        stub_ = stub;
        stub_->SetOnStreamDown(boost::bind(&ProviderCommunicator::OnStubDown, this, boost::placeholders::_1));
        // Not freed here: the observer deletes itself in CallStatus. It gets the stream handle
        // afterwards because the handle is the result of the very call that takes the observer.
        auto* observer = new RegisterStatusSourceObserver(this);
        stream_ = stub_->RegisterStatusSource(rpc::ClientContext(), observer);
        observer->SetStream(stream_);
        // The registration is the first message this class writes on a new stream.
        MonitoringStatusSourceMsg registration;
        registration.set_type(quorin::pyr::monitoring::STATUS_SOURCE_REGISTRATION);
        stream_->writer()->Next(registration);
        return;
    }
    STATUS_LOG(4).put("(%s) Stub creation failed. Current seq: %ld. Retrying", clientName_.c_str(),
                      static_cast<long>(stubSeq_));
    // Without a connection no timer is set, as the next OnConnectionUp creates a stub anyway.
    if (connected_) {
        retryTimer_ =
            provider_.timers().Schedule(std::chrono::seconds(5), boost::bind(&ProviderCommunicator::CreateStub, this));
    }
}

// stub_ and stream_ stay as they are until a later StubCreateDone replaces them; meanwhile
// SendStatusSourceMsg turns down a stream whose status is no longer OPEN.
void ProviderCommunicator::OnStubDown(rpc::CloseReason reason) {
    STATUS_LOG(4).put("Stub down (%s)", rpc::CloseReasonToCStr(reason));
}

bool ProviderCommunicator::SendStatusSourceMsg(const MonitoringStatusSourceMsg& message) {
    // Null until the first stub has been created and its stream opened.
    if (!stream_) {
        STATUS_LOG(4).put("Stale stream: skipping reporting.");
        return false;
    }
    try {
        // The runtime drops a write on an ended call without a word; say so, as a failed write.
        rpc::AppStatus status = stream_->status();
        // Thrown to the handler just below, so an ended stream and a write that throws both end as
        // a logged false.
        if (status.code() != rpc::StatusCode::OPEN)
            throw std::runtime_error("the stream has ended with code " + std::to_string(status.code()));
        stream_->writer()->Next(message);
        STATUS_LOG(5).put("Sent status report to provider.");
        return true;
    } catch (const std::exception& e) {
        STATUS_LOG(3).put("Error sending status report to provider. %s", e.what());
        return false;
    }
}

void ProviderCommunicator::HandleProviderMessage(const MonitoringStatusProviderMsg& message) {
    // An unset protobuf enum reads as its default value, so without this test the switch could act
    // on a type that was not sent.
    if (!message.has_msg_type()) {
        STATUS_LOG(3).put("Inbound message from provider doesn't contain msg_type");
        return;
    }
    STATUS_LOG(4).put("Handling %s message from provider",
                      MonitoringStatusProviderMsgType_Name(message.msg_type()).c_str());
    switch (message.msg_type()) {
        case quorin::pyr::monitoring::PROVIDER_FULLSYNC_REQUEST: {
            MonitoringStatusSourceMsg answer;
            answer.mutable_full_sync_response();
            // The handler fills the response in place and its result becomes the success flag. A
            // failed sync is therefore still answered, with success false.
            bool success = handler_.HandleFullSyncRequest(*answer.mutable_full_sync_response(), message);
            answer.set_type(quorin::pyr::monitoring::STATUS_SOURCE_FULLSYNC_RESPONSE);
            answer.mutable_full_sync_response()->set_success(success);
            SendStatusSourceMsg(answer);
            break;
        }
        case quorin::pyr::monitoring::PROVIDER_START_PERIODIC_POLL:
            handler_.StartPeriodicPoll();
            break;
        case quorin::pyr::monitoring::PROVIDER_POLL_CONFIG:
            handler_.PollCfgMsgHandler(message, false);
            break;
    }
}

void ProviderCommunicator::RegisterStatusSourceObserver::Next(const MonitoringStatusProviderMsg& message) {
    communicator_->HandleProviderMessage(message);
}

void ProviderCommunicator::RegisterStatusSourceObserver::RemoteStatus(const rpc::Status& status) {
    STATUS_LOG(4).put("RegisterStatusSource RemoteStatus %s", status.ToString().c_str());
}

void ProviderCommunicator::RegisterStatusSourceObserver::CallStatus(const rpc::Status& status) {
    STATUS_LOG(4).put("RegisterStatusSource CallStatus %s", status.ToString().c_str());
    // The handle is null if SetStream has not run.
    if (stream_) stream_->writer()->Done();
    // Must stay the last statement, since no member may be touched after it.
    delete this;
}

}  // namespace pyr::StatusSource
