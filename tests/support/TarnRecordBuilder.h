#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pyr::test {

// Firewall kernel records for tests, written at their literal byte offsets and never through the daemon's
// layout constants, so a slip on either side shows.

// A flow record: 294 bytes of fixed part and the attributes appended. The length field is the record's size
// unless Length sets it.
class FlowRecordBuilder {
public:
    FlowRecordBuilder();

    FlowRecordBuilder& Length(uint16_t length);
    FlowRecordBuilder& AttributeCount(uint8_t count);
    FlowRecordBuilder& FlowId(uint64_t id);
    FlowRecordBuilder& Timeout(uint32_t seconds);
    FlowRecordBuilder& State(uint8_t state);
    FlowRecordBuilder& Protocol(uint8_t protocol);
    FlowRecordBuilder& Family(uint8_t family);
    FlowRecordBuilder& Packets(uint64_t in, uint64_t out);
    FlowRecordBuilder& Bytes(uint64_t in, uint64_t out);
    FlowRecordBuilder& RuleId(uint32_t id);
    FlowRecordBuilder& RuleAction(uint8_t flags);
    FlowRecordBuilder& StateAction(uint8_t action);
    FlowRecordBuilder& Flags(uint8_t flags);
    FlowRecordBuilder& Malicious(uint8_t flags);
    FlowRecordBuilder& SrcThreat(uint32_t threatMask, uint32_t score, uint8_t mask);
    FlowRecordBuilder& DstThreat(uint32_t threatMask, uint32_t score, uint8_t mask);
    // Dotted IPv4 text, stored in network order at 188 and 192.
    FlowRecordBuilder& Ipv4(const std::string& src, const std::string& dst);
    // Ports in network order at 216/218 (IPv4) or 268/270 (IPv6), by the family set before.
    FlowRecordBuilder& Ports(uint16_t src, uint16_t dst);
    // An attribute in the library's value form (u16 key, u8 type, u8 0, u32 total length, value); bumps the
    // attribute count.
    FlowRecordBuilder& Attribute(uint16_t key, uint8_t type, const std::string& value);
    // Flow analytics' fields.
    FlowRecordBuilder& VnicIndex(uint32_t index);
    // Start and end at 79 and 83, the idle time at 91.
    FlowRecordBuilder& Times(uint32_t start, uint32_t end, uint32_t idle);
    FlowRecordBuilder& JumpRuleId(uint32_t id);
    // Six bytes at 107.
    FlowRecordBuilder& DstMac(const std::string& mac);
    // The gateway type and flow type, and the TCP termination code at 28 of the layer-4 block before the rest.
    FlowRecordBuilder& Gateway(uint8_t type, uint8_t flowType);
    FlowRecordBuilder& Tcp(uint16_t termination, uint32_t latency, uint32_t retransIn, uint32_t retransOut);
    // Typed attributes: the application id with its name (value type 5) and an unsigned value (type 3).
    FlowRecordBuilder& AppId(int64_t id, const std::string& name);
    FlowRecordBuilder& UnsignedAttribute(uint16_t key, uint64_t value);

    // One attribute in the library's value form, on its own.
    static std::string EncodeAttribute(uint16_t key, uint8_t type, const std::string& value);

    // Bytes appended after the fixed part (or the attributes) as they are.
    FlowRecordBuilder& Append(const std::string& bytes);
    FlowRecordBuilder& Put(size_t offset, const std::string& bytes);

    // Start and end time at 79 and 83.
    FlowRecordBuilder& Times(uint32_t start, uint32_t end);
    // The flow's direction at 158.
    FlowRecordBuilder& Direction(uint8_t direction);
    // IPv6 text, stored in network order at 188 and 204.
    FlowRecordBuilder& Ipv6(const std::string& src, const std::string& dst);
    // Within the layer-4 block at 200 (IPv4) or 252 (IPv6), by the family set before: ICMP type and code at 0
    // and 1; the gateway's control flow id, type and flow type at 0, 8 and 9; TCP latency and retransmissions
    // at 30, 34 and 38.
    FlowRecordBuilder& Icmp(uint8_t type, uint8_t code);
    FlowRecordBuilder& Gateway(uint64_t controlFlowId, uint8_t type, uint8_t flowType);
    FlowRecordBuilder& Tcp(uint32_t latency, uint32_t retransIn, uint32_t retransOut);

    // A valid malicious IPv4 TCP flow of one rule: the usual start of a test record.
    static FlowRecordBuilder MaliciousTcp(uint64_t flowId, const std::string& src, const std::string& dst);

    std::string Build() const;

private:
    template <typename T>
    FlowRecordBuilder& At(size_t offset, T value);
    size_t Layer4Block() const;

    std::string bytes_;
    std::optional<uint16_t> length_;
};

// A 941-byte filter record: name at 0, module at 204, VM UUID at 304, vNIC index at 432, VIF id at 818, logical
// switch port id at 866.
std::string FilterRecord(const std::string& name, const std::string& vifId, const std::string& vmUuid = "",
                         const std::string& lspId = "", const std::string& module = "quorin-kfw",
                         uint32_t vnicIndex = 0);

// A flow reply as the device leaves it: 102 bytes before the first record, then the records back to back.
std::string FlowReply(const std::vector<std::string>& records);

// Reads back a little-endian integer at a literal offset.
uint64_t ReadLe(const void* data, size_t offset, size_t width);

}  // namespace pyr::test
