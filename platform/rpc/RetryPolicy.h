#pragma once

#include <cstdint>

namespace pyr {

// Delays between retries: `attempts` retries after the first try (0: none), starting at the initial delay and
// growing by `factor` up to the maximum. NextDelay is negative once the retries are used up.
class RetryPolicy {
public:
    static constexpr uint32_t UNLIMITED = 0xFFFFFFFFu;

    // Retries every 1000 ms, without limit.
    RetryPolicy();
    RetryPolicy(int64_t initialDelayMs, int64_t maxDelayMs, double factor, uint32_t attempts);
    // One delay, repeated without limit.
    explicit RetryPolicy(int64_t delayMs);

    int64_t NextDelay();
    void Reset();

    int64_t initialDelayMs() const { return initialDelayMs_; }
    int64_t maxDelayMs() const { return maxDelayMs_; }
    double factor() const { return factor_; }
    uint32_t attempts() const { return attempts_; }
    uint32_t used() const { return used_; }

private:
    int64_t initialDelayMs_;
    int64_t maxDelayMs_;
    double factor_;
    uint32_t attempts_;
    uint32_t used_ = 0;
    double current_ = 0;
};

}  // namespace pyr
