#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

namespace pyr {

// A fault that can repeat (a flood from one peer, descriptors exhausted, a hung tool) is recorded at most once per
// interval; the records held back in between are counted and reported with the next one.
class RecordRateLimit {
public:
    explicit RecordRateLimit(std::chrono::milliseconds interval) : interval_(interval) {}

    // True when a record may be written now; `suppressed` is then the number held back since the last one.
    bool Allow(uint64_t& suppressed) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = std::chrono::steady_clock::now();
        if (written_ && now < next_) {
            ++held_;
            return false;
        }
        written_ = true;
        next_ = now + interval_;
        suppressed = held_;
        held_ = 0;
        return true;
    }

private:
    std::mutex mutex_;
    const std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point next_;
    bool written_ = false;
    uint64_t held_ = 0;
};

// Writes the record when `limit` allows one now: `write` is called with the count held back since the last one,
// for the record's "(%llu more since the last record)".
template <typename Write>
void WriteRateLimited(RecordRateLimit& limit, Write&& write) {
    uint64_t suppressed = 0;
    if (limit.Allow(suppressed)) {
        std::forward<Write>(write)(static_cast<unsigned long long>(suppressed));
    }
}

}  // namespace pyr
