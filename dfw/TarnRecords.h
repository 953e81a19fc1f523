#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// The firewall module's records as its device hands them back: packed, host byte order unless noted, at any
// alignment. They are read only through these accessors, which copy each field out with memcpy (a reference to a
// packed member, or a cast load, would be undefined at the addresses the kernel gives).

namespace pyr::dfw {

template <typename T>
inline T LoadUnaligned(const void* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// A text field read within its width: the kernel does not promise the terminating NUL.
inline std::string_view FieldText(const unsigned char* at, size_t width) {
    const char* text = reinterpret_cast<const char*>(at);
    return std::string_view(text, strnlen(text, width));
}

namespace tarn_filter {
constexpr size_t kSize = 941;
constexpr size_t kName = 0;
constexpr size_t kNameWidth = 204;
constexpr size_t kModule = 204;
constexpr size_t kModuleWidth = 100;
constexpr size_t kVmUuid = 304;
constexpr size_t kVmUuidWidth = 128;
constexpr size_t kVnicIndex = 432;
constexpr size_t kVifId = 818;
constexpr size_t kVifIdWidth = 48;
constexpr size_t kLspId = 866;
constexpr size_t kLspIdWidth = kSize - kLspId;
}  // namespace tarn_filter

namespace tarn_flow {
constexpr size_t kFixedSize = 294;        // also the length a record of length 0 has
constexpr size_t kReplyHeaderSize = 102;  // bytes before the first record of a flow reply
constexpr size_t kLength = 0;
constexpr size_t kAttributeCount = 2;
constexpr size_t kFlowId = 3;
constexpr size_t kVnicIndex = 75;
constexpr size_t kStartTime = 79;
constexpr size_t kEndTime = 83;
constexpr size_t kTimeout = 87;
constexpr size_t kIdle = 91;
constexpr size_t kState = 95;
constexpr size_t kProtocol = 97;
constexpr size_t kFamily = 98;
constexpr size_t kExportWord = 99;
constexpr size_t kDstMac = 107;
constexpr size_t kPacketsIn = 113;
constexpr size_t kPacketsOut = 121;
constexpr size_t kBytesIn = 129;
constexpr size_t kBytesOut = 137;
constexpr size_t kRuleId = 146;
constexpr size_t kJumpRuleId = 154;
constexpr size_t kDirection = 158;
constexpr size_t kRuleAction = 159;
constexpr size_t kStateAction = 160;
constexpr size_t kFlags = 161;
constexpr size_t kMalicious = 169;
constexpr size_t kSrcThreatMask = 170;
constexpr size_t kSrcScore = 174;
constexpr size_t kSrcMask = 178;
constexpr size_t kDstThreatMask = 179;
constexpr size_t kDstScore = 183;
constexpr size_t kDstMask = 187;
constexpr size_t kSrcAddress = 188;
constexpr size_t kDstAddressV4 = 192;
constexpr size_t kDstAddressV6 = 204;
constexpr size_t kL4BlockV4 = 200;
constexpr size_t kL4BlockV6 = 252;
// Within the layer-4 block.
constexpr size_t kIcmpType = 0;
constexpr size_t kIcmpCode = 1;
constexpr size_t kControlFlowId = 0;
constexpr size_t kGatewayType = 8;
constexpr size_t kGatewayFlowType = 9;
constexpr size_t kSrcPort = 16;
constexpr size_t kDstPort = 18;
constexpr size_t kTcpTermination = 28;
constexpr size_t kTcpLatency = 30;
constexpr size_t kTcpRetransIn = 34;
constexpr size_t kTcpRetransOut = 38;

constexpr uint8_t kStateActive = 1;
constexpr uint8_t kStateEnded = 2;
constexpr uint8_t kStateDropped = 3;
constexpr uint8_t kFamilyIpv4 = 2;
constexpr uint8_t kFlagBlocked = 0x01;
constexpr uint8_t kMaliciousSrc = 0x01;
constexpr uint8_t kMaliciousDst = 0x02;
constexpr size_t kAttributeHeaderSize = 8;  // an attribute's total length is the u32 at its offset 4
}  // namespace tarn_flow

namespace tarn_rule_stats {
constexpr size_t kSize = 64;
constexpr size_t kHits = 0;
constexpr size_t kSessions = 8;
constexpr size_t kPackets1 = 16;
constexpr size_t kPackets2 = 24;
constexpr size_t kBytes1 = 32;
constexpr size_t kBytes2 = 40;
}  // namespace tarn_rule_stats

namespace tarn_kif {
constexpr size_t kSize = 2044;
constexpr size_t kDropCounters = 1632;  // one u64 per drop-reason code
constexpr size_t kDropReasonCount = 43;
}  // namespace tarn_kif

// One filter record (one per virtual interface the firewall protects).
struct TarnFilterRecord {
    unsigned char bytes[tarn_filter::kSize];

    std::string_view Name() const { return FieldText(bytes + tarn_filter::kName, tarn_filter::kNameWidth); }
    std::string_view ModuleName() const { return FieldText(bytes + tarn_filter::kModule, tarn_filter::kModuleWidth); }
    // In the hypervisor's VM-configuration text form.
    std::string_view VmUuid() const { return FieldText(bytes + tarn_filter::kVmUuid, tarn_filter::kVmUuidWidth); }
    uint32_t VnicIndex() const { return LoadUnaligned<uint32_t>(bytes + tarn_filter::kVnicIndex); }
    // Empty for a filter without a VIF.
    std::string_view VifId() const { return FieldText(bytes + tarn_filter::kVifId, tarn_filter::kVifIdWidth); }
    std::string_view LspId() const { return FieldText(bytes + tarn_filter::kLspId, tarn_filter::kLspIdWidth); }
};

// The fixed part of one flow record; attributes follow it within the record's length.
struct TarnFlowRecord {
    unsigned char bytes[tarn_flow::kFixedSize];

    template <typename T>
    T At(size_t offset) const {
        return LoadUnaligned<T>(bytes + offset);
    }

    // The length field as stored (0 means kFixedSize).
    uint16_t LengthField() const { return At<uint16_t>(tarn_flow::kLength); }
    uint8_t AttributeCount() const { return bytes[tarn_flow::kAttributeCount]; }
    uint64_t FlowId() const { return At<uint64_t>(tarn_flow::kFlowId); }
    uint32_t VnicIndex() const { return At<uint32_t>(tarn_flow::kVnicIndex); }
    uint32_t StartTime() const { return At<uint32_t>(tarn_flow::kStartTime); }
    uint32_t EndTime() const { return At<uint32_t>(tarn_flow::kEndTime); }
    uint32_t Timeout() const { return At<uint32_t>(tarn_flow::kTimeout); }
    // For an active flow the end time minus this is the time of its last packet.
    uint32_t Idle() const { return At<uint32_t>(tarn_flow::kIdle); }
    uint8_t State() const { return bytes[tarn_flow::kState]; }
    uint8_t Protocol() const { return bytes[tarn_flow::kProtocol]; }
    uint8_t Family() const { return bytes[tarn_flow::kFamily]; }
    bool IsIpv6() const { return Family() == 10 || Family() == 28; }
    // Copied unchanged into IPFIX.
    uint16_t ExportWord() const { return At<uint16_t>(tarn_flow::kExportWord); }
    const unsigned char* DstMac() const { return bytes + tarn_flow::kDstMac; }
    uint64_t PacketsIn() const { return At<uint64_t>(tarn_flow::kPacketsIn); }
    uint64_t PacketsOut() const { return At<uint64_t>(tarn_flow::kPacketsOut); }
    uint64_t BytesIn() const { return At<uint64_t>(tarn_flow::kBytesIn); }
    uint64_t BytesOut() const { return At<uint64_t>(tarn_flow::kBytesOut); }
    uint32_t RuleId() const { return At<uint32_t>(tarn_flow::kRuleId); }
    uint32_t JumpRuleId() const { return At<uint32_t>(tarn_flow::kJumpRuleId); }
    uint8_t Direction() const { return bytes[tarn_flow::kDirection]; }
    uint8_t RuleAction() const { return bytes[tarn_flow::kRuleAction]; }
    uint8_t StateAction() const { return bytes[tarn_flow::kStateAction]; }
    uint8_t Flags() const { return bytes[tarn_flow::kFlags]; }
    uint8_t Malicious() const { return bytes[tarn_flow::kMalicious]; }
    uint32_t SrcThreatMask() const { return At<uint32_t>(tarn_flow::kSrcThreatMask); }
    uint32_t SrcScore() const { return At<uint32_t>(tarn_flow::kSrcScore); }
    uint8_t SrcMask() const { return bytes[tarn_flow::kSrcMask]; }
    uint32_t DstThreatMask() const { return At<uint32_t>(tarn_flow::kDstThreatMask); }
    uint32_t DstScore() const { return At<uint32_t>(tarn_flow::kDstScore); }
    uint8_t DstMask() const { return bytes[tarn_flow::kDstMask]; }
    // IPv4 addresses as stored (network byte order in the integer's bytes).
    uint32_t SrcIpv4() const { return At<uint32_t>(tarn_flow::kSrcAddress); }
    uint32_t DstIpv4() const { return At<uint32_t>(tarn_flow::kDstAddressV4); }
    // 4 or 16 bytes by family, network order.
    const unsigned char* SrcAddress() const { return bytes + tarn_flow::kSrcAddress; }
    const unsigned char* DstAddress() const {
        return bytes + (IsIpv6() ? tarn_flow::kDstAddressV6 : tarn_flow::kDstAddressV4);
    }
    size_t L4Block() const { return IsIpv6() ? tarn_flow::kL4BlockV6 : tarn_flow::kL4BlockV4; }
    uint8_t IcmpType() const { return bytes[L4Block() + tarn_flow::kIcmpType]; }
    uint8_t IcmpCode() const { return bytes[L4Block() + tarn_flow::kIcmpCode]; }
    uint64_t ControlFlowId() const { return At<uint64_t>(L4Block() + tarn_flow::kControlFlowId); }
    uint8_t GatewayType() const { return bytes[L4Block() + tarn_flow::kGatewayType]; }
    uint8_t GatewayFlowType() const { return bytes[L4Block() + tarn_flow::kGatewayFlowType]; }
    // Ports in host order (stored in network order).
    uint16_t SrcPort() const { return NetworkU16(L4Block() + tarn_flow::kSrcPort); }
    uint16_t DstPort() const { return NetworkU16(L4Block() + tarn_flow::kDstPort); }
    uint16_t TcpTermination() const { return At<uint16_t>(L4Block() + tarn_flow::kTcpTermination); }
    uint32_t TcpLatency() const { return At<uint32_t>(L4Block() + tarn_flow::kTcpLatency); }
    uint32_t TcpRetransIn() const { return At<uint32_t>(L4Block() + tarn_flow::kTcpRetransIn); }
    uint32_t TcpRetransOut() const { return At<uint32_t>(L4Block() + tarn_flow::kTcpRetransOut); }

private:
    uint16_t NetworkU16(size_t offset) const { return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]); }
};

