/*
 * Plans and writes the IPFIX templates and data records of the IPv4 and IPv6 families. Init
 * settles which fields are enabled and derives the sizes, the padding and the value offsets from
 * them; it has to run before the writers, which only read that plan. WriteTemplate announces the
 * enabled fields and then the padding, and WriteRecord stores the values in the same index order,
 * so that a record matches its template. A Family constant supplies what differs between the two.
 */
#include "ipfix/TarnIpfixTemplate.h"

#include <cstring>

#include "aggsvc/AggSvcLog.h"
#include "ipfix/TarnIpfixPacket.h"
#include "ipfix/TarnIpfixRecord.h"
#include "platform/base/Check.h"
#include "proto/firewall.pb.h"

namespace pyr::ipfix {
namespace {

using quorin::pyr::firewall::LcpIpfixTemplateParamsMsg;

// A template keeps a reference to its family, not a copy, so these constants have to outlive the
// templates built on them.
const ITarnIpfixTemplate::Family kFamilyV4{kIpfixTemplateTypeV4, kIpfixTemplateIdV4, kIpfixElementIdsV4, false,
                                           "ipfix:V4 template field cnt: %d, template size: %d, record size: %d"};
const ITarnIpfixTemplate::Family kFamilyV6{kIpfixTemplateTypeV6, kIpfixTemplateIdV6, kIpfixElementIdsV6, true,
                                           "ipfix:V6 template field cnt: %d, template size: %d, record size: %d"};

}  // namespace

ITarnIpfixTemplate::ITarnIpfixTemplate(const Family& family) : family_(family) {}

ITarnIpfixTemplate::~ITarnIpfixTemplate() { templateType_ = kIpfixTemplateTypeNone; }

CTarnIpfixTemplateV4::CTarnIpfixTemplateV4() : ITarnIpfixTemplate(kFamilyV4) {}

CTarnIpfixTemplateV6::CTarnIpfixTemplateV6() : ITarnIpfixTemplate(kFamilyV6) {}

// Rebuilds the switch map under the mutex. A field without a switch bit is enabled whatever the
// message says. A switch the message leaves unset gets no entry here; Init then reads it through
// operator[], which inserts false, so unset means disabled, while a null message enables
// everything.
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

// SetEnabledFields takes and releases the mutex itself, so it is called ahead of the locked block
// and not inside it. Counters and index list are reset before the loop, which lets Init run again
// with new parameters.
void ITarnIpfixTemplate::Init(const LcpIpfixTemplateParamsMsg* params) {
    SetEnabledFields(params);
    templateType_ = family_.type;
    templateId_ = family_.id;
    fieldCount_ = 0;
    templateSize_ = 0;
    recordSize_ = 0;
    enabledIndexes_.clear();
    {
        Locks::ScopedLock lock(mutex_);
        for (int i = 0; i < kIpfixFieldCount; ++i) {
            // The offset is noted before the switch is tested, so a disabled field shares the
            // place of the next enabled one. If field 0 takes 4 bytes, field 1 is disabled and
            // field 2 is enabled, their offsets are 0, 4 and 4.
            fieldAt_[i] = static_cast<uint16_t>(recordSize_);
            if (!enabledFields_[i]) continue;
            const IpfixElement& element = kIpfixElements[i];
            uint16_t length = family_.ipv6 ? element.lengthV6 : element.lengthV4;
            ++fieldCount_;
            templateSize_ += element.specifierLength;
            recordSize_ += length;
            enabledIndexes_.push_back(static_cast<uint8_t>(i));
        }
    }
    // The padding counts as a field because WriteTemplate emits a specifier for it too.
    ++fieldCount_;
    templateSize_ += kIpfixPaddingSpecifierSize;
    // The result is 1 to 8, never 0: 61 bytes of values get 3 and make 64, while 64 bytes get 8
    // and make 72. A record is therefore at least 8 bytes long, which WriteValues needs for its
    // clearing step.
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

// A disabled field's value is stored where the next enabled field begins; the enabled fields after it, the last
// field at least (always present, and as long as any other), write over it before the record ends.
constexpr bool LastFieldCoversEveryOther() {
    const IpfixElement& last = kIpfixElements[kIpfixFieldCount - 1];
    // A last field that could be switched off would leave no store certain to cover a disabled
    // field before it.
    if (last.switchBit >= 0) return false;
    for (const IpfixElement& element : kIpfixElements) {
        if (element.lengthV4 > last.lengthV4 || element.lengthV6 > last.lengthV6) return false;
    }
    return true;
}
static_assert(LastFieldCoversEveryOther(), "a disabled field's value would outlast the record");

// One field's value at its place in the record, a store of the field's fixed length.
template <int kField, bool kIpv6, typename T>
inline void Put(unsigned char* record, const uint16_t* fieldAt, const T& value) {
    static_assert(sizeof(T) == (kIpv6 ? kIpfixElements[kField].lengthV6 : kIpfixElements[kField].lengthV4),
                  "the record value and the element differ in length");
    // Copied bytewise because the offsets depend on which fields are enabled and need not be
    // aligned for T.
    std::memcpy(record + fieldAt[kField], &value, sizeof(T));
}

// Every field in index order, then the padding: its zeros go first, as the last 8 bytes of the record (the
// padding is 1 to 8 bytes), and the fields' values write over what is not padding.
template <bool kIpv6>
void WriteValues(unsigned char* out, const uint16_t* at, uint32_t recordSize, const IpfixRecordValues& v, int d) {
    std::memset(out + recordSize - 8, 0, 8);
    // The other family's branch is discarded at compile time; its addresses would fail the length
    // check in Put.
    if constexpr (kIpv6) {
        Put<0, kIpv6>(out, at, v.sourceIpv6);
        Put<1, kIpv6>(out, at, v.destinationIpv6);
    } else {
        Put<0, kIpv6>(out, at, v.sourceIpv4);
        Put<1, kIpv6>(out, at, v.destinationIpv4);
    }
    Put<2, kIpv6>(out, at, v.sourcePort);
    Put<3, kIpv6>(out, at, v.destinationPort);
    Put<4, kIpv6>(out, at, v.protocol);
    Put<5, kIpv6>(out, at, v.icmpType);
    Put<6, kIpv6>(out, at, v.icmpCode);
    Put<7, kIpv6>(out, at, v.flowStartSeconds);
    Put<8, kIpv6>(out, at, v.flowEndSeconds);
    Put<9, kIpv6>(out, at, v.octetDelta[d]);
    Put<10, kIpv6>(out, at, v.packetDelta[d]);
    Put<11, kIpv6>(out, at, v.firewallEvent);
    Put<12, kIpv6>(out, at, v.flowDirection[d]);
    Put<13, kIpv6>(out, at, v.ruleId);
    Put<14, kIpv6>(out, at, v.sessionFlag);
    Put<15, kIpv6>(out, at, v.reportingRole);
    Put<16, kIpv6>(out, at, v.flowId);
    Put<17, kIpv6>(out, at, v.algControlFlowId);
    Put<18, kIpv6>(out, at, v.algType);
    Put<19, kIpv6>(out, at, v.algFlowType);
    Put<20, kIpv6>(out, at, v.latency);
    Put<21, kIpv6>(out, at, v.retransmissionDelta[d]);
    Put<22, kIpv6>(out, at, v.vifId);
    Put<23, kIpv6>(out, at, v.vifIdString);
}

}  // namespace

// Reserves the whole record at once and fills it in place. Direction 0 selects the first of the
// per-direction values and any other number the second, so the index stays within 0 and 1.
bool ITarnIpfixTemplate::WriteRecord(CTarnIpfixPacket& packet, int direction, const CTarnIpfixRecord& record) {
    PYR_DCHECK(recordSize_ >= 8);
    unsigned char* out = packet.ReserveBytes(recordSize_);
    const int d = direction == 0 ? 0 : 1;
    if (family_.ipv6) {
        WriteValues<true>(out, fieldAt_.data(), recordSize_, record.Values(), d);
    } else {
        WriteValues<false>(out, fieldAt_.data(), recordSize_, record.Values(), d);
    }
    return true;
}

}  // namespace pyr::ipfix
