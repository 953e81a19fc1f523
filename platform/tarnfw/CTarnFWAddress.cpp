/*
 * Turns raw IPv4 and IPv6 addresses into value objects that can print themselves, and derives the
 * netmask of a prefix once, at construction. Host bits of a prefix's address are kept, so toString
 * gives back the address as it came in.
 */
#include "platform/tarnfw/CTarnFWAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/tarnfw/TarnFWException.h"

namespace TarnFirewall {

namespace {

constexpr int kBadPrefixLength = 22;  // EINVAL, as the library reports a refused value

std::string Text4(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string Text6(const uint8_t* address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, address, text, sizeof text);
    return text;
}

}  // namespace

std::string CTarnFWAddressIPv4::toString() const { return Text4(address_); }

CTarnFWAddressIPv4CIDR::CTarnFWAddressIPv4CIDR(uint32_t addressNetworkOrder, uint32_t prefixLength)
    : address_(addressNetworkOrder), prefixLength_(prefixLength) {
    if (prefixLength > 32) {
        throw CTarnFWException("Invalid IPv4 prefix length " + std::to_string(prefixLength), kBadPrefixLength);
    }
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /20 the
    // shift is 12, giving 0xFFFFF000, or 255.255.240.0.
    netmask_ = htonl(prefixLength == 0 ? 0 : ~uint32_t{0} << (32 - prefixLength));
}

std::string CTarnFWAddressIPv4CIDR::toString() const { return Text4(address_) + "/" + std::to_string(prefixLength_); }

CTarnFWAddressIPv6::CTarnFWAddressIPv6(const uint8_t (&address)[16]) { std::memcpy(address_, address, 16); }
CTarnFWAddressIPv6::CTarnFWAddressIPv6(const uint8_t* address16) { std::memcpy(address_, address16, 16); }

std::string CTarnFWAddressIPv6::toString() const { return Text6(address_); }

CTarnFWAddressIPv6CIDR::CTarnFWAddressIPv6CIDR(const uint8_t* address16, uint32_t prefixLength)
    : prefixLength_(prefixLength) {
    if (prefixLength > 128) {
        throw CTarnFWException("Invalid IPv6 prefix length " + std::to_string(prefixLength), kBadPrefixLength);
    }
    std::memcpy(address_, address16, 16);
    for (uint32_t i = 0; i < 16; ++i) {
        // The comparison comes first because the unsigned subtraction would wrap for bytes past
        // the prefix.
        const uint32_t bits = prefixLength > i * 8 ? std::min<uint32_t>(8, prefixLength - i * 8) : 0;
        // The low byte of the shifted value has its top `bits` bits set. For /20, bytes 0 and 1
        // get 0xFF, byte 2 gets 0xFF0 cut to 0xF0, and the rest get 0.
        netmask_[i] = static_cast<uint8_t>(0xFF00u >> bits);
    }
}

std::string CTarnFWAddressIPv6CIDR::toString() const { return Text6(address_) + "/" + std::to_string(prefixLength_); }

}  // namespace TarnFirewall
