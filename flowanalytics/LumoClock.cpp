/*
 * Serves the time through an atomic function pointer, so a replacement clock can be swapped in
 * while other threads are calling for the time.
 */
#include "flowanalytics/LumoClock.h"

#include <atomic>
#include <ctime>

namespace pyr::lumo {

namespace {
uint64_t SystemNow() { return static_cast<uint64_t>(std::time(nullptr)); }
std::atomic<LumoClockFunction> clockSource{&SystemNow};
}  // namespace

uint64_t LumoNow() { return clockSource.load(std::memory_order_relaxed)(); }

void SetLumoClockForTest(LumoClockFunction clock) {
    clockSource.store(clock != nullptr ? clock : &SystemNow, std::memory_order_relaxed);
}

}  // namespace pyr::lumo
