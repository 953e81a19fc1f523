/*
 * Keeps a cache of control-plane session records fed by database callbacks and turns it into
 * reports on the controller connections. The constructor registers the callbacks and then the
 * monitor; from there channel changes set two flags and updates add or remove records, all under
 * the mutex of the shared Sessions object. CollectControllerStatuses reads that cache for both the
 * direct query and the runtime status, counting master sessions as up or down. Comparison and
 * metrics work on finished runtime statuses and do not touch the cache.
 */
#include "verticals/node/TransportNodeStatusVertical.h"

#include <mutex>
#include <arpa/inet.h>
#include <sys/time.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <ctime>
#include <map>

#include "aggsvc/AggSvcLog.h"
#include "core/NodeIdentity.h"
#include "core/UuidMsg.h"

namespace agg = quorin::pyr::agg_service;
namespace kdb = quorin::pyr::keeldb;

namespace {

// Ends in the bare member name put, so the format and its arguments follow in a second pair of
// parentheses. A log line that needs a tag uses AGG_LOG directly, since the tag comes before put.
#define TNV_LOG(level) AGG_LOG(level).put

constexpr uint32_t kOpStore = 7;
constexpr uint32_t kConnected = 1;

// The session's disconnect reason 1 to 20 as reported; 0 for none or any other code.
int ReportedReason(const kdb::CcpSessionMsg& session) {
    // Indexed by the session's own code: 7 is reported as 14 and 15 as 1. Slot 0 only keeps the
    // index free of an offset, as the range check below turns 0 away.
    static const int kReasons[21] = {0, 9, 10, 11, 12, 13, 6, 14, 15, 16, 17, 18, 19, 20, 21, 1, 4, 5, 7, 8, 22};
    if (!session.has_disconnect_reason() || session.disconnect_reason() < 1 || session.disconnect_reason() > 20) {
        return 0;
    }
    return kReasons[session.disconnect_reason()];
}

std::string DottedIpv4(uint32_t hostOrder) {
    char text[INET_ADDRSTRLEN] = {};
    const uint32_t network = htonl(hostOrder);
    inet_ntop(AF_INET, &network, text, sizeof(text));
    return text;
}

// A null status or one without entities reads as the empty default message, so callers need no
// null check. The reference otherwise points into the status and is valid only while that lives.
const agg::ControlConnStatusesMsg& FirstStatuses(const AggServiceClient::StatusPtr& status) {
    if (!status || status->entity_status_size() == 0) {
        return agg::ControlConnStatusesMsg::default_instance();
    }
    return status->entity_status(0).control_conn_statuses();
}

// Controller key -> (status, reason): the dotted IPv4 text with any IPv6 text appended, or the IPv6 text alone.
std::map<std::string, std::pair<int, int>> ControllerSet(const agg::ControlConnStatusesMsg& statuses) {
    // The ordered map makes the comparison independent of the order in which the hashed cache was
    // walked. Entries with the same key collapse into one, the last winning.
    std::map<std::string, std::pair<int, int>> controllers;
    for (const agg::ControlConnStatusMsg& entry : statuses.control_conn_status()) {
        const quorin::pyr::IpAddressMsg& address = entry.control_node_ip();
        std::string key = address.has_ipv4() ? DottedIpv4(address.ipv4()) : std::string();
        if (address.has_ipv6()) {
            key += address.ipv6();
        }
        controllers[key] = {entry.status(), entry.failure_reason()};
    }
    return controllers;
}

bool SameSummary(const agg::StatusSummaryMsg& a, const agg::StatusSummaryMsg& b) {
    return a.status() == b.status() && a.num_up() == b.num_up() && a.num_down() == b.num_down() &&
           a.num_degraded() == b.num_degraded();
}

uint64_t NowMs() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    // Seconds and microseconds both become milliseconds: 5 s and 250000 us give 5250.
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}

}  // namespace

TransportNodeStatusVertical::Sessions::Sessions() : cache(16) { cache.max_load_factor(1.0f); }

