#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "ipfix/IpfixElements.h"
#include "platform/base/Check.h"

namespace pyr::ipfix {

class ITarnIpfixTemplate;
class CTarnIpfixRecord;

// One IPFIX message under construction: either a template set with both templates, or data sets (all IPv4
// records before all IPv6 records). Until it is sent its 16-byte header holds, in host order: version, length,
// 0, the number of data records and the observation domain id; CTarnIpfixCollectorConfig::Send completes it.
// Belongs to the thread that builds it.
class CTarnIpfixPacket {
public:
    // The templates are not owned and must outlive the packet.
    CTarnIpfixPacket(ITarnIpfixTemplate* templateV4, ITarnIpfixTemplate* templateV6);
    virtual ~CTarnIpfixPacket();
    CTarnIpfixPacket(const CTarnIpfixPacket&) = delete;
    CTarnIpfixPacket& operator=(const CTarnIpfixPacket&) = delete;

    void Reset();
    // Both throw TarnFirewall::CIpfixPacketFullException without writing anything when there is no room, and
    // AddRecord TarnFirewall::CUnknownIpfixTemplateTypeException for a type without template.
    void AddTemplates(uint32_t observationDomainId);
    void AddRecord(int type, int direction, const CTarnIpfixRecord& record, uint32_t observationDomainId);

    unsigned char* GetMessage() { return buffer_.get(); }
    const unsigned char* GetMessage() const { return buffer_.get(); }
    // The length held in the unsent header.
    uint16_t GetMessageLength() const;
    uint32_t GetRecordCount() const;

    // Writers at the write position; each advances it. Values are copied as they are (records hold them in
    // network order already); a field specifier is written in network order.
    void WriteFieldSpecifier(uint16_t elementId, uint16_t length, bool enterprise, uint32_t enterpriseNumber);
    void WriteU8(uint8_t value) { WriteBytes(&value, sizeof value); }
    void WriteU16(uint16_t value) { WriteBytes(&value, sizeof value); }
    void WriteU32(uint32_t value) { WriteBytes(&value, sizeof value); }
    void WriteU64(uint64_t value) { WriteBytes(&value, sizeof value); }
    void WriteBytes(const void* data, size_t count) { std::memcpy(Advance(count), data, count); }
    // Room for `count` bytes at the write position, which moves past them; the caller fills them.
    unsigned char* ReserveBytes(size_t count) { return Advance(count); }
    void WriteZeros(size_t count) { std::memset(Advance(count), 0, count); }

private:
    // The write position, moved past `count` bytes; the Add functions have made sure of the room.
    unsigned char* Advance(size_t count) {
        PYR_DCHECK(count <= kIpfixMaxMessageSize - position_);
        unsigned char* at = buffer_.get() + position_;
        position_ += static_cast<uint32_t>(count);
        return at;
    }
    void SetHeader(uint32_t observationDomainId);
    void WriteNetworkU16At(uint32_t offset, uint16_t value);

    std::map<int, ITarnIpfixTemplate*> templates_;
    std::unique_ptr<unsigned char[]> buffer_;
    uint32_t position_ = 0;
};

}  // namespace pyr::ipfix
