#pragma once

#include <cstdint>
#include <functional>

namespace pyr::dfw {

// The DFW stop flag: set by the DFW stop, read under its mutex by the poll and threshold-monitor threads after
// each of their sleeps.
void SetDfwStopFlag(uint8_t value);
uint8_t GetDfwStopFlag();

// The one sleep of the DFW threads between their cycles; a test replaces it to run cycles at once (null puts the
// real sleep back).
void DfwSleep(unsigned seconds);
void SetDfwSleepForTest(std::function<void(unsigned)> sleep);

// Body of the DFW statistics poll thread ("dfwStatsPollThread"): every 10 seconds the flow collection with its
// export, the interface statistics and the flow-analytics export cycle, until the stop flag is set. A
// CTarnFWException ends the thread; any other exception of a cycle is logged and the loop goes on.
void* dfwStatsPollThread(void* unused);

// One cycle of the loop above.
void RunDfwPollCycle();

}  // namespace pyr::dfw
