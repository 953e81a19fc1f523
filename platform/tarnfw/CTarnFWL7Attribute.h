#pragma once

#include <cstdint>
#include <string>

namespace TarnFirewall {

// One layer-7 attribute of a flow record, copied out of the record so that it outlives the kernel's buffer.
//
// Value form in the record (packed, little-endian):
//   offset 0  u16  key id (0 the application id, 10 a value read as unsigned, ...)
//   offset 2  u8   value type: 1 text, 2 signed integer, 3 unsigned integer, 4 UUID, 5 named integer;
//                  others are raw bytes
//   offset 3  u8   0
//   offset 4  u32  total length in bytes, these 8 header bytes included
//   offset 8  ...  the value: text without a terminating NUL, integers as 8 bytes, a UUID as its 16 bytes, a
//                  named integer as its 8 bytes followed by its name (the application id and "APP_..." name)
//
// A DNS record (key 17) is a raw value: u16 transaction id, u16 resource-record type, u16 response code (each
// little-endian), then the domain name without a terminating NUL.
class CTarnFWL7Attribute {
public:
    static constexpr uint32_t kHeaderSize = 8;
    enum ValueType : uint8_t { kText = 1, kInteger = 2, kUnsigned = 3, kUuid = 4, kNamedInteger = 5 };

    // `length` is the room the value has in its record. Throws CTarnFWException (return code 22) when it is
    // below the header or the total length is below the header or beyond `length`.
    CTarnFWL7Attribute(const void* data, uint32_t length);

    uint16_t getKeyID() const { return keyId_; }
    uint8_t getValueType() const { return valueType_; }
    // The total length as the record gave it.
    uint32_t getLength() const { return kHeaderSize + static_cast<uint32_t>(value_.size()); }
    // The value bytes after the header.
    const std::string& getRawValue() const { return value_; }

    // The integer of an integer, unsigned or named value (up to its first 8 bytes, little-endian); the number
    // a text value starts with; 0 otherwise.
    int64_t getInt() const;
    uint64_t getUInt() const { return static_cast<uint64_t>(getInt()); }
    // The text of a text value (a security identifier's text for getSID); toString for any other type.
    std::string getString() const { return toString(); }
    std::string getSID() const { return toString(); }
    // A UUID value's two halves, each read most significant byte first; {0, 0} for another value.
    struct Uuid {
        uint64_t first = 0;
        uint64_t second = 0;
    };
    Uuid getUUID() const;
    // The parts of a DNS record; 0 and the empty text for a value too short to hold them.
    std::string getDomain() const;
    uint32_t getDNSTxnID() const { return DnsField(0); }
    uint32_t getDNSRRType() const { return DnsField(1); }
    uint32_t getDNSRCode() const { return DnsField(2); }
    // A text value as it is, a named integer's name, integers in decimal, a UUID in canonical form, raw bytes in
    // hexadecimal.
    std::string toString() const;
    // The record form back: the header and the value, getSerializedLength() bytes.
    uint32_t getSerializedLength() const { return getLength(); }
    // Writes the record form into `buffer` when it fits within `limit` bytes; returns the bytes written, 0 when
    // it does not fit.
    uint32_t serialize(void* buffer, uint32_t limit) const;

    // Key id, then value type, then the value bytes.
    bool operator<(const CTarnFWL7Attribute& other) const;
    bool operator==(const CTarnFWL7Attribute& other) const;

private:
    static constexpr size_t kDnsHeaderSize = 6;
    uint32_t DnsField(size_t index) const;

    uint16_t keyId_;
    uint8_t valueType_;
    std::string value_;
};

}  // namespace TarnFirewall
