/*
 * Converts a kernel flow record into the values that are later copied into IPFIX data records. The
 * constructor fills the fields common to all flows, then lets the protocol and address family
 * decide which addresses, ports or ICMP fields are read, and last derives the firewall event, the
 * end time and the vif id. Later steps rely on earlier ones, such as the flow id and the
 * provisional end time. Merge folds the deltas of another record into a finished one.
 */
#include "ipfix/TarnIpfixRecord.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "dfw/TarnRecords.h"
#include "ipfix/IpfixClock.h"
#include "platform/tarnfw/TarnByteOrder.h"
#include "platform/tarnfw/TarnUuidText.h"

namespace pyr::ipfix {
namespace {

namespace flow = dfw::tarn_flow;

constexpr uint8_t kProtocolNone = 0;
constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint8_t kProtocolIpv6 = 41;
constexpr uint8_t kProtocolIcmpv6 = 58;
constexpr uint8_t kSessionFlagBit = 0x04;

enum class Layout { kNone, kIpv4, kIpv6 };

// A family that is neither IPv4 nor one of the two IPv6 values gives kNone, for which no addresses
// or ports are read.
Layout LayoutOfFamily(uint8_t family) {
    if (family == flow::kFamilyIpv4) return Layout::kIpv4;
    if (family == 10 || family == 28) return Layout::kIpv6;
    return Layout::kNone;
}

// Returns the IPv4 block for kNone too; transport leaves before asking in that case, and icmp is
// called with a definite layout.
size_t BlockOf(Layout layout) { return layout == Layout::kIpv6 ? flow::kL4BlockV6 : flow::kL4BlockV4; }

// Copies `size` bytes of `text` into a field of `width` bytes, zero-filled and cut without terminator.
void CopyText(const std::string& text, void* field, size_t width) {
    // For a 48-byte field, a 5-character text is followed by 43 zeros, while a 60-character text
    // fills all 48 bytes and leaves no zero at the end.
    size_t size = std::min(text.size(), width);
    std::memcpy(field, text.data(), size);
    std::memset(static_cast<char*>(field) + size, 0, width - size);
}

}  // namespace

CTarnIpfixRecord::CTarnIpfixRecord(const dfw::TarnFlowRecord& r, const std::string& vifName,
                                   const uint64_t packetDeltas[2], const uint64_t octetDeltas[2],
                                   const uint32_t retransmissionDeltas[2], bool sentBefore) {
    // Fields that do not apply to the flow's protocol or family are not assigned below, so they
    // keep this zero.
    std::memset(&values_, 0, sizeof values_);
    IpfixRecordValues& v = values_;
    v.protocol = r.Protocol();
    v.flowStartSeconds = htonl(r.StartTime());
    v.flowEndSeconds = htonl(r.EndTime());
    for (int d = 0; d < 2; ++d) {
        v.octetDelta[d] = htonll(octetDeltas[d]);
        v.packetDelta[d] = htonll(packetDeltas[d]);
        v.retransmissionDelta[d] = htonl(retransmissionDeltas[d]);
        v.flowDirection[d] = static_cast<uint8_t>(d);
    }
    v.cumulativeOctets[0] = r.BytesIn();
    v.cumulativeOctets[1] = r.BytesOut();
    v.cumulativePackets[0] = r.PacketsIn();
    v.cumulativePackets[1] = r.PacketsOut();
    v.flowId = htonll(r.FlowId());
    v.sessionFlag = (r.Flags() & kSessionFlagBit) != 0 ? 1 : 0;
    // Swaps the two known directions: 1 becomes role 2, 2 becomes role 1, and other values become
    // 0.
    v.reportingRole = r.Direction() == 1 ? 2 : r.Direction() == 2 ? 1 : 0;

    // The source address starts at the same offset in both layouts; only the destination offset
    // and the address width differ.
    auto addresses = [&](Layout layout) {
        if (layout == Layout::kIpv4) {
            std::memcpy(v.sourceIpv4, r.bytes + flow::kSrcAddress, sizeof v.sourceIpv4);
            std::memcpy(v.destinationIpv4, r.bytes + flow::kDstAddressV4, sizeof v.destinationIpv4);
        } else if (layout == Layout::kIpv6) {
            std::memcpy(v.sourceIpv6, r.bytes + flow::kSrcAddress, sizeof v.sourceIpv6);
            std::memcpy(v.destinationIpv6, r.bytes + flow::kDstAddressV6, sizeof v.destinationIpv6);
        }
    };
    auto transport = [&](Layout layout, bool tcp) {
        if (layout == Layout::kNone) return;
        size_t block = BlockOf(layout);
        addresses(layout);
        // Ports stay in the network order the kernel stores them in.
        v.sourcePort = r.At<uint16_t>(block + flow::kSrcPort);
        v.destinationPort = r.At<uint16_t>(block + flow::kDstPort);
        uint8_t gatewayType = r.At<uint8_t>(block + flow::kGatewayType);
        v.algType = gatewayType >= 1 && gatewayType <= 5 ? gatewayType : 0;
        uint8_t gatewayFlowType = r.At<uint8_t>(block + flow::kGatewayFlowType);
        // With flow type 1 the flow is its own control flow, and v.flowId is already in network
        // order, so it must be set before this point and not be converted again. Type 2 reads the
        // other flow's id from the record, which still needs converting.
        if (gatewayFlowType == 1) {
            v.algFlowType = 1;
            v.algControlFlowId = v.flowId;
        } else if (gatewayFlowType == 2) {
            v.algFlowType = 2;
            v.algControlFlowId = htonll(r.At<uint64_t>(block + flow::kControlFlowId));
        }
        if (tcp) {
            v.latency = htonl(r.At<uint32_t>(block + flow::kTcpLatency));
            v.cumulativeRetransmissions[0] = r.At<uint32_t>(block + flow::kTcpRetransIn);
            v.cumulativeRetransmissions[1] = r.At<uint32_t>(block + flow::kTcpRetransOut);
        }
    };
    auto icmp = [&](Layout layout) {
        addresses(layout);
        size_t block = BlockOf(layout);
        v.icmpType = r.At<uint8_t>(block + flow::kIcmpType);
        v.icmpCode = r.At<uint8_t>(block + flow::kIcmpCode);
    };
    Layout family = LayoutOfFamily(r.Family());
    // Protocols 0 and 1 imply the IPv4 layout, 41 and 58 the IPv6 layout, whatever Family() says.
    // Only TCP, UDP and the default case depend on the family, so an unknown family leaves their
    // addresses zero.
    switch (v.protocol) {
        case kProtocolNone:
            addresses(Layout::kIpv4);
            break;
        case kProtocolIpv6:
            addresses(Layout::kIpv6);
            break;
        case kProtocolTcp:
            transport(family, true);
            break;
        case kProtocolUdp:
            transport(family, false);
            break;
        case kProtocolIcmp:
            icmp(Layout::kIpv4);
            break;
        case kProtocolIcmpv6:
            icmp(Layout::kIpv6);
            break;
        default:
            addresses(family);
            break;
    }

    uint8_t state = r.State();
    if (state == flow::kStateActive) {
        // Created (1) and update (5) differ only in the bit worth 4, which IsActiveEvent masks off
        // to recognise both.
        v.firewallEvent = sentBefore ? kFirewallEventUpdate : kFirewallEventCreated;
    } else if (state == flow::kStateEnded) {
        v.firewallEvent = kFirewallEventDeleted;
    } else if (state == flow::kStateDropped || state == 6) {
        v.firewallEvent = kFirewallEventDenied;
    } else {
        v.firewallEvent = kFirewallEventIgnore;
    }
    v.ruleId = htonl(r.RuleId());
    // Replaces the end time stored above: a flow that is still active, or has no end recorded, is
    // reported as ending now.
    if (state == flow::kStateActive || r.EndTime() == 0) v.flowEndSeconds = htonl(static_cast<uint32_t>(IpfixNow()));

    // Both parsers signal success with 1, and the second runs only if the first fails. Otherwise
    // the name itself goes into the 16 bytes; CopyText writes the whole width, so nothing a failed
    // parser may have left there survives.
    if (normalstr2uuid(vifName.c_str(), v.vifId) != 1 && kvfstr2uuid(vifName.c_str(), v.vifId) != 1) {
        CopyText(vifName, v.vifId, sizeof v.vifId);
    }
    CopyText(vifName, v.vifIdString, sizeof v.vifIdString);
}

void CTarnIpfixRecord::Merge(const CTarnIpfixRecord& other) {
    const IpfixRecordValues& o = other.values_;
    for (int d = 0; d < 2; ++d) {
        // The deltas are held in network order and must be converted before adding. On a
        // little-endian host, adding 200 and 100 unconverted would lose the carry and give 44
        // instead of 300.
        values_.octetDelta[d] = htonll(ntohll(values_.octetDelta[d]) + ntohll(o.octetDelta[d]));
        values_.packetDelta[d] = htonll(ntohll(values_.packetDelta[d]) + ntohll(o.packetDelta[d]));
        values_.retransmissionDelta[d] = htonl(ntohl(values_.retransmissionDelta[d]) + ntohl(o.retransmissionDelta[d]));
    }
    values_.flowStartSeconds = o.flowStartSeconds;
}

}  // namespace pyr::ipfix
