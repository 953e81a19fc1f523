#pragma once

#include <atomic>

namespace pyr::test {

// Observes the process exit instead of performing it: install Record with pyr::SetExitFunction.
struct ExitRecorder {
    static inline std::atomic<int> calls{0};
    static inline std::atomic<int> status{-1};
    static void Record(int code) {
        status = code;
        ++calls;
    }
};

}  // namespace pyr::test
