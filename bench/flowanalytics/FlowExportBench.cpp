// One export pass of 50,000 aggregated flows (each descriptor converted to its FlowRecordMsg and the batch handed
// to the Kafka client's queue) beside its floor: the same 50,000 messages built directly, each a fresh shared
// message copied from its finished form, into one batch.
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

void BM_Floor_BuildBatchDirectly(benchmark::State& state) {
    const std::string records = MakeRecords();
    auto aggregator = Install();
    Fill(*aggregator, records);
    std::vector<quorin::pyr::lumo::FlowRecordMsg> finished;
    for (const auto& [hash, flow] : aggregator->GetAggregatedFlows()) {
        flow->ToFlowRecordMsg(*aggregator, true);
        finished.push_back(*flow->exportMessage);
    }
    for (auto _ : state) {
        auto batch = std::make_shared<std::vector<std::shared_ptr<quorin::pyr::lumo::FlowRecordMsg>>>();
        batch->reserve(finished.size());
        for (const auto& message : finished) {
            batch->push_back(std::make_shared<quorin::pyr::lumo::FlowRecordMsg>(message));
        }
        benchmark::DoNotOptimize(batch);
        state.PauseTiming();
        batch.reset();  // the queue would release it on the send thread
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFlows);
    CDFWLumoManager::GetInstance()->SetAggregator(nullptr);
}

}  // namespace

BENCHMARK(BM_ExportPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_BuildBatchDirectly)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
