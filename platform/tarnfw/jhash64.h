#pragma once

#include <cstddef>
#include <cstdint>

// The firewall library's 64-bit hash of a byte buffer. Values are compared only within one run of the process.
uint64_t jhash64(const void* key, size_t length, uint64_t initval);
