#include "verticals/node/HyvHostNodeStatusVertical.h"

#include <sys/time.h>
#include <unistd.h>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <ctime>

#include "aggsvc/AggSvcLog.h"
#include "core/NodeIdentity.h"
#include "core/UuidMsg.h"
#include "dfw/ThresholdMonitor.h"
#include "monitoring/SnicAlarmsProviderCommunicator.h"
#include "verticals/node/ExporterTools.h"

namespace node = quorin::pyr::agg_service::node;
namespace status_ns = quorin::pyr::agg_service::status;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

namespace {

#define HN_VERBOSE AGG_LOG(aggsvc_log::kVerbose).put
#define HN_INFO AGG_LOG(aggsvc_log::kInfo).put

constexpr const char* kLoadCommand = "/sbin/nodecli system process stats load get";
constexpr const char* kMemTotalCommand = "memtally -r comp-stats -s total";
constexpr const char* kMemFreeCommand = "memtally -r comp-stats -s free";
constexpr const char* kUptimeCommand = "probectl -e get /timer/info";
constexpr const char* kRamdiskCommand = "/sbin/nodecli system hostvfs ramdisk list";
constexpr const char* kSyslogCommand = "/sbin/nodecli system syslog config get | grep \"Remote Host\"";

// The health agent's schema is reached by field name, so that its records follow whatever the agent declares.
Message* Record(Message& parent, const char* field) {
    const FieldDescriptor* descriptor = parent.GetDescriptor()->FindFieldByName(field);
    if (descriptor == nullptr || descriptor->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
        return nullptr;
    }
    return descriptor->is_repeated() ? parent.GetReflection()->AddMessage(&parent, descriptor)
                                     : parent.GetReflection()->MutableMessage(&parent, descriptor);
}

template <typename T>
void Put(Message* record, const char* field, T value) {
    if (record == nullptr) {
        return;
    }
    const FieldDescriptor* descriptor = record->GetDescriptor()->FindFieldByName(field);
    if (descriptor == nullptr || descriptor->is_repeated()) {
        return;
    }
    const google::protobuf::Reflection* reflection = record->GetReflection();
    switch (descriptor->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
            if constexpr (std::is_convertible_v<T, std::string>) {
                reflection->SetString(record, descriptor, std::string(value));
            }
            break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
            if constexpr (std::is_arithmetic_v<T>)
                reflection->SetDouble(record, descriptor, static_cast<double>(value));
            break;
        case FieldDescriptor::CPPTYPE_UINT64:
            if constexpr (std::is_arithmetic_v<T>)
                reflection->SetUInt64(record, descriptor, static_cast<uint64_t>(value));
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            if constexpr (std::is_arithmetic_v<T>)
                reflection->SetUInt32(record, descriptor, static_cast<uint32_t>(value));
            break;
        default:
            break;
    }
}

double Percent(uint64_t part, uint64_t total) {
    return total == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(total);
}

}  // namespace

HyvHostNodeStatusVertical::HyvHostNodeStatusVertical(const std::string& name) : HostNodeStatusVertical(name) {
    InitStatIndexMap();
}

HyvHostNodeStatusVertical::~HyvHostNodeStatusVertical() = default;

void HyvHostNodeStatusVertical::Init() {
    const char* op = "Init";
    SnicAlarmsProviderCommunicator client("HyvHostNodeStatusVertical");
    client.Init();
    HN_INFO("[HyvHostNodeStatusVertical][%s] SnicAlarmsProvider initialized", op);
    std::tie(snId_, dpuAlias_) = client.GetHostInfo();
    HN_INFO("[HyvHostNodeStatusVertical][%s] Retrieved snId %s, snicAlias %s from AlarmsProvider", op, snId_.c_str(),
            dpuAlias_.c_str());
}

int HyvHostNodeStatusVertical::GetStatCount() { return static_cast<int>(statIndex_.size()); }

void HyvHostNodeStatusVertical::InitStatIndexMap() {
    static const char* const kCounters[] = {"rx_bytes",   "rx_packets", "rx_errors",  "rx_dropped",
                                            "rx_frame",   "tx_bytes",   "tx_packets", "tx_errors",
                                            "tx_dropped", "tx_colls",   "tx_carrier"};
    for (int i = 0; i < static_cast<int>(std::size(kCounters)); ++i) {
        statIndex_[kCounters[i]] = i;
    }
}

