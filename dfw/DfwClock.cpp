/*
 * Supplies the current time from a replaceable function, or from the system clock while none is
 * set.
 */
#include "dfw/DfwClock.h"

#include <mutex>

namespace pyr::dfw {
namespace {

std::mutex& ClockMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

std::function<time_t()>& Clock() {
    static std::function<time_t()>* clock = new std::function<time_t()>();
    return *clock;
}

}  // namespace

time_t DfwNow() {
    std::function<time_t()> clock;
    {
        std::lock_guard<std::mutex> lock(ClockMutex());
        // Copied so that the function runs without the lock and may itself call
        // SetDfwClockForTest.
        clock = Clock();
    }
    return clock ? clock() : time(nullptr);
}

void SetDfwClockForTest(std::function<time_t()> clock) {
    std::lock_guard<std::mutex> lock(ClockMutex());
    Clock() = std::move(clock);
}

}  // namespace pyr::dfw