TransportNodeStatusVertical::TransportNodeStatusVertical(boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder)
    : holder_(std::move(holder)), sessions_(boost::make_shared<Sessions>()) {
    // Without a client nothing ever fills the cache or raises channelUp, so reports then show no
    // controllers and one connection down.
    if (!holder_ || !holder_->client_) {
        return;
    }
    pyr::keeldb::KeelDbClient& client = *holder_->client_;
    boost::weak_ptr<Sessions> weak = sessions_;
    client.AddChannelStatusCallback([weak](bool up) {
        if (boost::shared_ptr<Sessions> sessions = weak.lock()) {
            ApplyChannelStatus(*sessions, up);
        }
    });
    client.RegisterMonitorCallback(
        kModuleId,
        [weak](const kdb::MonitorUpdateMsg& update) {
            if (boost::shared_ptr<Sessions> sessions = weak.lock()) {
                ApplyUpdate(*sessions, update);
            }
        },
        [] {}, kVdbId);
    // The monitor is configured only after both callbacks are registered, so that the first
    // updates it brings find their handler.
    kdb::MonitorStatementMsg statement;
    statement.mutable_statement()->set_object_type(kdb::CCP_SESSION);
    statement.set_initial(true);
    client.ConfigureMonitor({statement}, {}, kModuleId, kVdbId);
}

void TransportNodeStatusVertical::OnChannelStatus(bool up) { ApplyChannelStatus(*sessions_, up); }

void TransportNodeStatusVertical::OnMonitorUpdate(const kdb::MonitorUpdateMsg& update) {
    ApplyUpdate(*sessions_, update);
}

void TransportNodeStatusVertical::ApplyChannelStatus(Sessions& sessions, bool up) {
    std::lock_guard<boost::recursive_mutex> lock(sessions.mutex);
    TNV_LOG(aggsvc_log::kInfo)("[common][TransportNodeStatusVertical] keeldb channel %s, original status %s",
                               up ? "up" : "down", sessions.channelUp ? "up" : "down");
    // The cache is not emptied here: the old sessions stay reportable until the first update with
    // content arrives. A channel going down leaves both the cache and a pending resync as they
    // are.
    if (up) {
        sessions.resyncPending = 1;
    }
    sessions.channelUp = up ? 1 : 0;
}

void TransportNodeStatusVertical::ApplyUpdate(Sessions& sessions, const kdb::MonitorUpdateMsg& update) {
    std::lock_guard<boost::recursive_mutex> lock(sessions.mutex);
    // Our database server sends a removal with the old object only; that is content too.
    if (!update.has_value() && !update.has_old_value()) {
        return;
    }
    // Runs once per channel up, before the update is applied, so that sessions removed while the
    // channel was down do not linger. An update without content has returned above and leaves the
    // flag set for the next one.
    if (sessions.resyncPending) {
        TNV_LOG(aggsvc_log::kInfo)("[common][TransportNodeStatusVertical] do full sync");
        sessions.cache.clear();
        sessions.resyncPending = 0;
    }
    // Records that do not parse read as empty: the all-zero session id, a removal.
    kdb::CcpSessionMsg session;
    // The new object is preferred; a removal carries only the old one, which still supplies the
    // session id needed to find the cache entry.
    session.ParseFromString(update.has_value() ? update.value() : update.old_value());
    kdb::CcpSessionOpMsg operation;
    operation.ParseFromString(update.operation());
    SessionKey key{0, 0};
    pyr::UuidMsgToHalves(session.session_id(), &key.first, &key.second);
    const std::string id = pyr::UuidMsgToString(session.session_id());
    // A store replaces the whole record under its session id. Every other operation code,
    // including the default 0 of an unparsed operation, erases it, and erasing an id that is not
    // cached changes nothing.
    if (operation.header().op_code() == kOpStore) {
        sessions.cache[key] = session;
        const quorin::pyr::IpAddressMsg& address = session.controller_ip();
        TNV_LOG(aggsvc_log::kInfo)("[common][TransportNodeStatusVertical] set %s controller ip:%s master:%s",
                                   id.c_str(), std::to_string(address.ipv4()).c_str(),
                                   session.is_master() ? "true" : "false");
        if (address.has_ipv6()) {
            TNV_LOG(aggsvc_log::kInfo)("[common][TransportNodeStatusVertical] ipv6:%s", address.ipv6().c_str());
        }
    } else {
        sessions.cache.erase(key);
        TNV_LOG(aggsvc_log::kInfo)("[common][TransportNodeStatusVertical] clear %s controller status", id.c_str());
    }
}

