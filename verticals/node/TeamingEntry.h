#pragma once

#include <cstdint>

// One entry of a distributed switch's teaming policy as the bond report matches it.
struct TeamingEntry {
    uint32_t kind = 0;   // 0 not matched yet, 1 pNIC, 2 LAG
    uint32_t state = 0;  // 0 unknown, 1 down, 2 degraded, 3 up
};
