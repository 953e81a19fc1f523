#pragma once

#include <cstdint>

namespace pyr {

// Sixteen random bytes as two big-endian halves, from RAND_bytes; when that fails, from getrandom(2).
// False only when both sources fail (the halves are then zero).
bool GenerateRandomUuidHalves(uint64_t& first, uint64_t& second);

// Test hook: replaces RAND_bytes (nullptr restores it).
using RandomBytesFn = int (*)(unsigned char* buf, int num);
void SetPrimaryRandomSourceForTest(RandomBytesFn fn);

}  // namespace pyr
