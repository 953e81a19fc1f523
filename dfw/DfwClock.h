#pragma once

#include <ctime>
#include <functional>

namespace pyr::dfw {

// The wall clock of the firewall's thresholds and metrics; a test replaces it to step time by hand (null puts
// the real clock back).
time_t DfwNow();
void SetDfwClockForTest(std::function<time_t()> clock);

}  // namespace pyr::dfw
