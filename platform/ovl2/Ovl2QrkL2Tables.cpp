/*
 * Serves the overlay module's switch list and its per-VNI bridge and VTEP tables from the
 * simulated host's logical switching state. Each getter takes the current state, lets a scripted
 * fault end the call, then copies what it finds into zeroed heap blocks with fixed byte offsets.
 * Both table getters run through one template that does the checks, allocation and error codes,
 * and supply only a counting and an entry-writing function. The caller's pointer is written as the
 * last step, so a failed call leaves it untouched. Each result is a header plus a separate array,
 * and the matching release function frees both.
 */
#include "platform/ovl2/Ovl2QrkL2Tables.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/base/RecordBytes.h"
#include "platform/sim/SimHost.h"

namespace {

using pyr::sim::LogicalSwitchingState;

std::shared_ptr<const LogicalSwitchingState> State() { return pyr::sim::SimHost::Instance().LogicalSwitching(); }

// A non-zero fault registered under the function's name is passed through as the result, with
// errno set to EIO; 0 means the caller goes on.
int Fault(const LogicalSwitchingState& state, const char* function) {
    if (int result = state.LibraryFault(function)) {
        errno = EIO;
        return result;
    }
    return 0;
}

// The match is exact and case-sensitive, and a null name counts as unknown.
bool KnownSwitch(const LogicalSwitchingState& state, const char* name) {
    if (name == nullptr) {
        return false;
    }
    for (const std::string& known : state.overlaySwitches) {
        if (known == name) {
            return true;
        }
    }
    return false;
}

// A table of count entries of size bytes, zeroed; null when memory is short.
Ovl2Table* NewTable(size_t count, size_t size) {
    auto* table = static_cast<Ovl2Table*>(std::calloc(1, sizeof(Ovl2Table)));
    if (table == nullptr) {
        return nullptr;
    }
    table->numEntries = static_cast<uint32_t>(count);
    // Asks for at least one entry, because calloc may return null for a size of zero and an empty
    // table would then look like a lack of memory.
    table->entries = static_cast<uint8_t*>(std::calloc(count == 0 ? 1 : count, size));
    if (table->entries == nullptr) {
        std::free(table);
        return nullptr;
    }
    return table;
}

// The entries go first, since their address is held in the header. Null is accepted.
void FreeTable(Ovl2Table* table) {
    if (table != nullptr) {
        std::free(table->entries);
        std::free(table);
    }
}

// The segment of the VNI on the named switch, or null with errno set.
const pyr::sim::Segment* SegmentOf(const LogicalSwitchingState& state, const char* switchName, uint32_t vni) {
    // The switch is checked before the VNI, so an unknown switch gives ENODEV even when the VNI
    // exists. The name plays no part in the segment lookup itself.
    if (!KnownSwitch(state, switchName)) {
        errno = ENODEV;
        return nullptr;
    }
    const pyr::sim::Segment* segment = state.FindSegment(vni);
    if (segment == nullptr) {
        errno = ENOENT;
    }
    return segment;
}

// A table of the VNI's segment on the switch, its entries written by put; the library's result.
template <typename Count, typename Put>
int NewSegmentTable(const char* function, const char* switchName, uint32_t vni, Ovl2Table** table, size_t entrySize,
                    Count count, Put put) {
    if (table == nullptr) {
        errno = EINVAL;
        return EINVAL;
    }
    // Held until the function returns, so that the segment pointer found below stays usable while
    // its entries are copied.
    std::shared_ptr<const LogicalSwitchingState> state = State();
    if (int fault = Fault(*state, function)) {
        return fault;
    }
    const pyr::sim::Segment* segment = SegmentOf(*state, switchName, vni);
    if (segment == nullptr) {
        // SegmentOf has just set errno to ENODEV or ENOENT; no call may come between that could
        // change it.
        return errno;
    }
    const size_t entries = count(*segment);
    Ovl2Table* out = NewTable(entries, entrySize);
    if (out == nullptr) {
        errno = ENOMEM;
        return ENOMEM;
    }
    for (size_t i = 0; i < entries; ++i) {
        // Entries lie back to back without padding: with 45-byte bridge entries, entry 2 starts at
        // byte 90. put must stay within entrySize bytes.
        put(*segment, i, out->entries + i * entrySize);
    }
    *table = out;
    return 0;
}

}  // namespace

