// A summation poll of 1,024, 4,096 and 16,384 logical ports on the simulated devices and libraries, through the
// vertical's real SmartNIC placement path: the agent's reply read (handed over as text, the socket round trip
// being the agent's), each port's placement asked of the SmartNIC utilities, then per batch of 16 ports the
// control-path ioctl, the switch-security call and 16 MAC-learning ioctls, the firewall drops per port, and the
// 36-counter vectors written into the daemon's store, which is freed inside the timing.
// The floor does the same work on the same input without the vertical: the reply split at blanks, the ports taken
// in id order (the order the project reports them in), each port's placement looked up in the host's own table
// (the one the SmartNIC utilities answer from), the same device and library calls, and one 36-counter vector per
// port; before it is timed, its vectors are checked against those of the project's store, encoded.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ScaleHost.h"
#include "aggsvc/ProtoStoreFactoryImpl.h"
#include "core/Logger.h"
#include "core/UuidMsg.h"
#include "dfw/DfwMetricsStore.h"
#include "platform/base/RecordBytes.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/kdev/Kdev.h"
#include "platform/sim/SimHost.h"
#include "platform/swsec/SwSecStats.h"
#include "proto/agg_stats.pb.h"
#include "verticals/logical/L2Exporter.h"

namespace {

constexpr const char* kSmartNic = "5ad1c0de-0000-4000-8000-00000000000a";
constexpr const char* kOtherSmartNic = "5ad1c0de-0000-4000-8000-00000000000b";

// Uuid texts that differ from their first characters on, as generated ones do.
std::string PortId(int i) {
    const uint64_t a = (i + 1) * 0x9e3779b97f4a7c15ull;
    const uint64_t b = (i + 1) * 0xc2b2ae3d27d4eb4full;
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>(a >> 16) & 0xffff, static_cast<unsigned>(a) & 0xfff,
                  static_cast<unsigned>(b >> 52), static_cast<unsigned long long>(b & 0xffffffffffffull));
    return text;
}

std::string DvsId() { return "50 2a 6b 11 22 33 44 55 66 77 88 99 aa bb cc"; }

class BenchExporter : public L2Exporter {
public:
    using L2Exporter::L2Exporter;
    bool GetLogicalPortStatusFromMerrow(std::string* out) override {
        *out = reply;
        return true;
    }
    bool GetControlConnectionStatus(bool* up) override {
        *up = true;
        return true;
    }
    std::string reply;
};

// A host of `ports` logical ports, every one active on this SmartNIC and a standby one; the placement table
// also holds as many entries of other entity types, as a host's switches and routers add theirs.
struct Host {
    explicit Host(int ports) {
        smartNic.persona = 2;
        smartNic.smartNicUuid = kSmartNic;
        reply = "LSP-ID STATUS DVS-ID DVPORT-ID\n";
        for (int i = 0; i < ports; ++i) {
            const std::string id = PortId(i);
            ids.push_back(id);
            smartNic.activeSmartNics[{3, id}] = {kOtherSmartNic, kSmartNic};
            smartNic.activeSmartNics[{4, id}] = {kSmartNic};
            pyr::sim::LogicalSwitchPort port;
            port.dvsId = DvsId();
            port.dvsPortId = id;
            port.logicalPortId = id;
            for (size_t f = 0; f < 16; ++f) port.controlPath[f] = i + f;
            for (size_t f = 0; f < port.swSec.size(); ++f) port.swSec[f] = i * 2 + f;
            port.macLearning8 = i;
            logical.ports.push_back(port);
            reply += id + " up " + DvsId() + " t18 t19 " + id + "\n";
        }
    }
    void Install() const { pyr::sim::SimHost::Instance().SetLogicalSwitching(logical); }
    pyr::sim::SmartNicState smartNic;
    pyr::sim::LogicalSwitchingState logical;
    std::vector<std::string> ids;
    std::string reply;
};

const Host& TheHost(int ports) { return pyr::bench::InstalledHost<Host>(ports); }

// An exporter that knows every port of the host, as the configuration database would have told it.
std::unique_ptr<BenchExporter> ExporterOf(const Host& host) {
    auto exporter =
        std::make_unique<BenchExporter>(nullptr, nullptr, boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());
    exporter->reply = host.reply;
    for (const std::string& id : host.ids) {
        quorin::pyr::keeldb::MonitorUpdateMsg update;
        update.set_object_type(quorin::pyr::keeldb::LOG_SWITCH_PORT_CONFIG);
        quorin::pyr::keeldb::OperationMsg op;
        op.mutable_header()->set_op_code(7);
        update.set_operation(op.SerializeAsString());
        quorin::pyr::keeldb::LogSwitchPortConfigMsg port;
        pyr::UuidStringToUuidMsgStrict(id, *port.mutable_id());
        port.mutable_binding()->mutable_attachment()->set_id("vif");
        update.set_value(port.SerializeAsString());
        exporter->MonitorCallback(update);
    }
    return exporter;
}

