/*
 * Answers the ioctls of the two switching devices from the simulated host's switching state. Each
 * Ioctl checks the request pointer, takes a shared pointer to the state, lets an injected errno
 * end the call, and only then looks at the addresses the request carries. The count and list
 * helpers write straight into the caller's buffer and return 0, or -1 with errno set. In the list
 * commands one field carries the asked-for number in and the reported number out, so it has to be
 * read before the reply overwrites it.
 */
#include "platform/kdev/SwitchDevices.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/base/RecordBytes.h"
#include "platform/kdev/DeviceBytes.h"
#include "platform/sim/SimHost.h"

namespace pyr::kdev {
namespace {

using bytes::Fail;
using bytes::Load;
using bytes::Store;

using sim::SwitchingState;
using sim::SwitchPortset;

// Both the stride of the portset name list and the width of the name that opens a team or
// virtual-switch request.
constexpr size_t kNameSize = 128;
constexpr size_t kTeamHeaderSize = 136;
constexpr size_t kUplinkRecordSize = 36;
// The name at 12 takes 65 bytes, so the member slots start at 77, and 77 + 32 * 32 = 1101.
constexpr size_t kLagRecordSize = 1101;
constexpr size_t kLagMemberSlots = 32;
constexpr size_t kAliasRecordSize = 1237;
constexpr size_t kVswitchInputSize = 268;

std::shared_ptr<const SwitchingState> Switching() { return sim::SimHost::Instance().Switching(); }

// A buffer of the request, or null when it is not given.
uint8_t* Buffer(const uint8_t* request, uint32_t& length) {
    // The length is set even when the address is null, so callers test the returned pointer, not
    // the length.
    length = Load<uint32_t>(request + 4);
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(Load<uint64_t>(request + 8)));
}

int CountPortsets(const SwitchingState& state, uint8_t* buffer, uint32_t length) {
    if (length < 4) {
        return Fail(EINVAL);
    }
    // The plain count: the extraPortsets fault is added by the list command only, so the two
    // commands can disagree.
    Store<uint32_t>(buffer, static_cast<uint32_t>(state.portsets.size()));
    return 0;
}

int ListPortsets(const SwitchingState& state, uint8_t* buffer, uint32_t length) {
    if (length < 4) {
        return Fail(EINVAL);
    }
    size_t asked = Load<uint32_t>(buffer);
    // The leading u32 is not room for names: with a length of 300 and 5 names asked for, (300 - 4)
    // / 128 leaves room for 2.
    size_t room = std::min<size_t>(asked, (length - 4) / kNameSize);
    size_t written = std::min(room, state.portsets.size());
    for (size_t i = 0; i < written; ++i) {
        uint8_t* name = buffer + 4 + i * kNameSize;
        std::memset(name, 0, kNameSize);
        WriteFixedText(name, kNameSize, state.portsets[i].name);
    }
    // Reports the host's total, not the names written, so a caller with too little room can tell
    // that names are left.
    Store<uint32_t>(buffer, static_cast<uint32_t>(state.portsets.size()) + state.faults.extraPortsets);
    return 0;
}

// Sets errno itself, EINVAL for a short buffer and ENOENT for an unknown portset, so callers just
// return -1 on null.
const SwitchPortset* HeaderPortset(const SwitchingState& state, const uint8_t* buffer, uint32_t length) {
    if (length < kTeamHeaderSize) {
        errno = EINVAL;
        return nullptr;
    }
    const SwitchPortset* portset = state.FindPortset(ReadFixedText(buffer, kNameSize));
    if (portset == nullptr) {
        errno = ENOENT;
    }
    return portset;
}

void PutTeamCounts(const SwitchPortset& portset, uint8_t* buffer, uint32_t extraUplinks, uint32_t extraLags) {
    Store<uint32_t>(buffer + 128, static_cast<uint32_t>(portset.uplinks.size()) + extraUplinks);
    Store<uint32_t>(buffer + 132, static_cast<uint32_t>(portset.lags.size()) + extraLags);
}

void PutLag(uint8_t* record, const sim::SwitchLag& lag) {
    // Clearing first leaves the u32 at 4 zero and the unused member slots empty.
    std::memset(record, 0, kLagRecordSize);
    Store<uint32_t>(record, lag.state);
    // A nonzero claimedMembers replaces the count alone; the names written below still come from
    // the real list, up to 32 of them.
    uint32_t members = lag.claimedMembers != 0 ? lag.claimedMembers : static_cast<uint32_t>(lag.members.size());
    Store<uint32_t>(record + 8, members);
    WriteFixedText(record + 12, 65, lag.name);
    for (size_t m = 0; m < lag.members.size() && m < kLagMemberSlots; ++m) {
        WriteFixedText(record + 77 + m * 32, 32, lag.members[m]);
    }
}

int CountTeam(const SwitchingState& state, uint8_t* buffer, uint32_t length) {
    const SwitchPortset* portset = HeaderPortset(state, buffer, length);
    if (portset == nullptr) {
        return -1;
    }
    PutTeamCounts(*portset, buffer, 0, 0);
    return 0;
}

int ListTeam(const SwitchingState& state, uint8_t* buffer, uint32_t length) {
    const SwitchPortset* portset = HeaderPortset(state, buffer, length);
    if (portset == nullptr) {
        return -1;
    }
    // Both numbers are read now because PutTeamCounts later writes the reply's counts over them.
    size_t askedUplinks = Load<uint32_t>(buffer + 128);
    size_t askedLags = Load<uint32_t>(buffer + 132);
    size_t at = kTeamHeaderSize;
    size_t uplinks = std::min(askedUplinks, portset->uplinks.size());
    // The offset runs on into the LAG loop, so LAGs follow the last uplink written. With a length
    // of 200 one uplink fits (136 + 36 = 172), a second would end at 208, and no LAG fits.
    for (size_t i = 0; i < uplinks && at + kUplinkRecordSize <= length; ++i, at += kUplinkRecordSize) {
        std::memset(buffer + at, 0, kUplinkRecordSize);
        Store<uint32_t>(buffer + at, portset->uplinks[i].linkUp ? 1 : 0);
        WriteFixedText(buffer + at + 4, 32, portset->uplinks[i].pnic);
    }
    size_t lags = std::min(askedLags, portset->lags.size());
    for (size_t i = 0; i < lags && at + kLagRecordSize <= length; ++i, at += kLagRecordSize) {
        PutLag(buffer + at, portset->lags[i]);
    }
    PutTeamCounts(*portset, buffer, state.faults.extraUplinks, state.faults.extraLags);
    return 0;
}

int CountAliases(const SwitchingState& state, uint8_t* buffer, uint32_t length) {
    if (length < 4) {
        return Fail(EINVAL);
    }
    Store<uint32_t>(buffer, static_cast<uint32_t>(state.uplinkAliases.size()) + state.faults.extraAliases);
    return 0;
}

int ListAliases(const SwitchingState& state, uint8_t* buffer, uint32_t length) {
    if (length < 4) {
        return Fail(EINVAL);
    }
    size_t asked = Load<uint32_t>(buffer);
    // The smallest of three limits wins: a length of 2478 holds (2478 - 4) / 1237 = 2 records,
    // however many are asked for or exist.
    size_t written = std::min({asked, (length - 4) / kAliasRecordSize, state.uplinkAliases.size()});
    for (size_t i = 0; i < written; ++i) {
        uint8_t* record = buffer + 4 + i * kAliasRecordSize;
        std::memset(record, 0, kAliasRecordSize);
        WriteFixedText(record + 116, 116, state.uplinkAliases[i].pnic);
        WriteFixedText(record + 1156, 81, state.uplinkAliases[i].uplinkPort);
    }
    // Unlike the other lists, this one reports what it wrote, without extraAliases.
    Store<uint32_t>(buffer, static_cast<uint32_t>(written));
    return 0;
}

// Returns 0 when no fault is set for the request, which callers take as "go on".
int InjectedFault(const SwitchingState& state, unsigned long request) {
    auto fault = state.faults.ioctlErrno.find(static_cast<uint32_t>(request));
    return fault == state.faults.ioctlErrno.end() ? 0 : fault->second;
}

}  // namespace

