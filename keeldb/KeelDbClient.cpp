/*
 * Keeps a client connected to one endpoint by running a state machine that obtains three stubs in
 * turn: the main one, the ops one and the daemon health one. Entering a state issues its request,
 * the completion callback stores the stub and moves to the next state, and a failure schedules a
 * retry of the same request. When the main stub's stream goes down, the stubs are dropped and the
 * sequence begins again. State changes run under the recursive client mutex, and asynchronous
 * callbacks hold the client weakly, so it has to be owned by a shared pointer before it is
 * started.
 */
#include "keeldb/KeelDbClient.h"

#include <boost/bind/bind.hpp>
#include <boost/thread/locks.hpp>
#include <memory>

#include "keeldb/KeelDbLog.h"
#include "keeldb/KeelDbObservers.h"

namespace pyr::keeldb {

int32_t library_log_level = 4;

namespace {

constexpr char const* kPendingRequestMetric = "/pyr/keeldb/client/pending_request/count";
// Seeds the fresh retry policy made on entering each of the stub-requesting states.
constexpr int64_t kStubRetryDelayMs = 5000;

}  // namespace

std::string ObjectTypeName(ObjectType type) { return quorin::pyr::keeldb::ObjectType_Name(type); }

char const* to_string(KeelDbClient::State state) {
    switch (state) {
        case KeelDbClient::NONE:
            return "NONE";
        case KeelDbClient::INIT:
            return "INIT";
        case KeelDbClient::CONNECTING:
            return "CONNECTING";
        case KeelDbClient::REQUEST_OPS_STUB:
            return "REQUEST_OPS_STUB";
        case KeelDbClient::REQUEST_DAEMON_HEALTH_STUB:
            return "REQUEST_DAEMON_HEALTH_STUB";
        case KeelDbClient::CONNECTED:
            return "CONNECTED";
        case KeelDbClient::DISCONNECTED:
            return "DISCONNECTED";
        case KeelDbClient::ERROR:
            return "ERROR";
    }
    // Reached only by a value outside the enumeration; the switch has no default, which lets a
    // compiler warn when a new state is not named here.
    return "<INVALID>";
}

KeelDbClient::KeelDbClient(std::string const& name, pyr::net::Endpoint const& endpoint, pyr::AsioPyrProvider& provider,
                           boost::recursive_mutex* mutex, bool createDefaultMonitorSession,
                           bool enableMonitorSessionCreation, bool checkServerSchema)
    : clientName_(name),
      endpoint_(endpoint),
      timerFactory_(provider.timers()),
      rpcProvider_(provider.rpc()),
      pendingRequestGauge_(provider.metrics(), kPendingRequestMetric),
      clientMutex_(mutex),
      ownsClientMutex_(mutex == nullptr),
      createDefaultMonitorSession_(createDefaultMonitorSession),
      monitorSessionCreationEnabled_(enableMonitorSessionCreation),
      checkServerSchema_(checkServerSchema),
      versionResponseTimeout_(300),
      versionObserver_(nullptr),
      schemaObserver_(nullptr),
      schemaCallbackState_(0),
      versionCallbackState_(0),
      schemaRequestAllowed_(true),
      versionRequestAllowed_(true),
      schemaCheckDone_(false),
      serverObjectTypeCount_(0),
      state_(INIT),
      nextState_(NONE),
      connectionGeneration_(0) {
    SetClientContextName(context_, clientName_);
    // A caller may pass in a mutex to share, which then stays the caller's and has to outlive the
    // client's use of it. With a null pointer the client makes its own and deletes it in the
    // destructor.
    if (ownsClientMutex_) {
        clientMutex_ = new boost::recursive_mutex();
    }
    // Called directly because state_ already is INIT and ChangeState would return without doing
    // anything. The INIT case must not use shared_from_this, as no shared pointer owns the object
    // during construction.
    OnEnter(INIT);
}

KeelDbClient::~KeelDbClient() {
    if (ownsClientMutex_) {
        boost::lock_guard<boost::recursive_mutex> guard(observerMutex_);
        delete clientMutex_;
        clientMutex_ = nullptr;
    }
}

// Moves the gauge to an absolute value: down in one subtraction, up in single increments. From 5
// to 2 it subtracts 3 and the loop does not run, since current still holds 5; from 2 to 5 it
// increments three times. The comparison comes first because the unsigned difference would wrap.
void KeelDbClient::SetPendingGauge(unsigned long value) {
    unsigned long current = pendingRequestGauge_->value();
    if (current > value) {
        *pendingRequestGauge_ -= current - value;
    }
    for (; current < value; ++current) {
        ++*pendingRequestGauge_;
    }
}

// The relative counterpart of SetPendingGauge: -3 subtracts 3 once, 3 increments three times, and
// 0 leaves the gauge alone.
void KeelDbClient::AddPendingGauge(long delta) {
    if (delta < 0) {
        *pendingRequestGauge_ -= static_cast<uint64_t>(-delta);
    }
    for (long i = 0; i < delta; ++i) {
        ++*pendingRequestGauge_;
    }
}

unsigned long KeelDbClient::PendingRequestGauge() { return pendingRequestGauge_->value(); }

KeelDbClient::State KeelDbClient::GetState() {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    return state_;
}

// Call with clientMutex_ held. A state's entry step can ask for a follow-up through nextState_,
// which this loop carries out once the entry step has returned, so transitions do not nest.
// Entering DISCONNECTED, for example, sets CONNECTING, and a second round performs it. Asking for
// the current state runs neither its exit nor its entry step.
void KeelDbClient::ChangeState(State target) {
    while (true) {
        if (state_ == target) {
            KLB_LOG(4).put("KeelDbClient: won't change state to %s - already there", to_string(target));
            return;
        }
        // Exit work runs while state_ and the stubs are still those of the old state.
        OnExit(state_);
        KLB_LOG(4).put("KeelDbClient: changing state %s to %s", to_string(state_), to_string(target));
        state_ = target;
        // Cleared before OnEnter, because OnEnter is what may set it; a leftover value would cause
        // a transition nobody asked for.
        nextState_ = NONE;
        OnEnter(target);
        if (nextState_ == NONE) {
            return;
        }
        target = nextState_;
    }
}

void KeelDbClient::OnEnter(State state) {
    KLB_LOG(5).put("KeelDbClient: entering %s state", to_string(state));
    switch (state) {
        case INIT:
            break;
        case CONNECTING:
            KLB_LOG(5).put("KeelDbClient is connecting...");
            retryTimer_.reset();
            // A new policy on each entry makes the delays start over, so failures in an earlier
            // state do not lengthen the waits in this one.
            retryPolicy_ = pyr::RetryPolicy(kStubRetryDelayMs);
            RequestStub();
            break;
        case REQUEST_OPS_STUB:
            retryTimer_.reset();
            retryPolicy_ = pyr::RetryPolicy(kStubRetryDelayMs);
            RequestOpsStub();
            break;
        case REQUEST_DAEMON_HEALTH_STUB:
            retryTimer_.reset();
            retryPolicy_ = pyr::RetryPolicy(kStubRetryDelayMs);
            RequestDaemonHealthStub();
            break;
        case CONNECTED:
            KLB_LOG(4).put("KeelDbClient is connected");
            ++connectionGeneration_;
            // One wake-up is enough, since Start waits only if it found the client in INIT and has
            // itself moved it on. The waiter needs clientMutex_ to continue, so the rest of this
            // case is done before Start returns.
            connectedCondition_.notify_one();
            if (checkServerSchema_) {
                // The result of an earlier connection does not count for this one. On this path
                // the monitors, the channel notice and the modify request are not issued at this
                // point.
                schemaCheckDone_ = false;
                GetServerSchemaAndVersion();
            } else {
                if (monitorSessionCreationEnabled_) {
                    SetupMonitors();
                }
                NotifyChannelStatus(true);
                SendModifyRequest();
            }
            break;
        // Drops all three stubs, so that Echo refuses calls until the health stub has been
        // obtained again, and then has ChangeState go on to CONNECTING without a delay.
        case DISCONNECTED:
            stub_.reset();
            opsStub_.reset();
            daemonHealthStub_.reset();
            nextState_ = CONNECTING;
            break;
        case ERROR:
            KLB_LOG(3).put("KeelDbClient is in ERROR state");
            break;
        default:
            KLB_LOG(2).tag("KLB101").put("KeelDbClient::OnEnter was called with an invalid state %i",
                                         static_cast<int>(state));
            break;
    }
}

void KeelDbClient::OnExit(State state) {
    KLB_LOG(5).put("KeelDbClient: exiting %s state", to_string(state));
    switch (state) {
        case INIT:
        case DISCONNECTED:
        case ERROR:
            break;
        case CONNECTING:
        case REQUEST_OPS_STUB:
        case REQUEST_DAEMON_HEALTH_STUB:
            // Drops the handle of a retry still pending for the state being left.
            retryTimer_.reset();
            break;
        case CONNECTED:
            KLB_LOG(4).put("KeelDbClient is disconnected");
            // Only a client that had reached CONNECTED sends this notice; losing the stream while
            // the ops or health stub is still being requested passes without one.
            NotifyChannelStatus(false);
            break;
        default:
            KLB_LOG(2).tag("KLB102").put("KeelDbClient::OnExit was called with an invalid state %i",
                                         static_cast<int>(state));
            break;
    }
}

// Requests one stub and hands the outcome to a static completion function. The weak pointer bound
// into it keeps a pending request from prolonging the client's life. Failures are retried by this
// class through ScheduleRetry, with the delay taken from retryPolicy_.
template <typename Stub>
void KeelDbClient::CreateStub(void (*completion)(boost::weak_ptr<KeelDbClient> const&, boost::optional<Stub> const&,
                                                 pyr::rpc::StubCreationStatus)) {
    boost::weak_ptr<KeelDbClient> weak(shared_from_this());
    rpcProvider_.stub_factory().template CreateStub<Stub>(
        "keeldb-client", EndpointText(endpoint_), pyr::rpc::ClientContext(), pyr::RetryPolicy(1, 1, 1.0, 0),
        int64_t(-1), pyr::rpc::RpcChannelOptions(),
        boost::function<void(boost::optional<Stub> const&, pyr::rpc::StubCreationStatus)>(
            boost::bind(completion, weak, boost::placeholders::_1, boost::placeholders::_2)));
}

void KeelDbClient::RequestStub() {
    KLB_LOG(5).put("KeelDbClient: requesting stub to %s", EndpointText(endpoint_).c_str());
    CreateStub<KeelDbStub>(&KeelDbClient::SetStub_);
}

void KeelDbClient::RequestOpsStub() {
    KLB_LOG(5).put("KeelDbClient: requesting ops stub to %s", EndpointText(endpoint_).c_str());
    CreateStub<KeelDbOpsStub>(&KeelDbClient::SetOpsStub_);
}

void KeelDbClient::RequestDaemonHealthStub() {
    KLB_LOG(5).put("KeelDbClient: requesting daemon health stub to %s", EndpointText(endpoint_).c_str());
    CreateStub<DaemonHealthStub>(&KeelDbClient::SetDaemonHealthStub_);
}

void KeelDbClient::RequestStub_(boost::weak_ptr<KeelDbClient> const& weak) {
    // Declared before the guard so that it is destroyed after it: if this is the last reference,
    // the client may delete the very mutex the guard has to unlock first. The other static
    // callbacks that lock here keep the same order.
    boost::shared_ptr<KeelDbClient> client = weak.lock();
    if (!client) {
        KLB_LOG(5).put("KeelDbClient::RequestStub: ignoring callback, client is already destroyed");
        return;
    }
    boost::lock_guard<boost::recursive_mutex> guard(*client->clientMutex_);
    client->RequestStub();
}

void KeelDbClient::RequestOpsStub_(boost::weak_ptr<KeelDbClient> const& weak) {
    boost::shared_ptr<KeelDbClient> client = weak.lock();
    if (!client) {
        KLB_LOG(5).put("KeelDbClient::RequestOpsStub: ignoring callback, client is already destroyed");
        return;
    }
    boost::lock_guard<boost::recursive_mutex> guard(*client->clientMutex_);
    client->RequestOpsStub();
}

void KeelDbClient::RequestDaemonHealthStub_(boost::weak_ptr<KeelDbClient> const& weak) {
    boost::shared_ptr<KeelDbClient> client = weak.lock();
    if (!client) {
        KLB_LOG(5).put("KeelDbClient::RequestDaemonHealthStub: ignoring callback, client is already destroyed");
        return;
    }
    boost::lock_guard<boost::recursive_mutex> guard(*client->clientMutex_);
    client->RequestDaemonHealthStub();
}

// Arranges for one of the static request functions to run after the delay, again through a weak
// pointer. The milliseconds become nanoseconds in 64 bits: 5000 gives 5000000000, which would not
// fit in 32.
void KeelDbClient::ScheduleRetry(void (*target)(boost::weak_ptr<KeelDbClient> const&), int64_t delayMs) {
    boost::weak_ptr<KeelDbClient> weak(shared_from_this());
    retryTimer_ = timerFactory_.Schedule(std::chrono::nanoseconds(delayMs * 1000000),
                                         boost::function<void()>(boost::bind(target, weak)));
}

// The static completions turn the weak pointer into a shared one for the length of the call, so
// the client cannot be destroyed while the member function works; the member function takes the
// mutex.
void KeelDbClient::SetStub_(boost::weak_ptr<KeelDbClient> const& weak, boost::optional<KeelDbStub> const& stub,
                            pyr::rpc::StubCreationStatus status) {
    boost::shared_ptr<KeelDbClient> client = weak.lock();
    if (!client) {
        KLB_LOG(5).put("KeelDbClient::SetStub: ignoring callback, client is already destroyed");
        return;
    }
    client->SetStub(stub, status);
}

void KeelDbClient::SetOpsStub_(boost::weak_ptr<KeelDbClient> const& weak, boost::optional<KeelDbOpsStub> const& stub,
                               pyr::rpc::StubCreationStatus status) {
    boost::shared_ptr<KeelDbClient> client = weak.lock();
    if (!client) {
        KLB_LOG(5).put("KeelDbClient::SetOpsStub: ignoring callback, client is already destroyed");
        return;
    }
    client->SetOpsStub(stub, status);
}

void KeelDbClient::SetDaemonHealthStub_(boost::weak_ptr<KeelDbClient> const& weak,
                                        boost::optional<DaemonHealthStub> const& stub,
                                        pyr::rpc::StubCreationStatus status) {
    boost::shared_ptr<KeelDbClient> client = weak.lock();
    if (!client) {
        KLB_LOG(5).put("KeelDbClient::SetDaemonHealthStub: ignoring callback, client is already destroyed");
        return;
    }
    client->SetDaemonHealthStub(stub, status);
}

// Completes the first step. On success the client moves on to the ops stub; on failure the state
// stays as it is and only the request is repeated after the policy's next delay.
void KeelDbClient::SetStub(boost::optional<KeelDbStub> const& stub, pyr::rpc::StubCreationStatus status) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    std::string const target = EndpointText(endpoint_);
    if (status == pyr::rpc::StubCreationStatus(0)) {
        KLB_LOG(5).put("KeelDbClient: got stub to %s", target.c_str());
        stub_ = stub;
        if (stub_) {
            boost::weak_ptr<KeelDbClient> weak(shared_from_this());
            // Of the three stubs only this one gets a stream-down hook, so its stream alone
            // decides when the client reconnects. The hook is set before the next request goes
            // out.
            stub_->SetOnStreamDown(boost::bind(&KeelDbClient::OnRpcStreamDown_, weak, boost::placeholders::_1));
        }
        ChangeState(REQUEST_OPS_STUB);
        return;
    }
    int64_t delay = retryPolicy_.NextDelay();
    KLB_LOG(3).put("KeelDbClient: failed to get stub to %s, retrying in %li ms...", target.c_str(),
                   static_cast<long>(delay));
    ScheduleRetry(&KeelDbClient::RequestStub_, delay);
}

