#pragma once

#include <cstddef>
#include <cstdint>

// The observability library: the data-path counters of a segment by VNI. Results are 0, or non-zero with errno
// set.
extern "C" {

// A packed, malloc'd block: u32 module count at 0, then from 4 the modules of OBSRVQRK_MODULE_SIZE bytes
// {char[64] name, u32 counter count at 64, u64 address of the counters at 72}; counters of
// OBSRVQRK_COUNTER_SIZE bytes {char[64] name, u64 value at 64}. Names are NUL-terminated.
struct ObsrvCounterList;
constexpr size_t OBSRVQRK_MODULE_SIZE = 80;
constexpr size_t OBSRVQRK_COUNTER_SIZE = 76;
constexpr size_t OBSRVQRK_NAME_SIZE = 64;

// *list gets every module's counters of the VNI; a VNI the host does not carry gives ENOENT.
int OBSRVQRK_MonitorGetAllCounters(uint32_t vni, ObsrvCounterList** list);
void OBSRVQRK_FreeMonitorCountersList(ObsrvCounterList* list);
}
