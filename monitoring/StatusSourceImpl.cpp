/*
 * Ties the event loop, provider link, poller, reporter and full-sync state machine together and
 * holds the state they share. A getter's result comes from the poller into OnStatusUpdate, is
 * compared with the last status of its pair and goes to the reporter if it is the first or
 * differs. Provider messages stop the poller for a full sync or change its intervals, and
 * StartPeriodicPoll sets it going. Getters are registered first, then Start connects the link;
 * Stop ends the timers, the link and the loop in that order.
 */
#include "monitoring/StatusSourceImpl.h"

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

#include "monitoring/StatusSourceLog.h"

namespace pyr::StatusSource {

using namespace quorin::pyr::agg_service::status;
using quorin::pyr::monitoring::MonitoringStatusFullSyncResponseMsg;
using quorin::pyr::monitoring::MonitoringStatusProviderMsg;

namespace {

constexpr auto kLivenessPeriod = std::chrono::seconds(30);
constexpr auto kLivenessLimit = std::chrono::seconds(300);

int64_t SystemNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

StatusSourceImpl::StatusSourceImpl() : StatusSourceImpl(AsioPyrProvider::Options()) {}

StatusSourceImpl::StatusSourceImpl(const AsioPyrProvider::Options& options, const std::string& endpoint)
    : provider_(std::make_unique<AsioPyrProvider>(options, std::string())),
      communicator_(*provider_, *this, endpoint),
      reporter_(&communicator_),
      poller_(*provider_, *this, kDefaultPollIntervals),
      fsm_(*provider_, *this, 60, 60),
      configMonitor_(*provider_, poller_, kStatusCollectionConfigFile) {
    msgTypes_ = {
        {"quorin.pyr.agg_service.node.NodeStatusPropertiesMsg", MSG_NODE_STATUS_PROPERTIES},
        {"quorin.pyr.agg_service.l2.LogicalPortState", MSG_LOGICAL_PORT_STATE},
        {"quorin.pyr.agg_service.l2.BridgeEndpointStatusMsg", MSG_BRIDGE_ENDPOINT_STATUS},
        {"quorin.pyr.agg_service.l3.L2ForwarderStatusMsg", MSG_L2_FORWARDER_STATUS},
        {"quorin.pyr.agg_service.l3.BgpNeighborStatusPerLrMsg", MSG_BGP_NEIGHBOR_STATUS_PER_LR},
        {"quorin.pyr.agg_service.l3.LogicalRouterStatusMsg", MSG_LOGICAL_ROUTER_STATUS},
        {"quorin.pyr.agg_service.vpn.L2VpnSessionStatusMsg", MSG_L2VPN_SESSION_STATUS},
        {"quorin.pyr.agg_service.vpn.IpsecVpnSessionStatusMsg", MSG_IPSEC_VPN_SESSION_STATUS},
        {"quorin.pyr.agg_service.LbServiceStatusMsg", MSG_LB_SERVICE_STATUS},
        {"quorin.pyr.agg_service.SoftwareStatusMsg", MSG_SOFTWARE_STATUS},
        {"quorin.pyr.agg_service.ControlConnStatusesMsg", MSG_CONTROL_CONN_STATUSES},
        {"quorin.pyr.agg_service.PnicBondsMsg", MSG_PNIC_BONDS},
        {"quorin.pyr.agg_service.TunnelsSummaryMsg", MSG_TUNNELS_SUMMARY},
        {"quorin.pyr.agg_service.simple.LogicalPortStateMsg", MSG_SIMPLE_LOGICAL_PORT_STATE},
        {"quorin.pyr.agg_service.l3.GreTunnelStatusMsg", MSG_GRE_TUNNEL_STATUS},
        {"quorin.pyr.agg_service.l3.EdgeClusterStatusMsg", MSG_EDGE_CLUSTER_STATUS},
    };
    verticals_ = {
        {"HostNodeStatusVertical", VERTICAL_HOST_NODE_STATUS},
        {"AggSvc-L2-Bridging", VERTICAL_L2_BRIDGING},
        {"AggSvc-L2-Switching", VERTICAL_L2_SWITCHING},
        {"AggSvc-Routing", VERTICAL_ROUTING},
        {"AggSvc-Vpn", VERTICAL_VPN},
        {"AggSvc-Lb", VERTICAL_LB},
        {"FabricStats", VERTICAL_FABRIC_STATS},
        {"TransportNodeStatusVertical", VERTICAL_TRANSPORT_NODE_STATUS},
        {"SimpleL2Vertical", VERTICAL_SIMPLE_L2},
    };
    // The loop starts only now, after both name tables are filled, because PollCfgMsgHandler reads
    // verticals_ there without a lock.
    provider_->RunAsync(1);
    // The first tick comes after 30 s; this stamp makes IsProviderAlive true until then.
    Touch();
    livenessTimer_ = provider_->timers().ScheduleRepeated(kLivenessPeriod, boost::bind(&StatusSourceImpl::Touch, this));
}

StatusSourceImpl::~StatusSourceImpl() {
    // Every timer and callback of the loop holds this object by plain pointer: the loop stops before any
    // member goes.
    if (provider_->IsRunning()) provider_->StopAndWait(true);
    heartbeatTimer_.reset();
    dumperTimer_.reset();
    livenessTimer_.reset();
}

void StatusSourceImpl::Touch() { livenessStamp_ = SystemNowNs(); }

// The stamp is renewed by a timer on the loop, so a callback that blocks the loop for 300 s turns
// this false, as does Stop, which cancels the timer, once the limit has passed.
bool StatusSourceImpl::IsProviderAlive() {
    return SystemNowNs() - livenessStamp_.load() <
           std::chrono::duration_cast<std::chrono::nanoseconds>(kLivenessLimit).count();
}

void StatusSourceImpl::RunOnLoop(const boost::function<void()>& work) {
    // On the loop's own thread a posted job could not run while this call waits for it, and
    // without a running loop it would not run either; both cases do the work in place.
    if (!provider_->IsRunning() || provider_->InProviderThread()) {
        work();
        return;
    }
    std::promise<void> done;
    // Capturing work and done by reference holds because this frame waits until the job has set
    // the promise.
    provider_->dispatcher().Post([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

bool StatusSourceImpl::RegisterStatusCallback(const std::string& verticalName, const std::string& msgTypeName,
                                              const StatusGetter& getter, const StatusComparer& comparer) {
    auto vertical = verticals_.find(verticalName);
    if (vertical == verticals_.end()) {
        STATUS_LOG(3).put("Not registering unsupported vertical: %s", verticalName.c_str());
        return false;
    }
    auto msgType = msgTypes_.find(msgTypeName);
    if (msgType == msgTypes_.end()) {
        STATUS_LOG(3).put("Not registering unsupported message type: %s for vertical: %s", msgTypeName.c_str(),
                          verticalName.c_str());
        return false;
    }
    // "AggSvc-Vpn" with the IPsec session message gives (VERTICAL_VPN,
    // MSG_IPSEC_VPN_SESSION_STATUS), the key shared by the getter, comparer and last-status
    // tables.
    StatusKey key(vertical->second, msgType->second);
    if (comparers_.count(key)) {
        STATUS_LOG(3).put("%s:%s already registered with StatusSource", VerticalTypeName(key.first),
                          MsgTypeName(key.second));
        return false;
    }
    // The poller goes first, so that its refusal leaves no comparer without a getter.
    if (!poller_.RegisterStatusCallback(key, getter)) return false;
    comparers_[key] = comparer;
    STATUS_LOG(4).put("Successfully registered %s:%s with StatusSource", VerticalTypeName(key.first),
                      MsgTypeName(key.second));
    return true;
}

void StatusSourceImpl::OnStatusUpdate(const StatusKey& key, const OptionalStatus& status) {
    auto last = lastStatus_.find(key);
    // A getter that hands back a null pointer has no status either.
    if (!status || !*status) {
        STATUS_LOG(3).put("Empty response received for vertical:message-type: %s:%s", VerticalTypeName(key.first),
                          MsgTypeName(key.second));
        return;
    }
    // The first status of a pair has nothing to be compared with and goes out without asking the
    // comparer.
    if (last != lastStatus_.end()) {
        auto comparer = comparers_.find(key);
        if (comparer != comparers_.end() && comparer->second(last->second, *status)) {
            STATUS_LOG(5).put("Dropping update as there is no difference from previous");
            return;
        }
    }
    STATUS_LOG(5).put("Updated status for vertical:message-type: %s:%s", VerticalTypeName(key.first),
                      MsgTypeName(key.second));
    reporter_.SendStatusReport(key, *status);
    // Keeps the getter's pointer, not a copy: a getter that changed and returned the same object
    // again would have it compared with itself.
    lastStatus_[key] = *status;
}

void StatusSourceImpl::RequestFullSync() { fsm_.SetFullSyncNeeded(); }

bool StatusSourceImpl::OnVigFullSyncRequest() {
    STATUS_LOG(4).put("FullSync request received from VIG callback");
    fsm_.TriggerFullSync();
    return true;
}

bool StatusSourceImpl::DoFullSync() {
    if (!poller_.GetGlobalCollectionFlag()) {
        STATUS_LOG(4).put("Global data collection is disabled, skip full sync");
        // True counts as done for the state machine, so it does not retry on each tick while
        // collection is off.
        return true;
    }
    // False leaves the sync needed; this is the case until StartPeriodicPoll has started the
    // poller, and while a provider's full sync has it stopped.
    if (!poller_.IsRunning()) return false;
    // With the timers stopped and armed again, each pair's interval counts from this sync rather
    // than from its last tick.
    poller_.Stop();
    poller_.PollAll();
    poller_.Start();
    return true;
}

boost::posix_time::ptime StatusSourceImpl::GetLastFullSyncTime() { return lastFullSyncTime_; }

void StatusSourceImpl::SetLastFullSyncTime() { lastFullSyncTime_ = boost::posix_time::second_clock::local_time(); }

bool StatusSourceImpl::HandleFullSyncRequest(MonitoringStatusFullSyncResponseMsg& response,
                                             const MonitoringStatusProviderMsg& message) {
    STATUS_LOG(4).put("Stopping periodic poll for full sync");
    if (heartbeatTimer_) {
        heartbeatTimer_->Cancel();
        heartbeatTimer_.reset();
    }
    // The poller stops before the configuration is applied, so PollCfgMsgHandler only stores the
    // intervals; StartPeriodicPoll arms the timers with them.
    poller_.Stop();
    PollCfgMsgHandler(message, true);
    if (message.has_global_status_collection() && !message.global_status_collection()) {
        STATUS_LOG(4).put("Skip FullSync as global status collection is disabled");
        return true;
    }
    poller_.CollectFullSync(response);
    for (const auto& report : response.vertical_reports()) {
        StatusKey key(report.vertical_type(), report.msg_type());
        // The reported statuses become the base for comparison, so the next periodic poll sends
        // only what differs from the response. The copy outlives the response.
        lastStatus_[key] = boost::make_shared<GenericRuntimeStatusUpdateMsg>(report.status());
        STATUS_LOG(4).put("FullSync got status for %s:%s", VerticalTypeName(key.first), MsgTypeName(key.second));
    }
    lastFullSyncTime_ = boost::posix_time::second_clock::local_time();
    return true;
}

void StatusSourceImpl::PollCfgMsgHandler(const MonitoringStatusProviderMsg& message, bool fromFullSync) {
    // Set before the loop, as UpdatePollingConfig compares it with the last provider flag to
    // notice a switch; that flag therefore changes only after the loop and the test below.
    poller_.SetGlobalCollectionFlag(message.has_global_status_collection() ? message.global_status_collection() : true);
    for (const auto& config : message.poll_configs()) {
        try {
            // at throws for an unknown name; the try is inside the loop, so the other entries are
            // still applied.
            VerticalType vertical = verticals_.at(config.feature_stack_name());
            poller_.UpdatePollingConfig(vertical, config.poll_interval(), fromFullSync);
        } catch (const std::out_of_range& e) {
            STATUS_LOG(3).put("Error PollCfgMsgHandler: feature_stack_name %s: %s", config.feature_stack_name().c_str(),
                              e.what());
        }
    }
    if (!fromFullSync && !poller_.GetLastProviderFlag() && message.global_status_collection()) {
        STATUS_LOG(4).put("Global status collection config changed from disabled to enabled");
        // Turning collection off cancels timers, and RestartPollTimers skips pairs without one;
        // the full sync's Stop and Start arm them again.
        fsm_.TriggerFullSync();
    }
    poller_.SetLastProviderFlag(message.global_status_collection());
}

void StatusSourceImpl::StartPeriodicPoll() {
    STATUS_LOG(4).put("Starting periodic poll after full sync");
    poller_.Start();
    heartbeatTimer_ = provider_->timers().ScheduleRepeated(std::chrono::seconds(heartbeatPeriodSeconds_), [this] {
        reporter_.SendHeartbeat(poller_.GetLastPolledTable());
    });
}

void StatusSourceImpl::DumpStats() {
    for (const auto& entry : reporter_.GetLastReportedTable()) {
        STATUS_LOG(4).put("Last reported time for %s:%s - %s", VerticalTypeName(entry.first.first),
                          MsgTypeName(entry.first.second), boost::posix_time::to_simple_string(entry.second).c_str());
    }
    if (!lastFullSyncTime_.is_not_a_date_time()) {
        STATUS_LOG(4).put("Last full sync time - %s", boost::posix_time::to_simple_string(lastFullSyncTime_).c_str());
    }
}

void StatusSourceImpl::Start() {
    RunOnLoop([this] {
        dumperTimer_ = provider_->timers().ScheduleRepeated(std::chrono::seconds(dumperPeriodSeconds_),
                                                            boost::bind(&StatusSourceImpl::DumpStats, this));
    });
    STATUS_LOG(4).put("StatusSource started reporting stats dumper");
    // Polling does not begin here: it waits for the call of StartPeriodicPoll.
    communicator_.Connect();
    STATUS_LOG(4).put("StatusSource started");
}

void StatusSourceImpl::Stop() {
    // Cancelling on the loop's thread means that no poll or heartbeat is halfway through while the
    // timer handles and the poller's tables change.
    RunOnLoop([this] {
        for (TimerPtr* timer : {&dumperTimer_, &heartbeatTimer_, &livenessTimer_}) {
            if (*timer) (*timer)->Cancel();
        }
        poller_.Stop();
    });
    communicator_.Teardown();
    provider_->StopAndWait(true);
    STATUS_LOG(4).put("StatusSource stopped");
}

// Null when the pair has no status yet; otherwise the caller shares the stored object and must not
// change it, since later comparisons use it.
StatusPtr StatusSourceImpl::GetLastStatus(const StatusKey& key) const {
    auto it = lastStatus_.find(key);
    return it == lastStatus_.end() ? StatusPtr() : it->second;
}

}  // namespace pyr::StatusSource
