#pragma once

#include <atomic>
#include <cstdint>

namespace pyr {

// A one-byte lock for the few stores of a counter update: it backs off with 1-microsecond sleeps rather than
// parking in the kernel.
class SpinLock {
public:
    void lock();
    void unlock() { state_.store(0, std::memory_order_release); }

private:
    std::atomic<uint8_t> state_{0};
};

}  // namespace pyr
