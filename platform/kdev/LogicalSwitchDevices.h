#pragma once

#include "platform/kdev/SwitchDevices.h"

namespace pyr::kdev {

// The layer-2 commands of the two switching devices, over the logical-switching section of the simulated host;
// every other command is the base device's. Served at the base devices' paths and at "/dev/tqd" and
// "/dev/vswitch".

// Command 1 takes {u32 records, u32 buffer length, u64 buffer}: the buffer holds that many 552-byte port records
// {char[48] DVS port id, char[64] DVS id at 48, u32 status at 112, counters from 116}; for each, the device
// writes the status (2 for a port it does not have) and, for a port it has, its 16 u64 fields at 116, ..., 236.
// 1 to 16 records, within the buffer length.
class LogicalTqdDevice : public TqdDevice {
public:
    static constexpr const char* kL2Path = "/dev/tqd";
    static constexpr unsigned long kPortStats = 1;
    static constexpr size_t kRecordSize = 552;
    static constexpr uint32_t kMaxRecords = 16;
    static constexpr uint32_t kUnknownPort = 2;

    int Ioctl(unsigned long request, void* arg) override;
};

// Commands 4124 (MAC learning) and 4121 (MAC table) take {u32 input length, u32 output length, u64 input,
// u64 output}; the 268-byte input names the port by DVS id (64 bytes at 0) and logical-port id (48 bytes at 128).
//   4124: the 52-byte output gets the u32 at 8 and the u64s at 12 and 20 of the port's MAC learning;
//   4121: the input's byte 182 is 3; the output gets the entry count at 4 and from 8 the 86-byte entries
//         {MAC at 0, type at 6}, as many as it holds; the count may claim more (the section's claimedMacEntries).
// A port the switch does not have fails with ENOENT.
class LogicalVswitchDevice : public VswitchDevice {
public:
    static constexpr const char* kL2Path = "/dev/vswitch";
    static constexpr unsigned long kMacLearning = 4124;
    static constexpr unsigned long kMacTable = 4121;
    static constexpr uint32_t kInputSize = 268;
    static constexpr uint32_t kMacLearningSize = 52;
    static constexpr size_t kMacEntrySize = 86;

    int Ioctl(unsigned long request, void* arg) override;
};

}  // namespace pyr::kdev