void BM_SummationPoll(benchmark::State& state) {
    const int ports = static_cast<int>(state.range(0));
    const Host& host = TheHost(ports);
    const std::unique_ptr<BenchExporter> exporter = ExporterOf(host);
    for (auto _ : state) {
        auto store = boost::make_shared<ProtoStoreFactoryImpl>();
        exporter->UpdatePollStatistics(PollStatType::SUMMATION, store);
        benchmark::DoNotOptimize(store);
        store.reset();
    }
    state.SetItemsProcessed(state.iterations() * ports);
}

// The n-th blank-separated token of a line, or an empty view.
std::string_view Token(std::string_view line, int n) {
    size_t at = 0;
    for (int i = 0;; ++i) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) return {};
        const size_t end = std::min(line.find(' ', at), line.size());
        if (i == n) return line.substr(at, end - at);
        at = end;
    }
}

// Counter index <- the sum of the record's 64-bit fields at these offsets (0 ends a list).
struct Sum {
    int counter;
    uint16_t offsets[5];
};
constexpr Sum kSums[] = {
    {0, {140, 156}},
    {2, {124, 140, 156}},
    {3, {132, 148}},
    {4, {212, 228}},
    {5, {116, 132, 148, 212, 228}},
    {6, {188, 204}},
    {8, {172, 188, 204}},
    {9, {180, 196}},
    {10, {220, 236}},
    {11, {164, 180, 196, 220, 236}},
    {12, {260}},
    {13, {204}},
    {14, {212}},
    {15, {220}},
    {16, {228}},
    {17, {116}},
    {18, {124}},
    {19, {132}},
    {20, {140}},
    {21, {148}},
    {27, {456}},
    {28, {464}},
    {29, {472}},
    {30, {480}},
    {31, {488}},
    {32, {496}},
    {33, {504}},
    {34, {512}},
    {35, {432, 440, 448, 520, 528}},
};

constexpr size_t kControlPathSums = 10;  // the control-path device's; the switch-security library's follow

void AddSums(const uint8_t* record, const Sum* first, const Sum* last, std::vector<int64_t>& counters) {
    for (const Sum* sum = first; sum != last; ++sum) {
        int64_t value = 0;
        for (uint16_t offset : sum->offsets) value += offset == 0 ? 0 : pyr::LoadField<int64_t>(record + offset);
        counters[sum->counter] = value;
    }
}

