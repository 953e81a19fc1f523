#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace pyr::sim {

// A stand-in's record of the calls it served, for tests: the newest `kept` entries in call order. Bounded, as
// a long run or a benchmark's later iterations must not pay for every call made before.
template <typename T>
class BoundedRecord {
public:
    explicit BoundedRecord(size_t kept) : kept_(kept) {}

    void Add(T entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (entries_.size() == kept_) {
            entries_.pop_front();
        }
        entries_.push_back(std::move(entry));
    }
    std::vector<T> Entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<T>(entries_.begin(), entries_.end());
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }

private:
    const size_t kept_;
    mutable std::mutex mutex_;
    std::deque<T> entries_;
};

}  // namespace pyr::sim
