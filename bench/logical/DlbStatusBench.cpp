// The load-balancer vertical's status pass at 1,024, 4,096 and 16,384 logical ports (services of 512 ports each)
// on the simulated firewall module: the summary read, then each service's detail read, each port's placement
// asked of the SmartNIC utilities and its state counted and listed.
// The floor does the same work on the same input without the agent: the same ioctl requests, each port's
// placement asked with the same calls (the persona, the port's SmartNIC list and this SmartNIC's id, each by
// value), each service's ports listed and the same counts kept; its list is checked to be the project's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FloorPlacement.h"
#include "ScaleHost.h"
#include "core/Logger.h"
#include "platform/base/RecordBytes.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/sim/SimHost.h"
#include "platform/tarnfw/TarnFW.h"
#include "verticals/logical/DlbIoCtlAgent.h"

namespace {

constexpr const char* kSmartNic = "5ad1c0de-0000-4000-8000-00000000000a";
constexpr int kPortsPerService = 512;

using pyr::bench::Uuid;

struct LbHost {
    explicit LbHost(int ports) {
        smartNic.persona = 2;
        smartNic.smartNicUuid = kSmartNic;
        for (int s = 0; s * kPortsPerService < ports; ++s) {
            pyr::sim::LbService service;
            service.id = Uuid(1, static_cast<uint32_t>(s));
            for (int i = s * kPortsPerService; i < std::min(ports, (s + 1) * kPortsPerService); ++i) {
                pyr::sim::LbPort port;
                port.id = Uuid(2, static_cast<uint32_t>(i));
                port.state = static_cast<uint8_t>(i % 3);
                smartNic.activeSmartNics[{3, port.id}] = {kSmartNic};
                service.ports.push_back(port);
            }
            loadBalancer.services.push_back(service);
        }
    }
    void Install() const { pyr::sim::SimHost::Instance().SetLoadBalancer(loadBalancer); }
    pyr::sim::SmartNicState smartNic;
    pyr::sim::LoadBalancerState loadBalancer;
};

const LbHost& TheHost(int ports) { return pyr::bench::InstalledHost<LbHost>(ports); }

uint32_t Counted(const DlbStatusList& list) {
    uint32_t ports = 0;
    for (const auto& status : list) ports += status->readyCnt + status->notReadyCnt + status->conflictCnt;
    return ports;
}

void BM_StatusPass(benchmark::State& state) {
    const int ports = static_cast<int>(state.range(0));
    TheHost(ports);
    DlbIoCtlAgent agent(boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());
    for (auto _ : state) {
        DlbStatusList list;
        agent.GetLbStatus("", list);
        if (Counted(list) != static_cast<uint32_t>(ports)) state.SkipWithError("not every port was counted");
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * ports);
}

constexpr size_t kStatusBuffer = 25613;
constexpr size_t kPayload = kStatusBuffer - 8;

// One status request of command 44 (sub-command 12), from `received` on, for one service or (empty) all.
bool Read(std::vector<uint8_t>& buffer, const std::string& service, uint32_t received) {
    pyr::StoreField<uint32_t>(buffer.data(), 12);
    pyr::StoreField<uint32_t>(buffer.data() + 4, kStatusBuffer);
    uint8_t* payload = buffer.data() + 8;
    std::memset(payload, 0, kPayload);
    pyr::StoreField<uint32_t>(payload + 1, received);
    if (!service.empty()) {
        payload[0] |= 0x01;
        pyr::WriteFixedText(payload + 5, 64, service);
    }
    uint8_t header[20];
    pyr::StoreField<uint32_t>(header, 44);
    pyr::StoreField<uint32_t>(header + 4, 0);
    pyr::StoreField<uint32_t>(header + 8, kStatusBuffer);
    pyr::StoreField<uint64_t>(header + 12, reinterpret_cast<uintptr_t>(buffer.data()));
    return FW_Ioctl(44, header) == 0;
}

std::string KernelUuid(const uint8_t* at) {
    const uint32_t w1 = pyr::LoadField<uint32_t>(at + 4);
    const uint32_t w2 = pyr::LoadField<uint32_t>(at + 8);
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%04x%08x", pyr::LoadField<uint32_t>(at), w1 >> 16,
                  w1 & 0xffff, w2 >> 16, w2 & 0xffff, pyr::LoadField<uint32_t>(at + 12));
    return text;
}

