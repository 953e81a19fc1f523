#pragma once

#include <atomic>

namespace pyr::cli::test {

// The firewall side's start-up and stop as the command handlers see them: IsDfwStarted answers `dfwStarted`,
// and dfwStatsStop counts its calls.
struct FakeDfwStartup {
    static inline std::atomic<bool> dfwStarted{false};
    static inline std::atomic<int> stopCalls{0};
};

}  // namespace pyr::cli::test
