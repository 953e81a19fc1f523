#pragma once

#include <cstdint>

// The firewall user library's calls. A filter is named by its 100-byte identity block: the filter name at 0
// (64 bytes), its module name at 64 (32 bytes). Results are 0 on success; FW_Ioctl returns what the device's
// ioctl returns (-1 with errno on failure).

// The library handle (never null while the library works); FW_Exit releases it.
void* FW_GetDefaultLibHandle();
void FW_Exit(void* handle);
// Fills the 2044-byte interface statistics block of the filter.
int FW_GetKifStat(void* handle, const void* filterIdentity, void* reserved, void* kifStats);
int FW_SetL7CopyMode(void* handle, const void* filterIdentity, uint8_t mode);
// A device command through the library's own descriptor: `header` is the 20-byte request header. Command 44,
// the load balancer's, the library serves itself (TarnLoadBalancer.h).
int FW_Ioctl(int command, void* header);
