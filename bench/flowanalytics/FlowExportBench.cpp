// One export pass of 50,000 aggregated flows (each descriptor converted to its FlowRecordMsg and the batch handed
// to the Kafka client's queue) beside its floor: from the same flows, each message's fields set directly, one
// shared message per flow into one batch, and the batch freed (as the queue frees it after sending). The floor's
// messages are compared with the project's, byte for byte, before it runs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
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
// an unconfigured Kafka client: the batch is queued, and the client's send thread drops it (no host type yet).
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
        manager->SetKafkaClient(std::make_shared<pyr::lumo::CDFWKafkaClient>());
    }
    return aggregator;
}

void Fill(CDFWFlowAggregator& aggregator, const std::string& records) {
    aggregator.AddRecords(reinterpret_cast<const pyr::dfw::TarnFlowRecord*>(records.data()), records.size(), kFlows,
                          *reinterpret_cast<const pyr::dfw::TarnFilterRecord*>(Filter().data()));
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
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFlows);
    CDFWLumoManager::GetInstance()->SetAggregator(nullptr);
}

void FloorAddress(const pyr::lumo::FlowAddress& address, quorin::pyr::IpAddressMsg* out) {
    const uint8_t* a = address.address;
    out->set_ipv4(static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 |
                  static_cast<uint32_t>(a[2]) << 8 | a[3]);
}

// The message of one of this bench's flows (IPv4 TCP, ended, one application id), its fields set straight from
// the flow's.
void FloorMessage(const pyr::lumo::CDFWFlowDescriptor& flow, quorin::pyr::lumo::FlowRecordMsg& record) {
    record.set_rec_type(flow.rec_type);
    if (!flow.vm_uuid.empty()) record.set_vm_uuid(flow.vm_uuid);
    record.set_vnic_index(flow.vnic_index);
    FloorAddress(flow.src_ip, record.mutable_src_ip());
    FloorAddress(flow.dest_ip, record.mutable_dest_ip());
    record.set_dest_port(flow.dest_port);
    record.set_vif_id(flow.vif_id);
    record.set_start_time(flow.start_time);
    record.set_stop_time(flow.stop_time);
    record.set_protocol(flow.protocol);
    record.set_af(flow.af);
    record.set_in_packets(flow.in_packets);
    record.set_out_packets(flow.out_packets);
    record.set_in_bytes(flow.in_bytes);
    record.set_out_bytes(flow.out_bytes);
    record.set_rule_id(flow.rule_id);
    record.set_direction(flow.direction);
    if (flow.allow_count != 0) record.set_allow_count(flow.allow_count);
    if (flow.drop_count != 0) record.set_drop_count(flow.drop_count);
    record.set_total_duration(flow.total_duration);
    record.set_dest_ip_type(flow.dest_ip_type);
    if (flow.lsp_uuid.hi() != 0) *record.mutable_lsp_uuid() = flow.lsp_uuid;
    if (flow.source_ip_mask != 0) record.set_source_ip_mask(flow.source_ip_mask);
    if (flow.dest_ip_mask != 0) record.set_dest_ip_mask(flow.dest_ip_mask);
    for (const auto& [reason, count] : flow.termination_reason) {
        auto* entry = record.add_termination_reasons();
        entry->set_reason(reason);
        entry->set_count(count);
    }
    for (const auto& item : flow.attribute) {
        auto* attribute = record.add_attributes();
        attribute->set_type(1);
        attribute->add_values(static_cast<uint32_t>(item.getInt()));
        attribute->add_texts(pyr::lumo::GetAppIdName(static_cast<int>(item.getInt())));
    }
}

void BM_Floor_BuildBatchDirectly(benchmark::State& state) {
    const std::string records = MakeRecords();
    auto aggregator = Install();
    Fill(*aggregator, records);
    const pyr::lumo::FlowTable flows = aggregator->GetAggregatedFlows();
    for (const auto& [hash, flow] : flows) {
        flow->ToFlowRecordMsg(*aggregator, true);
        quorin::pyr::lumo::FlowRecordMsg floor;
        FloorMessage(*flow, floor);
        if (floor.SerializeAsString() != flow->exportMessage->SerializeAsString()) {
            state.SkipWithError("the floor's message differs from the project's");
            CDFWLumoManager::GetInstance()->SetAggregator(nullptr);
            return;
        }
    }
    for (auto _ : state) {
        auto batch = std::make_shared<std::vector<std::shared_ptr<quorin::pyr::lumo::FlowRecordMsg>>>();
        batch->reserve(flows.size());
        for (const auto& [hash, flow] : flows) {
            auto message = std::make_shared<quorin::pyr::lumo::FlowRecordMsg>();
            FloorMessage(*flow, *message);
            batch->push_back(std::move(message));
        }
        benchmark::DoNotOptimize(batch);
        batch.reset();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFlows);
    CDFWLumoManager::GetInstance()->SetAggregator(nullptr);
}

}  // namespace

BENCHMARK(BM_ExportPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_BuildBatchDirectly)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
