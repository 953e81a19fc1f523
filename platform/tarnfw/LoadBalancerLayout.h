#pragma once

#include <cstddef>
#include <cstdint>

// The byte layout of command 44's buffers (described in TarnLoadBalancer.h), shared by the module that fills them
// and the exporter that reads them. Offsets are from the payload, which follows the buffer's 8-byte header.
namespace pyr::tarnfw::lb {

constexpr int kCommand = 44;
constexpr size_t kRequestHeader = 20;  // {u32 command, u32 status, u32 length, u64 buffer}
constexpr size_t kBufferHeader = 8;    // {u32 sub-command, u32 length}

// Status (sub-command 12).
constexpr uint32_t kStatusSubCommand = 12;
constexpr size_t kStatusPayload = 25605;
constexpr size_t kServiceEntries = 5;
constexpr size_t kServiceEntry = 128;
constexpr uint32_t kMaxServiceEntries = 200;
constexpr size_t kPortEntries = 217;
constexpr size_t kPortEntry = 49;
constexpr uint32_t kMaxPortEntries = 518;
constexpr uint8_t kUuidGiven = 0x01;
constexpr uint8_t kUuidError = 0x04;
constexpr uint8_t kNotFound = 0x08;
constexpr uint8_t kNoMore = 0x10;

// Statistics (sub-commands 6, the record counts, and 7, the records).
constexpr uint32_t kStatsSizeSubCommand = 6;
constexpr uint32_t kStatsSubCommand = 7;
constexpr size_t kStatsFixed = 30141;
constexpr size_t kServiceText = 12;
constexpr size_t kObjectText = 76;
constexpr size_t kStatsFlags = 140;
constexpr size_t kVirtualServerCount = 157;
constexpr size_t kPoolCount = 161;
constexpr size_t kMemberCount = 165;
constexpr size_t kServiceCounters = 169;
constexpr uint8_t kServiceValid = 0x01;
constexpr uint8_t kObjectValid = 0x02;
constexpr uint8_t kVirtualServerQuery = 0x04;
constexpr uint8_t kPoolQuery = 0x08;
constexpr uint8_t kBadService = 0x40;
constexpr uint8_t kBadObject = 0x80;
constexpr size_t kVirtualServerRecord = 488;
constexpr size_t kPoolRecord = 225;
constexpr size_t kMemberRecord = 359;
constexpr uint8_t kLastMember = 0x02;

}  // namespace pyr::tarnfw::lb