int TqdDevice::OpenError() { return Switching()->faults.tqdOpenErrno; }

int TqdDevice::Ioctl(unsigned long request, void* arg) {
    if (arg == nullptr) {
        return Fail(EFAULT);
    }
    std::shared_ptr<const SwitchingState> state = Switching();
    // Tested before the buffer address, so an injected errno wins over the EFAULT of a null
    // buffer.
    if (int error = InjectedFault(*state, request)) {
        return Fail(error);
    }
    uint32_t length = 0;
    uint8_t* buffer = Buffer(static_cast<const uint8_t*>(arg), length);
    if (buffer == nullptr) {
        return Fail(EFAULT);
    }
    switch (request) {
        case 2:
            return CountPortsets(*state, buffer, length);
        case 3:
            return ListPortsets(*state, buffer, length);
        case 4:
            return CountTeam(*state, buffer, length);
        case 5:
            return ListTeam(*state, buffer, length);
        case 16:
            return CountAliases(*state, buffer, length);
        case 17:
            return ListAliases(*state, buffer, length);
        default:
            return Fail(ENOTTY);
    }
}

int VswitchDevice::OpenError() { return Switching()->faults.vswitchOpenErrno; }

int VswitchDevice::Ioctl(unsigned long request, void* arg) {
    if (arg == nullptr) {
        return Fail(EFAULT);
    }
    std::shared_ptr<const SwitchingState> state = Switching();
    if (int error = InjectedFault(*state, request)) {
        return Fail(error);
    }
    if (request != 4111) {
        return Fail(ENOTTY);
    }
    const auto* block = static_cast<const uint8_t*>(arg);
    uint32_t inputLength = Load<uint32_t>(block);
    uint32_t outputLength = Load<uint32_t>(block + 4);
    const auto* input = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(Load<uint64_t>(block + 8)));
    auto* output = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(Load<uint64_t>(block + 16)));
    if (input == nullptr || output == nullptr) {
        return Fail(EFAULT);
    }
    if (inputLength < kVswitchInputSize || outputLength < 1) {
        return Fail(EINVAL);
    }
    // An unknown portset is no error here: it gets the same 0 as one that is not distributed.
    const SwitchPortset* portset = state->FindPortset(ReadFixedText(input, kNameSize));
    *output = portset != nullptr && portset->distributed ? 1 : 0;
    return 0;
}

}  // namespace pyr::kdev