// One rule's counters in a rule-statistics reply.
struct TarnRuleStatsEntry {
    unsigned char bytes[tarn_rule_stats::kSize];

    uint64_t Hits() const { return LoadUnaligned<uint64_t>(bytes + tarn_rule_stats::kHits); }
    uint64_t Sessions() const { return LoadUnaligned<uint64_t>(bytes + tarn_rule_stats::kSessions); }
    // Both directions added.
    uint64_t Packets() const {
        return LoadUnaligned<uint64_t>(bytes + tarn_rule_stats::kPackets1) +
               LoadUnaligned<uint64_t>(bytes + tarn_rule_stats::kPackets2);
    }
    uint64_t Bytes() const {
        return LoadUnaligned<uint64_t>(bytes + tarn_rule_stats::kBytes1) +
               LoadUnaligned<uint64_t>(bytes + tarn_rule_stats::kBytes2);
    }
};

static_assert(sizeof(TarnFilterRecord) == 941 && alignof(TarnFilterRecord) == 1);
static_assert(sizeof(TarnFlowRecord) == 294 && alignof(TarnFlowRecord) == 1);
static_assert(sizeof(TarnRuleStatsEntry) == 64 && alignof(TarnRuleStatsEntry) == 1);
static_assert(tarn_flow::kL4BlockV6 + tarn_flow::kTcpRetransOut + 4 == tarn_flow::kFixedSize);
static_assert(tarn_kif::kDropCounters + 8 * tarn_kif::kDropReasonCount <= tarn_kif::kSize);