// Appends to msg without clearing it, so callers pass a fresh, non-null message. The lock is held
// throughout, so entries and counts come from one state of the cache.
void TransportNodeStatusVertical::CollectControllerStatuses(boost::shared_ptr<agg::ControlConnStatusesMsg>& msg) {
    std::lock_guard<boost::recursive_mutex> lock(sessions_->mutex);
    int up = 0;
    int down = 0;
    for (const auto& [key, session] : sessions_->cache) {
        if (!session.is_master()) {
            continue;
        }
        agg::ControlConnStatusMsg* entry = msg->add_control_conn_status();
        *entry->mutable_control_node_ip() = session.controller_ip();
        // Only this one state counts as up; any other is down and carries a reason. The values 1
        // and 2 set here are the ones the metrics later turn into UP and DOWN.
        if (session.connection_state() == kConnected) {
            entry->set_status(1);
            ++up;
        } else {
            entry->set_status(2);
            entry->set_failure_reason(ReportedReason(session));
            ++down;
        }
    }
    // With the channel down the cached states may be stale, so the counts are overridden: three
    // sessions up and one down become 0 up and 1 down. The four entries themselves stay in the
    // message with their last known state.
    if (!sessions_->channelUp) {
        up = 0;
        down = 1;
        TNV_LOG(aggsvc_log::kInfo)("[common][TransportNodeStatusVertical] channel down set num_down 1");
    }
    TNV_LOG(aggsvc_log::kInfo)("[common][TransportNodeStatusVertical] channel up:%d, up num:%d, down num:%d",
                               static_cast<int>(sessions_->channelUp), up, down);
    ComputeStatusSummary(up, down, 0, 0, msg->mutable_status_summary(), false, false);
}

bool TransportNodeStatusVertical::GetControlConnectionStatus(bool* isUp) {
    if (isUp == nullptr) {
        AGG_LOG(aggsvc_log::kError)
            .tag("errorCode:QEN10044")
            .put("[common][TransportNodeStatusVertical] GetControlConnectionStatus arg is NULL");
        return false;
    }
    std::lock_guard<boost::recursive_mutex> lock(sessions_->mutex);
    // The cache is hashed, so with several master sessions the one that answers depends on bucket
    // order. The channel flag plays no part in the answer.
    for (const auto& [key, session] : sessions_->cache) {
        if (session.is_master()) {
            *isUp = session.connection_state() == kConnected;
            return true;
        }
    }
    return false;
}

void TransportNodeStatusVertical::GetControlConnStatuses(const Targets&, Out<agg::ControlConnStatusesMsg>& out) {
    auto msg = boost::make_shared<agg::ControlConnStatusesMsg>();
    CollectControllerStatuses(msg);
    out.push_back(msg);
}

// The entity handed back through the pointer is owned by the returned status, so it must not be
// deleted or used after that status is gone.
AggServiceClient::StatusPtr TransportNodeStatusVertical::NewRuntimeStatus(const std::string& entityUuid,
                                                                         agg::status::EntityStatusUpdateMsg** entity) {
    auto status = boost::make_shared<agg::status::GenericRuntimeStatusUpdateMsg>();
    status->set_timestamp(NowMs());
    *entity = status->add_entity_status();
    pyr::UuidStringToUuidMsgStrict(entityUuid, *(*entity)->mutable_entity_id());
    return status;
}

boost::optional<AggServiceClient::StatusPtr> TransportNodeStatusVertical::GetControlConnRuntimeStatus() {
    agg::status::EntityStatusUpdateMsg* entity = nullptr;
    StatusPtr status = NewRuntimeStatus(pyr::LoadNodeUuid(), &entity);
    // Collected into a message of its own because CollectControllerStatuses takes a shared
    // pointer, while the entity's submessage belongs to the status; the result is then copied in.
    auto statuses = boost::make_shared<agg::ControlConnStatusesMsg>();
    CollectControllerStatuses(statuses);
    *entity->mutable_control_conn_statuses() = *statuses;
    return status;
}

