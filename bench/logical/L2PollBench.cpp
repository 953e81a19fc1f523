// A summation poll of 4,096 logical ports on the simulated devices and libraries: the agent's reply read (handed
// over as text, the socket round trip being the agent's), then 256 batches of the control-path ioctl, the
// switch-security call and 16 MAC-learning ioctls each, the firewall drops per port, and the 36-counter vectors
// written. The floor makes the same device and library calls directly, on prebuilt requests, and writes nothing.
// SmartNIC placement is answered by the vertical's wrapper here: the simulated SmartNIC utilities copy the host's
// whole placement table on every question, which would swamp both figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "core/UuidMsg.h"
#include "dfw/DfwMetricsStore.h"
#include "platform/base/RecordBytes.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/kdev/Kdev.h"
#include "platform/sim/SimHost.h"
#include "platform/swsec/SwSecStats.h"
#include "tests/support/RecordingStatsStore.h"
#include "verticals/logical/L2Exporter.h"

namespace {

constexpr int kPorts = 4096;
constexpr const char* kSmartNic = "5ad1c0de-0000-4000-8000-00000000000a";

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
    bool GetSNListForLogicalPort(const std::string&, std::list<std::string>*) override { return true; }
    bool GetControlConnectionStatus(bool* up) override {
        *up = true;
        return true;
    }
    std::string reply;
};

struct Host {
    Host() {
        pyr::Logger::logLevel = 3;
        pyr::sim::SmartNicState smartNic;
        smartNic.persona = 2;
        smartNic.smartNicUuid = kSmartNic;
        pyr::sim::LogicalSwitchingState state;
        reply = "LSP-ID STATUS DVS-ID DVPORT-ID\n";
        for (int i = 0; i < kPorts; ++i) {
            const std::string id = PortId(i);
            ids.push_back(id);
            smartNic.activeSmartNics[{3, id}] = {kSmartNic};
            pyr::sim::LogicalSwitchPort port;
            port.dvsId = DvsId();
            port.dvsPortId = id;
            port.logicalPortId = id;
            for (size_t f = 0; f < 16; ++f) port.controlPath[f] = i + f;
            for (size_t f = 0; f < port.swSec.size(); ++f) port.swSec[f] = i * 2 + f;
            port.macLearning8 = i;
            state.ports.push_back(port);
            reply += id + " up " + DvsId() + " t18 t19 " + id + "\n";
        }
        pyr::sim::SimHost::Instance().SetSmartNic(smartNic);
        pyr::sim::SimHost::Instance().SetLogicalSwitching(state);
    }
    std::vector<std::string> ids;
    std::string reply;
};

Host& TheHost() {
    static Host* host = new Host();
    return *host;
}

void BM_SummationPoll(benchmark::State& state) {
    Host& host = TheHost();
    auto demux = boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>();
    BenchExporter exporter(nullptr, nullptr, demux);
    exporter.reply = host.reply;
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
        exporter.MonitorCallback(update);
    }
    for (auto _ : state) {
        auto store = boost::make_shared<pyr::test::RecordingStatsStore>();
        exporter.UpdatePollStatistics(PollStatType::SUMMATION, store);
        if (store->targets.size() != kPorts) state.SkipWithError("not every port was reported");
        benchmark::DoNotOptimize(store);
    }
    state.SetItemsProcessed(state.iterations() * kPorts);
}

void BM_Floor_SameCallsDirectly(benchmark::State& state) {
    Host& host = TheHost();
    std::vector<uint8_t> batch(16 * 552, 0);
    std::vector<std::vector<uint8_t>> inputs(kPorts, std::vector<uint8_t>(268, 0));
    for (int i = 0; i < kPorts; ++i) {
        pyr::WriteFixedText(inputs[i].data(), 64, DvsId());
        pyr::WriteFixedText(inputs[i].data() + 128, 48, host.ids[i]);
    }
    uint8_t output[52];
    for (auto _ : state) {
        for (int first = 0; first < kPorts; first += 16) {
            for (int i = 0; i < 16; ++i) {
                uint64_t rx = 0;
                uint64_t tx = 0;
                benchmark::DoNotOptimize(pyr::dfw::GetLspDfwDropStats(host.ids[first + i], rx, tx));
                pyr::WriteFixedText(batch.data() + i * 552, 48, host.ids[first + i]);
                pyr::WriteFixedText(batch.data() + i * 552 + 48, 64, DvsId());
            }
            int fd = pyr::kdev::Open("/dev/tqd", O_RDWR);
            uint8_t request[16];
            pyr::StoreField<uint32_t>(request, 16);
            pyr::StoreField<uint32_t>(request + 4, 8832);
            pyr::StoreField<uint64_t>(request + 8, reinterpret_cast<uintptr_t>(batch.data()));
            pyr::kdev::Ioctl(fd, 1, request);
            pyr::kdev::Close(fd);
            char error[SWSEC_ERROR_SIZE];
            GetSwSecExportStats(batch.data(), 16, error);
            fd = pyr::kdev::Open("/dev/vswitch", O_RDONLY);
            for (int i = 0; i < 16; ++i) {
                uint8_t block[24];
                pyr::StoreField<uint32_t>(block, 268);
                pyr::StoreField<uint32_t>(block + 4, 52);
                pyr::StoreField<uint64_t>(block + 8, reinterpret_cast<uintptr_t>(inputs[first + i].data()));
                pyr::StoreField<uint64_t>(block + 16, reinterpret_cast<uintptr_t>(output));
                pyr::kdev::Ioctl(fd, 4124, block);
            }
            pyr::kdev::Close(fd);
        }
        benchmark::DoNotOptimize(batch.data());
    }
    state.SetItemsProcessed(state.iterations() * kPorts);
}

BENCHMARK(BM_SummationPoll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_SameCallsDirectly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
