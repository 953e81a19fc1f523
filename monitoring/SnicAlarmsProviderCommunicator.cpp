/*
 * Fetches the id and alias of a SmartNIC from the monitoring provider and blocks the caller until
 * they are there. Init starts the event loop and posts the connection request to it; from then on
 * OnConnectionUp, GetAlarmsProviderStub and StubCreateDone lead to a GetHostData call, whose
 * observer hands the answer to SetHostData, which wakes Init. Failed stub creations and failed
 * calls are repeated by timers while connected_ is true. The answer crosses to the caller's thread
 * under hostDataMutex_, and the stub has a mutex of its own. GetHostInfo gives useful values only
 * after Init has seen the answer.
 */
#include "monitoring/SnicAlarmsProviderCommunicator.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <exception>

#include "base/Logger.h"
#include "core/UuidMsg.h"
#include "platform/host/SNUtil.h"
#include "rpc/StubCreator.h"

#define ALARMS_LOG(level) PYR_LOG(level).subcomp("agg-service")

using quorin::pyr::monitoring::MonitoringHostDataRequestMsg;
using quorin::pyr::monitoring::MonitoringHostDataResponseMsg;

namespace {
constexpr const char* kPrefix = "[SnicAlarmsProviderCommunicator]";
}

SnicAlarmsProviderCommunicator::SnicAlarmsProviderCommunicator(const std::string& name)
    : SnicAlarmsProviderCommunicator(name, pyr::AsioPyrProvider::Options()) {}

// Only builds the provider; Init starts its loop. The record below shows an empty source id,
// because Init is also what fills it in.
SnicAlarmsProviderCommunicator::SnicAlarmsProviderCommunicator(const std::string& /*name*/,
                                                               const pyr::AsioPyrProvider::Options& options)
    : provider_(std::make_unique<pyr::AsioPyrProvider>(options, "snicAlarmsProviderCommunicator")) {
    ALARMS_LOG(4).put("%s[%s] SnicAlarmsProviderCommunicator created (%s)", kPrefix, "SnicAlarmsProviderCommunicator",
                      sourceId_.c_str());
}

SnicAlarmsProviderCommunicator::~SnicAlarmsProviderCommunicator() {
    const char* self = "~SnicAlarmsProviderCommunicator";
    // The loop's callbacks hold this object by plain pointer: if it cannot be stopped, going on could free what
    // they still use.
    try {
        // Also runs when Init was not called or returned early, so the loop may never have been
        // started.
        provider_->StopAndWait(true);
    } catch (...) {
        ALARMS_LOG(3).put("%s[%s] [%s] Exception while destruction", kPrefix, self, self);
        // The record is queued: the writer hands it to the sink before the abort takes the process.
        pyr::StopLogWriter();
        std::abort();
    }
    // The loop has stopped: the timers are released here rather than first, while it could still arm them.
    retryTimer_.reset();
    hostDataRetryTimer_.reset();
    // An exception leaving a destructor would end the process. With the loop stopped no callback
    // can run any more, so a failure here is logged and destruction goes on.
    try {
        // The manager is null if Init was not called or returned early; the teardown is then
        // skipped and 0 is logged.
        bool torn =
            connectionManager_ && connectionManager_->TeardownConnection(pyr::net::Endpoint(kForwardingEndpoint));
        ALARMS_LOG(4).put("%s[%s] Connection teardown: %d", kPrefix, self, torn ? 1 : 0);
        // Released while provider_, whose rpc() it was built with, still exists.
        connectionManager_.reset();
    } catch (...) {
        ALARMS_LOG(3).put("%s[%s] [%s] Exception while destruction", kPrefix, self, self);
    }
    ALARMS_LOG(5).put("%s[%s] AlarmsProviderCommunicator destroyed", kPrefix, self);
}

