/*
 * Reads filters, flows and rule counters from the firewall module and sets its copy and sampling
 * modes. The reads use device commands: a first request learns the counts, the shared transfer
 * buffer is sized from them, and a further request has the kernel fill it. Filter and flow records
 * are handed out as pointers into that buffer, whereas rule counters are added to the caller's
 * map. Filter statistics and the two mode settings go through the firewall library and do not open
 * the device. The mutex is held while the shared descriptor, buffer or library handle is in use.
 */
#include "dfw/TarnFlowIoctl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "dfw/DfwLog.h"
#include "platform/tarnfw/TarnFW.h"

namespace pyr::dfw {
namespace {

constexpr size_t kFilterIdentitySize = 100;
constexpr uint32_t kFilterBlockSize = 120;
constexpr uint32_t kFlowBlockSize = 335;
constexpr uint32_t kRuleBlockSize = 112;
constexpr uint32_t kSamplingBlockSize = 40;
constexpr const char* kModuleName = "quorin-kfw";

// Offsets of the flow data block.
constexpr size_t kFlowModule = 0;
constexpr size_t kFlowFilterName = 100;
constexpr size_t kFlowNibble = 199;
constexpr size_t kFlowOperation = 200;
constexpr size_t kFlowMarker = 203;
constexpr size_t kFlowReplySize = 205;
constexpr size_t kFlowReplyAddress = 209;
constexpr size_t kFlowGroups = 217;  // active, inactive, dropped: {count, -, attribute bytes, record bytes}
constexpr size_t kGroupSize = 16;

template <typename T>
void StoreUnaligned(unsigned char* at, T value) {
    // Fields may lie at odd offsets, such as the 64-bit reply address at byte 209 of the flow
    // block, so the value is copied bytewise instead of stored through a cast pointer.
    std::memcpy(at, &value, sizeof value);
}

// Copies a text into a field of `width` bytes, NUL-terminated within it.
void PutText(unsigned char* at, std::string_view text, size_t width) {
    // No NUL is written here: the last byte of the field stays untouched, so the block must be
    // zeroed beforehand. A longer text is cut, for example a 70-character filter name to 63
    // characters in a 64-byte field.
    std::memcpy(at, text.data(), std::min(text.size(), width - 1));
}

// Filter name (64 bytes) and module name (32 bytes) with the nibble 7 in byte 99.
void BuildFilterIdentity(const TarnFilterRecord& filter, unsigned char* block) {
    // Callers may pass an uninitialised array; clearing it supplies the terminators PutText relies
    // on.
    std::memset(block, 0, kFilterIdentitySize);
    PutText(block, filter.Name(), 64);
    PutText(block + 64, filter.ModuleName(), 32);
    block[99] = 7;
}

void LogInvalidArguments(int line) { DFW_LOG_ERROR("QEN11003").put("@%d invalid arguments\n", line); }

// The failed step of a rule-statistics read, named as its request.
void LogRuleStepFailure(uint16_t operation, int error) {
    const char* step = operation == 1   ? "count of ruleset"
                       : operation == 2 ? "ruleset list"
                       : operation == 8 ? "rule count of ruleset"
                                        : "rule of ruleset";
    DFW_LOG_ERROR("QEN11012").put("Failed to read %s: errno = %d", step, error);
}

}  // namespace

// Command 20 returns the number of filters and command 21 fills the buffer with their records. The
// outputs are reset first, so a failure or an empty list leaves a null pointer and a count of 0.
int CTarnFlowIoctlHYV::GetFilters(TarnFilterRecord** records, uint32_t* count) {
    if (records == nullptr || count == nullptr) {
        LogInvalidArguments(26);
        return tarn_result::kNullArgument;
    }
    *records = nullptr;
    *count = 0;
    Locks::ScopedLock lock(mutex_);
    if (!EnsureOpen()) {
        return tarn_result::kOpenFailed;
    }
    unsigned char block[kFilterBlockSize] = {};
    PutText(block, kModuleName, 100);
    uint32_t status = 0;
    if (Command(20, block, sizeof block, &status) < 0) {
        DFW_LOG_ERROR("QEN11012").put("Failed to read total filter count: errno = %d\n", errno);
        return tarn_result::kCallFailed;
    }
    if (status != 0) {
        DFW_LOG_ERROR("QEN11012").put("Failed to get filter count: %u\n", status);
        return tarn_result::kCallFailed;
    }
    uint32_t counted = LoadUnaligned<uint32_t>(block + 100);
    if (counted == 0) {
        return tarn_result::kOk;
    }
    // The product is formed in 64 bits: 5,000,000 filters of 941 bytes need 4,705,000,000 bytes,
    // which would wrap in 32 bits. CreateClearedBuffer refuses such a size, so the 32-bit length
    // stored below loses nothing.
    if (!CreateClearedBuffer(static_cast<uint64_t>(counted) * tarn_filter::kSize)) {
        return tarn_result::kOutOfMemory;
    }
    StoreUnaligned<uint32_t>(block + 104, static_cast<uint32_t>(counted * tarn_filter::kSize));
    // The address is taken only after the buffer was sized, because sizing may move it.
    StoreUnaligned<uint64_t>(block + 112, reinterpret_cast<uintptr_t>(buffer_));
    if (Command(21, block, sizeof block, &status) < 0) {
        DFW_LOG_ERROR("QEN11012").put("Failed to get filter list: errno = %d\n", errno);
        return tarn_result::kCallFailed;
    }
    uint32_t listed = LoadUnaligned<uint32_t>(block + 100);
    // Filters can appear between the two commands, but the buffer holds only the counted ones.
    // With 10 counted and 12 listed, 10 are returned.
    if (listed > counted) {
        DFW_LOG(dfw_log::kWarning)
            .put("Filter list count (%u) is greater than the counted filters (%u); using %u\n", listed, counted,
                 counted);
        listed = counted;
    }
    if (listed != 0) {
        *records = reinterpret_cast<TarnFilterRecord*>(buffer_);
        *count = listed;
    }
    return tarn_result::kOk;
}

// Operation 1 fills the three groups of the block with counts and sizes; operation 2 sends the
// same block back with a reply buffer to get the records. The groups are therefore both the answer
// to the first step and part of the second request.
int CTarnFlowIoctlHYV::GetFlows(const TarnFilterRecord* filter, uint32_t max, TarnFlowRecord** records,
                                uint32_t* count) {
    if (records == nullptr || count == nullptr || filter == nullptr) {
        LogInvalidArguments(118);
        return tarn_result::kNullArgument;
    }
    *records = nullptr;
    *count = 0;
    Locks::ScopedLock lock(mutex_);
    if (!EnsureOpen()) {
        return tarn_result::kOpenFailed;
    }
    unsigned char block[kFlowBlockSize] = {};
    PutText(block + kFlowModule, filter->ModuleName(), 100);
    PutText(block + kFlowFilterName, filter->Name(), 64);
    block[kFlowNibble] = 7;
    block[kFlowOperation] = 1;
    block[kFlowMarker] = 1;
    uint32_t status = 0;
    if (Command(22, block, sizeof block, &status) < 0) {
        DFW_LOG_ERROR("QEN11012").put("Failed to read total flow count: errno = %d", errno);
        return tarn_result::kCallFailed;
    }
    // Reads the block at the time of the call, so the same expression gives the announced count
    // before operation 2 and the delivered count after it. group(2, 12) reads at 217 + 32 + 12 =
    // 261.
    auto group = [&](int g, size_t field) {
        return LoadUnaligned<uint32_t>(block + kFlowGroups + kGroupSize * g + field);
    };
    uint32_t active = group(0, 0), inactive = group(1, 0), dropped = group(2, 0);
    DFW_LOG(dfw_log::kVerbose)
        .put("Count retrieved from kernel VM=%s ind=%u active=%u, inactive=%u, drop=%u\n",
             std::string(filter->VmUuid()).c_str(), filter->VnicIndex(), active, inactive, dropped);
    if (active == 0 && inactive == 0 && dropped == 0) {
        return tarn_result::kOk;
    }
    // Summed in 64 bits, since three 32-bit counts can exceed 32 bits together.
    uint64_t total = static_cast<uint64_t>(active) + inactive + dropped;
    uint64_t expected = total;
    int firstGroup = 0;
    if (total > max) {
        DFW_LOG(dfw_log::kWarning)
            .put("Actual num records (%u) exceeded max (%u). Retrieving only Inactive(%u)/Drop(%u) records.",
                 static_cast<uint32_t>(total), max, inactive, dropped);
        // With max 1000 and 900 active, 150 inactive and 50 dropped flows, the total of 1100 is
        // too large, so the active group is cleared from the request and 200 records are expected.
        // If all the flows were active, the expectation is 0 and the call ends with a count of 0.
        expected = static_cast<uint64_t>(inactive) + dropped;
        std::memset(block + kFlowGroups, 0, kGroupSize);
        firstGroup = 1;
    }
    uint64_t replySize = tarn_flow::kReplyHeaderSize;
    uint32_t attributeBytes = 0;
    for (int g = firstGroup; g < 3; ++g) {
        // The buffer is sized from record bytes, not from count times fixed size, because
        // attributes make records longer. Groups of 2940 and 588 bytes give 102 + 3528 = 3630. The
        // attribute bytes are summed only for the log.
        replySize += group(g, 12);
        attributeBytes += group(g, 8);
    }
    // A size beyond 32 bits would be cut here, but CreateClearedBuffer then refuses the full
    // value, so such a block is not sent.
    StoreUnaligned<uint32_t>(block + kFlowReplySize, static_cast<uint32_t>(replySize));
    DFW_LOG(dfw_log::kVerbose)
        .put("Retrieving flowCnt(%u) of record size(%lu) + attr size(%u), buffer size(%u)",
             static_cast<uint32_t>(expected), static_cast<unsigned long>(tarn_flow::kFixedSize), attributeBytes,
             static_cast<uint32_t>(replySize));
    if (!CreateClearedBuffer(replySize)) {
        return tarn_result::kOutOfMemory;
    }
    block[kFlowOperation] = 2;
    // Must follow CreateClearedBuffer, which may replace the buffer.
    StoreUnaligned<uint64_t>(block + kFlowReplyAddress, reinterpret_cast<uintptr_t>(buffer_));
    if (Command(22, block, sizeof block, &status) < 0) {
        DFW_LOG_ERROR("QEN11012").put("Failed to get flow records: errno = %d\n", errno);
        return tarn_result::kCallFailed;
    }
    // Flows come and go between the two operations, so the counts are read again. More than
    // expected is capped and fewer is accepted as it is.
    uint64_t returned = static_cast<uint64_t>(group(0, 0)) + group(1, 0) + group(2, 0);
    if (returned > expected) {
        DFW_LOG(dfw_log::kWarning)
            .put("Flow count in actual (%u) is greater than expected (%u)\n", static_cast<uint32_t>(returned),
                 static_cast<uint32_t>(expected));
        returned = expected;
    } else if (returned < expected) {
        DFW_LOG(dfw_log::kVerbose)
            .put("Flow count diffs in actual (%u) vs in FLOW_GET_NUMRECORDS (%u)\n", static_cast<uint32_t>(returned),
                 static_cast<uint32_t>(expected));
    }
    // Readers step by the records' own lengths: the run they may walk ends before the first record that does not
    // fit the reply.
    const unsigned char* first = buffer_ + tarn_flow::kReplyHeaderSize;
    // The subtraction cannot go below zero, as the reply size starts at the 102 header bytes. If
    // 588 bytes hold a record of 294 and one claiming 400, only 294 remain for the second, so one
    // whole record is reported.
    uint32_t whole =
        FlowRecordCursor::CountWhole(first, replySize - tarn_flow::kReplyHeaderSize, static_cast<uint32_t>(returned));
    if (whole < returned) {
        DFW_LOG(dfw_log::kWarning)
            .tag("errorCode:QEN11012")
            .put("Flow record %u of %u is malformed or overruns the reply of %u bytes; returning the %u before it",
                 whole, static_cast<uint32_t>(returned), static_cast<uint32_t>(replySize), whole);
    }
    *records = reinterpret_cast<TarnFlowRecord*>(buffer_ + tarn_flow::kReplyHeaderSize);
    *count = whole;
    return tarn_result::kOk;
}

// Counters are added to what the map already holds, so one map can gather several filters. A type
// that ends with an error code does not stop the next one, and counters added before the error
// stay; only an exception ends the loop and changes the result.
int CTarnFlowIoctlHYV::GetRuleStats(const TarnFilterRecord* filter, RuleStatsMap& stats) {
    // The order matters for a rule id seen under more than one type: AddRuleCounters keeps the
    // type of the first insertion, so 0 wins over 5, and 5 over 4.
    for (uint8_t ruleType : {0, 5, 4}) {
        try {
            GetRuleStatsOfType(filter, ruleType, stats);
        } catch (const std::exception&) {
            return tarn_result::kOutOfMemory;
        } catch (...) {
            return tarn_result::kCallFailed;
        }
    }
    return tarn_result::kOk;
}

// Needs a payload fresh from PrepareRequest with the same length, because the enclosing address
// sent is that of buffer_. The reply overwrites the request in place, and callers read their
// results from the payload afterwards.
int CTarnFlowIoctlHYV::TarnCommand(unsigned char* block, unsigned char* payload, uint32_t payloadLength,
                                   uint16_t operation) {
    // The stored length leaves out the 12-byte sub-header, while the outer length adds the 20-byte
    // TARN header. A 16-byte payload gives 4 here and 36 in the block.
    StoreUnaligned<uint32_t>(payload, payloadLength - 12);
    StoreUnaligned<uint16_t>(payload + 4, operation);
    StoreUnaligned<uint32_t>(block + 100, payloadLength + 20);
    // Written anew for each request, since preparing one may have moved the buffer.
    StoreUnaligned<uint64_t>(block + 104, reinterpret_cast<uintptr_t>(buffer_));
    uint32_t status = 0;
    if (Command(15, block, kRuleBlockSize, &status) < 0) {
        LogRuleStepFailure(operation, errno);
        return tarn_result::kCallFailed;
    }
    return static_cast<int>(LoadUnaligned<uint32_t>(payload + 8));
}

// Asks for the number of rulesets, then for each ruleset its identity, its rule count and its
// rules in chunks. All requests share one transfer buffer, so whatever a later request needs must
// be copied out first. An error returns at once and keeps the counters added so far.
int CTarnFlowIoctlHYV::GetRuleStatsOfType(const TarnFilterRecord* filter, uint8_t ruleType, RuleStatsMap& stats) {
    if (filter == nullptr) {
        LogInvalidArguments(285);
        return tarn_result::kNullArgument;
    }
    Locks::ScopedLock lock(mutex_);
    DFW_LOG(dfw_log::kVerbose)
        .put("Get rule stats from kernel VM=%s ind=%u\n", std::string(filter->VmUuid()).c_str(), filter->VnicIndex());
    if (!EnsureOpen()) {
        return tarn_result::kOpenFailed;
    }
    // Built once for all requests: the filter identity fills bytes 0 to 99, and TarnCommand
    // rewrites only the length and address behind it.
    unsigned char block[kRuleBlockSize] = {};
    BuildFilterIdentity(*filter, block);
    unsigned char* payload = nullptr;

    if (!PrepareRequest(&payload, 16)) {
        return tarn_result::kOutOfMemory;
    }
    if (int rc = TarnCommand(block, payload, 16, 1)) {
        return rc;
    }
    uint32_t rulesets = LoadUnaligned<uint32_t>(payload + 12);
    if (rulesets < 1) {
        return tarn_result::kOk;
    }
    for (uint32_t index = 0; index < rulesets; ++index) {
        if (!PrepareRequest(&payload, 88)) {
            return tarn_result::kOutOfMemory;
        }
        StoreUnaligned<uint32_t>(payload + 12, 1);
        StoreUnaligned<uint32_t>(payload + 16, index);
        if (int rc = TarnCommand(block, payload, 88, 2)) {
            return rc;
        }
        // Kept on the stack because the next PrepareRequest clears or replaces the buffer it came
        // from.
        unsigned char identity[64];
        std::memcpy(identity, payload + 24, sizeof identity);

        if (!PrepareRequest(&payload, 84)) {
            return tarn_result::kOutOfMemory;
        }
        std::memcpy(payload + 12, identity, sizeof identity);
        // The rule type takes the low three bits and the other bits of the byte are kept; type 5
        // in a cleared byte gives 0x05.
        payload[76] = static_cast<unsigned char>((payload[76] & ~7u) | (ruleType & 7u));
        if (int rc = TarnCommand(block, payload, 84, 8)) {
            return rc;
        }
        uint32_t ruleCount = LoadUnaligned<uint32_t>(payload + 80);

        // For 2500 rules the requests start at 0, 1000 and 2000 and ask for 1000, 1000 and 500.
        for (uint32_t start = 0; start < ruleCount;) {
            uint32_t asked = std::min(kRulesPerChunk, ruleCount - start);
            // Room for 1000 rules is 1000 * 1424 + 108 = 1,424,108 bytes. The ids and counters
            // read below take far less, up to byte 108 + 4000 + 64000 = 68,108, provided the
            // counts are capped at the number asked.
            uint32_t length = asked * kRuleBytes + 108;
            if (!PrepareRequest(&payload, length)) {
                return tarn_result::kOutOfMemory;
            }
            std::memcpy(payload + 12, identity, sizeof identity);
            StoreUnaligned<uint32_t>(payload + 76, asked);
            StoreUnaligned<uint32_t>(payload + 80, start);
            StoreUnaligned<uint16_t>(payload + 84, static_cast<uint16_t>(LoadUnaligned<uint16_t>(payload + 84) | 1));
            payload[86] = static_cast<unsigned char>((payload[86] & ~7u) | (ruleType & 7u));
            if (int rc = TarnCommand(block, payload, length, 11)) {
                return rc;
            }
            uint32_t chunk = LoadUnaligned<uint32_t>(payload + 76);
            uint32_t returned = LoadUnaligned<uint32_t>(payload + 88);
            // The chunk is capped first and the returned count then against it, which keeps both
            // within the number the buffer was sized for.
            if (chunk > asked) {
                DFW_LOG(dfw_log::kWarning)
                    .put("Rule chunk size from kernel (%u) is greater than asked (%u); using %u", chunk, asked, asked);
                chunk = asked;
            }
            if (returned > chunk) {
                DFW_LOG(dfw_log::kWarning)
                    .put("Rules returned by kernel (%u) exceed the chunk (%u); using %u", returned, chunk, chunk);
                returned = chunk;
            }
            const unsigned char* ids = payload + 92;
            // The id area spans the whole chunk, not only the rules returned, so the chunk decides
            // where the counters begin. For a chunk of 500 with 480 returned they start at 108 +
            // 2000 = 2108.
            const unsigned char* entries = payload + 108 + 4 * static_cast<size_t>(chunk);
            for (uint32_t r = 0; r < returned; ++r) {
                uint32_t ruleId = LoadUnaligned<uint32_t>(ids + 4 * static_cast<size_t>(r));
                const auto* entry = reinterpret_cast<const TarnRuleStatsEntry*>(entries + tarn_rule_stats::kSize * r);
                RuleStatsEntry counters;
                counters.packets = entry->Packets();
                counters.bytes = entry->Bytes();
                counters.sessions = entry->Sessions();
                counters.hits = entry->Hits();
                counters.ruleType = ruleType;
                // Only the log skips idle rules; they are still added below, so a rule without
                // traffic appears in the map with zeros.
                if (counters.packets != 0 || counters.bytes != 0 || counters.sessions != 0 || counters.hits != 0) {
                    DFW_LOG(dfw_log::kVerbose)
                        .put("Updating rule (%u) stats: packets(%lu), bytes(%lu), sessions(%lu), hits(%lu)", ruleId,
                             counters.packets, counters.bytes, counters.sessions, counters.hits);
                }
                AddRuleCounters(stats, ruleId, counters);
            }
            // Advancing by the number asked, not returned, makes the loop end even when the kernel
            // returns short or empty chunks.
            start += asked;
        }
    }
    return tarn_result::kOk;
}

int CTarnFlowIoctlHYV::GetFilterStats(const TarnFilterRecord* filter, void* kifStats) {
    if (filter == nullptr || kifStats == nullptr) {
        LogInvalidArguments(518);
        return tarn_result::kNullArgument;
    }
    Locks::ScopedLock lock(mutex_);
    unsigned char identity[kFilterIdentitySize];
    BuildFilterIdentity(*filter, identity);
    void* handle = nullptr;
    // GetLibHandle succeeds even when the library gave no handle, so the pointer needs its own
    // check.
    if (!GetLibHandle(&handle) || handle == nullptr) {
        return tarn_result::kCallFailed;
    }
    int rc = FW_GetKifStat(handle, identity, nullptr, kifStats);
    if (rc != 0) {
        DFW_LOG(dfw_log::kWarning).put("Failed to get filter (%s) stats\n", std::string(filter->Name()).c_str());
    }
    // The library's own code is passed on unchanged, so callers may see values outside
    // tarn_result.
    return rc;
}

int CTarnFlowIoctlHYV::SetFilterCopyMode(const TarnFilterRecord* filter, uint8_t mode) {
    if (filter == nullptr) {
        LogInvalidArguments(554);
        return tarn_result::kNullArgument;
    }
    Locks::ScopedLock lock(mutex_);
    unsigned char identity[kFilterIdentitySize];
    BuildFilterIdentity(*filter, identity);
    void* handle = nullptr;
    if (!GetLibHandle(&handle) || handle == nullptr) {
        return tarn_result::kCallFailed;
    }
    // The mode reaches the library without a range check here.
    int rc = FW_SetL7CopyMode(handle, identity, mode);
    if (rc != 0) {
        DFW_LOG(dfw_log::kWarning)
            .put("Failed to set filter (%s) copy mode to %d\n", std::string(filter->Name()).c_str(), mode);
    }
    return rc;
}

int CTarnFlowIoctlHYV::SetSamplingConfig(uint8_t mode) {
    Locks::ScopedLock lock(mutex_);
    unsigned char data[kSamplingBlockSize] = {};
    StoreUnaligned<uint32_t>(data + 0, 1);
    StoreUnaligned<uint32_t>(data + 4, mode);
    StoreUnaligned<uint64_t>(data + 8, ~0ull);
    StoreUnaligned<uint32_t>(data + 16, ~0u);
    StoreUnaligned<uint32_t>(data + 20, 0);
    StoreUnaligned<uint64_t>(data + 24, ~0ull);
    StoreUnaligned<uint64_t>(data + 32, ~0ull);
    // Same layout as the header in Command: command at 0, status at 4, data length at 8 and data
    // address at 12. It is built here because FW_Ioctl takes no descriptor.
    unsigned char header[20] = {};
    StoreUnaligned<uint32_t>(header + 0, 47);
    StoreUnaligned<uint32_t>(header + 8, kSamplingBlockSize);
    StoreUnaligned<uint64_t>(header + 12, reinterpret_cast<uintptr_t>(data));
    if (FW_Ioctl(47, header) < 0) {
        // Saved at once, since the logging calls may change errno. A status set by the kernel is
        // reported in preference to it.
        int error = errno;
        uint32_t status = LoadUnaligned<uint32_t>(header + 4);
        if (status != 0) {
            DFW_LOG(dfw_log::kWarning).put("Unable to set sampling config(%d): status=%d\n", mode, status);
        } else {
            DFW_LOG(dfw_log::kWarning).put("Unable to set sampling config(%d): %s\n", mode, strerror(error));
        }
        return tarn_result::kCallFailed;
    }
    return tarn_result::kOk;
}

}  // namespace pyr::dfw