void KeelDbClient::SetOpsStub(boost::optional<KeelDbOpsStub> const& stub, pyr::rpc::StubCreationStatus status) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    // The stream may have gone down while this request was under way, taking the client back to
    // CONNECTING. A late answer is then dropped whether it succeeded or failed, so it neither
    // stores a stub nor schedules a retry.
    if (state_ != REQUEST_OPS_STUB) {
        KLB_LOG(5).put("KeelDbClient: not in REQUEST_OPS_STUB state. Ignoring SetOpsStub callback");
        return;
    }
    std::string const target = EndpointText(endpoint_);
    if (status == pyr::rpc::StubCreationStatus(0)) {
        KLB_LOG(5).put("KeelDbClient: got ops stub to %s", target.c_str());
        opsStub_ = stub;
        ChangeState(REQUEST_DAEMON_HEALTH_STUB);
        return;
    }
    int64_t delay = retryPolicy_.NextDelay();
    KLB_LOG(5).put("KeelDbClient: failed to get ops stub to %s, retrying in %li ms...", target.c_str(),
                   static_cast<long>(delay));
    ScheduleRetry(&KeelDbClient::RequestOpsStub_, delay);
}

void KeelDbClient::SetDaemonHealthStub(boost::optional<DaemonHealthStub> const& stub,
                                       pyr::rpc::StubCreationStatus status) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    // Guards against a late answer in the same way as SetOpsStub; without it an outdated stub
    // could move the client to CONNECTED before the others were renewed.
    if (state_ != REQUEST_DAEMON_HEALTH_STUB) {
        KLB_LOG(5).put("KeelDbClient: not in REQUEST_DAEMON_HEALTH_STUB state. Ignoring SetDaemonHealthStub callback");
        return;
    }
    std::string const target = EndpointText(endpoint_);
    if (status == pyr::rpc::StubCreationStatus(0)) {
        KLB_LOG(5).put("KeelDbClient: got daemon health stub to %s", target.c_str());
        daemonHealthStub_ = stub;
        // Everything tied to being connected, including the channel status callbacks, runs inside
        // this call with the mutex held.
        ChangeState(CONNECTED);
        return;
    }
    int64_t delay = retryPolicy_.NextDelay();
    KLB_LOG(5).put("KeelDbClient: failed to get daemon health stub to %s, retrying in %li ms...", target.c_str(),
                   static_cast<long>(delay));
    ScheduleRetry(&KeelDbClient::RequestDaemonHealthStub_, delay);
}

