#pragma once

// A property that must hold for every input. A failure names the condition and its place, then aborts, which the
// fuzzer reports as a crash and saves the input of.

#include <cstdio>
#include <cstdlib>

#define PYR_FUZZ_CHECK(condition)                                                                   \
    do {                                                                                            \
        if (!(condition)) {                                                                         \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                           \
        }                                                                                           \
    } while (0)
