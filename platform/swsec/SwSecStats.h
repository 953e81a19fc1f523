#pragma once

#include <cstddef>
#include <cstdint>

// The switch-security library: fills the switch-security counters of a batch of port records.
extern "C" {

// records: count records of SWSEC_RECORD_SIZE bytes {char[48] DVS port id, char[64] DVS id at 48, u32 status at
// 112, counters from 116}. For each, the status becomes the port's (SWSEC_UNKNOWN_PORT for a port the host does
// not have) and, for a known port, the library's u64 fields are written (offsets 116-148, 204-228, 260, 432-528).
// 0, or non-zero with a reason in error (SWSEC_ERROR_SIZE bytes, NUL-terminated) and nothing written.
constexpr size_t SWSEC_RECORD_SIZE = 552;
constexpr size_t SWSEC_ERROR_SIZE = 128;
constexpr uint32_t SWSEC_UNKNOWN_PORT = 2;
int GetSwSecExportStats(void* records, uint32_t count, void* error);
}
