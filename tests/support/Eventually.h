#pragma once

#include <chrono>
#include <thread>

namespace pyr::test {

// Polls the fact until it holds or the time is up; the fact's last value.
template <class Pred>
bool Eventually(Pred pred, int timeoutMs = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace pyr::test