void KeelDbClient::OnRpcStreamDown_(boost::weak_ptr<KeelDbClient> const& weak, pyr::rpc::CloseReason reason) {
    boost::shared_ptr<KeelDbClient> client = weak.lock();
    if (!client) {
        KLB_LOG(5).put("KeelDbClient is already destroyed");
        return;
    }
    boost::lock_guard<boost::recursive_mutex> guard(*client->clientMutex_);
    KLB_LOG(5).put("KeelDbClient::OnRpcStreamDown: %s", pyr::rpc::CloseReasonToCStr(reason));
    // ChangeState passes through DISCONNECTED and goes straight on to CONNECTING, so the new main
    // stub has been requested by the time this returns.
    client->ChangeState(DISCONNECTED);
}

// Blocks until the client is connected, but only for the call that finds it in INIT; a later call
// returns at once, connected or not. The caller must not already hold clientMutex_: the wait
// releases one level of the recursive lock, and the completions could not get in.
void KeelDbClient::Start() {
    boost::unique_lock<boost::recursive_mutex> lock(*clientMutex_);
    if (state_ != INIT) {
        KLB_LOG(3).put("KeelDbClient is already trying to connect (state: %s)", to_string(state_));
        return;
    }
    ChangeState(CONNECTING);
    // The state is tested again after each wake-up, since a wake-up can be spurious and the
    // connection can be lost again before the lock is regained.
    while (state_ != CONNECTED) {
        connectedCondition_.wait(lock);
    }
}

