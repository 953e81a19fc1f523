// One filter's flow read and fan-out (9,375, 37,500 and 150,000 records, one in 15 malicious): the device's two
// phases, the reply walk, IPFIX and flow analytics (peers that each read every byte of the records they are
// handed: a checksum) and the IP-reputation table. The floor drives the same simulated device's two phases itself,
// hands the reply to the same two checksums and feeds the first 10,000 records to a table of its own, keyed and
// counted alike; the set-up checks that both sides' peers saw the same bytes and that both tables hold the same
// flows and counts. The IP-reputation table has no configuration-database client here, so its count publications
// (queued to the client in the daemon) are not part of the figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Logger.h"
#include "dfw/CTarnIpReputationTable.h"
#include "dfw/DfwPeers.h"
#include "dfw/FilterTable.h"
#include "platform/kdev/Kdev.h"
#include "platform/sim/SimHost.h"

namespace {

// One flow in 15 is malicious.
constexpr uint32_t kMaliciousEvery = 15;
constexpr const char* kVmId = "42 1c 5b 7e 8f 2a 3b 4c-5d 6e 7f 80 91 a2 b3 c4";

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
    void AddRecords(const pyr::dfw::TarnFlowRecord* records, uint32_t count,
                    const pyr::dfw::TarnFilterRecord&) override {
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
    std::memcpy(&filter.record[304], kVmId, std::strlen(kVmId));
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

// The floor's read: the device's two phases driven directly, into a buffer kept between reads, or, at the
// flow cap, a fresh one for every read, since the daemon must free so large a buffer after each read.
class FloorReader {
public:
    explicit FloorReader(uint32_t flows) : flows_(flows), fd_(pyr::kdev::Open("/dev/pyr-tarn", O_RDWR)) {
        std::memcpy(block_, "quorin-kfw", 10);
        std::memcpy(block_ + 100, "bench-filter", 12);
        block_[199] = 7;
        block_[203] = 1;
    }
    ~FloorReader() {
        free(buffer_);
        pyr::kdev::Close(fd_);
    }
    bool Ok() const { return fd_ >= 0; }

    // The records of the reply and their count; null when a phase failed.
    const unsigned char* Read(uint32_t* count) {
        block_[200] = 1;
        if (Command() < 0) {
            return nullptr;
        }
        uint32_t size = 102;
        *count = 0;
        for (int g = 0; g < 3; ++g) {
            size += Load(217 + 16 * g + 12);
        }
        std::memcpy(block_ + 205, &size, 4);
        if (flows_ >= kFlowCap || size > size_ || 2 * size <= size_) {
            free(buffer_);
            buffer_ = static_cast<unsigned char*>(calloc(size, 1));
            size_ = size;
        } else {
            std::memset(buffer_, 0, size_);
        }
        block_[200] = 2;
        const uint64_t address = reinterpret_cast<uintptr_t>(buffer_);
        std::memcpy(block_ + 209, &address, 8);
        if (buffer_ == nullptr || Command() < 0) {
            return nullptr;
        }
        *count = Load(217) + Load(233) + Load(249);
        return buffer_ + 102;
    }

    // What the daemon gives back after a read at the cap.
    void AfterRead() {
        if (flows_ >= kFlowCap) {
            free(buffer_);
            buffer_ = nullptr;
            size_ = 0;
        }
    }

private:
    static constexpr uint32_t kFlowCap = 150000;

    int Command() {
        unsigned char header[20] = {};
        const uint32_t command = 22, length = sizeof block_;
        const uint64_t address = reinterpret_cast<uintptr_t>(block_);
        std::memcpy(header, &command, 4);
        std::memcpy(header + 8, &length, 4);
        std::memcpy(header + 12, &address, 8);
        return pyr::kdev::Ioctl(fd_, command, header);
    }
    uint32_t Load(size_t offset) const {
        uint32_t value;
        std::memcpy(&value, block_ + offset, 4);
        return value;
    }

    uint32_t flows_;
    int fd_;
    unsigned char block_[335] = {};
    unsigned char* buffer_ = nullptr;
    uint32_t size_ = 0;
};

// The floor's IP-reputation table: per malicious address and VM text, the flows by id and their counts, one
// lock taken per record kept, as the table is shared with its RPC service.
struct FloorReputationFlow {
    uint32_t threatMask;
    uint64_t firstSeen;
    uint64_t allowedPackets;
    uint64_t blockedPackets;
    uint8_t state;
    uint8_t tcp;
};
using FloorReputationTable = std::map<std::pair<uint32_t, std::string>, std::map<uint64_t, FloorReputationFlow>>;
FloorReputationTable floorReputation;
std::mutex floorReputationMutex;

template <typename T>
T Get(const unsigned char* record, size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

uint64_t FloorNowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The first `count` records of one VM (its identifier as the filter holds it) into the floor's table.
void FloorReputationAdd(const unsigned char* at, uint32_t count, const char* vmId) {
    std::string groups[2];
    int group = 0;
    for (const char* c = vmId; *c != '\0'; ++c) {
        if (*c == '-') {
            group = 1;
        } else if (*c != ' ') {
            groups[group] += *c;
        }
    }
    const std::string vm = groups[0].substr(0, 8) + "-" + groups[0].substr(8, 4) + "-" + groups[0].substr(12) + "-" +
                           groups[1].substr(0, 4) + "-" + groups[1].substr(4);
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t length = Get<uint16_t>(at, 0);
        const unsigned char* record = at;
        at += length != 0 ? length : 294;
        const uint8_t state = record[95];
        const uint64_t flowId = Get<uint64_t>(record, 3);
        if (Get<uint32_t>(record, 146) == 0 || flowId == 0 || state > 8) {
            break;
        }
        const uint8_t action = record[159], stateAction = record[160];
        const bool blocked = (record[161] & 0x01) != 0;
        bool allowed = false, dropped = false;
        if (state == 1 || state == 2) {
            dropped = blocked;
            allowed = !blocked;
        } else if (state == 3) {
            dropped = true;
        } else if (action & 0x01) {
            allowed = stateAction != 2;
            dropped = stateAction == 2;
        } else if (action & 0x80) {
            dropped = true;
        } else if (stateAction == 1) {
            dropped = true;
        } else {
            allowed = stateAction == 0;
        }
        const uint8_t malicious = record[169];
        if ((malicious & 0x03) == 0) {
            continue;
        }
        const uint64_t now = FloorNowMs();
        const bool source = (malicious & 0x01) != 0;
        const uint32_t address = Get<uint32_t>(record, source ? 188 : 192);
        const uint64_t packets = Get<uint64_t>(record, 113) + Get<uint64_t>(record, 121);
        const uint64_t newAllowed = allowed ? packets : 0;
        const uint64_t newBlocked = !allowed && dropped ? packets : 0;
        std::lock_guard<std::mutex> lock(floorReputationMutex);
        auto entry = floorReputation.find({address, vm});
        if (entry == floorReputation.end()) {
            floorReputation[{address, vm}][flowId] = {
                Get<uint32_t>(record, source ? 170 : 179), now, newAllowed, newBlocked, state,
                uint8_t(record[97] == 6 ? 1 : 0)};
        } else if (auto flow = entry->second.find(flowId); flow != entry->second.end()) {
            FloorReputationFlow& stored = flow->second;
            if (state == 2) {
                stored.state = 2;
                stored.allowedPackets =
                    newAllowed > stored.allowedPackets ? newAllowed : 2 * stored.allowedPackets - newAllowed;
            } else {
                stored.allowedPackets = newAllowed;
            }
            stored.blockedPackets += newBlocked;
        }
    }
}

// The floor's whole job: read, the same two checksums, the reputation table fed the first 10,000 records.
bool FloorCollect(FloorReader& reader) {
    uint32_t count = 0;
    const unsigned char* records = reader.Read(&count);
    if (records == nullptr) {
        return false;
    }
    const uint32_t n = std::min(count, 150000u);
    ipfixSum = Checksum(records, n);
    analyticsSum = Checksum(records, n);
    FloorReputationAdd(records, std::min(count, 10000u), kVmId);
    reader.AfterRead();
    return true;
}

// Both sides from an empty reputation table: the peers' sums equal and the two tables alike.
bool SameOutput(uint32_t flows) {
    pyr::dfw::CTarnIpReputationTable* table = pyr::dfw::CTarnIpReputationTable::GetInstance();
    table->ResetForTest();
    floorReputation.clear();
    ipfixSum = analyticsSum = 0;
    pyr::dfw::FilterTable::GetInstance()->CollectFlows();
    const uint64_t project[2] = {ipfixSum, analyticsSum};
    FloorReader reader(flows);
    if (!reader.Ok() || !FloorCollect(reader) || project[0] == 0 || project[0] != project[1] ||
        ipfixSum != project[0] || analyticsSum != project[0]) {
        return false;
    }
    pyr::dfw::IpReputationMap entries;
    table->GetRecords(entries, 0);  // a copy, the table unmarked
    if (entries.empty() || entries.size() != floorReputation.size()) {
        return false;
    }
    for (const auto& [key, flowMap] : entries) {
        auto floor = floorReputation.find({key.address, key.vm});
        if (floor == floorReputation.end() || floor->second.size() != flowMap.size()) {
            return false;
        }
        for (const auto& [id, flow] : flowMap) {
            auto f = floor->second.find(id);
            if (f == floor->second.end() || f->second.threatMask != flow.threatMask ||
                f->second.allowedPackets != flow.allowedPackets || f->second.blockedPackets != flow.blockedPackets ||
                f->second.state != flow.state || f->second.tcp != flow.tcp) {
                return false;
            }
        }
    }
    return true;
}

void BM_GetFlowsAndFanOut(benchmark::State& state) {
    const uint32_t flows = static_cast<uint32_t>(state.range(0));
    SetUpHost(flows);
    pyr::dfw::FilterTable* table = pyr::dfw::FilterTable::GetInstance();
    if (!SameOutput(flows)) {
        state.SkipWithError("the peers or the reputation tables differ from the floor's");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(table->CollectFlows());
    }
    state.SetItemsProcessed(state.iterations() * flows);
    state.counters["reputation entries"] = pyr::dfw::CTarnIpReputationTable::GetInstance()->GetRecordCount(nullptr);
}

void BM_Floor(benchmark::State& state) {
    const uint32_t flows = static_cast<uint32_t>(state.range(0));
    SetUpHost(flows);
    if (!SameOutput(flows)) {
        state.SkipWithError("the peers or the reputation tables differ from the project's");
        return;
    }
    FloorReader reader(flows);
    for (auto _ : state) {
        if (!FloorCollect(reader)) {
            state.SkipWithError("the floor's read failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * flows);
    state.counters["reputation entries"] = static_cast<double>(floorReputation.size());
}

}  // namespace

// Sizes of the filter's flows.
void Sizes(benchmark::internal::Benchmark* b) { b->Arg(9375)->Arg(37500)->Arg(150000)->Unit(benchmark::kMillisecond); }
BENCHMARK(BM_Floor)->Apply(Sizes);
BENCHMARK(BM_GetFlowsAndFanOut)->Apply(Sizes);
BENCHMARK_MAIN();
