/*
 * Hands out the delays between retries from clamped settings, tracking the number handed out and
 * the last delay, which Reset clears to start over.
 */
#include "platform/rpc/RetryPolicy.h"

#include <algorithm>

namespace pyr {

RetryPolicy::RetryPolicy() : RetryPolicy(1000) {}

RetryPolicy::RetryPolicy(int64_t initialDelayMs, int64_t maxDelayMs, double factor, uint32_t attempts)
    : initialDelayMs_(std::max<int64_t>(0, initialDelayMs)),
      maxDelayMs_(std::max<int64_t>(std::max<int64_t>(0, initialDelayMs), maxDelayMs)),
      factor_(factor < 1.0 ? 1.0 : factor),
      attempts_(attempts) {}

RetryPolicy::RetryPolicy(int64_t delayMs) : RetryPolicy(delayMs, delayMs, 1.0, UNLIMITED) {}

int64_t RetryPolicy::NextDelay() {
    if (attempts_ != UNLIMITED && used_ >= attempts_) return -1;
    // Stops at UNLIMITED instead of wrapping to 0, which would restart the delays.
    if (used_ < UNLIMITED) ++used_;
    // With 100, 1000 and factor 4 the delays are 100, 400, 1000, 1000.
    if (used_ == 1)
        current_ = static_cast<double>(initialDelayMs_);
    else
        current_ = std::min(current_ * factor_, static_cast<double>(maxDelayMs_));
    return static_cast<int64_t>(current_);
}

void RetryPolicy::Reset() {
    used_ = 0;
    current_ = 0;
}

}  // namespace pyr
