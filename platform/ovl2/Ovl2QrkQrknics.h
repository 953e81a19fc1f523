#pragma once

#include <cstddef>
#include <cstdint>

// The overlay module's library: the state machines of a switch's qrk-NICs. Results are 0, or non-zero with
// errno set.
extern "C" {

// A packed record: an 8-bit count at 0 and at 1 (unaligned) the address of the entries; each entry is 20 bytes,
// the qrk-NIC name NUL-terminated in its first 16 and the state as a signed 32-bit integer at 16.
constexpr size_t OVL2QRK_QRK_TABLE_SIZE = 9;
constexpr size_t OVL2QRK_QRK_ENTRY_SIZE = 20;
constexpr size_t OVL2QRK_QRK_STATE_OFFSET = 16;

// *table gets the switch's qrk-NICs (at most 255) in the module's order; hand it back with
// OVL2QRK_ReleaseQRKTable. A switch without qrk-NICs gives a table of 0 entries.
int OVL2QRK_GetAllQrknicFSMState(const char* switchName, void** table);
void OVL2QRK_ReleaseQRKTable(void* table);
}