// Begins the same sequence as Start and returns without waiting; progress shows through GetState
// or a channel status callback.
void KeelDbClient::StartAsync() {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    if (state_ != INIT) {
        KLB_LOG(3).put("KeelDbClient is already trying to connect (state: %s)", to_string(state_));
        return;
    }
    ChangeState(CONNECTING);
}

void KeelDbClient::AddChannelStatusCallback(boost::function<void(bool)> const& callback) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    // Stored empty, it would throw in the middle of every later state change.
    if (callback.empty()) {
        KLB_LOG(2).tag("KLB116").put("KeelDbClient::AddChannelStatusCallback: refusing an empty callback");
        return;
    }
    channelStatusCallbacks_.push_back(callback);
    // The new callback hears the current status at once, under the mutex. This looks at stub_ and
    // not at state_, so true can be reported while the ops or health stub is still awaited, and
    // again on CONNECTED; a callback has to cope with repeated values.
    callback(static_cast<bool>(stub_));
}

void KeelDbClient::NotifyChannelStatus(bool up) {
    // By index: a callback may add another one, which then hears this notice too.
    for (size_t i = 0; i < channelStatusCallbacks_.size(); ++i) {
        // Called through a copy, because a callback that adds another may make the vector
        // reallocate and move the element being run.
        boost::function<void(bool)> callback = channelStatusCallbacks_[i];
        callback(up);
    }
}

// Returns false, without calling the callback, when there is no health stub or the callback is
// empty. True means only that the request was handed to the stub; the outcome goes to the observer
// that wraps the callback.
bool KeelDbClient::Echo(std::string const& text,
                        boost::function<void(std::string const& reply, pyr::rpc::Status const&)> const& callback) {
    boost::lock_guard<boost::recursive_mutex> guard(*clientMutex_);
    if (!daemonHealthStub_) {
        return false;
    }
    if (callback.empty()) {
        KLB_LOG(2).tag("KLB116").put("KeelDbClient::Echo: refusing an empty callback");
        return false;
    }
    quorin::pyr::daemon::EchoMsg request;
    request.set_text(text);
    auto* observer = new EchoResponseObserver(callback);
    daemonHealthStub_->Echo(context_, request, observer);
    return true;
}

}  // namespace pyr::keeldb