void HyvHostNodeStatusVertical::PopulateNodeStatus(NodeStatus& status) {
    SetCpuCount(status);
    SetLoadAverage(status);
    SetMemoryInfo(status);
    SetUptime(status);
    SetSystemTime(status);
    SetFileSystemInfo(status);
    SetInterfaceInfo(status);
    SetRemoteLoggingServerInfo(status);
    SetHeapStatus(status);
    SetDpuInfo(status);
}

void HyvHostNodeStatusVertical::SetCpuCount(NodeStatus& status) {
    int count = cpuCount_.load();
    if (count == -1) {
        long (*source)() = processorCount_.load();
        int read = static_cast<int>(source != nullptr ? source() : sysconf(_SC_NPROCESSORS_ONLN));
        int expected = -1;
        // The first reader's figure stays; a failed read (-1) leaves the next call to try again.
        count = cpuCount_.compare_exchange_strong(expected, read) ? read : expected;
    }
    if (count > 0) {
        status.mutable_node_status()->set_cpu_cores(count);
    }
}

void HyvHostNodeStatusVertical::SetLoadAverage(NodeStatus& status) {
    char buffer[256];
    int bytes = ExporterTools::Exec(kLoadCommand, buffer, sizeof buffer);
    if (bytes == -1) {
        return;
    }
    float averages[3];
    if (hostnode::ParseLoadAverage(kLoadCommand, buffer, bytes, averages)) {
        node::NodeOverallStatusPropertiesMsg* overall = status.mutable_node_status();
        overall->set_load_average_1min(averages[0]);
        overall->set_load_average_5min(averages[1]);
        overall->set_load_average_15min(averages[2]);
    }
}

uint32_t HyvHostNodeStatusVertical::GetMemInfo(const char* command) {
    char buffer[512];
    int bytes = ExporterTools::Exec(command, buffer, sizeof buffer);
    if (bytes < 0) {
        return hostnode::kMemInfoFailed;
    }
    return hostnode::ParseMemInfo(command, buffer, bytes);
}

void HyvHostNodeStatusVertical::SetMemoryInfo(NodeStatus& status) {
    uint32_t total = GetMemInfo(kMemTotalCommand);
    if (total == hostnode::kMemInfoFailed) {
        return;
    }
    uint32_t free = GetMemInfo(kMemFreeCommand);
    if (free == hostnode::kMemInfoFailed) {
        return;
    }
    node::NodeOverallStatusPropertiesMsg* overall = status.mutable_node_status();
    overall->set_mem_cache(0);
    overall->set_mem_total(total);
    overall->set_mem_used(free > total ? 0 : total - free);
    overall->set_swap_total(0);
    overall->set_swap_used(0);
}

void HyvHostNodeStatusVertical::SetUptime(NodeStatus& status) {
    char buffer[256];
    int bytes = ExporterTools::Exec(kUptimeCommand, buffer, sizeof buffer);
    uint64_t seconds = 0;
    if (hostnode::ParseUptime(buffer, bytes, seconds)) {
        status.mutable_node_status()->set_uptime(seconds);
    }
}

void HyvHostNodeStatusVertical::SetSystemTime(NodeStatus& status) {
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        AGG_LOG(aggsvc_log::kError)
            .tag("errorCode:QEN12002")
            .put("[HyvHostNodeStatusVertical][%s] Could not get system time", "SetSystemTime");
        return;
    }
    status.mutable_node_status()->set_system_time(static_cast<uint64_t>(now));
}

void HyvHostNodeStatusVertical::SetFileSystemInfo(NodeStatus& status) {
    google::protobuf::RepeatedPtrField<node::NodeFileSystemPropertiesMsg> entries;
    ExporterTools::LinesResult result =
        ExporterTools::ReadLines("SetFileSystemInfo", kRamdiskCommand, 2, true, [&](const std::string& row) {
            node::NodeFileSystemPropertiesMsg entry;
            if (hostnode::ParseRamdiskRow(row, entry)) {
                *entries.Add() = std::move(entry);
            }
        });
    if (result == ExporterTools::LinesResult::kRead) {
        for (node::NodeFileSystemPropertiesMsg& entry : entries) {
            *status.add_file_systems() = std::move(entry);
        }
    }
}

void HyvHostNodeStatusVertical::SetRemoteLoggingServerInfo(NodeStatus& status) {
    char buffer[4196];
    int bytes = ExporterTools::Exec(kSyslogCommand, buffer, sizeof buffer);
    bool configured = false;
    if (hostnode::ParseRemoteHost(kSyslogCommand, buffer, bytes, configured)) {
        status.mutable_node_status()->set_remote_logging_configured(configured);
    }
}

