// Kernel flow records as the firewall hands them over, turned into IPFIX records and written into messages.
// Input: a template-parameter switch word (2 bytes), then the vif name's length (1 byte) and the name, then the
// flow records as the kernel lays them out. Every message stays within 1452 bytes and its sets add up to it.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dfw/TarnRecords.h"
#include "ipfix/TarnIpfixPacket.h"
#include "ipfix/TarnIpfixRecord.h"
#include "ipfix/TarnIpfixTemplate.h"
#include "platform/tarnfw/TarnIpfixExceptions.h"
#include "proto/firewall.pb.h"

namespace {

using namespace pyr::ipfix;

void Check(bool condition) {
    if (!condition) std::abort();
}

uint16_t U16(const unsigned char* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// The sets of a message lie back to back from its header to its length.
void CheckMessage(const CTarnIpfixPacket& packet, uint32_t records, uint32_t recordSizeV4, uint32_t recordSizeV6) {
    uint32_t length = packet.GetMessageLength();
    Check(length >= kIpfixHeaderSize && length <= kIpfixMaxMessageSize);
    Check(packet.GetRecordCount() == records);
    const unsigned char* m = packet.GetMessage();
    uint32_t at = kIpfixHeaderSize;
    uint32_t counted = 0;
    while (at < length) {
        Check(at + 4 <= length);
        uint16_t id = U16(m + at);
        uint16_t setLength = U16(m + at + 2);
        Check(id == kIpfixTemplateIdV4 || id == kIpfixTemplateIdV6);
        uint32_t recordSize = id == kIpfixTemplateIdV4 ? recordSizeV4 : recordSizeV6;
        Check(setLength >= 4 && (setLength - 4) % recordSize == 0);
        counted += (setLength - 4) / recordSize;
        at += setLength;
    }
    Check(at == length && counted == records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    quorin::pyr::firewall::LcpIpfixTemplateParamsMsg params;
    uint16_t switches = static_cast<uint16_t>(data[0] | data[1] << 8);
    const google::protobuf::Descriptor* descriptor = params.GetDescriptor();
    for (int bit = 0; bit < 15; ++bit) {
        if (switches & (1u << bit)) params.GetReflection()->SetBool(&params, descriptor->field(bit), bit % 3 != 0);
    }
    size_t nameLength = data[2];
    if (size < 3 + nameLength) return 0;
    std::string vif(reinterpret_cast<const char*>(data + 3), nameLength);
    const uint8_t* records = data + 3 + nameLength;
    size_t recordsSize = size - 3 - nameLength;

    CTarnIpfixTemplateV4 v4;
    CTarnIpfixTemplateV6 v6;
    v4.Init(switches & 0x8000 ? nullptr : &params);
    v6.Init(switches & 0x8000 ? nullptr : &params);
    CTarnIpfixPacket packet(&v4, &v6);
    uint32_t inMessage = 0;
    int lastType = 0;
    const uint64_t packets[2] = {1, 2};
    const uint64_t octets[2] = {3, 4};
    const uint32_t retrans[2] = {5, 6};
    for (pyr::dfw::FlowRecordCursor cursor(records, recordsSize, 64); !cursor.Done(); cursor.Next()) {
        const pyr::dfw::TarnFlowRecord& flow = cursor.Record();
        CTarnIpfixRecord record(flow, vif, packets, octets, retrans, cursor.Index() % 2 == 1);
        CTarnIpfixRecord merged = record;
        merged.Merge(record);
        Check(be64toh(merged.Values().octetDelta[1]) == 8);
        Check(record.Values().vifIdString[0] == (vif.empty() ? '\0' : vif[0]));
        int type = flow.IsIpv6() ? 2 : 1;
        // Records of one type are added together: a change of type starts a fresh message.
        if (type != lastType && inMessage > 0) {
            CheckMessage(packet, inMessage, v4.GetRecordSize(), v6.GetRecordSize());
            packet.Reset();
            inMessage = 0;
        }
        lastType = type;
        for (int d = 0; d < 2; ++d) {
            try {
                packet.AddRecord(type, d, record, 9);
                ++inMessage;
            } catch (const TarnFirewall::CIpfixPacketFullException&) {
                CheckMessage(packet, inMessage, v4.GetRecordSize(), v6.GetRecordSize());
                packet.Reset();
                inMessage = 0;
                packet.AddRecord(type, d, record, 9);
                ++inMessage;
            }
        }
    }
    CheckMessage(packet, inMessage, v4.GetRecordSize(), v6.GetRecordSize());
    packet.Reset();
    packet.AddTemplates(1);
    Check(packet.GetMessageLength() == 16 + 4 + 8 + v4.GetTemplateSize() + v6.GetTemplateSize());
    return 0;
}
