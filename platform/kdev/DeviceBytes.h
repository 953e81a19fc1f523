#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/base/RecordBytes.h"

// Byte access to the buffers the simulated devices fill, at the module's own offsets and any alignment.
namespace pyr::kdev::bytes {

template <typename T>
T Load(const uint8_t* at) {
    return LoadField<T>(at);
}

template <typename T>
void Store(uint8_t* at, T value) {
    StoreField<T>(at, value);
}

// What ioctl(2) returns for a failure.
inline int Fail(int error) {
    errno = error;
    return -1;
}

}  // namespace pyr::kdev::bytes
