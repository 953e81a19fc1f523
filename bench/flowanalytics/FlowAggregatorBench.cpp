// The poll thread's hot path: AddRecords filling the aggregated table from full batches, and merging full batches
// into a table that holds their 1,000, 10,000 or 50,000 keys, beside its floor (the same buffer walked, each
// record's public address masked and its key of the same bytes hashed, a flow of the record's fields inserted into
// the same kind of ordered map or its counters merged into the one there; the merge checks both tables alike), and
// the 13-hash Bloom filter's insert and test per key.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "TarnRecordBuilder.h"
#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "platform/tarnfw/jhash64.h"
#include "proto/keeldb.pb.h"

namespace {

using pyr::lumo::CDFWFlowAggregator;

constexpr uint32_t kBatch = 150000;
constexpr uint32_t kFlows = 1000000;
constexpr uint32_t kRecordSize = 294;
constexpr size_t kDstAddress = 192;

// kBatch terminated TCP records of distinct keys (destination port and the low address bytes).
std::string MakeBatch() {
    std::string batch;
    batch.reserve(size_t{kBatch} * kRecordSize);
    for (uint32_t i = 0; i < kBatch; ++i) {
        pyr::test::FlowRecordBuilder record;
        record.FlowId(i + 1).State(2).Protocol(6).RuleId(1001).Ipv4("10.0.0.1", "10.1.0.0");
        record.Ports(40000, static_cast<uint16_t>(i % 50000 + 1)).Direction(1).Flags(0x04);
        record.Times(1700000000, 1700000100, 0).Packets(10, 5).Bytes(1000, 500);
        batch += record.Build();
    }
    return batch;
}

// Moves every record of the batch to a destination of its own for batch number `round`.
void Renumber(std::string& batch, uint32_t round) {
    for (uint32_t i = 0; i < kBatch; ++i) {
        const uint32_t address = htonl((10u << 24) | (1u << 16) | (round << 2) | (i / 50000));
        std::memcpy(&batch[size_t{i} * kRecordSize + kDstAddress], &address, 4);
    }
}

const std::string& Filter() {
    static const std::string filter = pyr::test::FilterRecord(
        "nic-1", "vif-1", "42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8", "00000000-0000-0000-0000-0000000000a1");
    return filter;
}

std::shared_ptr<CDFWFlowAggregator> MakeAggregator(uint32_t mode) {
    auto aggregator = std::make_shared<CDFWFlowAggregator>();
    quorin::pyr::keeldb::LumoHostConfigMsg config;
    config.set_enabled(true);
    config.set_max_aggregated_flows(kFlows);
    config.mutable_prioritization()->set_mode(mode);
    aggregator->Configure(config);
    aggregator->SetAggregationConfig(CDFWFlowAggregator::kDefaultAggregationMask);
    return aggregator;
}

void FillAggregated(benchmark::State& state, uint32_t mode) {
    std::string batch = MakeBatch();
    const auto* filter = reinterpret_cast<const pyr::dfw::TarnFilterRecord*>(Filter().data());
    for (auto _ : state) {
        state.PauseTiming();
        auto aggregator = MakeAggregator(mode);
        state.ResumeTiming();
        uint32_t taken = 0;
        for (uint32_t round = 0; taken < kFlows; ++round) {
            state.PauseTiming();
            Renumber(batch, round);
            state.ResumeTiming();
            const uint32_t count = std::min(kBatch, kFlows - taken);
            aggregator->AddRecords(reinterpret_cast<const pyr::dfw::TarnFlowRecord*>(batch.data()), batch.size(), count,
                                   *filter);
            taken += count;
        }
        state.PauseTiming();
        const auto settings = aggregator->GetSettings();
        size_t held = settings.aggregatedFlows;
        for (const auto& [bucket, size] : settings.bucketSizes) {
            held += size;
        }
        if (held != kFlows) {
            state.SkipWithError("the table did not fill");
        }
        aggregator.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFlows);
}

// What the floor keeps of a flow: the record's fields that a descriptor carries, the filter's vif and VM texts,
// and the counters a merge adds to.
struct FloorFlow {
    std::string vifId;
    std::string vmUuid;
    uint64_t flowId;
    uint32_t startTime;
    uint32_t endTime;
    uint64_t packetsIn;
    uint64_t packetsOut;
    uint64_t bytesIn;
    uint64_t bytesOut;
    uint32_t sessions;
    uint8_t state;
    uint8_t protocol;
    uint8_t direction;
    uint8_t ruleAction;
};
using FloorTable = std::map<uint64_t, std::shared_ptr<FloorFlow>>;

// The bytes the floor hashes, laid out as the aggregator's key: two addresses of family and 16 bytes, protocol,
// direction, ports, rule, the vif text and three attribute slots.
struct FloorKey {
    uint32_t srcFamily;
    uint8_t src[16];
    uint32_t destFamily;
    uint8_t dest[16];
    uint8_t protocol;
    uint8_t direction;
    uint16_t srcPort;
    uint16_t destPort;
    uint16_t zero;
    uint32_t ruleId;
    char vifId[128];
    uint8_t attributes[3][128];
};
static_assert(sizeof(FloorKey) == 564, "the floor hashes as many bytes");

template <typename T>
T Field(const unsigned char* record, size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

std::string Text(const unsigned char* at, size_t width) {
    return std::string(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), width));
}

