// The firewall module's command-44 replies as the load balancer's agent reads them. The first byte picks which
// reply the rest of the input stands for: 0 a status summary, 1 a status detail, 2 and 3 the second statistics step
// of a virtual-server and of a pool query. A status reply is the payload from its start; a statistics reply takes
// its first 200 bytes as the fixed part's head and the rest as its variable part (offset 30,141), in a buffer sized
// by the module's own first step. Whatever the reply claims, the agent reads within it.
#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/support/Check.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/sim/SimHost.h"
#include "verticals/logical/DlbIoCtlAgent.h"

namespace {

using pyr::sim::LbFault;

constexpr size_t kStatsFixed = 30141;
constexpr size_t kStatsHead = 200;

std::string Uuid(char kind, unsigned n) {
    char text[40];
    std::snprintf(text, sizeof text, "%c0000000-0000-4000-8000-%012x", kind, n);
    return text;
}

// A service whose first statistics step sizes the second for 6 virtual servers, or 3 pools of 2 members each.
pyr::sim::LbService Service() {
    pyr::sim::LbService service;
    service.id = Uuid('a', 1);
    service.ports = {{Uuid('b', 1), 0}};
    for (unsigned n = 1; n <= 6; ++n) {
        service.virtualServers.push_back({Uuid('c', n), "vs", "virtual server", 6, {}});
    }
    for (unsigned n = 1; n <= 3; ++n) {
        service.pools.push_back({Uuid('d', n), {}, {{"m", "member", {}}, {"n", "", {}}}});
    }
    return service;
}

size_t Members(const DlbStats& stats) {
    size_t members = 0;
    for (const DlbPoolStats& pool : stats.pools) {
        members += pool.members.size();
        for (const DlbPoolMemberStats& member : pool.members) {
            PYR_FUZZ_CHECK(member.shortText.size() <= 50 && member.longText.size() <= 100);
        }
    }
    return members;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    uint8_t mode = data[0] % 4;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    pyr::sim::SmartNicState smartNic;
    smartNic.persona = 3;
    pyr::sim::SimHost::Instance().SetSmartNic(smartNic);
    pyr::sim::LoadBalancerState state;
    state.services = {Service()};
    if (mode <= 1) {
        state.faults.push_back({12, mode == 0 ? LbFault::kSummary : LbFault::kDetail, "", 0, {}, {}, rest});
    } else {
        std::string reply(kStatsFixed + (rest.size() > kStatsHead ? rest.size() - kStatsHead : 0), '\0');
        std::memcpy(&reply[0], rest.data(), std::min(rest.size(), kStatsHead));
        if (rest.size() > kStatsHead) {
            std::memcpy(&reply[kStatsFixed], rest.data() + kStatsHead, rest.size() - kStatsHead);
        }
        state.faults.push_back({7, mode == 2 ? LbFault::kVirtualServers : LbFault::kPools, "", 0, {}, {}, reply});
    }
    pyr::sim::SimHost::Instance().SetLoadBalancer(state);

    DlbIoCtlAgent agent(boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());
    const std::string service = Uuid('a', 1);
    if (mode <= 1) {
        DlbStatusList list;
        agent.GetLbStatus(mode == 0 ? std::string() : service, list);
        // Five passes at most, of at most 200 services or 518 ports each.
        PYR_FUZZ_CHECK(list.size() <= (mode == 0 ? 1000u : 1u));
        for (const auto& status : list) {
            PYR_FUZZ_CHECK(status && status->uuid.size() == 36);
            PYR_FUZZ_CHECK(status->readyLsps.size() == (mode == 0 ? 0 : status->readyCnt));
            PYR_FUZZ_CHECK(status->notReadyLsps.size() == (mode == 0 ? 0 : status->notReadyCnt));
            PYR_FUZZ_CHECK(status->conflictLsps.size() == (mode == 0 ? 0 : status->conflictCnt));
            PYR_FUZZ_CHECK(uint64_t{status->readyCnt} + status->notReadyCnt + status->conflictCnt <= 5 * 518u);
            for (const auto* ports : {&status->readyLsps, &status->notReadyLsps, &status->conflictLsps}) {
                for (const std::string& port : *ports) {
                    PYR_FUZZ_CHECK(port.size() <= 48);
                }
            }
        }
    } else {
        boost::shared_ptr<DlbStats> stats =
            mode == 2 ? agent.GetVirtualServersStats(service) : agent.GetPoolsStats(service);
        PYR_FUZZ_CHECK(stats);
        // Nothing is read past the variable part that the first step sized: 6 virtual-server records, or 3 pools
        // and 6 members.
        const size_t variable = mode == 2 ? 6 * 488 : 3 * 225 + 6 * 359;
        PYR_FUZZ_CHECK(stats->virtualServers.size() * 488 <= variable);
        PYR_FUZZ_CHECK(stats->pools.size() * 225 + Members(*stats) * 359 <= variable);
        for (const DlbVirtualServerStats& server : stats->virtualServers) {
            PYR_FUZZ_CHECK(server.uuid.size() == 36 && server.shortText.size() <= 50 && server.longText.size() <= 100);
        }
    }
    return 0;
}