void HyvHostNodeStatusVertical::SetHeapStatus(NodeStatus& status) {
    const char* op = "SetHeapStatus";
    HN_VERBOSE("[HyvHostNodeStatusVertical][%s] Populating DFW thresholdInfo from exporter", op);
    std::vector<pyr::dfw::DfwThresholdInfo> monitors;
    pyr::dfw::GetDfwThresholdInfo(monitors);
    for (const pyr::dfw::DfwThresholdInfo& monitor : monitors) {
        uint64_t maximum = monitor.customValue2;
        uint64_t used = maximum == 0 ? 0 : monitor.customValue1;
        float percent = maximum == 0 ? 0.0f : static_cast<float>(used) * 100.0f / static_cast<float>(maximum);
        HN_VERBOSE("[HyvHostNodeStatusVertical][%s] Heap Name %s maxsize %d used size %d used percent %f ", op,
                   monitor.name.c_str(), static_cast<int>(maximum), static_cast<int>(used),
                   static_cast<double>(percent));
        node::NodeMemoryUsageMsg* entry = status.mutable_node_status()->add_memory_usage();
        entry->set_name(monitor.name);
        entry->set_description(monitor.name + " heap memory usage");
        entry->set_max_size(maximum);
        entry->set_used_size(used);
        entry->set_peak_ever(monitor.peakEver);
        entry->set_time_since_peak(monitor.timeSincePeak);
        entry->set_used_percent(percent);
    }
}

void HyvHostNodeStatusVertical::SetDpuInfo(NodeStatus& status) {
    HN_VERBOSE("[HyvHostNodeStatusVertical][%s] Setting DPU info", "SetDpuInfo");
    node::NodeDpuStatusPropertiesMsg* dpu = status.add_dpus();
    try {
        pyr::UuidStringToUuidMsgStrict(snId_, *dpu->mutable_id());
    } catch (const boost::bad_lexical_cast&) {
        // An SN id that is not a UUID (none learnt) leaves the DPU without id.
        dpu->clear_id();
    }
    const node::NodeOverallStatusPropertiesMsg& overall = status.node_status();
    if (overall.has_cpu_cores()) dpu->set_cpu_cores(overall.cpu_cores());
    if (overall.has_load_average_1min()) dpu->set_load_average_1min(overall.load_average_1min());
    if (overall.has_load_average_5min()) dpu->set_load_average_5min(overall.load_average_5min());
    if (overall.has_load_average_15min()) dpu->set_load_average_15min(overall.load_average_15min());
    if (overall.has_mem_cache()) dpu->set_mem_cache(overall.mem_cache());
    if (overall.has_mem_total()) dpu->set_mem_total(overall.mem_total());
    if (overall.has_mem_used()) dpu->set_mem_used(overall.mem_used());
    if (overall.has_swap_total()) dpu->set_swap_total(overall.swap_total());
    if (overall.has_swap_used()) dpu->set_swap_used(overall.swap_used());
    if (!dpuAlias_.empty()) {
        dpu->set_alias(dpuAlias_);
    }
}

void HyvHostNodeStatusVertical::GetNodeStatusProperties(const std::vector<boost::shared_ptr<PullTarget>>& /*targets*/,
                                                        std::vector<boost::shared_ptr<NodeStatus>>& out) {
    auto status = boost::make_shared<NodeStatus>();
    PopulateNodeStatus(*status);
    out.push_back(status);
    HN_VERBOSE("%s\n", status->DebugString().c_str());
    HN_VERBOSE("Node Status protobuf message set\n");
}

boost::optional<HyvHostNodeStatusVertical::StatusPtr> HyvHostNodeStatusVertical::GetRuntimeStatus() {
    auto update = boost::make_shared<status_ns::GenericRuntimeStatusUpdateMsg>();
    status_ns::EntityStatusUpdateMsg* entity = update->add_entity_status();
    PopulateNodeStatus(*entity->mutable_node_status_properties());
    try {
        pyr::UuidStringToUuidMsgStrict(pyr::LoadNodeUuid(), *entity->mutable_entity_id());
    } catch (const boost::bad_lexical_cast&) {
        // No node UUID on this persona: the status goes without entity id.
        entity->clear_entity_id();
    }
    return StatusPtr(update);
}

