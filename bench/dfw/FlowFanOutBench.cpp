// One filter's flow read and fan-out (9,375, 37,500 and 150,000 records, one in 15 malicious): the device's two phases,
// the reply walk, IPFIX and flow analytics (peers that each read every byte of the records they are handed: a
// checksum) and the IP-reputation table. The floor copies the same reply bytes once, as any read of them must, and
// hands the copy to the same two checksums; the set-up checks that both sides' peers saw the same bytes. The
// IP-reputation table has no configuration-database client here, so its count publications (queued to the client
// in the daemon) are not part of the figure.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "dfw/CTarnIpReputationTable.h"
#include "dfw/DfwPeers.h"
#include "dfw/FilterTable.h"
#include "platform/sim/SimHost.h"

namespace {

// One flow in 15 is malicious.
constexpr uint32_t kMaliciousEvery = 15;

template <typename T>
void Put(std::string& record, size_t offset, T value) {
    std::memcpy(&record[offset], &value, sizeof value);
}

// A flow record by the module's offsets: id, state, protocol, packets, rule, and for the malicious ones the
// source flag, threat mask and address.
std::string FlowRecord(uint32_t i, uint32_t flows) {
    std::string record(294, '\0');
    Put<uint16_t>(record, 0, 294);
    Put<uint64_t>(record, 3, i + 1);
    record[95] = 1;
    record[97] = 6;
    record[98] = 2;
    Put<uint64_t>(record, 113, 10);
    Put<uint64_t>(record, 121, 5);
    Put<uint32_t>(record, 146, 1001);
    Put<uint32_t>(record, 192, 0x0101a8c0);
    if (i < flows / kMaliciousEvery) {
        record[169] = 1;
        Put<uint32_t>(record, 170, 4);
        Put<uint32_t>(record, 188, 0x0a000000u + (i % 5000));
    }
    return record;
}

// Every byte of `count` records laid end to end, each led by its 16-bit length, summed in 64-bit words.
uint64_t Checksum(const unsigned char* at, uint32_t count) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t length;
        std::memcpy(&length, at, sizeof length);
        size_t offset = 0;
        for (; offset + 8 <= length; offset += 8) {
            uint64_t word;
            std::memcpy(&word, at + offset, sizeof word);
            sum += word;
        }
        for (; offset < length; ++offset) {
            sum += at[offset];
        }
        at += length;
    }
    return sum;
}

// The peers' checksums of the last records handed to them.
uint64_t ipfixSum = 0;
uint64_t analyticsSum = 0;

class ChecksumIpfixPeer : public pyr::dfw::IpfixPeer {
public:
    void AddRecords(const pyr::dfw::TarnFlowRecord* records, uint32_t count, const std::string&) override {
        ipfixSum = Checksum(records->bytes, count);
    }
};

class ChecksumFlowAnalyticsPeer : public pyr::dfw::FlowAnalyticsPeer {
public:
    void AddRecords(const pyr::dfw::TarnFlowRecord* records, uint32_t count, const pyr::dfw::TarnFilterRecord&) override {
        analyticsSum = Checksum(records->bytes, count);
    }
};

// The host's one filter with `flows` flows, put in place unless it is there already.
void SetUpHost(uint32_t flows) {
    static uint32_t installed = 0;
    if (installed == flows) {
        return;
    }
    installed = flows;
    pyr::Logger::logLevel = 3;
    pyr::sim::FirewallFilter filter;
    filter.record.assign(941, '\0');
    std::memcpy(&filter.record[0], "bench-filter", 12);
    std::memcpy(&filter.record[204], "quorin-kfw", 10);
    const char* vm = "42 1c 5b 7e 8f 2a 3b 4c-5d 6e 7f 80 91 a2 b3 c4";
    std::memcpy(&filter.record[304], vm, std::strlen(vm));
    std::memcpy(&filter.record[818], "vif-bench", 9);
    filter.flows.reserve(flows);
    for (uint32_t i = 0; i < flows; ++i) {
        filter.flows.push_back({pyr::sim::FirewallFlow::kActive, FlowRecord(i, flows)});
    }
    pyr::sim::FirewallState state;
    state.filters.push_back(std::move(filter));
    pyr::sim::SimHost::Instance().SetFirewall(std::move(state));
    pyr::dfw::FilterTable::GetInstance()->UpdateFilters();
    pyr::dfw::DfwPeers::SetIpfix(std::make_shared<ChecksumIpfixPeer>());
    pyr::dfw::DfwPeers::SetFlowAnalytics(std::make_shared<ChecksumFlowAnalyticsPeer>());
}

