// The simulated router module finds a LIF by its router and its own id, among many, as its library is asked.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/RecordBytes.h"
#include "platform/lrt/LrtQrk.h"
#include "platform/sim/SimHost.h"

namespace {

// Only the first counter is set, to a value that tells which LIF answered a lookup.
pyr::sim::RouterLif Lif(const std::string& id, uint64_t firstCounter) {
    pyr::sim::RouterLif lif;
    lif.id = id;
    lif.counters[0] = firstCounter;
    return lif;
}

TEST(RouterLifLookupTest, EachLifIsFoundUnderItsOwnRouterOnly) {
    pyr::sim::RoutingState routing;
    pyr::sim::Router big;
    big.id = "router-a";
    for (uint64_t i = 0; i < 300; ++i) big.lifs.push_back(Lif("lif-" + std::to_string(i), i));
    big.lifs.push_back(Lif("lif-7", 7777));  // a second LIF of the same id: the first one answers
    pyr::sim::Router small;
    small.id = "router-b";
    small.lifs.push_back(Lif("lif-0", 1000));
    routing.routers = {big, small};
    pyr::sim::SimHost::Instance().Reset();
    pyr::sim::SimHost::Instance().SetRouting(routing);

    struct Case {
        const char* router;
        std::string lif;
        int error;  // 0: found, with this first counter
        uint64_t firstCounter;
    };
    // "lif-0" exists under both routers with different counters, 0 and 1000, so a lookup that
    // ignored the router would fail one of the two. "lif-300" is one past the last id, and "lif-"
    // is a prefix of every id but equal to none.
    std::vector<Case> cases = {
        {"router-b", "lif-0", 0, 1000},   {"router-a", "lif-7", 0, 7},      {"router-a", "lif-300", ENOENT, 0},
        {"router-b", "lif-1", ENOENT, 0}, {"router-c", "lif-0", ENOENT, 0}, {"router-a", "lif-", ENOENT, 0},
    };
    for (uint64_t i = 0; i < 300; ++i) cases.push_back({"router-a", "lif-" + std::to_string(i), 0, i});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.router) + " " + c.lif);
        void* record = nullptr;
        // Cleared so that an ENOENT seen below was set by this call and not left by an earlier
        // case.
        errno = 0;
        const int status = LRTQRK_GetLifStats(c.router, c.lif.c_str(), &record);
        if (c.error == 0) {
            ASSERT_EQ(status, 0);
            // The first counter starts at byte 4 of the record, which need not be an aligned
            // address for a uint64_t.
            EXPECT_EQ(pyr::LoadField<uint64_t>(static_cast<const uint8_t*>(record) + 4), c.firstCounter);
        } else {
            EXPECT_NE(status, 0);
            EXPECT_EQ(errno, c.error);
        }
        LRTQRK_ReleaseStats(record);
    }
    // The lookups above were recorded in a process-wide list, which would otherwise carry over
    // into later tests.
    pyr::sim::ClearLrtLifReads();
    pyr::sim::SimHost::Instance().Reset();
}

}  // namespace