// The floor's poll: each placed port's id in `portIds` and its 36 counters at the same index of the result.
std::vector<std::vector<int64_t>> FloorPoll(const Host& host, std::vector<uint8_t>& batch, std::vector<uint8_t>& input,
                                            std::vector<std::string>& portIds) {
    // The placement the SmartNIC utilities answer from, the host's own, taken once for the poll.
    const std::shared_ptr<const pyr::sim::SmartNicState> placement = pyr::sim::SimHost::Instance().SmartNicSnapshot();
    const pyr::sim::SmartNicState& table = *placement;
    uint8_t output[52];
    // The reply's lines: port id, status, DVS id (15 tokens), two skipped, DVS port id.
    portIds.clear();
    std::vector<std::string> dvsIds;
    std::string_view rest(host.reply);
    rest.remove_prefix(rest.find('\n') + 1);
    std::vector<std::pair<std::string_view, std::string_view>> lines;  // (port id, line)
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        lines.emplace_back(Token(line, 0), line);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    // Reported in port id order, as the project reports them.
    std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [portId, line] : lines) {
        const std::string id(portId);
        if (!pyr::bench::ActiveHere(table, 3, id)) continue;
        const std::string_view dvs = Token(line, 2);
        const std::string_view dvsEnd = Token(line, 16);
        dvsIds.emplace_back(dvs.data(), dvsEnd.data() + dvsEnd.size() - dvs.data());
        portIds.push_back(id);
    }
    std::vector<std::vector<int64_t>> vectors;
    vectors.reserve(portIds.size());
    for (size_t first = 0; first < portIds.size(); first += 16) {
        const size_t count = std::min<size_t>(16, portIds.size() - first);
        std::fill(batch.begin(), batch.end(), 0);
        for (size_t i = 0; i < count; ++i) {
            pyr::WriteFixedText(batch.data() + i * 552, 48, portIds[first + i]);
            pyr::WriteFixedText(batch.data() + i * 552 + 48, 64, dvsIds[first + i]);
        }
        std::vector<std::vector<int64_t>> counters(count, std::vector<int64_t>(36, 0));
        for (size_t i = 0; i < count; ++i) {
            uint64_t rx = 0;
            uint64_t tx = 0;
            if (pyr::dfw::GetLspDfwDropStats(portIds[first + i], rx, tx)) {
                counters[i][25] = static_cast<int64_t>(tx);
                counters[i][26] = static_cast<int64_t>(rx);
            }
        }
        int fd = pyr::kdev::Open("/dev/tqd", O_RDWR);
        uint8_t request[16];
        pyr::StoreField<uint32_t>(request, static_cast<uint32_t>(count));
        pyr::StoreField<uint32_t>(request + 4, 8832);
        pyr::StoreField<uint64_t>(request + 8, reinterpret_cast<uintptr_t>(batch.data()));
        pyr::kdev::Ioctl(fd, 1, request);
        pyr::kdev::Close(fd);
        // The switch-security library writes over some control-path fields: those are read first.
        for (size_t i = 0; i < count; ++i) {
            AddSums(batch.data() + i * 552, kSums, kSums + kControlPathSums, counters[i]);
        }
        char error[SWSEC_ERROR_SIZE];
        GetSwSecExportStats(batch.data(), static_cast<uint32_t>(count), error);
        fd = pyr::kdev::Open("/dev/vswitch", O_RDONLY);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* r = batch.data() + i * 552;
            AddSums(r, kSums + kControlPathSums, kSums + std::size(kSums), counters[i]);
            std::fill(input.begin(), input.end(), 0);
            pyr::WriteFixedText(input.data(), 64, dvsIds[first + i]);
            pyr::WriteFixedText(input.data() + 128, 48, portIds[first + i]);
            uint8_t block[24];
            pyr::StoreField<uint32_t>(block, 268);
            pyr::StoreField<uint32_t>(block + 4, 52);
            pyr::StoreField<uint64_t>(block + 8, reinterpret_cast<uintptr_t>(input.data()));
            pyr::StoreField<uint64_t>(block + 16, reinterpret_cast<uintptr_t>(output));
            pyr::kdev::Ioctl(fd, 4124, block);
            counters[i][22] = static_cast<int64_t>(pyr::LoadField<uint64_t>(output + 20));
            counters[i][23] = static_cast<int64_t>(pyr::LoadField<uint64_t>(output + 12));
            counters[i][24] = pyr::LoadField<uint32_t>(output + 8);
            vectors.push_back(std::move(counters[i]));
        }
        pyr::kdev::Close(fd);
    }
    return vectors;
}

void BM_Floor_SameCallsDirectly(benchmark::State& state) {
    const int ports = static_cast<int>(state.range(0));
    const Host& host = TheHost(ports);
    std::vector<uint8_t> batch(16 * 552, 0);
    std::vector<uint8_t> input(268, 0);
    std::vector<std::string> portIds;
    {
        // The floor's output is the project's: the same vector for every port the project's store holds.
        auto store = boost::make_shared<ProtoStoreFactoryImpl>();
        ExporterOf(host)->UpdatePollStatistics(PollStatType::SUMMATION, store);
        quorin::pyr::agg_service::messaging::StatsResponseMsg response;
        store->EncodeResponse(&response);
        const std::vector<std::vector<int64_t>> vectors = FloorPoll(host, batch, input, portIds);
        std::map<std::string, size_t> floorIndex;
        for (size_t p = 0; p < portIds.size(); ++p) floorIndex[portIds[p]] = p;
        size_t i = 0;
        for (const auto& type : response.target_type_stats()) {
            for (const auto& target : type.target_stats()) {
                auto found = floorIndex.find(target.target_id().string_id());
                if (found == floorIndex.end()) {
                    state.SkipWithError("the floor reports other ports");
                    return;
                }
                std::vector<int64_t> counters;
                for (const auto& counter : target.counters()) {
                    if (counter.index() != static_cast<int32_t>(counters.size())) {
                        state.SkipWithError("the project's counters are not one vector");
                        return;
                    }
                    counters.push_back(counter.int_value());
                }
                if (counters != vectors[found->second]) {
                    state.SkipWithError("the floor's counters differ");
                    return;
                }
                ++i;
            }
        }
        if (i != static_cast<size_t>(ports) || vectors.size() != i || floorIndex.size() != i) {
            state.SkipWithError("not every port was reported");
            return;
        }
    }
    for (auto _ : state) {
        std::vector<std::vector<int64_t>> vectors = FloorPoll(host, batch, input, portIds);
        if (vectors.size() != static_cast<size_t>(ports)) state.SkipWithError("not every port was reported");
        benchmark::DoNotOptimize(vectors.data());
    }
    state.SetItemsProcessed(state.iterations() * ports);
}

BENCHMARK(BM_SummationPoll)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_SameCallsDirectly)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
