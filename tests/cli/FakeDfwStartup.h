#pragma once

#include <atomic>

namespace pyr::cli::test {

// The firewall side's start-up and stop as the command handlers see them: IsDfwStarted answers `dfwStarted`,
// and dfwStatsStop counts its calls (and calls onStop when set).
struct FakeDfwStartup {
    static inline std::atomic<bool> dfwStarted{false};
    static inline std::atomic<int> stopCalls{0};
    static inline void (*onStop)() = nullptr;
};

}  // namespace pyr::cli::test
