/*
 * Times flow exports, keeps what the last one produced and hands out the components that do the
 * work. A poll makes two calls: StartExportCycle counts it and decides whether a round is due, and
 * ExportCycle runs that round and looks for new filter names. ForceExport takes the same path by
 * raising the same flag, exportPoll_. The configuration database feeds monitorCallback, which sets
 * the host identity stamped on outgoing messages and the metrics mode that decides whether
 * counters are kept and sent. Init has to run before the polls have anything to export, since both
 * poll calls return early without an aggregator.
 */
#include "flowanalytics/CDFWLumoManager.h"

#include <algorithm>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <iterator>

#include "core/NodeIdentity.h"
#include "dfw/DFWKPRService.h"
#include "dfw/FilterTable.h"
#include "flowanalytics/CDFWCommonAgentProfile.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "flowanalytics/CDFWLumoConfigProfile.h"
#include "flowanalytics/LumoClock.h"
#include "flowanalytics/LumoLog.h"
#include "keeldb/KeelDbClientExporter.h"
#include "platform/vig/VigPmClient.h"
#include "proto/keeldb.pb.h"
#include "proto/metrics_agent.pb.h"

namespace pyr::lumo {

namespace {
// Built before main by this file's static initialisation and never destroyed, like the manager itself.
Locks::Mutex& CreationMutex() {
    // Built on the first call, so a GetInstance reached from another file's static initialisation
    // finds a mutex even when the reference below has not been initialised yet.
    static Locks::Mutex* mutex = new Locks::Mutex();
    return *mutex;
}
Locks::Mutex& creationMutexAtStart = CreationMutex();
// Guarded by CreationMutex. Its null is a constant initialiser, in place before any dynamic
// initialisation, so an instance created early is not overwritten later.
CDFWLumoManager* instance = nullptr;

// The operation codes monitorCallback acts on. An update with another code changes neither the
// host identity nor the metrics mode.
constexpr uint32_t kOpStore = 7;
constexpr uint32_t kOpDelete = 8;
// Converts the export interval from minutes to polls and so depends on the ten-second poll; if the
// poll period changes, this has to change with it.
constexpr uint32_t kPollsPerMinute = 6;

struct HostKind {
    int transportNodeType;
    LumoHostType type;
    const char* name;
};
// The lookup scans the whole table and keeps the last match, so the transport-node types must stay
// distinct; the order of the entries does not matter.
constexpr HostKind kHostKinds[] = {
    {7, LUMO_HOST_HYV, "pyr-hyv"}, {6, LUMO_HOST_BMS, "pyr-bms"},   {5, LUMO_HOST_BMC, "pyr-bmc"},
    {8, LUMO_HOST_KVM, "pyr-kvm"}, {2, LUMO_HOST_EDGE, "pyr-edge"},
};

// Adds field by field, so a counter newly added to NodeFlowMetrics needs a line here to reach the
// cumulative totals. active_flows is summed like the rest: exports of 100 and then 120 leave 220
// in the cumulative counters and 120 in the last ones.
void Add(NodeFlowMetrics& sum, const NodeFlowMetrics& more) {
    sum.active_flows += more.active_flows;
    sum.active_overflow_drop += more.active_overflow_drop;
    sum.terminated_internal_flows += more.terminated_internal_flows;
    sum.terminated_external_flows += more.terminated_external_flows;
    sum.terminated_internal_overflow_drop += more.terminated_internal_overflow_drop;
    sum.terminated_external_overflow_drop += more.terminated_external_overflow_drop;
}

}  // namespace

CDFWLumoManager::CDFWLumoManager() = default;

// Takes the mutex on every call, not just the first, so that two threads arriving together cannot
// both construct a manager.
CDFWLumoManager* CDFWLumoManager::GetInstance() {
    Locks::ScopedLock lock(CreationMutex());
    if (instance == nullptr) {
        instance = new CDFWLumoManager();
    }
    return instance;
}

// ---- Components and identity -------------------------------------------------------------------------------------

std::shared_ptr<CDFWFlowAggregator> CDFWLumoManager::GetAggregator() const {
    // The copy is made under the lock and then belongs to the caller: it keeps the aggregator
    // alive through a long call even if SetAggregator replaces or clears the member meanwhile. The
    // other component getters work the same way.
    Locks::ScopedLock lock(stateLock_);
    return aggregator_;
}

void CDFWLumoManager::SetAggregator(std::shared_ptr<CDFWFlowAggregator> aggregator) {
    Locks::ScopedLock lock(stateLock_);
    aggregator_.swap(aggregator);
    // The old aggregator, if this was the last reference, goes when `aggregator` leaves scope, outside the lock.
}

std::shared_ptr<CDFWLumoConfigProfile> CDFWLumoManager::GetLumoProfile() const {
    Locks::ScopedLock lock(stateLock_);
    return lumoProfile_;
}

void CDFWLumoManager::SetLumoProfile(std::shared_ptr<CDFWLumoConfigProfile> profile) {
    Locks::ScopedLock lock(stateLock_);
    // After the swap the parameter holds the old profile and outlives the lock, so a last
    // reference is released with stateLock_ free. SetCommonAgentProfile relies on the same order.
    lumoProfile_.swap(profile);
}

std::shared_ptr<CDFWCommonAgentProfile> CDFWLumoManager::GetCommonAgentProfile() const {
    Locks::ScopedLock lock(stateLock_);
    return commonAgentProfile_;
}

void CDFWLumoManager::SetCommonAgentProfile(std::shared_ptr<CDFWCommonAgentProfile> profile) {
    Locks::ScopedLock lock(stateLock_);
    commonAgentProfile_.swap(profile);
}

std::shared_ptr<CDFWKafkaClient> CDFWLumoManager::GetKafkaClient() const {
    Locks::ScopedLock lock(stateLock_);
    return kafkaClient_;
}

void CDFWLumoManager::SetKafkaClient(std::shared_ptr<CDFWKafkaClient> client) {
    Locks::ScopedLock lock(stateLock_);
    kafkaClient_.swap(client);
    // The old client is stopped and joined when `client` leaves scope, outside the lock: its threads read the
    // host identity under stateLock_.
}

std::string CDFWLumoManager::GetHostUuid() const {
    Locks::ScopedLock lock(stateLock_);
    return hostUuid_;
}

void CDFWLumoManager::SetHostUuid(const std::string& uuid) {
    Locks::ScopedLock lock(stateLock_);
    hostUuid_ = uuid;
}

std::string CDFWLumoManager::GetHostTypeName() const {
    Locks::ScopedLock lock(stateLock_);
    return hostTypeName_;
}

// Both values are written under one lock, but GetHostType reads the atomic without it. A reader
// that calls both getters during a change can therefore pair the old type with the new name or the
// reverse.
void CDFWLumoManager::SetHostType(LumoHostType type, const std::string& name) {
    Locks::ScopedLock lock(stateLock_);
    hostTypeName_ = name;
    hostType_.store(type, std::memory_order_relaxed);
}

// ---- Start-up and stop -------------------------------------------------------------------------------------------

bool CDFWLumoManager::Init(bool standalone) {
    standalone_ = standalone;
    bool result = true;
    // Each component is created only if missing, so a second Init keeps the existing ones and does
    // not register their profiles again. In DPU mode the profile objects still exist but are not
    // registered with the KPR service.
    if (!GetLumoProfile()) {
        auto profile = std::make_shared<CDFWLumoConfigProfile>();
        // Published before it is registered, so that code running as a consequence of the
        // registration can already find the profile through the manager.
        SetLumoProfile(profile);
        if (!IsDpuMode()) {
            LUMO_LOG(4).put("pyrlorix:Registering for Lumo Host Config");
            if (!dfw::CDFWKPRService::GetInstance()->RegisterProfile(kLumoProfileId, profile)) {
                LUMO_LOG(3).put("pyrlorix:Failed to register PYR Lorix with KPR service client.");
            }
        }
    }
    if (!GetCommonAgentProfile()) {
        auto profile = std::make_shared<CDFWCommonAgentProfile>();
        SetCommonAgentProfile(profile);
        if (!IsDpuMode()) {
            LUMO_LOG(4).put("pyrlorix:Registering for Common Agent Host config");
            if (!dfw::CDFWKPRService::GetInstance()->RegisterProfile(kCommonAgentProfileId, profile)) {
                LUMO_LOG(3).put("pyrlorix:Failed to register PYR Common Agent with KPR service client.");
                // Only this refusal reaches the caller; start-up carries on and creates the
                // remaining components all the same.
                result = false;
            }
        }
    }
    std::shared_ptr<CDFWFlowAggregator> aggregator = GetAggregator();
    if (!aggregator) {
        aggregator = std::make_shared<CDFWFlowAggregator>();
        SetAggregator(aggregator);
    }
    if (!GetKafkaClient()) {
        auto client = std::make_shared<CDFWKafkaClient>();
        // Set before the client is published, so no other thread can obtain it through
        // GetKafkaClient without the setting.
        client->SetStandalone(standalone);
        SetKafkaClient(client);
    }
    // Applied on each Init, including to an aggregator that already existed.
    aggregator->SetAggregationConfig(CDFWFlowAggregator::kDefaultAggregationMask);

    std::shared_ptr<pyr::vig::VigPmClient> vig;
    // The client is created and started before metricsLock_ is taken, so readers of the counters
    // do not wait for its start.
    if (!standalone) {
        vig = std::make_shared<pyr::vig::VigPmClient>("dez-eradivur");
        vig->SetProcessName("pyr-exporter");
        vig->Start();
    }
    {
        Locks::ScopedLock lock(metricsLock_);
        metricsMode_ = false;
        lastExportTime_ = 0;
        lastCounters_ = NodeFlowMetrics();
        cumulativeCounters_ = NodeFlowMetrics();
        // A standalone Init leaves vigClient_ as it was. While that is empty, sendLumoMetrics
        // builds its messages but sends none.
        if (vig) {
            vigClient_.swap(vig);  // an earlier client goes when `vig` leaves scope
        }
    }
    LUMO_LOG(4).put("pyrlorix:Lumo Manager initialization done");
    return result;
}

// Each profile is deregistered before the manager drops its own reference. The result reflects the
// Common Agent deregistration alone and stays true in DPU mode.
bool CDFWLumoManager::Deinit() {
    bool result = true;
    if (!IsDpuMode()) {
        dfw::CDFWKPRService::GetInstance()->DeregisterProfile(kLumoProfileId);
    }
    SetLumoProfile(nullptr);
    if (!IsDpuMode()) {
        result = dfw::CDFWKPRService::GetInstance()->DeregisterProfile(kCommonAgentProfileId);
    }
    SetCommonAgentProfile(nullptr);
    // Cleared before the Kafka client is stopped, so a poll that begins from here on finds no
    // aggregator and starts no new export.
    SetAggregator(nullptr);
    // Stopped here rather than by whichever thread drops the last reference (an export may hold one): the
    // producer's drain is over before the caller goes on to end the process.
    if (std::shared_ptr<CDFWKafkaClient> kafka = GetKafkaClient()) {
        kafka->Stop();
    }
    SetKafkaClient(nullptr);
    return result;
}

// ---- Configuration database --------------------------------------------------------------------------------------

void CDFWLumoManager::SetKeeldbClient(boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder) {
    {
        // A null holder is stored too, replacing the earlier one, before the error is logged.
        Locks::ScopedLock lock(stateLock_);
        keeldb_ = holder;
    }
    if (!holder) {
        LUMO_LOG(3).put("pyrlorix:%s invalid keeldb client.", "SetKeeldbClient");
        return;
    }
    ConfigureKeeldbMonitor();
}

void CDFWLumoManager::ConfigureKeeldbMonitor() {
    boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder;
    {
        Locks::ScopedLock lock(stateLock_);
        // The local copy keeps the holder and its client alive for the calls below, which run
        // without stateLock_. The lock has to be free because monitorCallback takes it through
        // SetHostUuid and SetHostType, should the client call back from within one of them.
        holder = keeldb_;
    }
    if (!holder || !holder->client_) {
        return;
    }
    pyr::keeldb::KeelDbClientInterface& client = *holder->client_;
    using boost::placeholders::_1;
    // Registered before the monitor is configured, so that updates the configuration sets off
    // already have a receiver. The binds carry a bare this, which relies on the manager never
    // being destroyed.
    if (!client.RegisterMonitorCallback(kKeelDbModule, boost::bind(&CDFWLumoManager::monitorCallback, this, _1),
                                        boost::bind(&CDFWLumoManager::barrierCallback, this), kKeelDbVdb)) {
        LUMO_LOG(2).tag("errorCode:QEN11006").put("Unable to register Keel client callback");
    }
    // Made with two default elements that are filled through front and back. Another object type
    // needs a longer list here and its own branch in monitorCallback, which otherwise just logs
    // it.
    std::list<quorin::pyr::keeldb::MonitorStatementMsg> add(2);
    add.front().mutable_statement()->set_object_type(quorin::pyr::keeldb::TRANSPORT_NODE_CONFIG);
    add.front().set_initial(true);
    add.back().mutable_statement()->set_object_type(quorin::pyr::keeldb::GLOBAL_CONFIG);
    add.back().set_initial(true);
    if (!client.ConfigureMonitor(add, {}, kKeelDbModule, kKeelDbVdb)) {
        LUMO_LOG(2).tag("errorCode:QEN11006").put("Unable to configure Keel client monitor");
    }
}

void CDFWLumoManager::monitorCallback(const quorin::pyr::keeldb::MonitorUpdateMsg& update) {
    const int type = update.object_type();
    if (type == quorin::pyr::keeldb::TRANSPORT_NODE_CONFIG) {
        // A delete carries the old object only: it is read from the operation before the value is asked for.
        quorin::pyr::keeldb::TransportNodeConfigOpMsg operation;
        operation.ParseFromString(update.operation());
        if (operation.header().op_code() == kOpDelete) {
            LUMO_LOG(5).put("pyrlorix:Received TRANSPORT_NODE_CONFIG message");
            SetHostUuid("");
            SetHostType(LUMO_HOST_NONE, "");
            LUMO_LOG(4).put("pyrlorix:Clearing host uuid and host type");
            return;
        }
    }
    if (!update.has_value()) {
        LUMO_LOG(4).put("pyrlorix:Received monitor response without a value for object type %d", type);
        return;
    }
    if (type == quorin::pyr::keeldb::TRANSPORT_NODE_CONFIG) {
        LUMO_LOG(5).put("pyrlorix:Received TRANSPORT_NODE_CONFIG message");
        quorin::pyr::keeldb::TransportNodeConfigMsg node;
        quorin::pyr::keeldb::TransportNodeConfigOpMsg operation;
        node.ParseFromString(update.value());
        operation.ParseFromString(update.operation());
        const std::string uuid = UuidToString(node.node_id().hi(), node.node_id().lo());
        // Only a store changes the identity; a different operation that carries a value ends here.
        if (operation.header().op_code() != kOpStore) {
            return;
        }
        LUMO_LOG(4).put("pyrlorix:Updating host uuid from <%s> to <%s>", GetHostUuid().c_str(), uuid.c_str());
        SetHostUuid(uuid);
        // The UUID has been updated by now, while the type and name keep their previous values
        // when the message gives no type.
        if (!node.has_transport_node_type()) {
            return;
        }
        const HostKind* kind = nullptr;
        for (const HostKind& candidate : kHostKinds) {
            if (candidate.transportNodeType == node.transport_node_type()) {
                kind = &candidate;
            }
        }
        if (kind != nullptr) {
            SetHostType(kind->type, kind->name);
        } else {
            LUMO_LOG(3).put("pyrlorix:%s: unexpected TN type %d", "monitorCallback", node.transport_node_type());
            // An unknown type resets the enum but keeps the last name. After type 7 and then type
            // 9, GetHostType returns LUMO_HOST_NONE while GetHostTypeName still returns "pyr-hyv".
            SetHostType(LUMO_HOST_NONE, GetHostTypeName());
        }
        LUMO_LOG(4).put("pyrlorix:Node type: %s(%u)", GetHostTypeName().c_str(), static_cast<unsigned>(GetHostType()));
    } else if (type == quorin::pyr::keeldb::GLOBAL_CONFIG) {
        LUMO_LOG(5).put("pyrlorix:Received GLOBAL_CONFIG message");
        quorin::pyr::keeldb::GlobalConfigMsg config;
        quorin::pyr::keeldb::GlobalConfigOpMsg operation;
        config.ParseFromString(update.value());
        operation.ParseFromString(update.operation());
        if (operation.header().op_code() != kOpStore) {
            return;
        }
        // A missing section or field counts as off, so a store without TSDB settings turns metrics
        // mode off and, if it was on, clears the counters.
        const bool tsdb =
            config.has_tsdb_config() && config.tsdb_config().has_enabled() && config.tsdb_config().enabled();
        SetStatsMode(tsdb);
        LUMO_LOG(4).put("pyrlorix:Received GLOBAL_CONFIG message with TSDB: %s", tsdb ? "enabled" : "disabled");
    } else {
        LUMO_LOG(3).put("pyrlorix:%s: unexpected keeldb object type %d", "monitorCallback", type);
    }
}

// The barrier is only logged; no state waits for it.
void CDFWLumoManager::barrierCallback() { LUMO_LOG(5).put("pyrlorix:Receive keeldb monitor barrier"); }

// ---- Export timing -----------------------------------------------------------------------------------------------

bool CDFWLumoManager::StartExportCycle() {
    Locks::ScopedLock lock(cycleLock_);
    // Lowered first, so that each early return below leaves no round pending for the ExportCycle
    // of this poll.
    exportPoll_ = false;
    std::shared_ptr<CDFWFlowAggregator> aggregator = GetAggregator();
    if (!aggregator) {
        return true;
    }
    const uint16_t interval = GetExportInterval();
    if (interval == 0) {
        // Without an interval no polls are counted, so the first export comes a full interval
        // after one is configured.
        pollCounter_ = 0;
        return true;
    }
    ++pollCounter_;
    // With an interval of 5 minutes the divisor is 30: polls 1 to 29 return here, and polls 30, 60
    // and 90 export. The counter is not reset after a timed export, so a new interval applies to
    // the running count: changing to 2 minutes at count 31 makes the next export fall at 36, a
    // multiple of 12.
    if (pollCounter_ % (kPollsPerMinute * interval) != 0) {
        return true;
    }
    exportPoll_ = true;
    LUMO_LOG(5).put("pyrlorix:Export cycle started.");
    // The flag is already raised, so ExportCycle runs the round whatever the aggregator returns
    // here.
    return aggregator->MarkExportRound();
}

bool CDFWLumoManager::ExportCycle() {
    // Takes no cycle lock itself, because ForceExport calls it with cycleLock_ held. The local
    // pointer keeps the aggregator alive to the end of the call even if Deinit clears the member.
    std::shared_ptr<CDFWFlowAggregator> aggregator = GetAggregator();
    if (!aggregator) {
        exportPoll_ = false;
        return true;
    }
    bool result = true;
    if (exportPoll_) {
        NodeFlowMetrics counters;
        LspMetricsMap lspMetrics;
        if (aggregator->Export(counters, lspMetrics)) {
            Locks::ScopedLock lock(metricsLock_);
            // With metrics mode off the round's counters are not stored or sent to the health
            // agent, but the filter statistics below are still refreshed.
            if (metricsMode_) {
                lastExportTime_ = LumoNow();
                lastCounters_ = counters;
                Add(cumulativeCounters_, counters);
                lspMetrics_ = lspMetrics;
                // Comes after the assignments because it reads lastCounters_ and lspMetrics_, not
                // the local variables, and it needs metricsLock_, which is still held.
                sendLumoMetrics();
            }
            aggregator->GetAggregatedBloomFilterStats(aggregatedFilterStats_);
            aggregator->GetDroppedBloomFilterStats(droppedFilterStats_);
        }
        // Done whether or not Export succeeded, so the round does not stay marked. ExportMetrics
        // then works from the local counters, without metricsLock_.
        aggregator->ClearExportRound();
        result = aggregator->ExportMetrics(counters, lspMetrics);
        if (!result) {
            LUMO_LOG(5).put("pyrlorix:Failed to send metrics topic.");
        }
        LUMO_LOG(5).put("pyrlorix:Export cycle ended with %s.", result ? "success" : "failure");
        // Lowered only once the round is finished: until then a ForceExport from another thread
        // sees it raised and gives up.
        exportPoll_ = false;
    }
    // Runs on polls without an export too, so a new filter is noticed at the next poll and not at
    // the end of the interval.
    RefreshFilterNames(*aggregator);
    return result;
}

void CDFWLumoManager::RefreshFilterNames(CDFWFlowAggregator& aggregator) {
    std::vector<std::string> names;
    if (dfw::FilterTable* table = dfw::FilterTable::GetInstance(false)) {
        table->GetFilterNames(names);
    }
    // set_difference needs both ranges sorted. filterNames_ meets that because it only ever
    // receives a list sorted here or is cleared.
    std::sort(names.begin(), names.end());
    std::vector<std::string> added;
    std::set_difference(names.begin(), names.end(), filterNames_.begin(), filterNames_.end(),
                        std::back_inserter(added));
    // Only additions count. With a and c known and a and b found, b is new, so the list becomes a
    // and b and the copy mode is refreshed. Names that merely disappear, or a missing filter
    // table, change nothing.
    if (added.empty()) {
        return;
    }
    filterNames_.swap(names);
    aggregator.RefreshL7CopyMode();
}

void CDFWLumoManager::ForceExport() {
    // Held through the whole export, so a StartExportCycle on the poll thread waits and cannot
    // lower the flag halfway.
    Locks::ScopedLock lock(cycleLock_);
    if (exportPoll_) {
        LUMO_LOG(5).put("pyrlorix:Do not force export as flow export is alreday in progress.");
        return;
    }
    LUMO_LOG(4).put("pyrlorix:Do force export.");
    exportPoll_ = true;
    ExportCycle();
    // Restarts the count, so the next timed export is a full interval away: 30 polls at 5 minutes.
    pollCounter_ = 0;
}

uint64_t CDFWLumoManager::GetPollCounterForTest() {
    Locks::ScopedLock lock(cycleLock_);
    return pollCounter_;
}

// ---- Metrics -----------------------------------------------------------------------------------------------------

bool CDFWLumoManager::SetStatsMode(bool on) {
    // Held until the reset is complete, so an export stores its counters either wholly before the
    // change or wholly after it. The aggregator and the Kafka client are called under it, which
    // the lock order permits.
    Locks::ScopedLock lock(metricsLock_);
    // Repeating the current mode does nothing; otherwise each global configuration store with TSDB
    // disabled would reset and reconfigure again.
    if (on == metricsMode_) {
        return true;
    }
    LUMO_LOG(4).put("pyrlorix:Stats mode changed to: %d.", on ? 1 : 0);
    metricsMode_ = on;
    // Without an aggregator the mode is still recorded here, and exports consult the manager's own
    // copy.
    if (std::shared_ptr<CDFWFlowAggregator> aggregator = GetAggregator()) {
        aggregator->SetMetricsMode(on);
    }
    if (!on) {
        LUMO_LOG(4).put("pyrlorix:Resetting all LUMO metrics.");
        lastCounters_ = NodeFlowMetrics();
        cumulativeCounters_ = NodeFlowMetrics();
        lspMetrics_.clear();
        if (std::shared_ptr<CDFWKafkaClient> client = GetKafkaClient()) {
            // Turning the mode off also gives the Kafka client an empty configuration. Turning it
            // on again applies none from here.
            client->ApplyLumoConfig(quorin::pyr::keeldb::LumoHostConfigMsg());
        }
    }
    return true;
}

bool CDFWLumoManager::GetMetricsMode() {
    Locks::ScopedLock lock(metricsLock_);
    return metricsMode_;
}

// The three values are copied under one lock, so they belong to the same export. The time is 0
// after Init until a round completes with metrics mode on.
void CDFWLumoManager::GetExportCounters(NodeFlowMetrics& last, NodeFlowMetrics& cumulative, uint64_t& lastExportTime) {
    Locks::ScopedLock lock(metricsLock_);
    last = lastCounters_;
    cumulative = cumulativeCounters_;
    lastExportTime = lastExportTime_;
}

void CDFWLumoManager::GetLspMetrics(LspMetricsMap& out, uint64_t& lastExportTime) {
    Locks::ScopedLock lock(metricsLock_);
    out = lspMetrics_;
    lastExportTime = lastExportTime_;
}

// These figures follow successful exports in either metrics mode, and SetStatsMode does not clear
// them, so they can be newer than the counters.
void CDFWLumoManager::GetAggregatedBloomFilterStats(BloomFilterStats& out) {
    Locks::ScopedLock lock(metricsLock_);
    out = aggregatedFilterStats_;
}

void CDFWLumoManager::GetDroppedBloomFilterStats(BloomFilterStats& out) {
    Locks::ScopedLock lock(metricsLock_);
    out = droppedFilterStats_;
}

bool CDFWLumoManager::sendLumoMetrics() {
    // Read once, so the node message and the port messages of a round carry the same timestamp.
    const uint32_t now = static_cast<uint32_t>(LumoNow());
    // Takes stateLock_ while metricsLock_ is held, which is allowed because stateLock_ is a leaf.
    // The text is empty until the transport-node configuration arrives, and the messages then
    // carry an empty node id.
    const std::string host = GetHostUuid();
    auto node = boost::make_shared<MetricsAgentMessage>();
    node->set_timestamp(now);
    node->set_type(21);
    node->set_object_id(host);
    node->set_node_id(host);
    PyrTnSecurityFlowStats* stats = node->mutable_tn_security_flow_stats();
    const NodeFlowMetrics& c = lastCounters_;
    stats->set_node_id(host);
    stats->set_active_flows(c.active_flows);
    stats->set_active_overflow_drops(c.active_overflow_drop);
    // The total is derived here, next to its two parts: 30 internal and 12 external flows are
    // reported as 42, 30 and 12. The overflow drops are combined the same way.
    stats->set_terminated_flows(c.terminated_internal_flows + c.terminated_external_flows);
    stats->set_overflow_drops(c.terminated_internal_overflow_drop + c.terminated_external_overflow_drop);
    stats->set_terminated_external_flows(c.terminated_external_flows);
    stats->set_terminated_external_overflow_drops(c.terminated_external_overflow_drop);
    stats->set_terminated_internal_flows(c.terminated_internal_flows);
    stats->set_terminated_internal_overflow_drops(c.terminated_internal_overflow_drop);
    if (vigClient_) {
        // A failed send is logged and not retried; the counters stay stored for the getters, and
        // the port messages still follow.
        const int rc = vigClient_->SendMetric("tn_security_flow_stats", node);
        if (rc != 0) {
            LUMO_LOG(3).put("pyrlorix:VIG SendMetric failed for TN with rc: %d", rc);
        } else {
            LUMO_LOG(5).put("pyrlorix:%s: successfully sent LUMO TN metrics with VIG client.", "sendLumoMetrics");
        }
    }
    // The aggregator's granular-profile feature flag is set from its construction and nothing clears it.
    if (!GetAggregator() || lspMetrics_.empty()) {
        return true;
    }
    for (const auto& [vifId, metrics] : lspMetrics_) {
        auto port = boost::make_shared<MetricsAgentMessage>();
        port->set_timestamp(now);
        port->set_type(20);
        port->set_object_id(metrics.lsp_uuid);
        port->set_node_id(host);
        PyrLspSecurityFlowStats* lsp = port->mutable_lsp_security_flow_stats();
        lsp->set_vm_uuid(metrics.vm_uuid);
        lsp->set_active_flows(metrics.active_flows);
        lsp->set_active_overflow_drops(metrics.active_overflow_drop);
        lsp->set_terminated_external_flows(metrics.terminated_external_flows);
        lsp->set_terminated_external_overflow_drops(metrics.terminated_external_overflow_drop);
        lsp->set_terminated_internal_flows(metrics.terminated_internal_flows);
        lsp->set_terminated_internal_overflow_drops(metrics.terminated_internal_overflow_drop);
        if (!vigClient_) {
            continue;
        }
        const int rc = vigClient_->SendMetric("lsp_security_flow_stats", port);
        // One port's failure is only logged, so the remaining ports are still sent.
        if (rc != 0) {
            LUMO_LOG(3).put("pyrlorix:VIG SendMetric failed for LSP (%s) with rc: %d", metrics.lsp_uuid, rc);
        } else {
            LUMO_LOG(5).put("pyrlorix:%s: successfully sent LUMO LSP (%s) metrics with VIG client.", "sendLumoMetrics",
                            metrics.lsp_uuid);
        }
    }
    return true;
}

// Unlike Deinit, this does not deregister the profiles from the KPR service; it only drops the
// manager's references.
void CDFWLumoManager::ResetForTest() {
    SetLumoProfile(nullptr);
    SetCommonAgentProfile(nullptr);
    SetAggregator(nullptr);
    SetKafkaClient(nullptr);
    SetHostUuid("");
    SetHostType(LUMO_HOST_NONE, "");
    SetExportInterval(0);
    {
        Locks::ScopedLock lock(stateLock_);
        keeldb_.reset();
    }
    {
        Locks::ScopedLock lock(cycleLock_);
        pollCounter_ = 0;
        exportPoll_ = false;
    }
    // Has no lock of its own, so no poll may be running during a reset.
    filterNames_.clear();
    std::shared_ptr<pyr::vig::VigPmClient> vig;
    {
        Locks::ScopedLock lock(metricsLock_);
        metricsMode_ = false;
        lastExportTime_ = 0;
        lastCounters_ = NodeFlowMetrics();
        cumulativeCounters_ = NodeFlowMetrics();
        lspMetrics_.clear();
        aggregatedFilterStats_ = BloomFilterStats();
        droppedFilterStats_ = BloomFilterStats();
        // Moves the client into the variable declared outside the block, so a last reference is
        // released after metricsLock_ is free.
        vigClient_.swap(vig);
    }
    standalone_ = false;
}

}  // namespace pyr::lumo