bool TransportNodeStatusVertical::CompareControlConnRuntimeStatus(const StatusPtr& previous,
                                                                  const StatusPtr& current) {
    const agg::ControlConnStatusesMsg& before = FirstStatuses(previous);
    const agg::ControlConnStatusesMsg& after = FirstStatuses(current);
    // The entry counts are compared separately because ControllerSet merges equal keys: two
    // entries for one controller and a single one would otherwise look the same. The cheap checks
    // come first, so the maps are built only when these agree.
    if (!SameSummary(before.status_summary(), after.status_summary()) ||
        before.control_conn_status_size() != after.control_conn_status_size() ||
        ControllerSet(before) != ControllerSet(after)) {
        TNV_LOG(aggsvc_log::kInfo)("[common][TransportNodeStatusVertical] control connection message changed");
        return false;
    }
    return true;
}

boost::optional<RuntimeStatus> TransportNodeStatusVertical::GetControlConnRuntimeStatusWithMetrics(
    const RuntimeStatusOptionsGet& options) {
    RuntimeStatus result;
    // Dereferenced unchecked, which relies on GetControlConnRuntimeStatus returning a value, as
    // the version here does. An override that returns none would break this line.
    result.status = *GetControlConnRuntimeStatus();
    if (options.includeMetrics) {
        result.metrics = GetControlConnMetricsAgentMessage(result.status);
    }
    return result;
}

bool TransportNodeStatusVertical::CompareControlConnRuntimeStatusWithMetrics(const StatusPtr& previous,
                                                                             const StatusPtr& current,
                                                                             RuntimeStatus& status) {
    bool same = CompareControlConnRuntimeStatus(previous, current);
    // Metrics are built from the current status only on a change; otherwise the caller's status is
    // left untouched.
    if (!same) {
        status.metrics = GetControlConnMetricsAgentMessage(current);
    }
    return same;
}

boost::shared_ptr<MetricsAgentMessage> TransportNodeStatusVertical::GetControlConnMetricsAgentMessage(
    const StatusPtr& status) {
    const agg::ControlConnStatusesMsg statuses = FirstStatuses(status);
    AGG_LOG(aggsvc_log::kVerbose).put("ControlConnStatusesMsg %s", statuses.DebugString().c_str());
    auto metrics = boost::make_shared<MetricsAgentMessage>();
    const std::string nodeUuid = pyr::LoadNodeUuid();
    // In whole seconds, unlike the milliseconds of the runtime status.
    metrics->set_timestamp(static_cast<uint64_t>(std::time(nullptr)));
    metrics->set_node_id(nodeUuid);
    metrics->set_entity_id(nodeUuid);
    metrics->set_node_type(21);
    const google::protobuf::Reflection* reflection = metrics->GetReflection();
    // The fields are looked up by name at run time, and a name missing from the message gives
    // null. Renaming one in the proto therefore still compiles but breaks here.
    const google::protobuf::FieldDescriptor* field = metrics->GetDescriptor()->FindFieldByName("string_key_val");
    for (const agg::ControlConnStatusMsg& entry : statuses.control_conn_status()) {
        google::protobuf::Message* keyVal = reflection->AddMessage(metrics.get(), field);
        const google::protobuf::Descriptor* type = keyVal->GetDescriptor();
        const google::protobuf::Reflection* entryReflection = keyVal->GetReflection();
        const quorin::pyr::IpAddressMsg& address = entry.control_node_ip();
        // One address per entry, IPv6 before IPv4, whereas ControllerSet joins the two when both
        // are set.
        entryReflection->SetString(keyVal, type->FindFieldByName("obj_id"),
                                   address.has_ipv6() ? address.ipv6() : DottedIpv4(address.ipv4()));
        entryReflection->SetString(keyVal, type->FindFieldByName("key"), kMetricsKey);
        entryReflection->SetString(keyVal, type->FindFieldByName("value"),
                                   entry.status() == 1 ? "UP" : entry.status() == 2 ? "DOWN" : "UNKNOWN");
    }
    AGG_LOG(aggsvc_log::kVerbose).put("MetricsAgentMessage %s", metrics->DebugString().c_str());
    return metrics;
}
