#pragma once

#include <cstdint>

namespace pyr::lumo {

// Seconds since the epoch, as flow analytics reads the time. Tests replace the source.
uint64_t LumoNow();
using LumoClockFunction = uint64_t (*)();
// nullptr restores the system clock.
void SetLumoClockForTest(LumoClockFunction clock);

}  // namespace pyr::lumo