// Blocks without an overall time limit once both uuids are known. On the early returns the loop is
// not started and GetHostInfo yields two empty strings.
void SnicAlarmsProviderCommunicator::Init() {
    SNUtil::Init();
    snProxyUuid_ = SNUtil::GetSNUUIDOnSN();
    if (snProxyUuid_.empty()) {
        ALARMS_LOG(3).put("%s[%s] Source %s has empty snic proxy uuid", kPrefix, "Init", sourceId_.c_str());
        return;
    }
    // sourceId_ is empty up to here, so a proxy uuid U gives "@U". It serves as the client name of
    // the stub and of the call context.
    sourceId_ = sourceId_ + "@" + snProxyUuid_;
    snHostUuid_ = SNUtil::GetSNHostUUID();
    if (snHostUuid_.empty()) {
        ALARMS_LOG(3).put("%s[%s] Source %s has empty snic host uuid", kPrefix, "Init", sourceId_.c_str());
        return;
    }
    // Two addresses are in play: the connection goes to kForwardingEndpoint, while the stub is
    // addressed to the host by its uuid.
    stubEndpoint_ = "pyr://" + snHostUuid_;
    ALARMS_LOG(4).put("%s[%s] SN source Id = %s, snroxy uuid = %s, snhost proxy id = %s", kPrefix, "Init",
                      sourceId_.c_str(), snProxyUuid_.c_str(), snHostUuid_.c_str());
    // The policy and the manager are set before the loop starts, because the callbacks on the loop
    // use both without a lock.
    retryPolicy_ = pyr::RetryPolicy(1000, 5000, 2.0, pyr::RetryPolicy::UNLIMITED);
    connectionManager_ = std::make_unique<pyr::rpc::ConnectionManager>(provider_->rpc());
    provider_->RunAsync(1);
    // The connection's callbacks run on the loop; asking for it there keeps every field but the host data on
    // that one thread.
    provider_->dispatcher().Post([this] { ConnectWithAlarmsProvider(kForwardingEndpoint); });

    std::unique_lock<std::mutex> lock(hostDataMutex_);
    // The flag is tested before the first wait, so an answer that came in before this thread got
    // the lock is not missed. It also covers spurious wake-ups. The wait gives up the lock, which
    // SetHostData needs to store the answer.
    while (!hostDataReceived_) {
        auto deadline = std::chrono::steady_clock::now() + waitPeriod_;
        cv_.wait_until(lock, deadline);
        // Warns only when a full period has passed. With the default of 10000 ms, a spurious
        // wake-up after 3 s just starts a new period without a warning; a wake-up at 10 s without
        // data logs one and waits again.
        if (!hostDataReceived_ && std::chrono::steady_clock::now() >= deadline) {
            ALARMS_LOG(3).put("%s[%s] Failed to get HostData from Brakk AlarmsProvider (%s)", kPrefix, "Init",
                              sourceId_.c_str());
        }
    }
}

std::pair<std::string, std::string> SnicAlarmsProviderCommunicator::GetHostInfo() {
    // Both strings are copied under one lock, so the pair comes from a single answer.
    std::lock_guard<std::mutex> lock(hostDataMutex_);
    return {snicId_, snicAlias_};
}

void SnicAlarmsProviderCommunicator::ConnectWithAlarmsProvider(const std::string& endpoint) {
    pyr::rpc::ConnectionParams params;
    params.retryPolicy = retryPolicy_;
    params.reconnectPolicy = pyr::rpc::ReconnectPolicy(pyr::rpc::ReconnectPolicy::RECONNECT, retryPolicy_);
    params.rpcConnectionOptions = pyr::rpc::RpcConnectionOptions(pyr::rpc::RpcConnectionOptions::Gateway(true, true));
    params.connectionOptions.connectTimeoutMs = 2000;
    params.connectionOptions.closeTimeoutMs = 2000;
    params.onConnectionUp = boost::bind(&SnicAlarmsProviderCommunicator::OnConnectionUp, this, boost::placeholders::_1);
    params.onConnectionClosed = boost::bind(&SnicAlarmsProviderCommunicator::OnConnectionClosed, this,
                                            boost::placeholders::_1, boost::placeholders::_2);
    // Either way the bound callbacks drive the rest; a refused request is just logged.
    if (connectionManager_->RequestConnection(pyr::net::Endpoint(endpoint), params)) {
        ALARMS_LOG(4).put("%s[%s] Connection keeper requests for connection from (%s) to (%s)", kPrefix,
                          "ConnectWithAlarmsProvider", sourceId_.c_str(), endpoint.c_str());
    } else {
        ALARMS_LOG(4).put("%s[%s] Connection keeper already has connection from (%s) to (%s)", kPrefix,
                          "ConnectWithAlarmsProvider", sourceId_.c_str(), endpoint.c_str());
    }
}

