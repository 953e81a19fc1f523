/*
 * Builds firewall flow and filter records for tests as raw byte strings, and reads integers back
 * out of such memory. FlowRecordBuilder starts from a zeroed fixed part; its setters overwrite
 * fields at literal offsets and return the builder for chaining, and attributes are appended
 * behind. Integers pass through PutLe and so are little-endian, while addresses and ports are
 * copied in network order. The family must be set before Ports, Icmp, Gateway or Tcp, because it
 * decides where they write. Build fills in the length last, and FlowReply joins finished records.
 */
#include "TarnRecordBuilder.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

namespace pyr::test {
namespace {

// Grows the string with zeros when the field reaches past its end. The lowest byte goes first and
// bits beyond `width` bytes are dropped: 294 is 0x0126, so at width 2 it is stored as 26 01. Width
// must not exceed 8, since shifting by 64 bits is undefined.
void PutLe(std::string& bytes, size_t offset, uint64_t value, size_t width) {
    if (bytes.size() < offset + width) {
        bytes.resize(offset + width, '\0');
    }
    for (size_t i = 0; i < width; ++i) {
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

std::string Ipv4Bytes(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + text);
    }
    return std::string(reinterpret_cast<const char*>(&address), 4);
}

std::string Ipv6Bytes(const std::string& text) {
    in6_addr address{};
    if (inet_pton(AF_INET6, text.c_str(), &address) != 1) {
        throw std::invalid_argument("not an IPv6 address: " + text);
    }
    return std::string(reinterpret_cast<const char*>(&address), 16);
}

}  // namespace

// Byte 98 is the family; 2 selects the IPv4 layout until Family changes it.
FlowRecordBuilder::FlowRecordBuilder() : bytes_(294, '\0') { bytes_[98] = 2; }

template <typename T>
FlowRecordBuilder& FlowRecordBuilder::At(size_t offset, T value) {
    PutLe(bytes_, offset, static_cast<uint64_t>(value), sizeof(T));
    return *this;
}

FlowRecordBuilder& FlowRecordBuilder::Length(uint16_t length) {
    length_ = length;
    return *this;
}
FlowRecordBuilder& FlowRecordBuilder::AttributeCount(uint8_t count) { return At<uint8_t>(2, count); }
FlowRecordBuilder& FlowRecordBuilder::FlowId(uint64_t id) { return At<uint64_t>(3, id); }
FlowRecordBuilder& FlowRecordBuilder::Timeout(uint32_t seconds) { return At<uint32_t>(87, seconds); }
FlowRecordBuilder& FlowRecordBuilder::State(uint8_t state) { return At<uint8_t>(95, state); }
FlowRecordBuilder& FlowRecordBuilder::Protocol(uint8_t protocol) { return At<uint8_t>(97, protocol); }
FlowRecordBuilder& FlowRecordBuilder::Family(uint8_t family) { return At<uint8_t>(98, family); }
FlowRecordBuilder& FlowRecordBuilder::Packets(uint64_t in, uint64_t out) {
    At<uint64_t>(113, in);
    return At<uint64_t>(121, out);
}
FlowRecordBuilder& FlowRecordBuilder::Bytes(uint64_t in, uint64_t out) {
    At<uint64_t>(129, in);
    return At<uint64_t>(137, out);
}
FlowRecordBuilder& FlowRecordBuilder::RuleId(uint32_t id) { return At<uint32_t>(146, id); }
FlowRecordBuilder& FlowRecordBuilder::RuleAction(uint8_t flags) { return At<uint8_t>(159, flags); }
FlowRecordBuilder& FlowRecordBuilder::StateAction(uint8_t action) { return At<uint8_t>(160, action); }
FlowRecordBuilder& FlowRecordBuilder::Flags(uint8_t flags) { return At<uint8_t>(161, flags); }
FlowRecordBuilder& FlowRecordBuilder::Malicious(uint8_t flags) { return At<uint8_t>(169, flags); }
FlowRecordBuilder& FlowRecordBuilder::SrcThreat(uint32_t threatMask, uint32_t score, uint8_t mask) {
    At<uint32_t>(170, threatMask);
    At<uint32_t>(174, score);
    return At<uint8_t>(178, mask);
}
FlowRecordBuilder& FlowRecordBuilder::DstThreat(uint32_t threatMask, uint32_t score, uint8_t mask) {
    At<uint32_t>(179, threatMask);
    At<uint32_t>(183, score);
    return At<uint8_t>(187, mask);
}
FlowRecordBuilder& FlowRecordBuilder::Ipv4(const std::string& src, const std::string& dst) {
    bytes_.replace(188, 4, Ipv4Bytes(src));
    bytes_.replace(192, 4, Ipv4Bytes(dst));
    return *this;
}
FlowRecordBuilder& FlowRecordBuilder::Ports(uint16_t src, uint16_t dst) {
    // The ports lie 16 bytes into the layer-4 block: 200 + 16 = 216, or 252 + 16 = 268. They
    // bypass PutLe because htons has already put them in memory order: 443 is 0x01bb and is stored
    // as 01 bb.
    size_t base = (bytes_[98] == 10 || bytes_[98] == 28) ? 268 : 216;
    uint16_t ports[2] = {htons(src), htons(dst)};
    bytes_.replace(base, 4, reinterpret_cast<const char*>(ports), 4);
    return *this;
}
FlowRecordBuilder& FlowRecordBuilder::Times(uint32_t start, uint32_t end) {
    At<uint32_t>(79, start);
    return At<uint32_t>(83, end);
}
FlowRecordBuilder& FlowRecordBuilder::Direction(uint8_t direction) { return At<uint8_t>(158, direction); }
// Does not set the family. The addresses fill 188 to 219 and so run over the IPv4 layer-4 block at
// 200; with family 10 or 28 the layer-4 setters write from 252 instead.
FlowRecordBuilder& FlowRecordBuilder::Ipv6(const std::string& src, const std::string& dst) {
    bytes_.replace(188, 16, Ipv6Bytes(src));
    bytes_.replace(204, 16, Ipv6Bytes(dst));
    return *this;
}
size_t FlowRecordBuilder::Layer4Block() const { return (bytes_[98] == 10 || bytes_[98] == 28) ? 252 : 200; }
FlowRecordBuilder& FlowRecordBuilder::Icmp(uint8_t type, uint8_t code) {
    At<uint8_t>(Layer4Block(), type);
    return At<uint8_t>(Layer4Block() + 1, code);
}
// The control flow id takes bytes 0 to 7 of the block, where Icmp puts its type and code, so the
// later call wins.
FlowRecordBuilder& FlowRecordBuilder::Gateway(uint64_t controlFlowId, uint8_t type, uint8_t flowType) {
    At<uint64_t>(Layer4Block(), controlFlowId);
    At<uint8_t>(Layer4Block() + 8, type);
    return At<uint8_t>(Layer4Block() + 9, flowType);
}
FlowRecordBuilder& FlowRecordBuilder::Tcp(uint32_t latency, uint32_t retransIn, uint32_t retransOut) {
    At<uint32_t>(Layer4Block() + 30, latency);
    At<uint32_t>(Layer4Block() + 34, retransIn);
    return At<uint32_t>(Layer4Block() + 38, retransOut);
}
FlowRecordBuilder& FlowRecordBuilder::Attribute(uint16_t key, uint8_t type, const std::string& value) {
    bytes_ += EncodeAttribute(key, type, value);
    // The count is one byte and wraps after 255. AttributeCount overwrites it, so a deliberately
    // wrong count has to be set after the last attribute.
    bytes_[2] = static_cast<char>(static_cast<uint8_t>(bytes_[2]) + 1);
    return *this;
}

std::string FlowRecordBuilder::EncodeAttribute(uint16_t key, uint8_t type, const std::string& value) {
    std::string attribute(8, '\0');
    PutLe(attribute, 0, key, 2);
    attribute[2] = static_cast<char>(type);
    // The total covers the 8-byte header too: a 3-byte value gives 11.
    PutLe(attribute, 4, 8 + value.size(), 4);
    return attribute + value;
}

FlowRecordBuilder& FlowRecordBuilder::VnicIndex(uint32_t index) { return At<uint32_t>(75, index); }
FlowRecordBuilder& FlowRecordBuilder::Times(uint32_t start, uint32_t end, uint32_t idle) {
    Times(start, end);
    return At<uint32_t>(91, idle);
}
FlowRecordBuilder& FlowRecordBuilder::JumpRuleId(uint32_t id) { return At<uint32_t>(154, id); }
// Needs at least six bytes: six are taken out, so putting fewer in would shift every later field.
// Extra ones are cut.
FlowRecordBuilder& FlowRecordBuilder::DstMac(const std::string& mac) {
    bytes_.replace(107, 6, mac.substr(0, 6));
    return *this;
}
FlowRecordBuilder& FlowRecordBuilder::Gateway(uint8_t type, uint8_t flowType) {
    At<uint8_t>(Layer4Block() + 8, type);
    return At<uint8_t>(Layer4Block() + 9, flowType);
}
FlowRecordBuilder& FlowRecordBuilder::Tcp(uint16_t termination, uint32_t latency, uint32_t retransIn,
                                          uint32_t retransOut) {
    At<uint16_t>(Layer4Block() + 28, termination);
    return Tcp(latency, retransIn, retransOut);
}
// The name follows the id without a terminator, so only the attribute's total length tells where
// it ends: "ssl" gives 8 + 8 + 3 = 19.
FlowRecordBuilder& FlowRecordBuilder::AppId(int64_t id, const std::string& name) {
    std::string value(8, '\0');
    PutLe(value, 0, static_cast<uint64_t>(id), 8);
    return Attribute(0, 5, value + name);
}
FlowRecordBuilder& FlowRecordBuilder::UnsignedAttribute(uint16_t key, uint64_t value) {
    std::string bytes(8, '\0');
    PutLe(bytes, 0, value, 8);
    return Attribute(key, 3, bytes);
}
FlowRecordBuilder& FlowRecordBuilder::Append(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
}
// Overwrites raw bytes and leaves the attribute count alone. Past the end the gap is zeroed: two
// bytes at 300 grow a 294-byte record to 302.
FlowRecordBuilder& FlowRecordBuilder::Put(size_t offset, const std::string& bytes) {
    if (bytes_.size() < offset + bytes.size()) {
        bytes_.resize(offset + bytes.size(), '\0');
    }
    bytes_.replace(offset, bytes.size(), bytes);
    return *this;
}

FlowRecordBuilder FlowRecordBuilder::MaliciousTcp(uint64_t flowId, const std::string& src, const std::string& dst) {
    FlowRecordBuilder builder;
    builder.FlowId(flowId).State(1).Protocol(6).RuleId(1001).Ipv4(src, dst).Ports(40000, 443).Packets(10, 5);
    builder.Malicious(0x01).SrcThreat(0x4, 80, 32);
    return builder;
}

std::string FlowRecordBuilder::Build() const {
    std::string bytes = bytes_;
    // The length goes into the copy, so the builder can be extended and built again. A value given
    // to Length wins over the real size, which lets a test make the two disagree.
    PutLe(bytes, 0, length_ ? *length_ : bytes.size(), 2);
    return bytes;
}

std::string FilterRecord(const std::string& name, const std::string& vifId, const std::string& vmUuid,
                         const std::string& lspId, const std::string& module, uint32_t vnicIndex) {
    std::string record(941, '\0');
    // Fields are written in ascending offset, so a later one overwrites what an overlong earlier
    // one spills into its place.
    record.replace(0, name.size(), name);
    record.replace(204, module.size(), module);
    record.replace(304, vmUuid.size(), vmUuid);
    PutLe(record, 432, vnicIndex, 4);
    record.replace(818, vifId.size(), vifId);
    record.replace(866, lspId.size(), lspId);
    // Port ids longer than the 75 bytes left after 866 make the string grow; this cuts it back to
    // the fixed size.
    record.resize(941);
    return record;
}

std::string FlowReply(const std::vector<std::string>& records) {
    std::string reply(102, '\0');
    for (const std::string& record : records) {
        reply += record;
    }
    return reply;
}

uint64_t ReadLe(const void* data, size_t offset, size_t width) {
    const auto* bytes = static_cast<const unsigned char*>(data) + offset;
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        // Reading through unsigned char keeps bytes from 0x80 up from sign-extending into the
        // higher ones. 26 01 gives 0x26 + 0x100 = 294.
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
}

}  // namespace pyr::test
