#pragma once

#include <cstdint>
#include <ctime>

namespace pyr::ipfix {

// "Now" of the exporter (record end times, export times), in seconds since the epoch. Tests replace it.
using IpfixClockFunction = time_t (*)();
time_t IpfixNow();
// nullptr restores the system clock.
void SetIpfixClockForTest(IpfixClockFunction clock);

// The export poll interval in seconds, which paces template resends and event exports. The facade owns it;
// until then it is this process-wide value, 10 by default.
uint8_t IpfixPollInterval();
void SetIpfixPollInterval(uint8_t seconds);

}  // namespace pyr::ipfix
