// One export pass of 10,000, 100,000 and 1,000,000 aggregated flows (each descriptor converted to its FlowRecordMsg and the batch handed
// to the Kafka client's queue) beside its floor: the same messages (checked byte for byte) built field by
// field from plain values into one batch, the values released after.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "TarnRecordBuilder.h"
#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "proto/keeldb.pb.h"
#include "proto/lumo.pb.h"

namespace {

using pyr::lumo::CDFWFlowAggregator;
using pyr::lumo::CDFWLumoManager;


// `flows` terminated TCP records of distinct keys (destination port and the low address byte), each with an
// application id.
std::string MakeRecords(uint32_t flows) {
    std::string records;
    for (uint32_t i = 0; i < flows; ++i) {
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
std::shared_ptr<CDFWFlowAggregator> Install(uint32_t flows) {
    auto aggregator = std::make_shared<CDFWFlowAggregator>();
    quorin::pyr::keeldb::LumoHostConfigMsg config;
    config.set_enabled(true);
    config.set_max_aggregated_flows(flows);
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

void Fill(CDFWFlowAggregator& aggregator, const std::string& records, uint32_t flows) {
    aggregator.AddRecords(reinterpret_cast<const pyr::dfw::TarnFlowRecord*>(records.data()), records.size(), flows,
                          *reinterpret_cast<const pyr::dfw::TarnFilterRecord*>(Filter().data()));
}

void BM_ExportPass(benchmark::State& state) {
    const uint32_t flows = static_cast<uint32_t>(state.range(0));
    const std::string records = MakeRecords(flows);
    auto aggregator = Install(flows);
    for (auto _ : state) {
        state.PauseTiming();
        Fill(*aggregator, records, flows);
        if (aggregator->GetSettings().aggregatedFlows != flows) {
            state.SkipWithError("the table does not hold every flow");
            break;
        }
        state.ResumeTiming();
        pyr::lumo::NodeFlowMetrics counters;
        pyr::lumo::LspMetricsMap lspMetrics;
        aggregator->Export(counters, lspMetrics);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * flows);
    CDFWLumoManager::GetInstance()->SetAggregator(nullptr);
}

// The floor's input: what a message of one flow carries, as plain values.
struct FloorFlow {
    uint32_t recType, vnicIndex, srcIp, destIp, srcPort, destPort, protocol, af, direction, algFlowType, latency;
    uint32_t allowCount, dropCount, defaultRuleHit, algType, destIpType, l7RuleHit, srcMask, destMask;
    uint64_t startTime, stopTime, inPackets, outPackets, inBytes, outBytes, ruleId, inRetrans, outRetrans;
    uint64_t duration, jumpRuleId, lastRxTx, lspHi, lspLo;
    std::string vmUuid, peerVmUuid, vifId;
    std::vector<quorin::pyr::lumo::AttributeMsg> attributes;
};

FloorFlow FloorFlowOf(const quorin::pyr::lumo::FlowRecordMsg& m) {
    return {m.rec_type(), m.vnic_index(), m.src_ip().ipv4(), m.dest_ip().ipv4(), m.src_port(), m.dest_port(),
            m.protocol(), m.af(), m.direction(), m.alg_flow_type(), m.total_latency(), m.allow_count(),
            m.drop_count(), m.default_rule_hit(), m.alg_type(), m.dest_ip_type(), m.l7_rule_hit(),
            m.source_ip_mask(), m.dest_ip_mask(), m.start_time(), m.stop_time(), m.in_packets(), m.out_packets(),
            m.in_bytes(), m.out_bytes(), m.rule_id(), m.in_total_retransmission(), m.out_total_retransmission(),
            m.total_duration(), m.jump_rule_id(), m.last_rxtx_time(), m.lsp_uuid().hi(), m.lsp_uuid().lo(),
            m.vm_uuid(), m.peer_vm_uuid(), m.vif_id(),
            std::vector<quorin::pyr::lumo::AttributeMsg>(m.attributes().begin(), m.attributes().end())};
}

std::shared_ptr<quorin::pyr::lumo::FlowRecordMsg> FloorMessage(const FloorFlow& f) {
    auto m = std::make_shared<quorin::pyr::lumo::FlowRecordMsg>();
    m->set_rec_type(f.recType);
    m->set_vm_uuid(f.vmUuid);
    m->set_vnic_index(f.vnicIndex);
    m->mutable_src_ip()->set_ipv4(f.srcIp);
    m->mutable_dest_ip()->set_ipv4(f.destIp);
    m->set_src_port(f.srcPort);
    m->set_dest_port(f.destPort);
    m->set_peer_vm_uuid(f.peerVmUuid);
    m->set_vif_id(f.vifId);
    m->set_start_time(f.startTime);
    m->set_stop_time(f.stopTime);
    m->set_protocol(f.protocol);
    m->set_af(f.af);
    m->set_in_packets(f.inPackets);
    m->set_out_packets(f.outPackets);
    m->set_in_bytes(f.inBytes);
    m->set_out_bytes(f.outBytes);
    m->set_rule_id(f.ruleId);
    m->set_direction(f.direction);
    m->set_alg_flow_type(f.algFlowType);
    m->set_total_latency(f.latency);
    m->set_in_total_retransmission(f.inRetrans);
    m->set_out_total_retransmission(f.outRetrans);
    m->set_allow_count(f.allowCount);
    m->set_drop_count(f.dropCount);
    m->set_total_duration(f.duration);
    m->set_default_rule_hit(f.defaultRuleHit);
    m->set_alg_type(f.algType);
    m->set_dest_ip_type(f.destIpType);
    m->mutable_lsp_uuid()->set_hi(f.lspHi);
    m->mutable_lsp_uuid()->set_lo(f.lspLo);
    m->set_l7_rule_hit(f.l7RuleHit);
    m->set_jump_rule_id(f.jumpRuleId);
    m->set_source_ip_mask(f.srcMask);
    m->set_dest_ip_mask(f.destMask);
    m->set_last_rxtx_time(f.lastRxTx);
    for (const auto& attribute : f.attributes) *m->add_attributes() = attribute;
    return m;
}

// Floor: the same messages built field by field from plain values into one batch of fresh shared messages, the
// flows' values released after, as the export pass releases its table.
void BM_Floor_BuildBatchDirectly(benchmark::State& state) {
    const uint32_t flows = static_cast<uint32_t>(state.range(0));
    const std::string records = MakeRecords(flows);
    auto aggregator = Install(flows);
    Fill(*aggregator, records, flows);
    std::vector<FloorFlow> input;
    size_t bytes = 0;
    for (const auto& [hash, flow] : aggregator->GetAggregatedFlows()) {
        flow->ToFlowRecordMsg(*aggregator, true);
        input.push_back(FloorFlowOf(*flow->exportMessage));
        bytes += flow->exportMessage->ByteSizeLong();
        if (FloorMessage(input.back())->SerializeAsString() != flow->exportMessage->SerializeAsString()) {
            state.SkipWithError("the floor builds other bytes");
            return;
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<FloorFlow> values = input;
        state.ResumeTiming();
        auto batch = std::make_shared<std::vector<std::shared_ptr<quorin::pyr::lumo::FlowRecordMsg>>>();
        batch->reserve(values.size());
        for (const FloorFlow& f : values) {
            batch->push_back(FloorMessage(f));
        }
        benchmark::DoNotOptimize(batch);
        values.clear();
        values.shrink_to_fit();
        state.PauseTiming();
        batch.reset();  // the client's send thread releases the batch it was handed
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * flows);
    state.counters["message bytes"] = static_cast<double>(bytes);
    CDFWLumoManager::GetInstance()->SetAggregator(nullptr);
}

}  // namespace

BENCHMARK(BM_ExportPass)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_BuildBatchDirectly)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
