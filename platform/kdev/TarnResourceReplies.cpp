#include <cerrno>
#include <cstring>

#include "platform/kdev/DeviceBytes.h"
#include "platform/kdev/TarnDevice.h"

// The firewall module's resource commands: 29 puts its CPU use in percent at byte 2 of an 8-byte buffer; 37
// fills the caller's heap slots (12 of 5056 bytes after a 16-byte head, each with up to 44 pools of 80 bytes)
// and writes back how many heaps, and per heap how many pools, it filled.
namespace pyr::kdev {
namespace {

constexpr uint32_t kCpuReplyLength = 8;
constexpr uint32_t kSessionHeadBytes = 16;
constexpr uint32_t kHeapSlotBytes = 5056;
constexpr uint32_t kPoolBytes = 80;
constexpr size_t kHeapNameWidth = 36;
constexpr size_t kPoolNameWidth = 36;

using bytes::Fail;
using bytes::Load;
using bytes::Store;

void PutName(uint8_t* at, size_t width, const std::string& name) {
    std::memset(at, 0, width);
    std::memcpy(at, name.data(), std::min(name.size(), width - 1));
}

}  // namespace

int TarnCpuReply(const sim::FirewallState& state, uint8_t*, uint8_t* data, uint32_t length) {
    if (length < kCpuReplyLength) {
        return Fail(EINVAL);
    }
    data[2] = state.resources.cpuPercent;
    return 0;
}

int TarnSessionReply(const sim::FirewallState& state, uint8_t*, uint8_t* data, uint32_t length) {
    if (length < kSessionHeadBytes || Load<uint32_t>(data + 4) != length) {
        return Fail(EINVAL);
    }
    const sim::FirewallResources& resources = state.resources;
    uint32_t slots = Load<uint32_t>(data + 12);
    uint32_t fit = (length - kSessionHeadBytes) / kHeapSlotBytes;
    uint32_t filled = 0;
    for (const sim::FirewallHeap& heap : resources.heaps) {
        if (filled == slots || filled == fit) {
            break;
        }
        uint8_t* slot = data + kSessionHeadBytes + static_cast<size_t>(filled) * kHeapSlotBytes;
        PutName(slot + 8, kHeapNameWidth, heap.name);
        uint32_t poolSlots = Load<uint32_t>(slot + 44);
        uint32_t pools = 0;
        for (const sim::FirewallPool& pool : heap.pools) {
            if (pools == poolSlots || 48 + (pools + 1) * kPoolBytes > kHeapSlotBytes) {
                break;
            }
            uint8_t* entry = slot + 48 + static_cast<size_t>(pools) * kPoolBytes;
            PutName(entry + 4, kPoolNameWidth, pool.name);
            Store<int32_t>(entry + 40, pool.maxEntries);
            Store<uint64_t>(entry + 48, pool.currentEntries);
            ++pools;
        }
        Store<uint32_t>(slot + 44, resources.claimedPools != 0 ? resources.claimedPools : pools);
        ++filled;
    }
    Store<uint32_t>(data + 12, resources.claimedHeaps != 0 ? resources.claimedHeaps : filled);
    return 0;
}

}  // namespace pyr::kdev
