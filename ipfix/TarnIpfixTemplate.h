#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "core/Locks.h"
#include "ipfix/IpfixElements.h"

namespace quorin::pyr::firewall {
class LcpIpfixTemplateParamsMsg;
}

namespace pyr::ipfix {

class CTarnIpfixPacket;
class CTarnIpfixRecord;

// One template of a profile: which of the 24 elements its records carry, and their sizes. Init runs on the
// configuration thread, serialised by the profile against exports; the writers on the poll thread read the
// sizes and the write plan without the template mutex, which guards only the enabled-field map for readers on
// other threads.
class ITarnIpfixTemplate {
public:
    virtual ~ITarnIpfixTemplate();
    ITarnIpfixTemplate(const ITarnIpfixTemplate&) = delete;
    ITarnIpfixTemplate& operator=(const ITarnIpfixTemplate&) = delete;

    // Without parameters every field is enabled.
    virtual void Init(const quorin::pyr::firewall::LcpIpfixTemplateParamsMsg* params);
    virtual bool WriteTemplate(CTarnIpfixPacket& packet);
    virtual bool WriteRecord(CTarnIpfixPacket& packet, int direction, const CTarnIpfixRecord& record);

    void SetEnabledFields(const quorin::pyr::firewall::LcpIpfixTemplateParamsMsg* params);
    std::map<int, bool> GetEnabledFields();

    uint32_t GetTemplateType() const { return templateType_; }
    uint32_t GetTemplateId() const { return templateId_; }
    uint32_t GetFieldCount() const { return fieldCount_; }
    uint32_t GetTemplateSize() const { return templateSize_; }
    uint32_t GetRecordSize() const { return recordSize_; }
    uint32_t GetPaddingLength() const { return paddingLength_; }

    // Where the open data set of this template begins in the packet being built; 0 while there is none.
    uint32_t GetOpenDataSet() const { return openDataSet_; }
    void SetOpenDataSet(uint32_t offset) { openDataSet_ = offset; }

    // What sets the two families apart.
    struct Family {
        uint32_t type;
        uint32_t id;
        const uint16_t* elementIds;
        bool ipv6;
        const char* logFormat;
    };

protected:
    explicit ITarnIpfixTemplate(const Family& family);

private:
    const Family& family_;
    std::map<int, bool> enabledFields_;
    Locks::Mutex mutex_;
    uint32_t templateType_ = kIpfixTemplateTypeNone;
    uint32_t templateId_ = 0;
    uint32_t fieldCount_ = 0;
    uint32_t templateSize_ = 0;
    uint32_t recordSize_ = 0;
    uint32_t paddingLength_ = 0;
    uint32_t openDataSet_ = 0;
    // Derived with the sizes in Init: the enabled fields in index order, and where each field's value begins in a
    // record. A disabled field is given the place of the field after it, so that the writer stores every field
    // unconditionally and a later store covers what a disabled one left.
    std::vector<uint8_t> enabledIndexes_;
    std::array<uint16_t, kIpfixFieldCount> fieldAt_{};
};

class CTarnIpfixTemplateV4 : public ITarnIpfixTemplate {
public:
    CTarnIpfixTemplateV4();
};

class CTarnIpfixTemplateV6 : public ITarnIpfixTemplate {
public:
    CTarnIpfixTemplateV6();
};

}  // namespace pyr::ipfix
