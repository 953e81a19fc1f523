/*
 * Serves the firewall library's calls from the simulated host's firewall state. Each call that can
 * fail asks Fault first, so a configured result or exception comes before any argument check. The
 * filter calls then check the handle against the one static object and look the filter up by its
 * identity block, while FW_Ioctl passes commands on to the simulated device or to the load
 * balancer module.
 */
#include "platform/tarnfw/TarnFW.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/kdev/Kdev.h"
#include "platform/kdev/TarnDevice.h"
#include "platform/sim/SimHost.h"
#include "platform/tarnfw/TarnFWException.h"
#include "platform/tarnfw/TarnLoadBalancer.h"

namespace {

using pyr::sim::FirewallFaults;
using pyr::sim::FirewallFilter;
using pyr::sim::SimHost;

constexpr size_t kKifStatsSize = 2044;
constexpr size_t kDropCountersOffset = 1632;

// The library's own handle; its address is all the daemon sees.
struct LibHandle {
    int unused = 0;
} libHandle;

// The result a test set for the call (0 when none); throws when it asked for an exception.
int Fault(const char* call) {
    auto firewall = SimHost::Instance().Firewall();
    auto it = firewall->faults.library.find(call);
    if (it == firewall->faults.library.end()) {
        return 0;
    }
    // The lookup is by the exact function name, and a result of 0 without a throw kind behaves as
    // if there were no fault.
    const FirewallFaults::LibraryFault& fault = it->second;
    std::string text = std::string(call) + " failed";
    switch (fault.throwKind) {
        case FirewallFaults::kTarnFW:
            throw TarnFirewall::CTarnFWException(text, fault.result);
        case FirewallFaults::kOutOfMemory:
            throw TarnFirewall::COutOfMemoryException(text, fault.result);
        case FirewallFaults::kStd:
            throw std::runtime_error(text);
        case FirewallFaults::kUnknown:
            // Throws a bare int, which a handler for std::exception does not catch.
            throw fault.result;
        case FirewallFaults::kNoThrow:
            break;
    }
    return fault.result;
}

// The pointer returned points into `state`, so the caller must hold its snapshot for as long as it
// uses the filter.
const FirewallFilter* FindFilter(const pyr::sim::FirewallState& state, const void* identity) {
    const char* bytes = static_cast<const char*>(identity);
    // strnlen bounds the read because a name that fills its field has no terminating NUL.
    std::string name(bytes, strnlen(bytes, 64));
    std::string module(bytes + 64, strnlen(bytes + 64, 32));
    for (const FirewallFilter& filter : state.filters) {
        // The size test comes first because the module name is read straight from bytes 204 to 235
        // of the record.
        if (filter.record.size() >= 304 && filter.Name().substr(0, 64) == name &&
            std::string(filter.record.data() + 204, strnlen(filter.record.data() + 204, 32)) == module) {
            return &filter;
        }
    }
    return nullptr;
}

}  // namespace

void* FW_GetDefaultLibHandle() { return Fault("FW_GetDefaultLibHandle") != 0 ? nullptr : &libHandle; }

// The handle is a static object, so there is nothing to release.
void FW_Exit(void*) {}

int FW_GetKifStat(void* handle, const void* filterIdentity, void*, void* kifStats) {
    if (int result = Fault("FW_GetKifStat")) {
        return result;
    }
    if (handle != &libHandle || filterIdentity == nullptr || kifStats == nullptr) {
        return EINVAL;
    }
    auto firewall = SimHost::Instance().Firewall();
    const FirewallFilter* filter = FindFilter(*firewall, filterIdentity);
    if (filter == nullptr) {
        return ENOENT;
    }
    auto* block = static_cast<unsigned char*>(kifStats);
    std::memset(block, 0, kKifStatsSize);
    for (const auto& [code, counter] : filter->dropCounters) {
        // Counters are 8 bytes wide and must end inside the block: code 50 ends at 1632 + 408 =
        // 2040 and is written, while code 51 would end at 2048 and is left out.
        if (kDropCountersOffset + 8 * (code + 1) <= kKifStatsSize) {
            std::memcpy(block + kDropCountersOffset + 8 * code, &counter, sizeof counter);
        }
    }
    return 0;
}

int FW_SetL7CopyMode(void* handle, const void* filterIdentity, uint8_t mode) {
    if (int result = Fault("FW_SetL7CopyMode")) {
        return result;
    }
    if (handle != &libHandle || filterIdentity == nullptr) {
        return EINVAL;
    }
    auto firewall = SimHost::Instance().Firewall();
    const FirewallFilter* filter = FindFilter(*firewall, filterIdentity);
    if (filter == nullptr) {
        return ENOENT;
    }
    std::string name = filter->Name();
    // Nothing in the filter itself changes; the mode is noted among the host's firewall writes
    // under the filter's name, replacing an earlier one.
    SimHost::Instance().UpdateFirewallWrites(
        [&](pyr::sim::FirewallWrites& writes) { writes.l7CopyModes[name] = mode; });
    return 0;
}

int FW_Ioctl(int command, void* header) {
    if (int result = Fault("FW_Ioctl")) {
        errno = EIO;
        return result;
    }
    // The load balancer's command is the library's own, not the device's.
    if (command == pyr::tarnfw::kLoadBalancerCommand) {
        return pyr::tarnfw::LoadBalancerIoctl(header);
    }
    int fd = pyr::kdev::Open(pyr::kdev::TarnDevice::kPath, O_RDWR);
    if (fd < 0) {
        return -1;
    }
    int result = pyr::kdev::Ioctl(fd, static_cast<unsigned long>(command), header);
    // Saved because Close may change errno, and the caller needs the value that the ioctl left.
    int error = errno;
    pyr::kdev::Close(fd);
    errno = error;
    return result;
}