// The floor's work per record of this bench (IPv4 TCP, outbound, no configured private range): the walk, the
// public source masked, a key filled and hashed, then on a new hash a flow built from the record and inserted, on
// a known one its counters added to the flow held.
void FloorTake(FloorTable& table, const std::string& batch, uint32_t count, const std::string& filter) {
    const auto* at = reinterpret_cast<const unsigned char*>(batch.data());
    const auto* filterBytes = reinterpret_cast<const unsigned char*>(filter.data());
    const std::string vifId = Text(filterBytes + 818, 48);
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* record = at;
        const uint16_t length = Field<uint16_t>(record, 0);
        at += length != 0 ? length : kRecordSize;
        FloorKey key;
        std::memset(&key, 0, sizeof key);
        key.srcFamily = key.destFamily = 1;
        const uint32_t src = Field<uint32_t>(record, 188);
        const uint32_t masked = src == 0 ? 0 : 0xFFFFFFFFu;
        std::memcpy(key.src, &masked, 4);
        std::memcpy(key.dest, record + kDstAddress, 4);
        key.protocol = 1;
        key.direction = 2;
        key.destPort = ntohs(Field<uint16_t>(record, 218));
        key.ruleId = Field<uint32_t>(record, 146);
        std::strncpy(key.vifId, vifId.c_str(), sizeof key.vifId - 1);
        const uint64_t hash = jhash64(&key, sizeof key, 0);
        auto found = table.find(hash);
        if (found != table.end()) {
            FloorFlow& flow = *found->second;
            flow.packetsIn += Field<uint64_t>(record, 113);
            flow.packetsOut += Field<uint64_t>(record, 121);
            flow.bytesIn += Field<uint64_t>(record, 129);
            flow.bytesOut += Field<uint64_t>(record, 137);
            flow.endTime = std::max(flow.endTime, Field<uint32_t>(record, 83));
            ++flow.sessions;
            continue;
        }
        auto flow = std::make_shared<FloorFlow>();
        flow->vifId = vifId;
        flow->vmUuid = Text(filterBytes + 304, 128);
        flow->flowId = Field<uint64_t>(record, 3);
        flow->startTime = Field<uint32_t>(record, 79);
        flow->endTime = Field<uint32_t>(record, 83);
        flow->packetsIn = Field<uint64_t>(record, 113);
        flow->packetsOut = Field<uint64_t>(record, 121);
        flow->bytesIn = Field<uint64_t>(record, 129);
        flow->bytesOut = Field<uint64_t>(record, 137);
        flow->sessions = 1;
        flow->state = record[95];
        flow->protocol = record[97];
        flow->direction = record[158];
        flow->ruleAction = record[159];
        table.emplace(hash, std::move(flow));
    }
}

// The floor's table and the aggregator's hold the same keys and the same merged counts.
bool SameTables(const FloorTable& floor, const pyr::lumo::FlowTable& project) {
    if (floor.size() != project.size()) {
        return false;
    }
    for (const auto& [hash, flow] : project) {
        auto found = floor.find(hash);
        if (found == floor.end() || found->second->packetsIn != flow->in_packets ||
            found->second->packetsOut != flow->out_packets || found->second->bytesIn != flow->in_bytes ||
            found->second->bytesOut != flow->out_bytes || found->second->sessions != flow->allow_count) {
            return false;
        }
    }
    return true;
}

