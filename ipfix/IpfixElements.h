/*
 * Constants and parallel tables that describe IPFIX messages and the 24 fields a record can have.
 * A field index selects the same element in kIpfixElements and in both id arrays, so the three
 * must change together. The two address families differ in the width of the addresses and in the
 * ids of the address and ICMP fields.
 */
#pragma once

#include <cstdint>

namespace pyr::ipfix {

constexpr uint16_t kIpfixVersion = 10;
constexpr uint32_t kIpfixMaxMessageSize = 1452;
constexpr uint32_t kIpfixHeaderSize = 16;
constexpr uint32_t kIpfixSetHeaderSize = 4;
constexpr uint16_t kIpfixTemplateSetId = 2;
constexpr uint32_t kIpfixEnterpriseNumber = 32473;
// Set in the element id of a template's field specifier, it says that a four-byte enterprise
// number follows, which is why specifierLength is 8 for enterprise elements and 4 for the others.
constexpr uint16_t kIpfixEnterpriseBit = 0x8000;
constexpr uint16_t kIpfixPaddingElement = 210;
constexpr uint32_t kIpfixPaddingSpecifierSize = 4;

constexpr uint32_t kIpfixTemplateTypeV4 = 1;
constexpr uint32_t kIpfixTemplateTypeV6 = 2;
constexpr uint32_t kIpfixTemplateTypeNone = 3;
constexpr uint32_t kIpfixTemplateIdV4 = 294;
constexpr uint32_t kIpfixTemplateIdV6 = 295;

// The information elements of both templates, by field index. `switchBit` is the presence bit of the template
// parameters that turns the field on or off; -1 marks a field that every template carries.
struct IpfixElement {
    const char* name;
    bool enterprise;
    uint8_t specifierLength;
    // Bytes of the field's value in a data record. With all fields on, a record takes 137 bytes
    // for IPv4 and 161 for IPv6.
    uint8_t lengthV4;
    uint8_t lengthV6;
    // Not the same as the field index: vif id is field 22 but has bit 14, while field 14, session
    // flag, has no bit.
    int8_t switchBit;
};

constexpr int kIpfixFieldCount = 24;

constexpr IpfixElement kIpfixElements[kIpfixFieldCount] = {
    {"source ipaddress", false, 4, 4, 16, 0},
    {"dest ipaddress", false, 4, 4, 16, 1},
    {"source port", false, 4, 2, 2, 2},
    {"dest port", false, 4, 2, 2, 3},
    {"protocol", false, 4, 1, 1, 4},
    {"icmp type", false, 4, 1, 1, 5},
    {"icmp code", false, 4, 1, 1, 6},
    {"flow start seconds", false, 4, 4, 4, 7},
    {"flow end seconds", false, 4, 4, 4, 8},
    {"octet delta count", false, 4, 8, 8, 9},
    {"packet delta count", false, 4, 8, 8, 10},
    {"firewall event", false, 4, 1, 1, 11},
    {"direction", false, 4, 1, 1, 12},
    {"rule id", true, 8, 4, 4, 13},
    {"session flag", true, 8, 1, 1, -1},
    {"reporting role", true, 8, 1, 1, -1},
    {"flow id", false, 4, 8, 8, -1},
    {"alg control flow id", true, 8, 8, 8, -1},
    {"alg type", true, 8, 1, 1, -1},
    {"alg flow type", true, 8, 1, 1, -1},
    {"latency", true, 8, 4, 4, -1},
    {"retransmission count", true, 8, 4, 4, -1},
    {"vif id", true, 8, 16, 16, 14},
    {"vif id string", true, 8, 48, 48, -1},
};

// The ids stand here without the enterprise bit; rule id, field 13, is 950 and becomes 0x83B6 with
// the bit set.
constexpr uint16_t kIpfixElementIdsV4[kIpfixFieldCount] = {8,  12,  7,   11,  4,   176, 177, 150, 151, 1,   2,   233,
                                                           61, 950, 953, 954, 148, 955, 956, 957, 958, 962, 960, 961};
constexpr uint16_t kIpfixElementIdsV6[kIpfixFieldCount] = {27, 28,  7,   11,  4,   178, 179, 150, 151, 1,   2,   233,
                                                           61, 950, 953, 954, 148, 955, 956, 957, 958, 962, 960, 961};

}  // namespace pyr::ipfix