bool HyvHostNodeStatusVertical::CompareRuntimeStatus(const StatusPtr& /*previous*/, const StatusPtr& /*current*/) {
    return false;
}

boost::optional<RuntimeStatus> HyvHostNodeStatusVertical::GetRuntimeStatusWithMetrics(
    const RuntimeStatusOptionsGet& options) {
    RuntimeStatus result;
    boost::optional<StatusPtr> status = GetRuntimeStatus();
    if (status) {
        result.status = *status;
        if (options.includeMetrics) {
            result.metrics = GetMetricsAgentMessage(*status);
        }
    }
    return result;
}

bool HyvHostNodeStatusVertical::CompareRuntimeStatusWithMetrics(const StatusPtr& /*previous*/, const StatusPtr& current,
                                                                RuntimeStatus& status) {
    status.metrics = GetMetricsAgentMessage(current);
    return false;
}

void HyvHostNodeStatusVertical::AddMetricKeyValue(MetricsAgentMessage& metrics, const std::string& objectId,
                                                  const std::string& key, const std::string& value) {
    Message* record = Record(metrics, "string_key_val");
    Put(record, "obj_id", objectId);
    Put(record, "key", key);
    Put(record, "value", value);
}

boost::shared_ptr<MetricsAgentMessage> HyvHostNodeStatusVertical::GetMetricsAgentMessage(const StatusPtr& status) {
    status_ns::EntityStatusUpdateMsg entity;
    if (status && status->entity_status_size() > 0) {
        entity = status->entity_status(0);
    }
    auto metrics = boost::make_shared<MetricsAgentMessage>();
    if (entity.IsInitialized()) {
        struct timeval now {};
        gettimeofday(&now, nullptr);
        const std::string nodeUuid = pyr::LoadNodeUuid();
        if (entity.has_entity_id()) {
            metrics->set_entity_id(nodeUuid);
        }
        metrics->set_node_type(21);
        metrics->set_node_id(nodeUuid);
        metrics->set_timestamp(static_cast<uint64_t>(now.tv_sec));

        const NodeStatus& properties = entity.node_status_properties();
        const node::NodeOverallStatusPropertiesMsg& overall = properties.node_status();
        Message* system = Record(*metrics, "hyv_system");
        Put(system, "obj_id", nodeUuid);
        Put(system, "load", overall.load_average_1min());
        Put(system, "swap_percent", Percent(overall.swap_used(), overall.swap_total()));
        Put(system, "swap_total", overall.swap_total() * 1024);
        Put(system, "n_cpus", overall.cpu_cores());
        Put(system, "mem_total", overall.mem_total() * 1024);
        Put(system, "mem_percent", Percent(overall.mem_used(), overall.mem_total()));
        Put(system, "system_uptime", overall.uptime());
        for (const node::NodeFileSystemPropertiesMsg& fileSystem : properties.file_systems()) {
            Message* disk = Record(*metrics, "hyv_disk");
            Put(disk, "obj_id", fileSystem.mount());
            Put(disk, "total", fileSystem.total() * 1024);
            Put(disk, "percent", Percent(fileSystem.used(), fileSystem.total()));
        }
        for (const node::NodeDpuStatusPropertiesMsg& dpuEntry : properties.dpus()) {
            Message* dpu = Record(*metrics, "dpu");
            Put(dpu, "obj_id", pyr::UuidMsgToString(dpuEntry.id()));
            Put(dpu, "load", dpuEntry.load_average_1min());
            Put(dpu, "n_cpus", dpuEntry.cpu_cores());
            Put(dpu, "mem_total", dpuEntry.mem_total() * 1024);
            Put(dpu, "mem_percent", Percent(dpuEntry.mem_used(), dpuEntry.mem_total()));
            Put(dpu, "swap_total", dpuEntry.swap_total() * 1024);
            Put(dpu, "swap_percent", Percent(dpuEntry.swap_used(), dpuEntry.swap_total()));
        }
        for (const node::NodeInterfacePropertiesMsg& interface : properties.interfaces()) {
            AddMetricKeyValue(*metrics, interface.interface_id(), "tn.admin_status",
                              interface.admin_status() == 1 ? "UP" : "DOWN");
            AddMetricKeyValue(*metrics, interface.interface_id(), "tn.link_status",
                              interface.link_status() == 1 ? "UP" : "DOWN");
        }
    }
    HN_VERBOSE("MetricsAgentMessage %s", metrics->DebugString().c_str());
    return metrics;
}
