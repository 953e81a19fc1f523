#pragma once

#include <cstddef>
#include <cstdint>

// The overlay module's library: its switches and, per switch and VNI, the bridge (MAC) and VTEP tables. Results
// are 0, or non-zero with errno set. Every list and table is malloc'd by the library and handed back to it.
extern "C" {

// The switch list: {u32 count at 0, address of the records at 8}; records of OVL2QRK_SWITCH_RECORD_SIZE bytes
// with the switch name at OVL2QRK_SWITCH_NAME_OFFSET, 64 bytes wide, NUL-terminated.
struct Ovl2SwitchList {
    uint32_t numSwitches;
    uint8_t* switches;
};
static_assert(offsetof(Ovl2SwitchList, switches) == 8, "the records' address sits at offset 8");
constexpr size_t OVL2QRK_SWITCH_RECORD_SIZE = 128;
constexpr size_t OVL2QRK_SWITCH_NAME_OFFSET = 64;
constexpr size_t OVL2QRK_SWITCH_NAME_SIZE = 64;

// A table: {u32 count at 0, address of the packed entries at 8}.
//   Bridge entry (OVL2QRK_BRIDGE_ENTRY_SIZE): 0 u8 has IPv4, 1 u8 has IPv6, 3 MAC, 9 VTEP MAC, 15 IPv4 (network
//   order), 19 IPv6, 41 u32 value (host order; all bits set: leave out; non-zero: no tunnel endpoint).
//   VTEP entry (OVL2QRK_VTEP_ENTRY_SIZE): 0 VTEP address, 16 segment address (IPv6, or IPv4 in the first 4
//   bytes), 32 u32 value, 45 u8 both IPv6, 46 VTEP MAC.
struct Ovl2Table {
    uint32_t numEntries;
    uint8_t* entries;
};
static_assert(offsetof(Ovl2Table, entries) == 8, "the entries' address sits at offset 8");
constexpr size_t OVL2QRK_BRIDGE_ENTRY_SIZE = 45;
constexpr size_t OVL2QRK_VTEP_ENTRY_SIZE = 68;

// *list gets the overlay switches; the flags are not used.
int OVL2QRK_GetSwitches(Ovl2SwitchList** list, uint32_t flags);
void OVL2QRK_ReleaseSwitches(Ovl2SwitchList* list);
// *table gets the bridge table of the VNI on the switch; a VNI the switch does not carry gives ENOENT.
int OVL2QRK_GetBridgeTable(const char* switchName, uint32_t vni, Ovl2Table** table);
void OVL2QRK_ReleaseBridgeTable(Ovl2Table* table);
// *table gets the VTEP table of the VNI; the filter (address and length) and the flags are not used.
int OVL2QRK_GetVTEPTable(const char* switchName, uint32_t vni, const void* filter, uint32_t filterLength,
                         Ovl2Table** table, uint32_t flags);
void OVL2QRK_ReleaseVTEPTable(Ovl2Table* table);
}