// One layer-7 attribute of a flow record: its bytes, within its record.
struct L7AttributeView {
    const unsigned char* data;
    uint32_t length;
};

// Walks the attributes of one record: at most the record's attribute count, each inside the record. The walk
// ends at an attribute with less than its 8-byte header left, or whose total length is below 8 or overruns.
class L7AttributeWalk {
public:
    L7AttributeWalk(const unsigned char* begin, const unsigned char* end, uint8_t count)
        : at_(begin), end_(end), left_(count) {}

    bool Next(L7AttributeView* view) {
        if (left_ == 0 || static_cast<size_t>(end_ - at_) < tarn_flow::kAttributeHeaderSize) {
            return false;
        }
        uint32_t length = LoadUnaligned<uint32_t>(at_ + 4);
        if (length < tarn_flow::kAttributeHeaderSize || length > static_cast<size_t>(end_ - at_)) {
            left_ = 0;
            return false;
        }
        *view = {at_, length};
        at_ += length;
        --left_;
        return true;
    }

private:
    const unsigned char* at_;
    const unsigned char* end_;
    uint8_t left_;
};

// The one way through a run of flow records: the next record begins at the current one plus its length, a
// length of 0 meaning 294. A record of length 1 to 293, or one reaching past the bytes given, ends the run.
class FlowRecordCursor {
public:
    // Records as the ioctl layer returned them (already checked against their reply).
    FlowRecordCursor(const TarnFlowRecord* first, uint32_t count)
        : FlowRecordCursor(first, SIZE_MAX, first == nullptr ? 0 : count) {}
    // At most `count` records within `size` bytes.
    FlowRecordCursor(const void* data, size_t size, uint32_t count)
        : at_(static_cast<const unsigned char*>(data)), left_(size), count_(count) {
        Settle();
    }

