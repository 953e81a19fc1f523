/*
 * Builds one IPFIX message in a fixed buffer, appending at position_ and patching the lengths
 * afterwards. Reset starts a message; then AddTemplates writes a template set, or AddRecord
 * appends data records and opens a data set for the first record of a type. The start of each open
 * data set is kept in the template objects, so packets sharing templates share that state too.
 * Room is checked before a set or record is written, and the writers rely on that check.
 */
#include "ipfix/TarnIpfixPacket.h"

#include <arpa/inet.h>

#include "ipfix/TarnIpfixTemplate.h"
#include "platform/base/Check.h"
#include "platform/tarnfw/TarnIpfixExceptions.h"

namespace pyr::ipfix {
namespace {

// Offsets of the unsent header's fields.
constexpr uint32_t kLengthOffset = 2;
constexpr uint32_t kRecordCountOffset = 8;
constexpr uint32_t kDomainOffset = 12;

}  // namespace

CTarnIpfixPacket::CTarnIpfixPacket(ITarnIpfixTemplate* templateV4, ITarnIpfixTemplate* templateV6)
    : buffer_(new unsigned char[kIpfixMaxMessageSize]) {
    templates_[kIpfixTemplateTypeV4] = templateV4;
    templates_[kIpfixTemplateTypeV6] = templateV6;
    Reset();
}

CTarnIpfixPacket::~CTarnIpfixPacket() = default;

// Clears only the header: bytes past position_ are stale and get overwritten as the position
// advances. The open data sets must be forgotten as well, since their offsets belong to the
// previous message and AddRecord would patch a length at the wrong place.
void CTarnIpfixPacket::Reset() {
    std::memset(buffer_.get(), 0, kIpfixHeaderSize);
    uint16_t version = kIpfixVersion;
    uint16_t length = kIpfixHeaderSize;
    std::memcpy(buffer_.get(), &version, sizeof version);
    std::memcpy(buffer_.get() + kLengthOffset, &length, sizeof length);
    position_ = kIpfixHeaderSize;
    for (auto& entry : templates_) {
        if (entry.second != nullptr) entry.second->SetOpenDataSet(0);
    }
}

// Reads the header field, not position_, so it lags behind the Write calls until SetHeader or
// AddRecord stores the new length.
uint16_t CTarnIpfixPacket::GetMessageLength() const {
    uint16_t length;
    std::memcpy(&length, buffer_.get() + kLengthOffset, sizeof length);
    return length;
}

uint32_t CTarnIpfixPacket::GetRecordCount() const {
    uint32_t count;
    std::memcpy(&count, buffer_.get() + kRecordCountOffset, sizeof count);
    return count;
}

void CTarnIpfixPacket::SetHeader(uint32_t observationDomainId) {
    uint16_t length = static_cast<uint16_t>(position_);
    std::memcpy(buffer_.get() + kLengthOffset, &length, sizeof length);
    std::memcpy(buffer_.get() + kDomainOffset, &observationDomainId, sizeof observationDomainId);
}

void CTarnIpfixPacket::WriteNetworkU16At(uint32_t offset, uint16_t value) {
    PYR_DCHECK(offset + sizeof(uint16_t) <= position_);
    uint16_t network = htons(value);
    std::memcpy(buffer_.get() + offset, &network, sizeof network);
}

void CTarnIpfixPacket::WriteFieldSpecifier(uint16_t elementId, uint16_t length, bool enterprise,
                                           uint32_t enterpriseNumber) {
    WriteU16(htons(enterprise ? static_cast<uint16_t>(elementId | kIpfixEnterpriseBit) : elementId));
    WriteU16(htons(length));
    if (enterprise) WriteU32(htonl(enterpriseNumber));
}

void CTarnIpfixPacket::AddTemplates(uint32_t observationDomainId) {
    ITarnIpfixTemplate* v4 = templates_[kIpfixTemplateTypeV4];
    ITarnIpfixTemplate* v6 = templates_[kIpfixTemplateTypeV6];
    // GetTemplateSize leaves out the 4 bytes of template id and field count, so they are added per
    // template. Both pointers must be non-null here.
    uint32_t needed = kIpfixSetHeaderSize;
    for (ITarnIpfixTemplate* t : {v4, v6}) needed += t->GetTemplateSize() + 4;
    if (needed > kIpfixMaxMessageSize - position_) {
        SetHeader(observationDomainId);
        throw TarnFirewall::CIpfixPacketFullException();
    }
    uint32_t setStart = position_;
    WriteU16(htons(kIpfixTemplateSetId));
    // Placeholder for the set length, patched once both templates are written.
    WriteU16(0);
    for (ITarnIpfixTemplate* t : {v4, v6}) {
        WriteU16(htons(static_cast<uint16_t>(t->GetTemplateId())));
        WriteU16(htons(static_cast<uint16_t>(t->GetFieldCount())));
        t->WriteTemplate(*this);
    }
    WriteNetworkU16At(setStart + 2, static_cast<uint16_t>(position_ - setStart));
    SetHeader(observationDomainId);
}

void CTarnIpfixPacket::AddRecord(int type, int direction, const CTarnIpfixRecord& record,
                                 uint32_t observationDomainId) {
    auto it = templates_.find(type);
    if (it == templates_.end() || it->second == nullptr) throw TarnFirewall::CUnknownIpfixTemplateTypeException(type);
    ITarnIpfixTemplate& t = *it->second;
    // An offset of 0 can mean "no open set" because the message header occupies the start of the
    // buffer.
    uint32_t setStart = t.GetOpenDataSet();
    uint32_t needed = t.GetRecordSize() + (setStart == 0 ? kIpfixSetHeaderSize : 0);
    if (needed > kIpfixMaxMessageSize - position_) throw TarnFirewall::CIpfixPacketFullException();
    if (setStart == 0) {
        setStart = position_;
        WriteU16(htons(static_cast<uint16_t>(t.GetTemplateId())));
        WriteU16(0);
        t.SetOpenDataSet(setStart);
    }
    t.WriteRecord(*this, direction, record);
    // The headers in place, each field stored once.
    unsigned char* const message = buffer_.get();
    uint32_t count;
    std::memcpy(&count, message + kRecordCountOffset, sizeof count);
    ++count;
    std::memcpy(message + kRecordCountOffset, &count, sizeof count);
    const uint16_t length = static_cast<uint16_t>(position_);
    std::memcpy(message + kLengthOffset, &length, sizeof length);
    std::memcpy(message + kDomainOffset, &observationDomainId, sizeof observationDomainId);
    // Measures from the set header to the write position, so the open set must be the last one in
    // the message; records of one type therefore have to be added together. With a set starting at
    // 16, its 4-byte header and one 100-byte record, position_ is 120 and the set length 104.
    const uint16_t setLength = htons(static_cast<uint16_t>(position_ - setStart));
    std::memcpy(message + setStart + 2, &setLength, sizeof setLength);
}

}  // namespace pyr::ipfix
