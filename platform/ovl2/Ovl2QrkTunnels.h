#pragma once

#include <cstddef>
#include <cstdint>

// The overlay module's library: the BFD sessions of a switch's tunnels and the qrk-NIC that reaches a tunnel
// endpoint. Results are 0, or non-zero with errno set.
extern "C" {

// A switch's BFD sessions: {u32 count at 0, address of the first entry at 8}; the entries are 86-byte packed
// records back to back (OVL2QRK_BFD_ENTRY_SIZE):
//   0 u16 local state (0 admin down, 64 down, 128 init, 192 up), 2 u16 remote state, 4 u16 local diagnostic,
//   6 u16 remote diagnostic, 16 u8 state unknown, 17 u8 flag, 41 u64 value, 49 u8 tunnel type (1 overlay,
//   else EVPN), 53 16 bytes remote address, 69 16 bytes local address (IPv4 in the first 4 bytes, network
//   order), 85 u8 family (0 IPv4, else IPv6).
struct BfdSessionTable {
    uint32_t numSessions;
    uint8_t* sessions;
};
static_assert(offsetof(BfdSessionTable, sessions) == 8, "the entries' address sits at offset 8");
constexpr size_t OVL2QRK_BFD_ENTRY_SIZE = 86;

// Flags of OVL2QRK_GetBFDTable: which tunnels' sessions to list.
constexpr uint32_t OVL2QRK_BFD_OVERLAY = 1;
constexpr uint32_t OVL2QRK_BFD_EVPN = 2;

// *table gets the switch's sessions of the kinds flagged, in the module's order; hand it back with
// OVL2QRK_ReleaseBFDTable. A switch without sessions gives a table of 0 entries.
int OVL2QRK_GetBFDTable(const char* switchName, BfdSessionTable** table, uint32_t flags);
void OVL2QRK_ReleaseBFDTable(BfdSessionTable* table);

// The qrk-NIC through which the switch reaches a remote tunnel endpoint, given as an IPv4 address (network
// order, with a null ipv6) or as 16 IPv6 bytes; mac and vni are not used for tunnel endpoints. *record gets a
// malloc'd record of OVL2QRK_QRKNIC_RECORD_SIZE bytes holding the interface name at offset 136, 16 bytes
// wide and NUL-terminated only when shorter; the caller frees it with free().
constexpr size_t OVL2QRK_QRKNIC_RECORD_SIZE = 152;
constexpr size_t OVL2QRK_QRKNIC_NAME_OFFSET = 136;
constexpr size_t OVL2QRK_QRKNIC_NAME_SIZE = 16;
int OVL2QRK_GetQrknic(const char* switchName, const uint8_t* mac, uint32_t vni, uint32_t ipv4, const uint8_t* ipv6,
                      void** record);
}
