#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace pyr::lumo::test {

// Stands in for the filter table's sampling-mode call: records every mode it is given.
class SamplingModeRecorder {
public:
    std::vector<uint8_t> Modes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return modes_;
    }
    void Record(uint8_t mode) {
        std::lock_guard<std::mutex> lock(mutex_);
        modes_.push_back(mode);
    }

private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> modes_;
};

SamplingModeRecorder& sampling();

}  // namespace pyr::lumo::test
