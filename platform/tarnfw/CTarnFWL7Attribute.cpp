#include "platform/tarnfw/CTarnFWL7Attribute.h"

#include <cstring>

#include "platform/tarnfw/TarnFWException.h"

namespace TarnFirewall {

CTarnFWL7Attribute::CTarnFWL7Attribute(const void* data, uint32_t length) {
    if (data == nullptr || length < kHeaderSize) {
        throw CTarnFWException("layer-7 attribute shorter than its header", 22);
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint32_t total;
    std::memcpy(&keyId_, bytes, sizeof keyId_);
    valueType_ = bytes[2];
    std::memcpy(&total, bytes + 4, sizeof total);
    if (total < kHeaderSize || total > length) {
        throw CTarnFWException(
            "layer-7 attribute length " + std::to_string(total) + " outside 8.." + std::to_string(length), 22);
    }
    value_.assign(reinterpret_cast<const char*>(bytes + kHeaderSize), total - kHeaderSize);
}

}  // namespace TarnFirewall
