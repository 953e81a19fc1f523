#include "ipfix/TarnIpfixTemplate.h"

#include <cstddef>
#include <cstring>

#include "aggsvc/AggSvcLog.h"
#include "ipfix/TarnIpfixPacket.h"
#include "ipfix/TarnIpfixRecord.h"
#include "proto/firewall.pb.h"

namespace pyr::ipfix {
namespace {

using quorin::pyr::firewall::LcpIpfixTemplateParamsMsg;

// Where each field's value lies in the record, per direction (equal for the fields both directions share).
struct FieldSource {
    uint16_t v4[2];
    uint16_t v6[2];
};

#define SAME(member) \
    { offsetof(IpfixRecordValues, member), offsetof(IpfixRecordValues, member) }
#define PER_DIRECTION(member) \
    { offsetof(IpfixRecordValues, member[0]), offsetof(IpfixRecordValues, member[1]) }

const FieldSource kFieldSources[kIpfixFieldCount] = {
    {SAME(sourceIpv4), SAME(sourceIpv6)},
    {SAME(destinationIpv4), SAME(destinationIpv6)},
    {SAME(sourcePort), SAME(sourcePort)},
    {SAME(destinationPort), SAME(destinationPort)},
    {SAME(protocol), SAME(protocol)},
    {SAME(icmpType), SAME(icmpType)},
    {SAME(icmpCode), SAME(icmpCode)},
    {SAME(flowStartSeconds), SAME(flowStartSeconds)},
    {SAME(flowEndSeconds), SAME(flowEndSeconds)},
    {PER_DIRECTION(octetDelta), PER_DIRECTION(octetDelta)},
    {PER_DIRECTION(packetDelta), PER_DIRECTION(packetDelta)},
    {SAME(firewallEvent), SAME(firewallEvent)},
    {PER_DIRECTION(flowDirection), PER_DIRECTION(flowDirection)},
    {SAME(ruleId), SAME(ruleId)},
    {SAME(sessionFlag), SAME(sessionFlag)},
    {SAME(reportingRole), SAME(reportingRole)},
    {SAME(flowId), SAME(flowId)},
    {SAME(algControlFlowId), SAME(algControlFlowId)},
    {SAME(algType), SAME(algType)},
    {SAME(algFlowType), SAME(algFlowType)},
    {SAME(latency), SAME(latency)},
    {PER_DIRECTION(retransmissionDelta), PER_DIRECTION(retransmissionDelta)},
    {SAME(vifId), SAME(vifId)},
    {SAME(vifIdString), SAME(vifIdString)},
};

#undef SAME
#undef PER_DIRECTION

const ITarnIpfixTemplate::Family kFamilyV4{kIpfixTemplateTypeV4, kIpfixTemplateIdV4, kIpfixElementIdsV4, false,
                                           "ipfix:V4 template field cnt: %d, template size: %d, record size: %d"};
const ITarnIpfixTemplate::Family kFamilyV6{kIpfixTemplateTypeV6, kIpfixTemplateIdV6, kIpfixElementIdsV6, true,
                                           "ipfix:V6 template field cnt: %d, template size: %d, record size: %d"};

}  // namespace

ITarnIpfixTemplate::ITarnIpfixTemplate(const Family& family) : family_(family) {}

ITarnIpfixTemplate::~ITarnIpfixTemplate() { templateType_ = kIpfixTemplateTypeNone; }

CTarnIpfixTemplateV4::CTarnIpfixTemplateV4() : ITarnIpfixTemplate(kFamilyV4) {}

CTarnIpfixTemplateV6::CTarnIpfixTemplateV6() : ITarnIpfixTemplate(kFamilyV6) {}

void ITarnIpfixTemplate::SetEnabledFields(const LcpIpfixTemplateParamsMsg* params) {
    Locks::ScopedLock lock(mutex_);
    enabledFields_.clear();
    if (params == nullptr) {
        for (int i = 0; i < kIpfixFieldCount; ++i) enabledFields_[i] = true;
        return;
    }
    // The switches are the message's fields in declaration order, so presence bit n is field n.
    const google::protobuf::Descriptor* descriptor = params->GetDescriptor();
    const google::protobuf::Reflection* reflection = params->GetReflection();
    for (int i = 0; i < kIpfixFieldCount; ++i) {
        int bit = kIpfixElements[i].switchBit;
        if (bit < 0) {
            enabledFields_[i] = true;
            continue;
        }
        const google::protobuf::FieldDescriptor* field = descriptor->field(bit);
        if (reflection->HasField(*params, field)) enabledFields_[i] = reflection->GetBool(*params, field);
    }
}

std::map<int, bool> ITarnIpfixTemplate::GetEnabledFields() {
    Locks::ScopedLock lock(mutex_);
    return enabledFields_;
}

void ITarnIpfixTemplate::Init(const LcpIpfixTemplateParamsMsg* params) {
    SetEnabledFields(params);
    templateType_ = family_.type;
    templateId_ = family_.id;
    fieldCount_ = 0;
    templateSize_ = 0;
    recordSize_ = 0;
    enabledIndexes_.clear();
    recordPlan_.clear();
    {
        Locks::ScopedLock lock(mutex_);
        for (int i = 0; i < kIpfixFieldCount; ++i) {
            if (!enabledFields_[i]) continue;
            const IpfixElement& element = kIpfixElements[i];
            uint16_t length = family_.ipv6 ? element.lengthV6 : element.lengthV4;
            const uint16_t* source = family_.ipv6 ? kFieldSources[i].v6 : kFieldSources[i].v4;
            ++fieldCount_;
            templateSize_ += element.specifierLength;
            recordSize_ += length;
            enabledIndexes_.push_back(static_cast<uint8_t>(i));
            // Fields that follow each other in the record for both directions are copied as one.
            if (!recordPlan_.empty()) {
                FieldCopy& last = recordPlan_.back();
                if (last.offset[0] + last.length == source[0] && last.offset[1] + last.length == source[1]) {
                    last.length = static_cast<uint16_t>(last.length + length);
                    continue;
                }
            }
            recordPlan_.push_back(FieldCopy{{source[0], source[1]}, length});
        }
    }
    ++fieldCount_;
    templateSize_ += kIpfixPaddingSpecifierSize;
    paddingLength_ = 8 - recordSize_ % 8;
    recordSize_ += paddingLength_;
    AGG_LOG(aggsvc_log::kInfo).put(family_.logFormat, fieldCount_, templateSize_, recordSize_);
}

bool ITarnIpfixTemplate::WriteTemplate(CTarnIpfixPacket& packet) {
    for (uint8_t index : enabledIndexes_) {
        const IpfixElement& element = kIpfixElements[index];
        packet.WriteFieldSpecifier(family_.elementIds[index], family_.ipv6 ? element.lengthV6 : element.lengthV4,
                                   element.enterprise, kIpfixEnterpriseNumber);
    }
    packet.WriteFieldSpecifier(kIpfixPaddingElement, static_cast<uint16_t>(paddingLength_), false, 0);
    return true;
}

namespace {

// Fixed-size copies of the usual field lengths compile to plain moves.
inline void CopyField(unsigned char* to, const unsigned char* from, size_t length) {
    switch (length) {
        case 1:
            *to = *from;
            break;
        case 2:
            std::memcpy(to, from, 2);
            break;
        case 4:
            std::memcpy(to, from, 4);
            break;
        case 8:
            std::memcpy(to, from, 8);
            break;
        case 16:
            std::memcpy(to, from, 16);
            break;
        default:
            std::memcpy(to, from, length);
            break;
    }
}

}  // namespace

bool ITarnIpfixTemplate::WriteRecord(CTarnIpfixPacket& packet, int direction, const CTarnIpfixRecord& record) {
    const unsigned char* values = reinterpret_cast<const unsigned char*>(&record.Values());
    int d = direction == 0 ? 0 : 1;
    unsigned char* out = packet.ReserveBytes(recordSize_);
    for (const FieldCopy& field : recordPlan_) {
        CopyField(out, values + field.offset[d], field.length);
        out += field.length;
    }
    std::memset(out, 0, paddingLength_);
    return true;
}

}  // namespace pyr::ipfix