    bool Done() const { return done_; }
    // The run ended at a malformed record, before `count`.
    bool Broken() const { return broken_; }
    const TarnFlowRecord& Record() const { return *reinterpret_cast<const TarnFlowRecord*>(at_); }
    uint32_t Index() const { return index_; }
    uint32_t Length() const { return length_; }
    L7AttributeWalk Attributes() const {
        return L7AttributeWalk(at_ + tarn_flow::kFixedSize, at_ + length_, Record().AttributeCount());
    }

    void Next() {
        at_ += length_;
        left_ -= left_ == SIZE_MAX ? 0 : length_;
        ++index_;
        Settle();
    }

    // How many whole records of `count` lie within `size` bytes.
    static uint32_t CountWhole(const void* data, size_t size, uint32_t count) {
        FlowRecordCursor cursor(data, size, count);
        while (!cursor.Done()) {
            cursor.Next();
        }
        return cursor.Index();
    }

private:
    void Settle() {
        if (index_ >= count_) {
            done_ = true;
            return;
        }
        if (left_ < tarn_flow::kFixedSize) {
            done_ = broken_ = true;
            return;
        }
        uint16_t field = LoadUnaligned<uint16_t>(at_ + tarn_flow::kLength);
        length_ = field == 0 ? tarn_flow::kFixedSize : field;
        if (length_ < tarn_flow::kFixedSize || length_ > left_) {
            done_ = broken_ = true;
        }
    }

    const unsigned char* at_;
    size_t left_;  // SIZE_MAX: unbounded
    uint32_t count_;
    uint32_t index_ = 0;
    uint32_t length_ = 0;
    bool done_ = false;
    bool broken_ = false;
};

}  // namespace pyr::dfw
