// The simulated router module's record of port reads and the load balancer's record of requests: bounded, the
// newest kept in call order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/RecordBytes.h"
#include "platform/lrt/LrtQrk.h"
#include "platform/sim/SimHost.h"
#include "platform/tarnfw/TarnFW.h"
#include "platform/tarnfw/TarnLoadBalancer.h"

namespace {

// A status summary request of the load balancer that says `received` entries were read before.
void AskLoadBalancer(uint32_t received) {
    std::vector<uint8_t> buffer(25613, 0);
    pyr::StoreField<uint32_t>(buffer.data(), 12);
    pyr::StoreField<uint32_t>(buffer.data() + 4, static_cast<uint32_t>(buffer.size()));
    pyr::StoreField<uint32_t>(buffer.data() + 9, received);
    uint8_t header[20] = {};
    pyr::StoreField<uint32_t>(header, pyr::tarnfw::kLoadBalancerCommand);
    pyr::StoreField<uint32_t>(header + 8, static_cast<uint32_t>(buffer.size()));
    pyr::StoreField<uint64_t>(header + 12, reinterpret_cast<uintptr_t>(buffer.data()));
    ASSERT_EQ(FW_Ioctl(pyr::tarnfw::kLoadBalancerCommand, header), 0);
}

void ReadLif(uint32_t i) {
    void* record = nullptr;
    LRTQRK_GetLifStats("no-such-router", ("lif-" + std::to_string(i)).c_str(), &record);
    LRTQRK_ReleaseStats(record);
}

struct StandIn {
    const char* name;
    size_t kept;
    std::function<void()> clear;
    std::function<void(uint32_t)> call;                  // the i-th call, told apart by i
    std::function<std::string(uint32_t)> idOf;           // what identifies the i-th call in the record
    std::function<std::vector<std::string>()> recorded;  // what identifies each recorded call, in order
};

TEST(StandInRecordTest, TheNewestCallsAreKeptInCallOrder) {
    pyr::sim::SimHost::Instance().Reset();
    const std::vector<StandIn> standIns = {
        {"router module", pyr::sim::kLrtLifReadsKept, pyr::sim::ClearLrtLifReads, ReadLif,
         [](uint32_t i) { return "lif-" + std::to_string(i); },
         [] {
             std::vector<std::string> ids;
             for (const auto& read : pyr::sim::LrtLifReads()) ids.push_back(read.first);
             return ids;
         }},
        {"load balancer", pyr::tarnfw::kLbRequestsKept, pyr::tarnfw::ClearLbRequests, AskLoadBalancer,
         [](uint32_t i) { return std::to_string(i); },
         [] {
             std::vector<std::string> ids;
             for (const auto& request : pyr::tarnfw::LbRequests()) ids.push_back(std::to_string(request.received));
             return ids;
         }},
    };
    for (const StandIn& s : standIns) {
        SCOPED_TRACE(s.name);
        // Fewer calls than the bound: every one, in order.
        s.clear();
        for (uint32_t i = 0; i < 3; ++i) s.call(i);
        EXPECT_EQ(s.recorded(), (std::vector<std::string>{s.idOf(0), s.idOf(1), s.idOf(2)}));
        // Past the bound: the newest `kept`, the oldest dropped first.
        s.clear();
        const uint32_t calls = static_cast<uint32_t>(s.kept) + 5;
        for (uint32_t i = 0; i < calls; ++i) s.call(i);
        std::vector<std::string> newest;
        for (uint32_t i = 5; i < calls; ++i) newest.push_back(s.idOf(i));
        EXPECT_EQ(s.recorded(), newest);
        s.clear();
        EXPECT_TRUE(s.recorded().empty());
    }
    pyr::sim::SimHost::Instance().Reset();
}

}  // namespace
