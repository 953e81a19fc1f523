// The layer-3 vertical's per-item jobs at 1,024, 4,096 and 16,384 items on the simulated router module:
// - the route pull of one router holding that many IPv4 routes of one next hop each (the route table message);
// - the summation poll of that many router ports (LIFs) over 16 routers, each port's placement asked of the
//   SmartNIC utilities, its counters read and its six values written into the store.
// Each floor does the same work on the same input without the vertical: the module's library called directly,
// the same message fields set or the same targets and vectors written into the same store, placement asked with
// the same calls (the persona, the port's SmartNIC list and this SmartNIC's id, each by value); the poll's floor is
// checked to fill the store as the project does.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FloorPlacement.h"
#include "ScaleHost.h"
#include "core/Logger.h"
#include "platform/base/RecordBytes.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/lrt/LrtQrk.h"
#include "platform/sim/SimHost.h"
#include "proto/agg_l3.pb.h"
#include "tests/support/RecordingStatsStore.h"
#include "verticals/logical/L3Exporter.h"

namespace {

namespace l3 = quorin::pyr::agg_service::l3;

constexpr const char* kSmartNic = "5ad1c0de-0000-4000-8000-00000000000a";
constexpr int kRouters = 16;

using pyr::bench::Uuid;

struct RoutingHost {
    explicit RoutingHost(int items) {
        smartNic.persona = 2;
        smartNic.smartNicUuid = kSmartNic;
        // The route pull's router.
        pyr::sim::Router big;
        big.id = Uuid(1, 0);
        const std::string lrp = Uuid(2, 0);
        for (int i = 0; i < items; ++i) {
            pyr::sim::RouteV4 route;
            route.destination = htonl(0x0a000000u + (static_cast<uint32_t>(i) << 8));
            route.netmask = htonl(0xffffff00u);
            route.flags = i % 2 == 0 ? 0x10 : 0x800;
            route.nextHops.push_back({htonl(0xc0a80001u + static_cast<uint32_t>(i)), lrp});
            big.routes.push_back(route);
        }
        routing.routers.push_back(big);
        // The poll's routers and ports.
        for (int r = 0; r < kRouters; ++r) {
            pyr::sim::Router router;
            router.id = Uuid(3, static_cast<uint32_t>(r));
            for (int i = r; i < items; i += kRouters) {
                pyr::sim::RouterLif lif;
                lif.id = Uuid(4, static_cast<uint32_t>(i));
                for (size_t c = 0; c < lif.counters.size(); ++c) lif.counters[c] = i + c;
                smartNic.activeSmartNics[{5, lif.id}] = {kSmartNic};
                router.lifs.push_back(lif);
            }
            routing.routers.push_back(router);
        }
    }
    void Install() const { pyr::sim::SimHost::Instance().SetRouting(routing); }
    pyr::sim::SmartNicState smartNic;
    pyr::sim::RoutingState routing;
};

const RoutingHost& TheHost(int items) { return pyr::bench::InstalledHost<RoutingHost>(items); }

void BM_RoutePull(benchmark::State& state) {
    const int routes = static_cast<int>(state.range(0));
    const RoutingHost& host = TheHost(routes);
    L3Exporter exporter(nullptr, boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());
    std::vector<boost::shared_ptr<PullTarget>> targets{boost::make_shared<PullTarget>(host.routing.routers[0].id)};
    for (auto _ : state) {
        std::vector<boost::shared_ptr<l3::RouteTableMsg>> out;
        exporter.UpdateRouteTable(targets, out);
        if (out.size() != 1 || out[0]->routes_size() != routes) state.SkipWithError("not every route was pulled");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * routes);
}

void SetUuidField(const std::string& text, quorin::pyr::UuidMsg* msg) {
    uint64_t hi = 0;
    uint64_t lo = 0;
    int digits = 0;
    for (char c : text) {
        if (c == '-') continue;
        const uint64_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        uint64_t& half = digits++ < 16 ? hi : lo;
        half = half << 4 | digit;
    }
    msg->set_hi(hi);
    msg->set_lo(lo);
}

void BM_RoutePullFloor(benchmark::State& state) {
    const int routes = static_cast<int>(state.range(0));
    const RoutingHost& host = TheHost(routes);
    const std::string& router = host.routing.routers[0].id;
    for (auto _ : state) {
        auto table = boost::make_shared<l3::RouteTableMsg>();
        table->set_timestamp(time(nullptr));
        SetUuidField(router, table->mutable_logical_router_id());
        LrtRecordList* list = nullptr;
        LRTQRK_GetRoutes(router.c_str(), &list);
        for (int i = 0; i < list->count; ++i) {
            const uint8_t* record = list->records + static_cast<size_t>(i) * LRTQRK_ROUTE_SIZE;
            char address[INET_ADDRSTRLEN];
            in_addr in{pyr::LoadField<uint32_t>(record)};
            inet_ntop(AF_INET, &in, address, sizeof address);
            const std::string network =
                std::string(address) + "/" + std::to_string(__builtin_popcount(pyr::LoadField<uint32_t>(record + 4)));
            const uint32_t flags = pyr::LoadField<uint32_t>(record + 8);
            for (int h = 0; h < record[17]; ++h) {
                const uint8_t* hop = record + LRTQRK_ROUTE_HOPS_OFFSET + static_cast<size_t>(h) * LRTQRK_ROUTE_HOP_SIZE;
                char next[INET_ADDRSTRLEN];
                in.s_addr = pyr::LoadField<uint32_t>(hop);
                inet_ntop(AF_INET, &in, next, sizeof next);
                const char* lrp = reinterpret_cast<const char*>(hop + LRTQRK_ROUTE_HOP_LRP_OFFSET);
                l3::RouteEntryMsg* entry = table->add_routes();
                entry->set_route_type((flags & 0x10) != 0 ? "CONNECTED" : "USER");
                entry->set_network(network);
                entry->set_next_hop(next);
                SetUuidField(std::string(lrp, strnlen(lrp, LRTQRK_ROUTE_HOP_SIZE - LRTQRK_ROUTE_HOP_LRP_OFFSET)),
                             entry->mutable_logical_router_port());
            }
        }
        LRTQRK_ReleaseRoutes(list);
        uint8_t* v6 = nullptr;
        int32_t v6Count = 0;
        LRTQRK_GetRoutesv6(router.c_str(), &v6, &v6Count);
        std::free(v6);
        if (table->routes_size() != routes) state.SkipWithError("not every route was pulled");
        benchmark::DoNotOptimize(table);
    }
    state.SetItemsProcessed(state.iterations() * routes);
}

void BM_LifStatsPoll(benchmark::State& state) {
    const int lifs = static_cast<int>(state.range(0));
    TheHost(lifs);
    L3Exporter exporter(nullptr, boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());
    for (auto _ : state) {
        state.PauseTiming();
        // Sized for the poll, as the floor's vectors are; the daemon's store outlives the poll (it is sent after),
        // so on both sides the output is dropped outside the timing.
        auto store = boost::make_shared<pyr::test::RecordingStatsStore>();
        store->targets.reserve(static_cast<size_t>(lifs));
        state.ResumeTiming();
        exporter.UpdatePollStatistics(PollStatType::SUMMATION, store);
        if (store->targets.size() != static_cast<size_t>(lifs)) state.SkipWithError("not every port was reported");
        benchmark::DoNotOptimize(store);
        state.PauseTiming();
        store.reset();
        pyr::sim::ClearLrtLifReads();  // the stand-in's record of reads, for tests
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * lifs);
}

uint64_t Counter(const uint8_t* record, size_t offset) { return pyr::LoadField<uint64_t>(record + offset); }

// The floor's poll into `store`: every LIF of every router (the module's library called directly) given its target,
// and a placed LIF's six values added to it, the first LIF of a router given a target read uncached.
void FloorLifPoll(pyr::smartnic::demux::SNDemuxUtil& demux, IStatsStoreFactory& store) {
    LrtRecordList* routers = nullptr;
    LRTQRK_GetInstances(nullptr, 0, &routers);
    std::vector<int64_t> values(6);
    for (int r = 0; r < routers->count; ++r) {
        const std::string router =
            pyr::ReadFixedText(routers->records + r * LRTQRK_INSTANCE_SIZE, LRTQRK_INSTANCE_SIZE);
        LrtRecordList* list = nullptr;
        LRTQRK_GetLifs(router.c_str(), &list);
        bool cached = false;
        for (int i = 0; i < list->count; ++i) {
            const std::string lif = pyr::ReadFixedText(list->records + i * LRTQRK_LIF_SIZE, LRTQRK_LIF_SIZE);
            boost::shared_ptr<ITargetStatsStore> target = store.GetTargetStatsStore(1, lif, "");
            if (!target) continue;
            const bool uncached = !cached;
            cached = true;
            if (!pyr::bench::ActiveOnThisSmartNic(demux, 5, lif)) continue;
            void* record = nullptr;
            if (uncached ? LRTQRK_GetLifStats(router.c_str(), lif.c_str(), &record)
                         : LRTQRK_GetLifStatsCached(router.c_str(), lif.c_str(), &record))
                continue;
            const auto* b = static_cast<const uint8_t*>(record);
            values[0] = static_cast<int64_t>(Counter(b, 36) + Counter(b, 116) + Counter(b, 148));
            values[1] = static_cast<int64_t>(Counter(b, 164));
            values[2] = static_cast<int64_t>(Counter(b, 28) + Counter(b, 108) + Counter(b, 140));
            values[3] = static_cast<int64_t>(Counter(b, 68) + Counter(b, 132));
            values[4] = static_cast<int64_t>(Counter(b, 12));
            values[5] = static_cast<int64_t>(Counter(b, 60) + Counter(b, 124));
            target->AddStats(values, false);
            LRTQRK_ReleaseStats(record);
        }
        LRTQRK_ReleaseLifs(list, list->count);
    }
    LRTQRK_ReleaseInstances(routers, routers->count);
}

// The same targets asked for in the same order, with the same vectors and errors.
bool SameTargets(const pyr::test::RecordingStatsStore& a, const pyr::test::RecordingStatsStore& b) {
    if (a.targets.size() != b.targets.size() || a.parents != b.parents) return false;
    auto other = b.targets.begin();
    for (const auto& [key, target] : a.targets) {
        if (other->first != key || other->second->vectors != target->vectors ||
            other->second->errors != target->errors || other->second->accumulated != target->accumulated)
            return false;
        ++other;
    }
    return true;
}

void BM_LifStatsPollFloor(benchmark::State& state) {
    const int lifs = static_cast<int>(state.range(0));
    TheHost(lifs);
    pyr::smartnic::demux::SNDemuxUtil demux;
    {
        auto project = boost::make_shared<pyr::test::RecordingStatsStore>();
        L3Exporter(nullptr, boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>())
            .UpdatePollStatistics(PollStatType::SUMMATION, project);
        pyr::sim::ClearLrtLifReads();
        pyr::test::RecordingStatsStore floor;
        FloorLifPoll(demux, floor);
        pyr::sim::ClearLrtLifReads();
        if (floor.targets.size() != static_cast<size_t>(lifs) || !SameTargets(floor, *project)) {
            state.SkipWithError("the floor's store differs from the project's");
            return;
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        // As on the project's side: the store sized for the poll, and dropped outside the timing.
        auto store = boost::make_shared<pyr::test::RecordingStatsStore>();
        store->targets.reserve(static_cast<size_t>(lifs));
        state.ResumeTiming();
        FloorLifPoll(demux, *store);
        if (store->targets.size() != static_cast<size_t>(lifs)) state.SkipWithError("not every port was reported");
        benchmark::DoNotOptimize(store);
        state.PauseTiming();
        store.reset();
        pyr::sim::ClearLrtLifReads();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * lifs);
}

BENCHMARK(BM_RoutePull)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoutePullFloor)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LifStatsPoll)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LifStatsPollFloor)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
