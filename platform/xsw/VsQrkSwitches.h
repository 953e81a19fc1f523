#pragma once

#include <cstdint>

// The distributed-switch library: portsets, distributed switches and their teaming policies. Results are 0, or
// non-zero with errno set. Records are written at the library's offsets into buffers of the given sizes.
extern "C" {

// Switch information of a portset (224 bytes): the switch name at 16 and the switch id text at 144, both
// NUL-terminated.
constexpr uint32_t VSQRK_VS_INFO_SIZE = 224;
int VSQRK_GetVSInfo(const char* portsetName, void* vsInfo);

// The teaming policy of a distributed switch by id (2,616 bytes): two u32 counts at 16 and 20 (active and
// standby uplinks), then from 24 their sum of 81-byte NUL-terminated uplink port or LAG names, 32 slots.
constexpr uint32_t VSDVS_TEAMING_POLICY_SIZE = 2616;
int VSDVS_GetTeamingPolicyFromDVSID(const char* dvsId, void* policy);

// The switches of a kind (VSQRK_SWITCHES_DISTRIBUTED): *list gets a malloc'd block {u32 count at 0, from 8
// count 81-byte NUL-terminated switch aliases}; the caller frees it with free().
constexpr int VSQRK_SWITCHES_DISTRIBUTED = 2;
int VSQRK_GetSwitches(int selector, void** list);

// The switch id text of a distributed switch's alias, into 64 bytes.
constexpr uint32_t VSQRK_SWITCH_ID_SIZE = 64;
int VSQRK_DVSAliasToSwitchId(const char* alias, char* switchId);
}
