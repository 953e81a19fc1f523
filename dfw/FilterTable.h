#pragma once

#include <cstdint>

namespace pyr::dfw {

// The firewall filter table: the calls that flow analytics makes of it.
class FilterTable {
public:
    // The singleton; with create false it is not made when missing (nullptr then).
    static FilterTable* GetInstance(bool create);
    // Has the kernel flow interface take the sampling (layer-7 copy) mode; 0 or the library's result code.
    int SetSamplingMode(uint8_t mode);
};

}  // namespace pyr::dfw
