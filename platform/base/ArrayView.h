#pragma once

#include <cstddef>
#include <cstdint>

namespace pyr {

// A borrowed run of elements; valid only as long as the buffer it points into.
template <class T>
class array_view {
public:
    array_view() = default;
    array_view(T* data, uint64_t size) : data_(data), size_(size) {}

    T* data() const { return data_; }
    uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* begin() const { return data_; }
    T* end() const { return data_ + size_; }
    T& operator[](size_t i) const { return data_[i]; }

private:
    T* data_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace pyr
