#pragma once

#include <atomic>

namespace pyr::rpc {

// The RPC library's own level: its records are built only when this and pyr::Logger::logLevel reach theirs.
inline std::atomic<int> library_log_level{4};

}  // namespace pyr::rpc

// Records of the RPC library: second component "pyr-rpc", gated by both levels.
#define PYR_RPC_LOG(level) PYR_LIB_LOG(::pyr::rpc::library_log_level.load(), level).s2comp("pyr-rpc")

#include <chrono>
#include <cstdint>
#include <mutex>

namespace pyr::rpc {

// A fault that can repeat (a flood from one peer, descriptors exhausted) is recorded at most once per interval;
// the records held back in between are counted and reported with the next one.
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

}  // namespace pyr::rpc
