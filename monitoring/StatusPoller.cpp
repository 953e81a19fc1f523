/*
 * Calls the registered status getters, on timers or in one pass over the whole table, and passes
 * the results on. Start arms timers for the registered pairs from the interval table, a tick goes
 * through PollStatus to the observer, and Stop drops the timers while getters and intervals stay.
 * UpdatePollingConfig changes an interval and, outside a full sync, restarts the running timers;
 * during one the poller is expected to be stopped, and the next Start picks up the new value.
 */
#include "monitoring/StatusPoller.h"

#include <boost/bind/bind.hpp>
#include <boost/lexical_cast.hpp>
#include <exception>
#include <limits>

#include "monitoring/StatusSourceLog.h"

namespace pyr::StatusSource {

using namespace quorin::pyr::agg_service::status;
using quorin::pyr::monitoring::MonitoringStatusFullSyncResponseMsg;
using quorin::pyr::monitoring::MonitoringStatusVerticalReportMsg;

// Also decides which verticals can be polled periodically: one without an entry gets no timer, and
// UpdatePollingConfig changes entries but adds none.
const PollIntervalTable kDefaultPollIntervals = {
    {VERTICAL_HOST_NODE_STATUS, 30},
    {VERTICAL_L2_BRIDGING, 60},
    {VERTICAL_L2_SWITCHING, 60},
    {VERTICAL_ROUTING, 60},
    {VERTICAL_VPN, 120},
    {VERTICAL_LB, 60},
    {VERTICAL_FABRIC_STATS, 60},
    {VERTICAL_TRANSPORT_NODE_STATUS, 30},
    {VERTICAL_SIMPLE_L2, 60},
};

namespace {

// The longest period the timers can hold in nanoseconds.
constexpr int64_t kMaxIntervalSeconds = std::numeric_limits<int64_t>::max() / 1000000000;

// An optional that holds a null pointer counts as no status, so callers may dereference twice
// after a true result.
bool HasStatus(const OptionalStatus& status) { return status && *status; }

// Runs one pair's getter (and what follows it); an exception is logged and the next pair goes on.
template <class Work>
bool Guarded(const StatusKey& key, Work work) {
    try {
        work();
        return true;
    } catch (const boost::bad_lexical_cast& e) {
        // bad_lexical_cast derives from std::exception and so has to be caught first to get its
        // own log level.
        STATUS_LOG(5).put("Exception during status callback for %s:%s - %s", VerticalTypeName(key.first),
                          MsgTypeName(key.second), e.what());
    } catch (const std::exception& e) {
        STATUS_LOG(3).put("Exception during status callback for %s:%s - %s", VerticalTypeName(key.first),
                          MsgTypeName(key.second), e.what());
    } catch (...) {
        STATUS_LOG(3).put("Exception during status callback for %s:%s - %s", VerticalTypeName(key.first),
                          MsgTypeName(key.second), "unknown exception");
    }
    return false;
}

}  // namespace

// msgTypes_ has to hold each message type that can be registered: RestartPollTimers walks it, and
// a pair whose type is absent would keep its old timer and interval.
StatusPoller::StatusPoller(AsioPyrProvider& provider, StatusObserver& observer, const PollIntervalTable& intervals)
    : provider_(provider),
      observer_(observer),
      intervals_(intervals),
      msgTypes_{MSG_NODE_STATUS_PROPERTIES, MSG_LOGICAL_PORT_STATE,         MSG_BRIDGE_ENDPOINT_STATUS,
                MSG_L2_FORWARDER_STATUS,    MSG_BGP_NEIGHBOR_STATUS_PER_LR, MSG_LOGICAL_ROUTER_STATUS,
                MSG_L2VPN_SESSION_STATUS,   MSG_IPSEC_VPN_SESSION_STATUS,   MSG_LB_SERVICE_STATUS,
                MSG_SOFTWARE_STATUS,        MSG_CONTROL_CONN_STATUSES,      MSG_PNIC_BONDS,
                MSG_TUNNELS_SUMMARY,        MSG_SIMPLE_LOGICAL_PORT_STATE,  MSG_GRE_TUNNEL_STATUS,
                MSG_EDGE_CLUSTER_STATUS} {}

bool StatusPoller::RegisterStatusCallback(const StatusKey& key, const StatusGetter& getter) {
    if (getters_.count(key)) {
        STATUS_LOG(3).put("Status callback already registered for vertical:message-type : %s:%s",
                          VerticalTypeName(key.first), MsgTypeName(key.second));
        return false;
    }
    getters_[key] = getter;
    return true;
}

uint64_t StatusPoller::GetPollInterval(VerticalType vertical) const {
    auto it = intervals_.find(vertical);
    return it == intervals_.end() ? 0 : it->second;
}

std::vector<StatusKey> StatusPoller::GetPolledPairs() const {
    std::vector<StatusKey> pairs;
    for (const auto& entry : pollTimers_) pairs.push_back(entry.first);
    return pairs;
}

void StatusPoller::ArmPollTimer(const StatusKey& key) {
    uint64_t interval = GetPollInterval(key.first);
    // 0 means the vertical is not in the table, so the pair stays registered but is polled only by
    // full syncs.
    if (interval == 0) return;
    pollTimers_[key] = provider_.timers().ScheduleRepeated(std::chrono::seconds(interval),
                                                           boost::bind(&StatusPoller::PollStatus, this, key));
}

void StatusPoller::Start() {
    if (running_) {
        STATUS_LOG(4).put("Poller is already in running state. Skipping start");
        return;
    }
    for (const auto& entry : getters_) {
        STATUS_LOG(4).put("Starting polling for vertical:message-type: %s:%s", VerticalTypeName(entry.first.first),
                          MsgTypeName(entry.first.second));
        ArmPollTimer(entry.first);
    }
    running_ = true;
    STATUS_LOG(4).put("StatusPoller started");
}

void StatusPoller::Stop() {
    if (!running_) {
        STATUS_LOG(4).put("Poller is already in stopped state. Skipping stop");
        return;
    }
    for (auto it = pollTimers_.begin(); it != pollTimers_.end();) {
        STATUS_LOG(4).put("Stopping polling for vertical:message-type: %s:%s", VerticalTypeName(it->first.first),
                          MsgTypeName(it->first.second));
        if (it->second) it->second->Cancel();
        it = pollTimers_.erase(it);
    }
    running_ = false;
    STATUS_LOG(4).put("StatusPoller stopping");
}

void StatusPoller::PollStatus(const StatusKey& key) {
    STATUS_LOG(5).put("Polling status for %s:%s", VerticalTypeName(key.first), MsgTypeName(key.second));
    auto it = getters_.find(key);
    if (it == getters_.end()) return;
    const StatusGetter& getter = it->second;
    Guarded(key, [&] {
        OptionalStatus status = getter(false);
        // An empty status is passed on here too, unlike in PollAll, and the poll time is set
        // either way; a throwing getter skips both, leaving the vertical's time as it was.
        observer_.OnStatusUpdate(key, status);
        lastPolled_[key.first] = std::chrono::system_clock::now();
    });
}

bool StatusPoller::PollAll() {
    for (const auto& entry : getters_) {
        const StatusKey& key = entry.first;
        Guarded(key, [&] {
            OptionalStatus status = entry.second(true);
            // A pair without a status is left out and does not renew its vertical's poll time,
            // though another pair of the same vertical may.
            if (!HasStatus(status)) return;
            observer_.OnStatusUpdate(key, status);
            lastPolled_[key.first] = std::chrono::system_clock::now();
        });
    }
    // Set after the loop even if getters threw or had nothing: the time marks the pass itself, and
    // the full-sync spacing counts from it.
    observer_.SetLastFullSyncTime();
    return true;
}

bool StatusPoller::CollectFullSync(MonitoringStatusFullSyncResponseMsg& response) {
    for (const auto& entry : getters_) {
        const StatusKey& key = entry.first;
        Guarded(key, [&] {
            OptionalStatus status = entry.second(true);
            // Checked before add_vertical_reports, so that the response gets no report without a
            // status.
            if (!HasStatus(status)) return;
            MonitoringStatusVerticalReportMsg* report = response.add_vertical_reports();
            report->set_msg_type(key.second);
            report->set_vertical_type(key.first);
            report->mutable_status()->CopyFrom(**status);
        });
    }
    return true;
}

void StatusPoller::UpdatePollingConfig(VerticalType vertical, int64_t intervalSeconds, bool fromFullSync) {
    auto it = intervals_.find(vertical);
    if (it == intervals_.end()) {
        STATUS_LOG(4).put("PollingConfig not available for vertical: %s ", VerticalTypeName(vertical));
        return;
    }
    // A zero period would make the timer fire without pause and hold the event loop.
    if (intervalSeconds <= 0 || intervalSeconds > kMaxIntervalSeconds) {
        // The upper bound is 9223372036 s: the int64_t maximum, 9223372036854775807 ns, divided by
        // 1000000000 and rounded down. The old interval and its timers stay.
        STATUS_LOG(3).put("Refusing poll interval %ld for vertical %s, keeping %lu", static_cast<long>(intervalSeconds),
                          VerticalTypeName(vertical), static_cast<unsigned long>(it->second));
        return;
    }
    // An equal interval is skipped only while both flags agree. With 60 stored and 60 received,
    // but the global flag just turned from true to false, the update goes on so that
    // RestartPollTimers cancels the timers.
    if (it->second == static_cast<uint64_t>(intervalSeconds) && globalCollection_ == lastProviderFlag_) {
        STATUS_LOG(4).put("Polling configuration is changed for vertical %s, StatusCollection Enabled: %s",
                          VerticalTypeName(vertical), globalCollection_ ? "true" : "false");
        return;
    }
    it->second = static_cast<uint64_t>(intervalSeconds);
    if (!fromFullSync) RestartPollTimers(vertical);
    STATUS_LOG(4).put("Update received for %s with poll interval %ld", VerticalTypeName(vertical),
                      static_cast<long>(intervalSeconds));
}

void StatusPoller::RestartPollTimers(VerticalType vertical) {
    for (MsgType msgType : msgTypes_) {
        StatusKey key(vertical, msgType);
        auto it = pollTimers_.find(key);
        // Pairs without a timer stay without one, so a stopped poller is not started from here.
        if (it == pollTimers_.end()) continue;
        if (it->second) it->second->Cancel();
        pollTimers_.erase(it);
        // With collection off the pair stays without a timer until a Stop and Start arm it again,
        // for running_ is not changed here.
        if (globalCollection_) {
            ArmPollTimer(key);
            STATUS_LOG(4).put("Restarting Poll timer for vertical:message-type : %s %s", VerticalTypeName(vertical),
                              MsgTypeName(msgType));
        } else {
            STATUS_LOG(4).put("Skip restarting Poll timer for vertical:message-type : %s %s",
                              VerticalTypeName(vertical), MsgTypeName(msgType));
        }
    }
}

}  // namespace pyr::StatusSource