void BM_AddRecordsMode0(benchmark::State& state) { FillAggregated(state, 0); }
void BM_AddRecordsMode2(benchmark::State& state) { FillAggregated(state, 2); }

// Floor: the same walk over the same bytes, a key of the same size hashed once per record, and a flow of the
// record's fields inserted under the hash into the same kind of ordered map.
void BM_Floor_WalkHashInsert(benchmark::State& state) {
    std::string batch = MakeBatch();
    for (auto _ : state) {
        FloorTable table;
        uint32_t taken = 0;
        for (uint32_t round = 0; taken < kFlows; ++round) {
            state.PauseTiming();
            Renumber(batch, round);
            state.ResumeTiming();
            const uint32_t count = std::min(kBatch, kFlows - taken);
            FloorTake(table, batch, count, Filter());
            taken += count;
        }
        if (table.size() != kFlows) {
            state.SkipWithError("the map did not fill");
        }
        state.PauseTiming();
        table.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFlows);
}

// One batch into a table that already holds its `keys` keys.
std::string MakeMergeBatch(uint32_t keys) {
    std::string batch = MakeBatch();
    for (uint32_t i = 0; i < kBatch; ++i) {
        const uint16_t port = htons(static_cast<uint16_t>(i % keys + 1));
        std::memcpy(&batch[size_t{i} * kRecordSize + 218], &port, 2);
    }
    return batch;
}

void BM_AddRecordsMergeMode0(benchmark::State& state) {
    const uint32_t keys = static_cast<uint32_t>(state.range(0));
    const std::string batch = MakeMergeBatch(keys);
    const auto* filter = reinterpret_cast<const pyr::dfw::TarnFilterRecord*>(Filter().data());
    auto aggregator = MakeAggregator(0);
    for (auto _ : state) {
        aggregator->AddRecords(reinterpret_cast<const pyr::dfw::TarnFlowRecord*>(batch.data()), batch.size(), kBatch,
                               *filter);
    }
    if (aggregator->GetSettings().aggregatedFlows != keys) {
        state.SkipWithError("the keys did not merge");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Floor_MergeWalkHashInsert(benchmark::State& state) {
    const uint32_t keys = static_cast<uint32_t>(state.range(0));
    const std::string batch = MakeMergeBatch(keys);
    const auto* filter = reinterpret_cast<const pyr::dfw::TarnFilterRecord*>(Filter().data());
    {
        // One batch into each side, and the tables compared.
        auto aggregator = MakeAggregator(0);
        aggregator->AddRecords(reinterpret_cast<const pyr::dfw::TarnFlowRecord*>(batch.data()), batch.size(), kBatch,
                               *filter);
        FloorTable table;
        FloorTake(table, batch, kBatch, Filter());
        if (!SameTables(table, aggregator->GetAggregatedFlows())) {
            state.SkipWithError("the floor's table differs from the aggregator's");
            return;
        }
    }
    FloorTable table;
    for (auto _ : state) {
        FloorTake(table, batch, kBatch, Filter());
    }
    if (table.size() != keys) {
        state.SkipWithError("the keys did not merge");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BloomInsertAndTest(benchmark::State& state) {
    pyr::lumo::bloom_parameters parameters;
    parameters.projected_element_count = 500000;
    parameters.false_positive_probability = 0.0001;
    parameters.random_seed = 0xA5A5A5A5;
    parameters.compute_optimal_parameters();
    pyr::lumo::bloom_filter filter(parameters);
    uint64_t key = 0;
    for (auto _ : state) {
        const uint64_t hash = ++key * 0x9E3779B97F4A7C15ULL;
        filter.insert(&hash, sizeof hash);
        benchmark::DoNotOptimize(filter.contains(&hash, sizeof hash));
        if (filter.element_count() == 500000) {
            filter.clear();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_AddRecordsMode0)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AddRecordsMode2)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Floor_WalkHashInsert)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Floor_MergeWalkHashInsert)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddRecordsMergeMode0)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BloomInsertAndTest);

BENCHMARK_MAIN();
