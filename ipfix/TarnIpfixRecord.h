#pragma once

#include <cstdint>
#include <string>

namespace pyr::dfw {
struct TarnFlowRecord;
}

namespace pyr::ipfix {

constexpr uint8_t kProtocolTcp = 6;

// The values of one flow for both directions. Fields marked "network" are in network byte order, ready to be
// copied onto the wire; the cumulative counters stay in host order, as the kernel record has them.
struct IpfixRecordValues {
    uint8_t sourceIpv4[4];
    uint8_t destinationIpv4[4];
    uint8_t sourceIpv6[16];
    uint8_t destinationIpv6[16];
    uint16_t sourcePort;       // network
    uint16_t destinationPort;  // network
    uint8_t protocol;
    uint8_t icmpType;
    uint8_t icmpCode;
    uint32_t flowStartSeconds;  // network
    uint32_t flowEndSeconds;    // network
    uint64_t octetDelta[2];     // network
    uint64_t packetDelta[2];    // network
    uint8_t firewallEvent;
    uint8_t flowDirection[2];
    uint32_t ruleId;  // network
    uint8_t sessionFlag;
    uint8_t reportingRole;
    uint8_t vifId[16];
    char vifIdString[48];
    uint64_t cumulativeOctets[2];
    uint64_t cumulativePackets[2];
    uint64_t flowId;            // network
    uint64_t algControlFlowId;  // network
    uint8_t algType;
    uint8_t algFlowType;
    uint32_t latency;  // network
    uint32_t cumulativeRetransmissions[2];
    uint32_t retransmissionDelta[2];  // network
};

// Firewall events of the records.
constexpr uint8_t kFirewallEventIgnore = 0;
constexpr uint8_t kFirewallEventCreated = 1;
constexpr uint8_t kFirewallEventDeleted = 2;
constexpr uint8_t kFirewallEventDenied = 3;
constexpr uint8_t kFirewallEventUpdate = 5;

// One kernel flow record converted once for export (copied by value into the flow tables).
class CTarnIpfixRecord {
public:
    // The deltas (host order) are the caller's: packets, octets and retransmissions per direction since the flow
    // was last exported.
    CTarnIpfixRecord(const dfw::TarnFlowRecord& flowRecord, const std::string& vifName, const uint64_t packetDeltas[2],
                     const uint64_t octetDeltas[2], const uint32_t retransmissionDeltas[2], bool sentBefore);
    virtual ~CTarnIpfixRecord() = default;
    CTarnIpfixRecord(const CTarnIpfixRecord&) = default;
    CTarnIpfixRecord& operator=(const CTarnIpfixRecord&) = default;

    bool IsActiveEvent() const { return (values_.firewallEvent & ~4u) == 1; }
    // Adds the other record's deltas to this one's and takes its flow start.
    void Merge(const CTarnIpfixRecord& other);

    const IpfixRecordValues& Values() const { return values_; }

private:
    IpfixRecordValues values_;
};

}  // namespace pyr::ipfix
