#pragma once

#include "platform/kdev/Kdev.h"

namespace pyr::kdev {

// The firewall module's device over the firewall section of the simulated host. Every command takes a 20-byte
// request header {u32 command, u32 status, u32 data length, u64 data address} whose command equals the ioctl
// request: 20 counts a module's filters, 21 copies them, 22 counts (operation 1) and copies (operation 2) one
// filter's flow records, 15 carries a TARN request on a filter's rulesets and rules, 47 sets flow sampling.
// Replies are written at the module's own offsets; the section's faults shape them.
class TarnDevice : public Device {
public:
    static constexpr const char* kPath = "/dev/pyr-tarn";

    int OpenError() override;
    int Ioctl(unsigned long request, void* arg) override;
};

}  // namespace pyr::kdev
