// A summation poll of 1,024, 4,096 and 16,384 logical ports on the simulated devices and libraries, through the
// vertical's real SmartNIC placement path: the agent's reply read (handed over as text, the socket round trip
// being the agent's), each port's placement asked of the SmartNIC utilities, then per batch of 16 ports the
// control-path ioctl, the switch-security call and 16 MAC-learning ioctls, the firewall drops per port, and the
// 36-counter vectors written into the daemon's store, which is freed inside the timing.
// The floor does the same work on the same input without the vertical: the reply read into the port list and the
// DVS-port map, each port's placement asked with the same calls (the persona, the port's SmartNIC list and this
// SmartNIC's id, each by value), the same device and library calls per batch, and the counters written into the
// same store, freed inside the timing; before it is timed, its store is checked to encode to the project's bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/unordered_map.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FloorPlacement.h"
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

// A hash of the DVS-port map's key, the library's hash of each text.
struct FloorPairHash {
    size_t operator()(const std::pair<std::string, std::string>& key) const {
        return std::hash<std::string>()(key.first) * 31 + std::hash<std::string>()(key.second);
    }
};

// The floor's record of a port the agent reports.
struct FloorPort {
    bool up = false;
    std::string dvsId;
};

// The floor's poll into `store`: the agent's reply read into the port list (port id -> record, in id order) and the
// DVS-port map ((DVS id, DVS port id) -> port id), the ports the configuration does not know dropped, then those
// not placed here; per batch of 16 ports in list order the records' two ids, the firewall drops, the control-path
// ioctl and the switch-security call (each record's port found by its pair in the DVS-port map), the MAC-learning
// ioctls, and the 36 counters of each reported port added to its target. `attachments` is each known port's
// attachment key, as the configuration database gave it.
void FloorPoll(const std::string& agentReply, const std::unordered_map<std::string, std::string>& attachments,
               pyr::smartnic::demux::SNDemuxUtil& demux, std::vector<uint8_t>& batch, IStatsStoreFactory& store) {
    const std::string reply = agentReply;  // handed over as the agent's answer is
    struct Line {
        std::string_view id;
        bool up;
        std::string dvsId;
        std::string_view dvsPortId;
    };
    std::vector<Line> lines;
    std::string_view rest(reply);
    rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(rest.size(), end + 1));
        std::string_view tokens[20];
        size_t count = 0;
        for (size_t at = 0; count < 20;) {
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
            if (at == line.size()) break;
            const size_t start = at;
            while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
            tokens[count++] = line.substr(start, at - start);
        }
        if (count < 20) continue;  // every line of this host's agent holds all twenty
        std::string dvsId;
        dvsId.reserve(48);
        for (size_t t = 2; t < 17; ++t) {
            dvsId.append(tokens[t]);
            dvsId.push_back(' ');
        }
        dvsId.pop_back();
        lines.push_back({tokens[0], tokens[1] == "up", std::move(dvsId), tokens[19]});
    }
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.id < b.id; });
    std::map<std::string, FloorPort> ports;
    boost::unordered_map<std::pair<std::string, std::string>, std::string, FloorPairHash> dvsPorts;
    dvsPorts.reserve(lines.size());
    for (Line& line : lines) {
        const std::string id(line.id);
        dvsPorts.emplace(std::make_pair(line.dvsId, std::string(line.dvsPortId)), id);
        ports.emplace_hint(ports.end(), id, FloorPort{line.up, std::move(line.dvsId)});
    }
    for (auto it = ports.begin(); it != ports.end();) {
        it = attachments.count(it->first) != 0 && pyr::bench::ActiveOnThisSmartNic(demux, 3, it->first)
                 ? std::next(it)
                 : ports.erase(it);
    }

    std::pair<std::string, std::string> key;  // a record's pair, looked up in the DVS-port map
    auto portOf = [&](const uint8_t* record) -> const std::string* {
        key.first.assign(pyr::FixedTextView(record + 48, 64));
        key.second.assign(pyr::FixedTextView(record, 48));
        auto found = dvsPorts.find(key);
        return found == dvsPorts.end() ? nullptr : &found->second;
    };
    std::vector<int64_t> values(36);
    for (auto first = ports.begin(); first != ports.end();) {
        const std::string* ids[16];
        const FloorPort* records[16];
        bool ownKey[16];  // the attachment key is the port's own id: the port reports MAC learning
        size_t count = 0;
        std::fill(batch.begin(), batch.end(), 0);
        for (; count < 16 && first != ports.end(); ++count, ++first) {
            ids[count] = &first->first;
            records[count] = &first->second;
            const std::string& attachment = attachments.at(first->first);
            ownKey[count] = attachment == first->first;
            pyr::WriteFixedText(batch.data() + count * 552, 48, attachment);
            pyr::WriteFixedText(batch.data() + count * 552 + 48, 64, first->second.dvsId);
        }
        // The batch's counters by slot; a record's port is a port of its batch here, found at its own slot.
        uint64_t counters[16][36] = {};
        bool reported[16] = {};
        auto slotOf = [&](const std::string* port) {
            for (size_t i = 0; i < count; ++i) {
                if (*ids[i] == *port) return i;
            }
            return count;
        };
        for (size_t i = 0; i < count; ++i) {
            uint64_t rx = 0;
            uint64_t tx = 0;
            if (pyr::dfw::GetLspDfwDropStats(*ids[i], rx, tx)) {
                counters[i][25] = tx;
                counters[i][26] = rx;
                reported[i] = true;
            }
        }
        // Each record whose pair the DVS-port map names and whose status is 0: its port's counters filled.
        auto fillFound = [&](auto fill) {
            for (size_t r = 0; r < count; ++r) {
                const uint8_t* b = batch.data() + r * 552;
                const std::string* port = portOf(b);
                const size_t i = port == nullptr ? count : slotOf(port);
                if (i == count || pyr::LoadField<uint32_t>(b + 112) != 0) continue;
                fill(counters[i], [b](size_t offset) { return pyr::LoadField<uint64_t>(b + offset); });
                reported[i] = true;
            }
        };
        if (!dvsPorts.empty()) {
            int fd = pyr::kdev::Open("/dev/tqd", O_RDWR);
            uint8_t request[16];
            pyr::StoreField<uint32_t>(request, static_cast<uint32_t>(count));
            pyr::StoreField<uint32_t>(request + 4, 8832);
            pyr::StoreField<uint64_t>(request + 8, reinterpret_cast<uintptr_t>(batch.data()));
            pyr::kdev::Ioctl(fd, 1, request);
            fillFound([](uint64_t* c, auto f) {
                c[0] = f(140) + f(156);
                c[1] = 0;
                c[2] = f(124) + f(140) + f(156);
                c[3] = f(132) + f(148);
                c[4] = f(212) + f(228);
                c[5] = f(116) + f(132) + f(148) + f(212) + f(228);
                c[6] = f(188) + f(204);
                c[7] = 0;
                c[8] = f(172) + f(188) + f(204);
                c[9] = f(180) + f(196);
                c[10] = f(220) + f(236);
                c[11] = f(164) + f(180) + f(196) + f(220) + f(236);
            });
            pyr::kdev::Close(fd);
            char error[SWSEC_ERROR_SIZE];
            GetSwSecExportStats(batch.data(), static_cast<uint32_t>(count), error);
            fillFound([](uint64_t* c, auto f) {
                c[12] = f(260);
                c[13] = f(204);
                c[14] = f(212);
                c[15] = f(220);
                c[16] = f(228);
                c[17] = f(116);
                c[18] = f(124);
                c[19] = f(132);
                c[20] = f(140);
                c[21] = f(148);
                for (size_t k = 0; k < 8; ++k) c[27 + k] = f(456 + 8 * k);
                c[35] = f(432) + f(440) + f(448) + f(520) + f(528);
            });
        }
        int fd = pyr::kdev::Open("/dev/vswitch", O_RDONLY);
        for (size_t i = 0; i < count; ++i) {
            if (!ownKey[i]) continue;
            uint8_t input[268] = {};
            uint8_t output[52] = {};
            pyr::WriteFixedText(input, 64, records[i]->dvsId);
            pyr::WriteFixedText(input + 128, 48, *ids[i]);
            uint8_t block[24];
            pyr::StoreField<uint32_t>(block, 268);
            pyr::StoreField<uint32_t>(block + 4, 52);
            pyr::StoreField<uint64_t>(block + 8, reinterpret_cast<uintptr_t>(input));
            pyr::StoreField<uint64_t>(block + 16, reinterpret_cast<uintptr_t>(output));
            pyr::kdev::Ioctl(fd, 4124, block);
            if (pyr::LoadField<uint32_t>(batch.data() + i * 552 + 112) != 0) continue;
            counters[i][22] = pyr::LoadField<uint64_t>(output + 20);
            counters[i][23] = pyr::LoadField<uint64_t>(output + 12);
            counters[i][24] = pyr::LoadField<uint32_t>(output + 8);
            reported[i] = true;
        }
        pyr::kdev::Close(fd);
        for (size_t i = 0; i < count; ++i) {
            if (!reported[i]) continue;
            boost::shared_ptr<ITargetStatsStore> target = store.GetTargetStatsStore(1, *ids[i], "");
            if (!target) continue;
            values.assign(counters[i], counters[i] + 36);
            target->AddStats(values, false);
        }
    }
}

