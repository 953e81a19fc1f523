/*
 * Takes the lock by swapping in 1 until the old value was 0, trying twice before the first sleep.
 */
#include "core/SpinLock.h"

#include <time.h>

namespace pyr {

void SpinLock::lock() {
    if (state_.exchange(1, std::memory_order_acquire) == 0) return;
    if (state_.exchange(1, std::memory_order_acquire) == 0) return;
    const struct timespec pause = {0, 1000};
    do {
        nanosleep(&pause, nullptr);
    } while (state_.exchange(1, std::memory_order_acquire) != 0);
}

}  // namespace pyr
