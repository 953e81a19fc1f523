#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "dfw/TarnRecords.h"
#include "platform/tarnfw/CTarnFWL7Attribute.h"
#include "proto/common.pb.h"

struct json;
namespace quorin::pyr::lumo {
class FlowRecordMsg;
}

namespace pyr::lumo {

class CDFWFlowAggregator;

// An endpoint address: family 1 IPv4 (first 4 bytes, network order), 2 IPv6 (16 bytes), 0 none.
struct FlowAddress {
    uint32_t family;
    uint8_t address[16];
};
static_assert(sizeof(FlowAddress) == 20, "FlowAddress is hashed as 20 bytes");

// The bytes a flow is aggregated under; zeroed, filled by the mask's parts and hashed whole.
struct FlowAggregationKey {
    FlowAddress src_ip;
    FlowAddress dest_ip;
    uint8_t protocol;
    uint8_t direction;
    uint16_t src_port;
    uint16_t dest_port;
    uint16_t zero;
    uint32_t rule_id;
    char vif_id[128];
    uint8_t attributes[3][128];
};
static_assert(sizeof(FlowAggregationKey) == 564, "FlowAggregationKey layout");

// Aggregation mask bits.
enum : uint32_t {
    kMaskSourceIp = 0x100,
    kMaskDestIp = 0x200,
    kMaskProtocol = 0x800,
    kMaskSourcePort = 0x1000,
    kMaskDestPort = 0x2000,
    kMaskDirection = 0x4000,
    kMaskRuleId = 0x8000,
    kMaskL7Attributes = 0x20000,
};

// One flow of flow analytics, built from one kernel flow record, then classified, keyed and kept by the
// aggregator (whose lock every operation here runs under). The record is attached only until DetachRecord:
// the kernel's buffer is reused by the next read.
class CDFWFlowDescriptor {
public:
    CDFWFlowDescriptor(const char* recordVifId, const std::string& vmUuid, const quorin::pyr::UuidMsg& lspUuid,
                       const dfw::TarnFlowRecord* record, uint32_t recordLength);
    CDFWFlowDescriptor(const CDFWFlowDescriptor&) = default;
    // The aggregator builds a record's flow in place and moves it into its table only when the flow is kept; the
    // emptied source leaves no record of its destruction, so the kept flow's one c'tor meets one d'tor.
    CDFWFlowDescriptor(CDFWFlowDescriptor&&) = default;
    CDFWFlowDescriptor& operator=(const CDFWFlowDescriptor&) = delete;
    ~CDFWFlowDescriptor();

    bool Preprocess(CDFWFlowAggregator& aggregator);
    bool ConvertRecord(CDFWFlowAggregator& aggregator, const dfw::TarnFlowRecord* record);
    static bool ExtractFiveTuple(const dfw::TarnFlowRecord* record, FlowAddress& src, uint32_t& srcPort,
                                 FlowAddress& dest, uint32_t& destPort, uint32_t& protocol);
    void ClassifyAlg(uint8_t algType, uint8_t algFlowType);
    void ClassifyDestIpType();
    bool ParseL7Attributes(std::set<TarnFirewall::CTarnFWL7Attribute>& out, const dfw::TarnFlowRecord* record);
    CDFWFlowDescriptor* Merge(const CDFWFlowDescriptor& other);
    bool DetachRecord();
    bool IsAttached() const { return record_ != nullptr; }
    bool DumpJson(struct json* object) const;
    uint32_t WriteJson(std::ostream* out) const;
    static uint64_t ComputeAggregationHash(uint32_t mask, CDFWFlowDescriptor& flow);
    // The hash Preprocess gives a terminated or dropped IPv4 record without attributes, worked out from the record
    // alone, so that a record merged into a kept flow builds no descriptor. False when the record needs the whole
    // preprocessing: another state or family, attributes, exclusions to count, the first public pair to note, or
    // verbose records to write.
    static bool HashOfRecord(const CDFWFlowAggregator& aggregator, const dfw::TarnFlowRecord& record, const char* vifId,
                             uint64_t* hash);
    // Merge of such a record: what Merge of its preprocessed descriptor does.
    void MergeRecord(const dfw::TarnFlowRecord& record);

    // Builds the export message once (later calls keep it); false when the conversion threw, the message then
    // holding what was filled before.
    bool ToFlowRecordMsg(CDFWFlowAggregator& aggregator, bool withAttributes);
    // The export message as a dump writes it: its length in decimal, then its bytes. Returns the length; 0 with
    // no stream, no message or an empty message.
    uint32_t WriteProtobuf(std::ostream* out) const;

    uint64_t hash = 0;
    // The export conversion's cache, shared with the batches that carry it; dropped by a dump and by Merge.
    std::shared_ptr<quorin::pyr::lumo::FlowRecordMsg> exportMessage;

private:
    // False in a live flow, true in one whose contents were moved away.
    struct MovedFrom {
        bool value = false;
        MovedFrom() = default;
        MovedFrom(const MovedFrom&) = default;
        MovedFrom(MovedFrom&& from) noexcept { from.value = true; }
    };
    MovedFrom movedFrom_;
    const char* recordVifId_;
    const dfw::TarnFlowRecord* record_;
    uint32_t recordLength_;  // the whole record, attributes included

public:
    uint64_t flow_id = 0;
    uint32_t rec_type = 0;
    std::string vif_id;
    quorin::pyr::UuidMsg lsp_uuid;
    std::string vm_uuid;
    std::string peer_vm_uuid;
    uint32_t vnic_index = 0;
    FlowAddress src_ip{};
    FlowAddress dest_ip{};
    uint32_t protocol = 0;
    uint32_t af = 0;
    uint32_t alg_type = 0;
    uint32_t alg_flow_type = 0;
    uint32_t direction = 0;
    uint32_t dest_ip_type = 0;
    uint32_t source_ip_mask = 0;
    uint32_t dest_ip_mask = 0;
    uint32_t src_port = 0;
    uint32_t dest_port = 0;
    uint32_t rule_id = 0;
    uint32_t jump_rule_id = 0;
    uint64_t start_time = 0;
    uint64_t stop_time = 0;
    uint64_t last_rxtx_time = 0;
    uint32_t allow_count = 0;
    uint32_t drop_count = 0;
    uint64_t in_packets = 0;
    uint64_t out_packets = 0;
    uint64_t in_bytes = 0;
    uint64_t out_bytes = 0;
    uint32_t total_latency = 0;
    uint64_t in_total_retransmission = 0;
    uint64_t out_total_retransmission = 0;
    uint64_t total_duration = 0;
    uint32_t default_rule_hit = 0;
    std::map<uint8_t, uint32_t> anomaly;
    std::map<uint8_t, uint32_t> termination_reason;
    std::set<TarnFirewall::CTarnFWL7Attribute> attribute;
    uint8_t l7_rule_hit = 0;
    uint8_t attributes_present = 0;
    FlowAddress original_src_ip{};
    uint32_t original_source_port = 0;
    std::set<uint32_t> original_src_port;
    uint32_t priority_type = 0;
};

void AddReasonCount(std::map<uint8_t, uint32_t>& counts, uint8_t key, uint16_t count);
std::string U64ToString(uint64_t value);
// asctime form of the local time, newline included.
std::string TimeToString(uint64_t seconds);
std::string IpAddressToString(const FlowAddress& address);
std::string GetAppIdName(int id);
// "any", "tcp", "udp", "sctp" for the port-map protocol keys 1 to 4; nullptr otherwise.
const char* GetProtocolName(uint32_t protocolKey);

}  // namespace pyr::lumo
