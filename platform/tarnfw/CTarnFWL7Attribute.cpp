/*
 * Parses one attribute out of a record into a key id, a type and an owned copy of the value bytes,
 * then interprets those bytes on demand. The constructor is where lengths are checked against the
 * record; the getters check the size of the copied value instead and fall back to zero or empty
 * results. serialize writes the same form that the constructor reads.
 */
#include "platform/tarnfw/CTarnFWL7Attribute.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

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
    // The lower bound keeps the subtraction below from wrapping, and the upper bound keeps the
    // copy inside the record. A total below `length` is accepted and the bytes after it are
    // ignored.
    if (total < kHeaderSize || total > length) {
        throw CTarnFWException(
            "layer-7 attribute length " + std::to_string(total) + " outside 8.." + std::to_string(length), 22);
    }
    value_.assign(reinterpret_cast<const char*>(bytes + kHeaderSize), total - kHeaderSize);
}

int64_t CTarnFWL7Attribute::getInt() const {
    switch (valueType_) {
        case kInteger:
        case kUnsigned:
        case kNamedInteger: {
            // Starting from zero means a value shorter than 8 bytes is zero-extended, not
            // sign-extended.
            uint64_t value = 0;
            std::memcpy(&value, value_.data(), std::min<size_t>(value_.size(), sizeof value));
            return static_cast<int64_t>(value);
        }
        case kText:
            return std::strtoll(value_.c_str(), nullptr, 10);
        default:
            return 0;
    }
}

CTarnFWL7Attribute::Uuid CTarnFWL7Attribute::getUUID() const {
    Uuid uuid;
    if (valueType_ != kUuid || value_.size() != 16) {
        return uuid;
    }
    for (size_t i = 0; i < 8; ++i) {
        // Shifting in one byte at a time gives the same number on any host: bytes 01 02 at the
        // start become the top 16 bits, 0x0102, of the half.
        uuid.first = (uuid.first << 8) | static_cast<unsigned char>(value_[i]);
        uuid.second = (uuid.second << 8) | static_cast<unsigned char>(value_[8 + i]);
    }
    return uuid;
}

std::string CTarnFWL7Attribute::getDomain() const {
    return value_.size() > kDnsHeaderSize ? value_.substr(kDnsHeaderSize) : std::string();
}

uint32_t CTarnFWL7Attribute::DnsField(size_t index) const {
    // Requiring all 6 bytes covers the three fields at offsets 0, 2 and 4 with one check. The
    // value type is not looked at.
    if (value_.size() < kDnsHeaderSize) {
        return 0;
    }
    uint16_t field;
    std::memcpy(&field, value_.data() + 2 * index, sizeof field);
    return field;
}

std::string CTarnFWL7Attribute::toString() const {
    switch (valueType_) {
        case kText:
            return value_;
        case kNamedInteger:
            return value_.size() > 8 ? value_.substr(8) : std::string();
        case kInteger:
            return std::to_string(getInt());
        case kUnsigned:
            return std::to_string(getUInt());
        default:
            break;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(value_.data());
    char text[3];
    std::string out;
    // A UUID of the wrong size falls through to the plain hexadecimal form below.
    if (valueType_ == kUuid && value_.size() == 16) {
        for (size_t i = 0; i < 16; ++i) {
            std::snprintf(text, sizeof text, "%02x", bytes[i]);
            out += text;
            // Dashes after bytes 3, 5, 7 and 9 give the 8-4-4-4-12 grouping.
            if (i == 3 || i == 5 || i == 7 || i == 9) {
                out += '-';
            }
        }
        return out;
    }
    for (size_t i = 0; i < value_.size(); ++i) {
        std::snprintf(text, sizeof text, "%02x", bytes[i]);
        out += text;
    }
    return out;
}

uint32_t CTarnFWL7Attribute::serialize(void* buffer, uint32_t limit) const {
    const uint32_t length = getSerializedLength();
    // Checked before anything is written, so a refused buffer is untouched. A real length is at
    // least 8, so 0 can only mean refusal.
    if (buffer == nullptr || length > limit) {
        return 0;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::memcpy(out, &keyId_, sizeof keyId_);
    out[2] = valueType_;
    out[3] = 0;
    std::memcpy(out + 4, &length, sizeof length);
    std::memcpy(out + kHeaderSize, value_.data(), value_.size());
    return length;
}

bool CTarnFWL7Attribute::operator<(const CTarnFWL7Attribute& other) const {
    // Compares the same three fields as operator==, so two attributes are equivalent in an ordered
    // container exactly when they are equal.
    return std::tie(keyId_, valueType_, value_) < std::tie(other.keyId_, other.valueType_, other.value_);
}

bool CTarnFWL7Attribute::operator==(const CTarnFWL7Attribute& other) const {
    return keyId_ == other.keyId_ && valueType_ == other.valueType_ && value_ == other.value_;
}

}  // namespace TarnFirewall
