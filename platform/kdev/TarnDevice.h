#pragma once

#include <cstdint>

#include "platform/kdev/Kdev.h"
#include "platform/sim/SimFirewall.h"

namespace pyr::kdev {

// The firewall module's device over the firewall section of the simulated host. Every command takes a 20-byte
// request header {u32 command, u32 status, u32 data length, u64 data address} whose command equals the ioctl
// request: 20 counts a module's filters, 21 copies them, 22 counts (operation 1) and copies (operation 2) one
// filter's flow records, 15 carries a TARN request on a filter's rulesets and rules, 47 sets flow sampling,
// 29 reports the module's CPU use and 37 its heaps with their pools (TarnResourceReplies.cpp).
// Replies are written at the module's own offsets; the section's faults shape them.
// The resource replies: 0 or -1 with errno, as Ioctl.
int TarnCpuReply(const sim::FirewallState& state, uint8_t* header, uint8_t* data, uint32_t length);
int TarnSessionReply(const sim::FirewallState& state, uint8_t* header, uint8_t* data, uint32_t length);

class TarnDevice : public Device {
public:
    static constexpr const char* kPath = "/dev/pyr-tarn";

    int OpenError() override;
    int Ioctl(unsigned long request, void* arg) override;
};

}  // namespace pyr::kdev
