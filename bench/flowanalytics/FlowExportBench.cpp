// One export pass of 50,000 aggregated flows (each descriptor converted to its FlowRecordMsg, the batch handed to
// the Kafka client's queue, the table freed, and the batch taken off the queue and freed by the client's send
// thread, which drops it: no host type) beside its floor: from flows of its own holding the same values, each
// message's fields set directly, one shared message per flow into one batch, then the batch and the flows freed.
// Both sides run in wall time, since the project frees its batch on the send thread. The floor's messages are
// compared with the project's, byte for byte, before it runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TarnRecordBuilder.h"
#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/CDFWFlowDescriptor.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "proto/keeldb.pb.h"
#include "proto/lumo.pb.h"

namespace {

using pyr::lumo::CDFWFlowAggregator;
using pyr::lumo::CDFWLumoManager;

constexpr uint32_t kFlows = 50000;

// kFlows terminated TCP records of distinct keys (destination port and the low address byte), each with an
// application id.
std::string MakeRecords() {
    std::string records;
    for (uint32_t i = 0; i < kFlows; ++i) {
        pyr::test::FlowRecordBuilder record;
        record.FlowId(i + 1).State(2).Protocol(6).RuleId(1001);
        record.Ipv4("10.0.0.1", "10.1.0." + std::to_string(i / 25000 + 1));
        record.Ports(40000, static_cast<uint16_t>(i % 25000 + 1)).Direction(1).Flags(0x04);
        record.Times(1700000000, 1700000100, 0).Packets(10, 5).Bytes(1000, 500).AppId(48, "APP_SSH");
        records += record.Build();
    }
    return records;
}

const std::string& Filter() {
    static const std::string filter = pyr::test::FilterRecord(
        "nic-1", "vif-1", "42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8", "00000000-0000-0000-0000-0000000000a1");
    return filter;
}

// An aggregator with collection on, private ranges (addresses kept) and room for every flow, in the manager with
// a Kafka client that is enabled but has no broker yet: its send thread runs and drops each batch (no host type).
std::shared_ptr<CDFWFlowAggregator> Install() {
    auto aggregator = std::make_shared<CDFWFlowAggregator>();
    quorin::pyr::keeldb::LumoHostConfigMsg config;
    config.set_enabled(true);
    config.set_max_aggregated_flows(kFlows);
    auto* prefix = config.add_ip_prefixes();
    prefix->set_ipv4(0x0A000000);
    prefix->set_prefix_length(8);
    aggregator->Configure(config);
    aggregator->SetAggregationConfig(CDFWFlowAggregator::kDefaultAggregationMask);
    CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
    manager->SetAggregator(aggregator);
    if (!manager->GetKafkaClient()) {
        auto client = std::make_shared<pyr::lumo::CDFWKafkaClient>();
        quorin::pyr::keeldb::LumoHostConfigMsg enable;
        enable.set_enabled(true);
        client->ApplyLumoConfig(enable);
        manager->SetKafkaClient(client);
    }
    return aggregator;
}

void Fill(CDFWFlowAggregator& aggregator, const std::string& records) {
    aggregator.AddRecords(reinterpret_cast<const pyr::dfw::TarnFlowRecord*>(records.data()), records.size(), kFlows,
                          *reinterpret_cast<const pyr::dfw::TarnFilterRecord*>(Filter().data()));
}

// Waits until the send thread has taken and freed every batch queued so far: it takes them in order and frees
// each before the next, so an empty batch queued last is freed last.
bool Drained() {
    auto marker = std::make_shared<std::vector<std::shared_ptr<quorin::pyr::lumo::FlowRecordMsg>>>();
    std::weak_ptr<void> seen = marker;
    if (!CDFWLumoManager::GetInstance()->GetKafkaClient()->QueueFlows(marker)) {
        return false;
    }
    marker.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!seen.expired()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

void BM_ExportPass(benchmark::State& state) {
    const std::string records = MakeRecords();
    auto aggregator = Install();
    for (auto _ : state) {
        state.PauseTiming();
        Fill(*aggregator, records);
        if (aggregator->GetSettings().aggregatedFlows != kFlows) {
            state.SkipWithError("the table does not hold every flow");
            break;
        }
        state.ResumeTiming();
        pyr::lumo::NodeFlowMetrics counters;
        pyr::lumo::LspMetricsMap lspMetrics;
        aggregator->Export(counters, lspMetrics);
        if (!Drained()) {
            state.SkipWithError("the send thread did not take the batch");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFlows);
    CDFWLumoManager::GetInstance()->SetAggregator(nullptr);
}

// What the floor keeps of a flow: the values its message carries.
struct FloorFlow {
    uint32_t recType, vnicIndex, destPort, protocol, af, ruleId, direction, allowCount, dropCount, destIpType;
    uint32_t sourceIpMask, destIpMask;
    uint8_t src[4], dest[4];
    std::string vmUuid, vifId;
    uint64_t startTime, stopTime, inPackets, outPackets, inBytes, outBytes, totalDuration, lspHi, lspLo;
    std::map<uint8_t, uint32_t> terminationReasons;
    std::vector<std::pair<uint32_t, std::string>> applications;  // id, name
};
using FloorTable = std::map<uint64_t, std::unique_ptr<FloorFlow>>;

// The floor's flows, in the project's table order, holding the values of its flows: the input, taken untimed.
std::vector<FloorFlow> FloorInput(const pyr::lumo::FlowTable& flows) {
    std::vector<FloorFlow> out;
    for (const auto& [hash, d] : flows) {
        FloorFlow f{d->rec_type,
                    d->vnic_index,
                    d->dest_port,
                    d->protocol,
                    d->af,
                    d->rule_id,
                    d->direction,
                    d->allow_count,
                    d->drop_count,
                    d->dest_ip_type,
                    d->source_ip_mask,
                    d->dest_ip_mask,
                    {},
                    {},
                    d->vm_uuid,
                    d->vif_id,
                    d->start_time,
                    d->stop_time,
                    d->in_packets,
                    d->out_packets,
                    d->in_bytes,
                    d->out_bytes,
                    d->total_duration,
                    d->lsp_uuid.hi(),
                    d->lsp_uuid.lo(),
                    {},
                    {}};
        std::memcpy(f.src, d->src_ip.address, 4);
        std::memcpy(f.dest, d->dest_ip.address, 4);
        f.terminationReasons.insert(d->termination_reason.begin(), d->termination_reason.end());
        for (const auto& item : d->attribute) {
            f.applications.emplace_back(static_cast<uint32_t>(item.getInt()),
                                        pyr::lumo::GetAppIdName(static_cast<int>(item.getInt())));
        }
        out.push_back(std::move(f));
    }
    return out;
}

uint32_t FloorAddress(const uint8_t* a) {
    return static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 | static_cast<uint32_t>(a[2]) << 8 |
           a[3];
}

// The message of one of this bench's flows (IPv4 TCP, ended, one application id), its fields set straight from
// the flow's.
void FloorMessage(const FloorFlow& flow, quorin::pyr::lumo::FlowRecordMsg& record) {
    record.set_rec_type(flow.recType);
    if (!flow.vmUuid.empty()) record.set_vm_uuid(flow.vmUuid);
    record.set_vnic_index(flow.vnicIndex);
    record.mutable_src_ip()->set_ipv4(FloorAddress(flow.src));
    record.mutable_dest_ip()->set_ipv4(FloorAddress(flow.dest));
    record.set_dest_port(flow.destPort);
    record.set_vif_id(flow.vifId);
    record.set_start_time(flow.startTime);
    record.set_stop_time(flow.stopTime);
    record.set_protocol(flow.protocol);
    record.set_af(flow.af);
    record.set_in_packets(flow.inPackets);
    record.set_out_packets(flow.outPackets);
    record.set_in_bytes(flow.inBytes);
    record.set_out_bytes(flow.outBytes);
    record.set_rule_id(flow.ruleId);
    record.set_direction(flow.direction);
    if (flow.allowCount != 0) record.set_allow_count(flow.allowCount);
    if (flow.dropCount != 0) record.set_drop_count(flow.dropCount);
    record.set_total_duration(flow.totalDuration);
    record.set_dest_ip_type(flow.destIpType);
    if (flow.lspHi != 0) {
        record.mutable_lsp_uuid()->set_hi(flow.lspHi);
        record.mutable_lsp_uuid()->set_lo(flow.lspLo);
    }
    if (flow.sourceIpMask != 0) record.set_source_ip_mask(flow.sourceIpMask);
    if (flow.destIpMask != 0) record.set_dest_ip_mask(flow.destIpMask);
    for (const auto& [reason, count] : flow.terminationReasons) {
        auto* entry = record.add_termination_reasons();
        entry->set_reason(reason);
        entry->set_count(count);
    }
    for (const auto& [id, name] : flow.applications) {
        auto* attribute = record.add_attributes();
        attribute->set_type(1);
        attribute->add_values(id);
        attribute->add_texts(name);
    }
}

void BM_Floor_BuildBatchDirectly(benchmark::State& state) {
    const std::string records = MakeRecords();
    auto aggregator = Install();
    Fill(*aggregator, records);
    const pyr::lumo::FlowTable flows = aggregator->GetAggregatedFlows();
    const std::vector<FloorFlow> input = FloorInput(flows);
    size_t i = 0;
    for (const auto& [hash, flow] : flows) {
        flow->ToFlowRecordMsg(*aggregator, true);
        quorin::pyr::lumo::FlowRecordMsg floor;
        FloorMessage(input[i++], floor);
        if (floor.SerializeAsString() != flow->exportMessage->SerializeAsString()) {
            state.SkipWithError("the floor's message differs from the project's");
            CDFWLumoManager::GetInstance()->SetAggregator(nullptr);
            return;
        }
    }
    CDFWLumoManager::GetInstance()->SetAggregator(nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        FloorTable table;
        uint64_t key = 0;
        for (const FloorFlow& flow : input) {
            table.emplace_hint(table.end(), ++key, std::make_unique<FloorFlow>(flow));
        }
        state.ResumeTiming();
        auto batch = std::make_shared<std::vector<std::shared_ptr<quorin::pyr::lumo::FlowRecordMsg>>>();
        batch->reserve(table.size());
        for (const auto& [hash, flow] : table) {
            auto message = std::make_shared<quorin::pyr::lumo::FlowRecordMsg>();
            FloorMessage(*flow, *message);
            batch->push_back(std::move(message));
        }
        benchmark::DoNotOptimize(batch);
        table.clear();
        batch.reset();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFlows);
}

}  // namespace

BENCHMARK(BM_ExportPass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor_BuildBatchDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