void SnicAlarmsProviderCommunicator::OnConnectionUp(const pyr::rpc::ConnectionInfo& info) {
    ALARMS_LOG(4).put("%s[%s] Connection Up with endpoint (%s)", kPrefix, "OnConnectionUp", info.ToString().c_str());
    // Comes first because StubCreateDone and ScheduleHostDataRetry give up when it is false.
    connected_ = true;
    GetAlarmsProviderStub();
}

void SnicAlarmsProviderCommunicator::OnConnectionClosed(const pyr::net::Endpoint& endpoint,
                                                        pyr::rpc::CloseReason reason) {
    ALARMS_LOG(4).put("%s[%s] Connection Closed with endpoint (%s), reason (%s)", kPrefix, "OnConnectionClosed",
                      endpoint.ToString().c_str(), pyr::rpc::CloseReasonToCStr(reason));
    // Stops new retries from being scheduled. The stub is left alone here; OnStreamDown is what
    // clears it.
    connected_ = false;
}

void SnicAlarmsProviderCommunicator::GetAlarmsProviderStub() {
    {
        // The lock covers the test alone. StubCreateDone takes the same non-recursive mutex, so
        // holding it across Begin would deadlock if the callback ran from within that call.
        std::lock_guard<std::mutex> lock(stubMutex_);
        if (stub_) {
            ALARMS_LOG(4).put("%s[%s] Stub already exists", kPrefix, "GetAlarmsProviderStub");
            return;
        }
    }
    ALARMS_LOG(4).put("%s[%s] Scheduling stub create for MonitoringProviderServiceclientId = %s, stubEndpoint = %s",
                      kPrefix, "GetAlarmsProviderStub", sourceId_.c_str(), stubEndpoint_.c_str());
    // Repeating a failed creation is left to StubCreateDone, which waits for a delay from
    // retryPolicy_ and calls this method again.
    auto creator = boost::make_shared<pyr::rpc::StubFactory::StubCreator<Stub>>(
        sourceId_, stubEndpoint_, pyr::rpc::ClientContext(), pyr::RetryPolicy(1, 1, 1.0, 0), -1,
        provider_->rpc().stub_factory(), pyr::rpc::RpcChannelOptions(), provider_->timers());
    pyr::rpc::StubFactory::Callback<Stub> done = boost::bind(&SnicAlarmsProviderCommunicator::StubCreateDone, this,
                                                             boost::placeholders::_1, boost::placeholders::_2);
    creator->Begin(done);
}

void SnicAlarmsProviderCommunicator::StubCreateDone(const boost::optional<Stub>& stub,
                                                    pyr::rpc::StubCreationStatus status) {
    if (status == pyr::rpc::STUB_CREATED) {
        ALARMS_LOG(4).put("%s[%s] Stub creation successful (%s)", kPrefix, "StubCreateDone", sourceId_.c_str());
        // Held to the end of this branch, so the stub is stored, hooked up and used for the
        // request in one step; GetHostDataLocked relies on the caller having the lock.
        std::lock_guard<std::mutex> lock(stubMutex_);
        stub_ = stub;
        if (stub_) {
            stub_->SetOnStreamDown(
                boost::bind(&SnicAlarmsProviderCommunicator::OnStreamDown, this, boost::placeholders::_1));
        }
        GetHostDataLocked();
        return;
    }
    ALARMS_LOG(5).put("%s[%s] Stub creation failed (%s)", kPrefix, "StubCreateDone", sourceId_.c_str());
    // After a close the chain ends here, and the next OnConnectionUp starts it again.
    if (!connected_) return;
    // The delay comes from the same policy object that ScheduleHostDataRetry uses.
    int64_t delay = retryPolicy_.NextDelay();
    ALARMS_LOG(5).put("%s[%s] Retrying in %d ms...", kPrefix, "StubCreateDone", static_cast<int>(delay));
    retryTimer_ = provider_->timers().Schedule(
        std::chrono::milliseconds(delay), boost::bind(&SnicAlarmsProviderCommunicator::GetAlarmsProviderStub, this));
}

void SnicAlarmsProviderCommunicator::OnStreamDown(pyr::rpc::CloseReason reason) {
    ALARMS_LOG(4).put("%s[%s] Stub down %s (%s)", kPrefix, "OnStreamDown", sourceId_.c_str(),
                      pyr::rpc::CloseReasonToCStr(reason));
    {
        std::lock_guard<std::mutex> lock(stubMutex_);
        // Must happen before the new request below, since GetAlarmsProviderStub returns at once
        // while a stub is set. The block also frees the mutex, which that method locks itself.
        stub_.reset();
    }
    if (connected_) GetAlarmsProviderStub();
}

