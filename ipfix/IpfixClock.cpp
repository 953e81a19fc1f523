/*
 * Keeps the replaceable clock and the poll interval in two process-wide atomics, so that threads
 * may read and set them without a lock; relaxed order is enough because neither value announces
 * other data.
 */
#include "ipfix/IpfixClock.h"

#include <atomic>

namespace pyr::ipfix {
namespace {

std::atomic<IpfixClockFunction> clockFunction{nullptr};
std::atomic<uint8_t> pollInterval{10};

}  // namespace

time_t IpfixNow() {
    IpfixClockFunction clock = clockFunction.load(std::memory_order_relaxed);
    return clock != nullptr ? clock() : time(nullptr);
}

void SetIpfixClockForTest(IpfixClockFunction clock) { clockFunction.store(clock, std::memory_order_relaxed); }

uint8_t IpfixPollInterval() { return pollInterval.load(std::memory_order_relaxed); }

void SetIpfixPollInterval(uint8_t seconds) { pollInterval.store(seconds, std::memory_order_relaxed); }

}  // namespace pyr::ipfix
