#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/base/RecordBytes.h"

// Records of the control-path and virtual-switch devices, by their offsets.
namespace tqd {

constexpr uint32_t kCountPortsets = 2;
constexpr uint32_t kListPortsets = 3;
constexpr uint32_t kCountTeam = 4;
constexpr uint32_t kListTeam = 5;
constexpr uint32_t kCountUplinkAliases = 16;
constexpr uint32_t kListUplinkAliases = 17;
constexpr uint32_t kVsIoCmdGetIsVswitch = 4111;

constexpr size_t kPortsetNameSize = 128;
constexpr size_t kTeamHeaderSize = 136;
constexpr size_t kUplinkRecordSize = 36;
constexpr size_t kLagRecordSize = 1101;
constexpr size_t kLagMemberSlots = 32;
constexpr size_t kLagMemberNameSize = 32;
constexpr size_t kUplinkAliasRecordSize = 1237;
constexpr size_t kVswitchInputSize = 268;

// {u32 command argument, u32 buffer length, u64 buffer address}.
struct TqdIoctlRequest {
    uint8_t bytes[16] = {};
    TqdIoctlRequest(void* buffer, uint32_t length) {
        pyr::StoreField<uint32_t>(bytes + 4, length);
        pyr::StoreField<uint64_t>(bytes + 8, reinterpret_cast<uintptr_t>(buffer));
    }
};

// {u32 input length, u32 output length, u64 input address, u64 output address}.
struct VswitchIoctlRequest {
    uint8_t bytes[24] = {};
    VswitchIoctlRequest(void* input, uint32_t inputLength, void* output, uint32_t outputLength) {
        pyr::StoreField<uint32_t>(bytes, inputLength);
        pyr::StoreField<uint32_t>(bytes + 4, outputLength);
        pyr::StoreField<uint64_t>(bytes + 8, reinterpret_cast<uintptr_t>(input));
        pyr::StoreField<uint64_t>(bytes + 16, reinterpret_cast<uintptr_t>(output));
    }
};

// A LAG as the device reports it: {u32 state (1 degraded, 2 up, else down), u32, u32 member count,
// char[65] name, 32 x char[32] member pNIC names}, kept whole.
struct TqdLagRecord {
    uint8_t bytes[kLagRecordSize] = {};

    uint32_t State() const { return pyr::LoadField<uint32_t>(bytes); }
    uint32_t MemberCount() const { return pyr::LoadField<uint32_t>(bytes + 8); }
    std::string Name() const { return pyr::ReadFixedText(bytes + 12, 65); }
    std::string Member(size_t slot) const {
        return pyr::ReadFixedText(bytes + 77 + slot * kLagMemberNameSize, kLagMemberNameSize);
    }
};

}  // namespace tqd