// For callers that do not hold stubMutex_. Calling it with the mutex held would deadlock, which is
// why StubCreateDone and the retry timer use the Locked form.
void SnicAlarmsProviderCommunicator::GetHostData() {
    std::lock_guard<std::mutex> lock(stubMutex_);
    GetHostDataLocked();
}

void SnicAlarmsProviderCommunicator::GetHostDataLocked() {
    try {
        pyr::rpc::ClientContext context(sourceId_);
        MonitoringHostDataRequestMsg request;
        request.set_snic_mgmt_ip(SNUtil::GetSNMgmtIPOnSN());
        // No retry is scheduled for a missing stub, because a successful StubCreateDone makes the
        // request again.
        if (!stub_) {
            ALARMS_LOG(4).put("%s[%s] Failed to get host data from AlarmsProvider (%s)", kPrefix, "GetHostData",
                              sourceId_.c_str());
            return;
        }
        // The observer frees itself in its CallStatus, so the pointer is not kept.
        stub_->GetHostData(context, request, new GetHostDataObserver(this));
    } catch (const std::exception& e) {
        ALARMS_LOG(3).put("%s[%s] Error getting host data from AlarmsProvider. %s", kPrefix, "GetHostData", e.what());
        // Covers exceptions from the address lookup as well as from starting the call; a call that
        // started and then failed arrives through OnHostDataCallFailed instead.
        ScheduleHostDataRetry();
    }
}

void SnicAlarmsProviderCommunicator::OnHostDataCallFailed() { ScheduleHostDataRetry(); }

// Reached both with stubMutex_ held, from GetHostDataLocked, and without it, from
// OnHostDataCallFailed. It must therefore not lock that mutex itself; the timer's function does so
// later, when it fires.
void SnicAlarmsProviderCommunicator::ScheduleHostDataRetry() {
    if (!connected_) return;
    int64_t delay = retryPolicy_.NextDelay();
    ALARMS_LOG(5).put("%s[%s] Retrying in %d ms...", kPrefix, "GetHostData", static_cast<int>(delay));
    hostDataRetryTimer_ = provider_->timers().Schedule(std::chrono::milliseconds(delay), [this] {
        {
            std::lock_guard<std::mutex> lock(hostDataMutex_);
            // An answer may have come in while the timer was pending, and the request is then not
            // repeated. The block ends before stubMutex_ is taken, so the two mutexes are not held
            // together.
            if (hostDataReceived_) return;
        }
        // Without a stub the next stub creation asks again.
        std::lock_guard<std::mutex> lock(stubMutex_);
        if (connected_ && stub_) GetHostDataLocked();
    });
}

void SnicAlarmsProviderCommunicator::SetHostData(const std::string& snicId, const std::string& alias) {
    std::lock_guard<std::mutex> lock(hostDataMutex_);
    snicId_ = snicId;
    snicAlias_ = alias;
    // Set under the same lock as the two strings, so Init cannot see the flag without the data.
    // Waking one thread is enough, as Init is the only place that waits on cv_.
    hostDataReceived_ = true;
    cv_.notify_one();
}

void GetHostDataObserver::Next(const MonitoringHostDataResponseMsg& answer) {
    ALARMS_LOG(5).put("%s[%s] Received response %s", kPrefix, "Next", answer.DebugString().c_str());
    // Remembered so that a bad final status after an answer does not cause another request.
    answered_ = true;
    communicator_->SetHostData(pyr::UuidMsgToString(answer.snic_id()), answer.snic_alias());
}

// Only logged; whether to ask again is decided in CallStatus.
void GetHostDataObserver::RemoteStatus(const pyr::rpc::Status& status) {
    ALARMS_LOG(5).put("%s[%s] Response debug message (%s)", kPrefix, "RemoteStatus", status.ToString().c_str());
}

void GetHostDataObserver::CallStatus(const pyr::rpc::Status& status) {
    ALARMS_LOG(5).put("%s[%s] Received status (%s)", kPrefix, "CallStatus", status.ToString().c_str());
    // An error status without an answer leads to a retry, while the same status after Next has run
    // does not.
    if (!answered_ && !status.ok()) communicator_->OnHostDataCallFailed();
    // Comes last because the line above still reads members of this object.
    delete this;
}