// The reply's records copied into `reply` past its header, as the floor reads them.
void CopyRecords(const pyr::sim::FirewallState& firewall, unsigned char* reply) {
    size_t offset = 102;
    for (const auto& flow : firewall.filters[0].flows) {
        std::memcpy(reply + offset, flow.record.data(), flow.record.size());
        offset += flow.record.size();
    }
}

// The floor's peers: the same two checksums over the copied records.
void FloorPeers(const unsigned char* reply, uint32_t flows) {
    ipfixSum = Checksum(reply + 102, flows);
    analyticsSum = Checksum(reply + 102, flows);
}

// Both sides' peers see the same bytes: the project's read once, the floor's copy once, their sums compared.
bool SameBytesAtThePeers(uint32_t flows) {
    ipfixSum = analyticsSum = 0;
    pyr::dfw::FilterTable::GetInstance()->CollectFlows();
    const uint64_t project[2] = {ipfixSum, analyticsSum};
    auto firewall = pyr::sim::SimHost::Instance().Firewall();
    std::vector<unsigned char> reply(102 + static_cast<size_t>(flows) * 294);
    CopyRecords(*firewall, reply.data());
    FloorPeers(reply.data(), flows);
    return project[0] != 0 && project[0] == project[1] && ipfixSum == project[0] && analyticsSum == project[0];
}

void BM_GetFlowsAndFanOut(benchmark::State& state) {
    const uint32_t flows = static_cast<uint32_t>(state.range(0));
    SetUpHost(flows);
    pyr::dfw::FilterTable* table = pyr::dfw::FilterTable::GetInstance();
    if (!SameBytesAtThePeers(flows)) {
        state.SkipWithError("the peers did not receive the floor's bytes");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(table->CollectFlows());
    }
    state.SetItemsProcessed(state.iterations() * flows);
    state.counters["reputation entries"] = pyr::dfw::CTarnIpReputationTable::GetInstance()->GetRecordCount(nullptr);
}

void BM_FloorCopyReply(benchmark::State& state) {
    const uint32_t flows = static_cast<uint32_t>(state.range(0));
    SetUpHost(flows);
    auto firewall = pyr::sim::SimHost::Instance().Firewall();
    if (!SameBytesAtThePeers(flows)) {
        state.SkipWithError("the peers did not receive the floor's bytes");
        return;
    }
    std::vector<unsigned char> reply(102 + static_cast<size_t>(flows) * 294);
    for (auto _ : state) {
        CopyRecords(*firewall, reply.data());
        FloorPeers(reply.data(), flows);
        benchmark::DoNotOptimize(reply.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * flows);
}

// The same copy into a buffer allocated for it and freed after, as the flow read of 150,000 records must do (its
// large buffer is released after every such read): the page faults of fresh memory, which the warm floor has not.
void BM_FloorCopyReplyFreshBuffer(benchmark::State& state) {
    const uint32_t flows = static_cast<uint32_t>(state.range(0));
    SetUpHost(flows);
    auto firewall = pyr::sim::SimHost::Instance().Firewall();
    if (!SameBytesAtThePeers(flows)) {
        state.SkipWithError("the peers did not receive the floor's bytes");
        return;
    }
    size_t size = 102 + static_cast<size_t>(flows) * 294;
    for (auto _ : state) {
        auto* reply = static_cast<unsigned char*>(calloc(size, 1));
        CopyRecords(*firewall, reply);
        FloorPeers(reply, flows);
        benchmark::DoNotOptimize(reply);
        benchmark::ClobberMemory();
        free(reply);
    }
    state.SetItemsProcessed(state.iterations() * flows);
}

}  // namespace

// Sizes of the filter's flows.
void Sizes(benchmark::internal::Benchmark* b) { b->Arg(9375)->Arg(37500)->Arg(150000)->Unit(benchmark::kMillisecond); }
BENCHMARK(BM_FloorCopyReply)->Apply(Sizes);
BENCHMARK(BM_FloorCopyReplyFreshBuffer)->Apply(Sizes);
BENCHMARK(BM_GetFlowsAndFanOut)->Apply(Sizes);
BENCHMARK_MAIN();
