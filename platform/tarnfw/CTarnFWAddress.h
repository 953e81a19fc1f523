#pragma once

#include <cstdint>
#include <string>

namespace TarnFirewall {

// Addresses of the firewall library. IPv4 values are held in network order, as the kernel records carry them;
// a prefix keeps the address it was given and its netmask. A prefix length out of range throws CTarnFWException.
class CTarnFWAddressIPv4 {
public:
    explicit CTarnFWAddressIPv4(uint32_t addressNetworkOrder) : address_(addressNetworkOrder) {}
    uint32_t getAddress() const { return address_; }
    std::string toString() const;

private:
    uint32_t address_;
};

class CTarnFWAddressIPv4CIDR {
public:
    CTarnFWAddressIPv4CIDR(uint32_t addressNetworkOrder, uint32_t prefixLength);
    uint32_t getAddress() const { return address_; }
    uint32_t getPrefixLength() const { return prefixLength_; }
    uint32_t getNetmask() const { return netmask_; }  // network order
    std::string toString() const;

private:
    uint32_t address_;
    uint32_t prefixLength_;
    uint32_t netmask_;
};

class CTarnFWAddressIPv6 {
public:
    explicit CTarnFWAddressIPv6(const uint8_t (&address)[16]);
    explicit CTarnFWAddressIPv6(const uint8_t* address16);
    const uint8_t* getAddress() const { return address_; }
    std::string toString() const;

private:
    uint8_t address_[16];
};

class CTarnFWAddressIPv6CIDR {
public:
    CTarnFWAddressIPv6CIDR(const uint8_t* address16, uint32_t prefixLength);
    const uint8_t* getAddress() const { return address_; }
    uint32_t getPrefixLength() const { return prefixLength_; }
    // Byte i of the netmask: the top prefixLength bits of the 128 set.
    const uint8_t* getNetmask() const { return netmask_; }
    std::string toString() const;

private:
    uint8_t address_[16];
    uint32_t prefixLength_;
    uint8_t netmask_[16];
};

}  // namespace TarnFirewall
