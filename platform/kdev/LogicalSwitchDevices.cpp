/*
 * Adds logical-switch requests to the control-path and virtual-switch devices: port statistics,
 * MAC learning and the MAC table. Each Ioctl passes requests it does not know to its base class,
 * then checks for a null argument and an injected fault before reading the block. The handlers
 * decode the block at fixed byte offsets, look the port up in the simulated switching state and
 * write into the buffer whose address the block carries.
 */
#include "platform/kdev/LogicalSwitchDevices.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/base/RecordBytes.h"
#include "platform/kdev/DeviceBytes.h"
#include "platform/sim/SimHost.h"

namespace pyr::kdev {
namespace {

using bytes::Fail;

// Blocks carry buffer addresses as 64-bit integers.
uint8_t* Address(const uint8_t* at) {
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(LoadField<uint64_t>(at)));
}

// A fault the switching section injects for the command, or 0.
int InjectedFault(unsigned long request) {
    std::shared_ptr<const sim::SwitchingState> switching = sim::SimHost::Instance().Switching();
    auto fault = switching->faults.ioctlErrno.find(static_cast<uint32_t>(request));
    return fault == switching->faults.ioctlErrno.end() ? 0 : fault->second;
}

// The block holds the record count at byte 0, the buffer length at byte 4 and the buffer address
// at byte 8. Records are both input and output: each names its port and receives that port's
// status and counters in place.
int PortStats(const uint8_t* request) {
    uint32_t records = LoadField<uint32_t>(request);
    uint32_t length = LoadField<uint32_t>(request + 4);
    uint8_t* buffer = Address(request + 8);
    if (buffer == nullptr) {
        return Fail(EFAULT);
    }
    // The product is taken in size_t, so a large count cannot wrap around and pass the length
    // check.
    if (records == 0 || records > LogicalTqdDevice::kMaxRecords ||
        static_cast<size_t>(records) * LogicalTqdDevice::kRecordSize > length) {
        return Fail(EINVAL);
    }
    std::shared_ptr<const sim::LogicalSwitchingState> state = sim::SimHost::Instance().LogicalSwitching();
    for (uint32_t i = 0; i < records; ++i) {
        uint8_t* record = buffer + i * LogicalTqdDevice::kRecordSize;
        const sim::LogicalSwitchPort* port = state->FindPort(FixedTextView(record + 48, 64), FixedTextView(record, 48));
        // An unknown port marks only its own record, whose counter bytes stay as the caller left
        // them; the request goes on and still succeeds.
        if (port == nullptr) {
            StoreField<uint32_t>(record + 112, LogicalTqdDevice::kUnknownPort);
            continue;
        }
        StoreField<uint32_t>(record + 112, port->controlPathStatus);
        // Counters follow the 4-byte status without padding, so they may be unaligned: counter 0
        // is at byte 116, counter 2 at 132.
        for (size_t f = 0; f < port->controlPath.size(); ++f) {
            StoreField<uint64_t>(record + 116 + 8 * f, port->controlPath[f]);
        }
    }
    return 0;
}

// A request of the virtual switch naming one port by DVS id and logical-port id.
struct PortRequest {
    const uint8_t* input = nullptr;
    uint8_t* output = nullptr;
    uint32_t outputLength = 0;
    // Held for as long as the request, because port points into this state.
    std::shared_ptr<const sim::LogicalSwitchingState> state;
    const sim::LogicalSwitchPort* port = nullptr;

    // 0, or -1 with errno for a bad block or a port the switch does not have.
    int Resolve(const uint8_t* block, uint32_t minOutput) {
        // Input length at byte 0, output length at byte 4, then the two buffer addresses at bytes
        // 8 and 16. Both lengths are checked before either buffer is touched.
        uint32_t inputLength = LoadField<uint32_t>(block);
        outputLength = LoadField<uint32_t>(block + 4);
        input = Address(block + 8);
        output = Address(block + 16);
        if (input == nullptr || output == nullptr) {
            return Fail(EFAULT);
        }
        if (inputLength < LogicalVswitchDevice::kInputSize || outputLength < minOutput) {
            return Fail(EINVAL);
        }
        state = sim::SimHost::Instance().LogicalSwitching();
        port = state->FindPortByLogicalId(FixedTextView(input, 64), FixedTextView(input + 128, 48));
        return port == nullptr ? Fail(ENOENT) : 0;
    }
};

int MacLearning(const uint8_t* block) {
    PortRequest request;
    if (request.Resolve(block, LogicalVswitchDevice::kMacLearningSize) != 0) {
        return -1;
    }
    // Clears the bytes that none of the three stores below covers, so they read as zero.
    std::memset(request.output, 0, LogicalVswitchDevice::kMacLearningSize);
    StoreField<uint32_t>(request.output + 8, request.port->macLearning8);
    StoreField<uint64_t>(request.output + 12, request.port->macLearning12);
    StoreField<uint64_t>(request.output + 20, request.port->macLearning20);
    return 0;
}

int MacTable(const uint8_t* block) {
    PortRequest request;
    // The minimum of 8 covers the header before the entries and keeps the subtraction from
    // outputLength below from wrapping.
    if (request.Resolve(block, 8) != 0) {
        return -1;
    }
    if (request.input[182] != 3) {
        return Fail(EINVAL);
    }
    const sim::LogicalSwitchPort& port = *request.port;
    // Only whole entries count; a remainder too small for one stays unwritten.
    size_t room = (request.outputLength - 8) / LogicalVswitchDevice::kMacEntrySize;
    size_t written = std::min(room, port.macTable.size());
    for (size_t i = 0; i < written; ++i) {
        uint8_t* entry = request.output + 8 + i * LogicalVswitchDevice::kMacEntrySize;
        std::memset(entry, 0, LogicalVswitchDevice::kMacEntrySize);
        std::memcpy(entry, port.macTable[i].mac.data(), 6);
        entry[6] = port.macTable[i].type;
    }
    // The count reports the table's size, not what was copied: with 5 entries and room for 3, 3
    // are written and 5 is stored, so a caller can tell that its buffer was too small. A non-zero
    // claimedMacEntries replaces it, whatever the table holds.
    uint32_t count = port.claimedMacEntries != 0 ? port.claimedMacEntries : static_cast<uint32_t>(port.macTable.size());
    StoreField<uint32_t>(request.output + 4, count);
    return 0;
}

}  // namespace

int LogicalTqdDevice::Ioctl(unsigned long request, void* arg) {
    if (request != kPortStats) {
        return TqdDevice::Ioctl(request, arg);
    }
    if (arg == nullptr) {
        return Fail(EFAULT);
    }
    if (int error = InjectedFault(request)) {
        return Fail(error);
    }
    return PortStats(static_cast<const uint8_t*>(arg));
}

int LogicalVswitchDevice::Ioctl(unsigned long request, void* arg) {
    if (request != kMacLearning && request != kMacTable) {
        return VswitchDevice::Ioctl(request, arg);
    }
    if (arg == nullptr) {
        return Fail(EFAULT);
    }
    if (int error = InjectedFault(request)) {
        return Fail(error);
    }
    const auto* block = static_cast<const uint8_t*>(arg);
    return request == kMacLearning ? MacLearning(block) : MacTable(block);
}

}  // namespace pyr::kdev