// The floor's pass: the summary read, then each service's detail read into a fresh list of its own, each port's
// placement asked and its state counted and listed; every read has its own buffer, as the agent's do.
DlbStatusList FloorStatusPass(pyr::smartnic::demux::SNDemuxUtil& demux) {
    DlbStatusList list;
    std::vector<uint8_t> summary(kStatusBuffer);
    for (uint32_t received = 0, pass = 0; pass < 5 && Read(summary, "", received); ++pass) {
        const uint8_t* payload = summary.data() + 8;
        const uint32_t services = std::min<uint32_t>(pyr::LoadField<uint32_t>(payload + 1), 200);
        for (uint32_t s = 0; s < services; ++s) {
            auto status = boost::make_shared<DlbStatus>();
            status->uuid = KernelUuid(payload + 5 + 128 * s);
            // The service's own read lists its ports; the summary keeps only their counts.
            DlbStatusList details{boost::make_shared<DlbStatus>()};
            DlbStatus& detailed = *details.back();
            detailed.uuid = status->uuid;
            std::vector<uint8_t> detail(kStatusBuffer);
            for (uint32_t got = 0, p = 0; p < 5 && Read(detail, status->uuid, got); ++p) {
                const uint8_t* reply = detail.data() + 8;
                const uint32_t count = std::min<uint32_t>(pyr::LoadField<uint32_t>(reply + 1), 518);
                for (uint32_t i = 0; i < count; ++i) {
                    const uint8_t* entry = reply + 217 + 49 * i;
                    std::string port = pyr::ReadFixedText(entry + 1, 48);
                    if (!pyr::bench::ActiveOnThisSmartNic(demux, 3, port)) continue;
                    if (entry[0] == 0) {
                        ++detailed.readyCnt;
                        detailed.readyLsps.push_back(std::move(port));
                    } else if (entry[0] == 1) {
                        ++detailed.notReadyCnt;
                        detailed.notReadyLsps.push_back(std::move(port));
                    } else {
                        ++detailed.conflictCnt;
                        detailed.conflictLsps.push_back(std::move(port));
                    }
                }
                if (reply[0] & 0x10) break;
                got += pyr::LoadField<uint32_t>(reply + 1);
            }
            status->readyCnt = detailed.readyCnt;
            status->notReadyCnt = detailed.notReadyCnt;
            status->conflictCnt = detailed.conflictCnt;
            list.push_back(status);
        }
        if (payload[0] & 0x10) break;
        received += pyr::LoadField<uint32_t>(payload + 1);
    }
    return list;
}

bool SameStatus(const DlbStatusList& a, const DlbStatusList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x->uuid == y->uuid && x->readyCnt == y->readyCnt && x->notReadyCnt == y->notReadyCnt &&
               x->conflictCnt == y->conflictCnt && x->readyLsps == y->readyLsps && x->notReadyLsps == y->notReadyLsps &&
               x->conflictLsps == y->conflictLsps && x->statusText == y->statusText;
    });
}

void BM_StatusPassFloor(benchmark::State& state) {
    const int ports = static_cast<int>(state.range(0));
    TheHost(ports);
    pyr::smartnic::demux::SNDemuxUtil demux;
    {
        DlbStatusList project;
        DlbIoCtlAgent(boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>()).GetLbStatus("", project);
        if (!SameStatus(FloorStatusPass(demux), project)) {
            state.SkipWithError("the floor's status list differs from the project's");
            return;
        }
    }
    for (auto _ : state) {
        DlbStatusList list = FloorStatusPass(demux);
        if (Counted(list) != static_cast<uint32_t>(ports)) state.SkipWithError("not every port was counted");
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * ports);
}

BENCHMARK(BM_StatusPass)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusPassFloor)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
