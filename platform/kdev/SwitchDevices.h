#pragma once

#include "platform/kdev/Kdev.h"

namespace pyr::kdev {

// The hypervisor's control-path device over the switching section of the simulated host. Every command takes a
// 16-byte request {u32 argument, u32 buffer length, u64 buffer address} and equals the ioctl request:
//   2  u32: the number of portsets;
//   3  u32 count, then 128-byte portset names: writes the host's count and as many names as were asked for;
//   4  the 136-byte team header {char[128] portset, u32 uplinks, u32 LAGs}: the portset's two counts;
//   5  the header, then 36-byte uplink records {u32 link state, char[32] pNIC}, then 1,101-byte LAG records
//      {u32 state, u32, u32 members, char[65] name, 32 x char[32] members}, as many as the header asked for and
//      the buffer holds, LAGs right after the uplinks written; the header gets the portset's counts;
//   16 u32: the number of uplink alias records;
//   17 u32 count, then 1,237-byte alias records {pNIC name at 116, uplink port name at 1,156 (81 bytes)}: as
//      many as were asked for and exist; the count becomes the number written.
// Counts written back are the host's (plus the section's faults), so a reply may claim more than it holds.
class TqdDevice : public Device {
public:
    static constexpr const char* kPath = "/tqfs/devices/char/qrkdriver/tqd";

    int OpenError() override;
    int Ioctl(unsigned long request, void* arg) override;
};

// The virtual-switch device. Command 4111 takes {u32 input length, u32 output length, u64 input, u64 output}:
// the input holds a portset name in its first 128 bytes; the one output byte becomes 1 when the portset is a
// distributed switch, else 0.
class VswitchDevice : public Device {
public:
    static constexpr const char* kPath = "/tqfs/devices/char/qrkdriver/vswitch";

    int OpenError() override;
    int Ioctl(unsigned long request, void* arg) override;
};

}  // namespace pyr::kdev