// Each known port's attachment key, from the same configuration the exporter was given.
std::unordered_map<std::string, std::string> FloorAttachments(const Host& host) {
    std::unordered_map<std::string, std::string> attachments;
    for (const std::string& id : host.ids) attachments.emplace(id, id);  // no attachment key: the port's own id
    return attachments;
}

// The store's response, but for the time it was encoded at.
quorin::pyr::agg_service::messaging::StatsResponseMsg Encoded(ProtoStoreFactoryImpl& store) {
    quorin::pyr::agg_service::messaging::StatsResponseMsg response;
    store.EncodeResponse(&response);
    response.clear_timestamp_ms();
    return response;
}

void BM_SummationPollFloor(benchmark::State& state) {
    const int ports = static_cast<int>(state.range(0));
    const Host& host = TheHost(ports);
    const std::unordered_map<std::string, std::string> attachments = FloorAttachments(host);
    pyr::smartnic::demux::SNDemuxUtil demux;
    std::vector<uint8_t> batch(16 * 552, 0);
    {
        // The floor's store encodes to the project's bytes, every port reported.
        auto project = boost::make_shared<ProtoStoreFactoryImpl>();
        ExporterOf(host)->UpdatePollStatistics(PollStatType::SUMMATION, project);
        auto floor = boost::make_shared<ProtoStoreFactoryImpl>();
        FloorPoll(host.reply, attachments, demux, batch, *floor);
        const quorin::pyr::agg_service::messaging::StatsResponseMsg response = Encoded(*floor);
        size_t targets = 0;
        for (const auto& type : response.target_type_stats()) targets += type.target_stats_size();
        if (targets != static_cast<size_t>(ports)) {
            state.SkipWithError("not every port was reported");
            return;
        }
        if (response.SerializeAsString() != Encoded(*project).SerializeAsString()) {
            state.SkipWithError("the floor's store differs from the project's");
            return;
        }
    }
    for (auto _ : state) {
        auto store = boost::make_shared<ProtoStoreFactoryImpl>();
        FloorPoll(host.reply, attachments, demux, batch, *store);
        benchmark::DoNotOptimize(store);
        store.reset();
    }
    state.SetItemsProcessed(state.iterations() * ports);
}

BENCHMARK(BM_SummationPoll)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummationPollFloor)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