extern "C" {

int OVL2QRK_GetSwitches(Ovl2SwitchList** list, uint32_t) {
    if (list == nullptr) {
        errno = EINVAL;
        return EINVAL;
    }
    std::shared_ptr<const LogicalSwitchingState> state = State();
    if (int fault = Fault(*state, "OVL2QRK_GetSwitches")) {
        return fault;
    }
    auto* out = static_cast<Ovl2SwitchList*>(std::calloc(1, sizeof(Ovl2SwitchList)));
    size_t count = state->overlaySwitches.size();
    // Left null when the list itself could not be allocated, so the one test below covers both
    // failures, and free accepts a null list.
    uint8_t* records = out == nullptr
                           ? nullptr
                           : static_cast<uint8_t*>(std::calloc(count == 0 ? 1 : count, OVL2QRK_SWITCH_RECORD_SIZE));
    if (records == nullptr) {
        std::free(out);
        errno = ENOMEM;
        return ENOMEM;
    }
    for (size_t i = 0; i < count; ++i) {
        // Only the name is written and the rest of the record stays zero. The name of record 1
        // starts at 128 + 64 = 192.
        pyr::WriteFixedText(records + i * OVL2QRK_SWITCH_RECORD_SIZE + OVL2QRK_SWITCH_NAME_OFFSET,
                            OVL2QRK_SWITCH_NAME_SIZE, state->overlaySwitches[i]);
    }
    out->numSwitches = static_cast<uint32_t>(count);
    out->switches = records;
    *list = out;
    return 0;
}

void OVL2QRK_ReleaseSwitches(Ovl2SwitchList* list) {
    if (list != nullptr) {
        std::free(list->switches);
        std::free(list);
    }
}

int OVL2QRK_GetBridgeTable(const char* switchName, uint32_t vni, Ovl2Table** table) {
    return NewSegmentTable(
        "OVL2QRK_GetBridgeTable", switchName, vni, table, OVL2QRK_BRIDGE_ENTRY_SIZE,
        [](const pyr::sim::Segment& segment) { return segment.bridge.size(); },
        [](const pyr::sim::Segment& segment, size_t i, uint8_t* at) {
            const pyr::sim::BridgeEntry& entry = segment.bridge[i];
            // Bytes 2 and 35 to 40 are not written and stay zero from the allocation.
            at[0] = entry.hasIpv4 ? 1 : 0;
            at[1] = entry.hasIpv6 ? 1 : 0;
            std::memcpy(at + 3, entry.mac.data(), 6);
            std::memcpy(at + 9, entry.vtepMac.data(), 6);
            std::memcpy(at + 15, entry.ipv4.data(), 4);
            std::memcpy(at + 19, entry.ipv6.data(), 16);
            // Offset 41 is unaligned for a 32-bit value, and the last of its four bytes is the
            // entry's last, 44.
            pyr::StoreField<uint32_t>(at + 41, entry.value);
        });
}

void OVL2QRK_ReleaseBridgeTable(Ovl2Table* table) { FreeTable(table); }

int OVL2QRK_GetVTEPTable(const char* switchName, uint32_t vni, const void*, uint32_t, Ovl2Table** table, uint32_t) {
    return NewSegmentTable(
        "OVL2QRK_GetVTEPTable", switchName, vni, table, OVL2QRK_VTEP_ENTRY_SIZE,
        [](const pyr::sim::Segment& segment) { return segment.vteps.size(); },
        [](const pyr::sim::Segment& segment, size_t i, uint8_t* at) {
            const pyr::sim::VtepEntry& entry = segment.vteps[i];
            std::memcpy(at, entry.vtep.data(), 16);
            std::memcpy(at + 16, entry.segment.data(), 16);
            pyr::StoreField<uint32_t>(at + 32, entry.value);
            // Bytes 36 to 44, and 52 to the end of the entry, stay zero.
            at[45] = entry.ipv6 ? 1 : 0;
            std::memcpy(at + 46, entry.vtepMac.data(), 6);
        });
}

void OVL2QRK_ReleaseVTEPTable(Ovl2Table* table) { FreeTable(table); }
}
