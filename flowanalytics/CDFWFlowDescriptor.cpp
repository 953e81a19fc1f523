/*
 * Turns raw firewall flow records into flow descriptors, folds those with the same aggregation
 * hash together, and writes the result as protobuf messages or JSON. Preprocess drives the
 * conversion: it copies the fields out of the borrowed record, asks the aggregator about
 * exclusions and private addresses, masks public addresses and then computes the hash.
 * HashOfRecord and MergeRecord are a shorter way for simple IPv4 records, working on the record
 * without building a descriptor. Both ways read the aggregator's fields directly, so they rely on
 * its lock being held. For export, ToFlowRecordMsg caches a message in the descriptor,
 * WriteProtobuf serializes that cache, and either kind of merge discards it.
 */
#include "flowanalytics/CDFWFlowDescriptor.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <sstream>

#include "core/Logger.h"
#include "core/NodeIdentity.h"
#include "core/ovs/OvsJson.h"
#include "flowanalytics/AppIdNames.h"
#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/LumoClock.h"
#include "flowanalytics/LumoLog.h"
#include "platform/tarnfw/TarnFWException.h"
#include "platform/tarnfw/jhash64.h"
#include "proto/lumo.pb.h"

namespace pyr::lumo {

namespace {

// Bits of the record's flags byte. kFlagSession works the other way round from the rest: it is its
// absence on a TCP record that counts as an anomaly.
constexpr uint8_t kFlagDropped = 0x01;
constexpr uint8_t kFlagSloppy = 0x02;
constexpr uint8_t kFlagSession = 0x04;
constexpr uint8_t kFlagBit3 = 0x08;
constexpr uint8_t kFlagDefaultRule = 0x10;
constexpr uint8_t kFlagL7Rule = 0x20;
constexpr uint8_t kFlagBit6 = 0x40;

// AF_INET6 has the value 10 on Linux and 28 on FreeBSD, and records may carry either one, whatever
// the platform this runs on.
bool IsIPv6Family(uint8_t family) { return family == 10 || family == 28; }

// The flow's protocol code and direction for a record's IP protocol and direction byte.
uint32_t ProtocolCode(uint8_t protocol) {
    // These are IANA protocol numbers: TCP, UDP, ESP, GRE and SCTP. The same mapping stands in
    // ExtractFiveTuple and ConvertRecord. The code goes into the aggregation key, so a change made
    // in one place alone would split one flow group over two hashes.
    switch (protocol) {
        case 6:
            return 1;
        case 17:
            return 2;
        case 50:
            return 3;
        case 47:
            return 4;
        case 132:
            return 5;
        default:
            return 0;
    }
}
// The two values change places: byte 1 becomes code 2 and byte 2 becomes code 1. Code that tests
// the raw byte, such as ClassifyIPv4, must not be handed the converted code.
uint32_t DirectionCode(uint8_t directionByte) { return directionByte == 1 ? 2 : directionByte == 2 ? 1 : 0; }
// Values outside 1 to 5 become 0, which the merges read as not yet known and replace with the next
// record's type.
uint32_t AlgType(uint8_t algType) { return algType >= 1 && algType <= 5 ? algType : 0; }
uint32_t AlgFlowType(uint8_t algFlowType) { return algFlowType == 1 || algFlowType == 2 ? algFlowType : 0; }

uint32_t DestIpType(const FlowAddress& dest) {
    if (dest.family == 1) {
        const uint8_t* a = dest.address;
        if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) {
            return 3;
        }
        return a[0] >= 224 && a[0] <= 239 ? 2 : 1;
    }
    if (dest.family == 2) {
        return dest.address[0] == 0xFF ? 2 : 1;
    }
    return 0;
}

// An IPv4 flow's classes and masked addresses by its direction byte.
void ClassifyIPv4(bool masking, uint8_t directionByte, bool srcPrivate, bool destPrivate, uint32_t destIpType,
                  FlowAddress& src, FlowAddress& dest, uint32_t& sourceIpMask, uint32_t& destIpMask) {
    // Direction byte 1 concerns the source alone and byte 2 the destination alone; the other end
    // keeps its address and gets no class. A class is 2 for a private address and 1 for a public
    // one. With another direction byte both ends may be masked, but neither class is set.
    if (directionByte == 1) {
        sourceIpMask = srcPrivate ? 2 : 1;
        if (!srcPrivate && masking) {
            CDFWFlowAggregator::MaskPublicIPv4(src.address);
        }
    } else if (directionByte == 2) {
        // Multicast and broadcast destinations get no class and are not masked, so the group
        // address stays readable in the key and the export.
        if (destIpType == 1) {
            destIpMask = destPrivate ? 2 : 1;
            if (!destPrivate && masking) {
                CDFWFlowAggregator::MaskPublicIPv4(dest.address);
            }
        }
    } else if (masking) {
        if (!srcPrivate) {
            CDFWFlowAggregator::MaskPublicIPv4(src.address);
        }
        if (!destPrivate && destIpType == 1) {
            CDFWFlowAggregator::MaskPublicIPv4(dest.address);
        }
    }
}

// The key's parts the mask selects, from a flow's fields (the attributes aside).
void FillKey(uint32_t mask, const char* vifId, uint32_t protocol, const FlowAddress& src, const FlowAddress& dest,
             uint32_t direction, uint32_t destPort, uint32_t srcPort, uint32_t ruleId, FlowAggregationKey& key) {
    // The key is hashed as raw bytes, so the whole structure, padding included, must start at
    // zero. Parts the mask leaves out stay zero, which is what makes flows that differ only there
    // share one hash.
    std::memset(&key, 0, sizeof key);
    // The interface id is part of the key whatever the mask says, so flows of different interfaces
    // are kept apart. Copying one byte less than the field keeps the terminator from the memset; a
    // longer id is cut.
    std::strncpy(key.vif_id, vifId, sizeof key.vif_id - 1);
    if (mask & kMaskProtocol) {
        key.protocol = static_cast<uint8_t>(protocol);
    }
    if (mask & kMaskSourceIp) {
        key.src_ip = src;
    }
    if (mask & kMaskDestIp) {
        key.dest_ip = dest;
    }
    if (mask & kMaskDirection) {
        key.direction = static_cast<uint8_t>(direction);
    }
    if (mask & kMaskDestPort) {
        key.dest_port = static_cast<uint16_t>(destPort);
    }
    if (mask & kMaskSourcePort) {
        key.src_port = static_cast<uint16_t>(srcPort);
    }
    if (mask & kMaskRuleId) {
        key.rule_id = ruleId;
    }
}

// An address without a known family leaves the message empty.
void FillIpAddress(const FlowAddress& address, quorin::pyr::IpAddressMsg* out) {
    if (address.family == 1) {
        const uint8_t* a = address.address;
        out->set_ipv4(static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 |
                      static_cast<uint32_t>(a[2]) << 8 | a[3]);
    } else if (address.family == 2) {
        char text[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET6, address.address, text, sizeof text) == nullptr) {
            LUMO_LOG(3).put("pyrlorix:Failed to convert IP6 %s: %s", text, std::strerror(errno));
            text[0] = '\0';
        }
        out->set_ipv6(text);
    }
}

// One layer-7 attribute into the record, by its key id.
void AddAttribute(const TarnFirewall::CTarnFWL7Attribute& attribute, quorin::pyr::lumo::FlowRecordMsg& record) {
    const uint16_t key = attribute.getKeyID();
    // DNS data has its own repeated field in the record, so this key must be handled before a
    // general attribute entry is added.
    if (key == 17) {
        quorin::pyr::lumo::DnsMsg* dns = record.add_dns();
        dns->set_domain(attribute.getDomain());
        dns->set_txn_id(attribute.getDNSTxnID());
        dns->set_rr_type(attribute.getDNSRRType());
        dns->set_rcode(attribute.getDNSRCode());
        return;
    }
    // The exported type is not the key id: keys 0 to 4 become types 1 to 5, and keys 7, 9, 10 and
    // 11 become 6, 7, 8 and 9. A new case needs a type number not yet used here.
    quorin::pyr::lumo::AttributeMsg* out = record.add_attributes();
    const int64_t value = attribute.getInt();
    switch (key) {
        case 0:
            // The value -1 stands for no application, so neither the number nor a name is looked
            // up or written for it.
            if (value != -1) {
                out->set_type(1);
                out->add_values(static_cast<uint32_t>(value));
                out->add_texts(GetAppIdName(static_cast<int>(value)));
            }
            break;
        case 1:
            if (value != 767) {
                out->set_type(2);
                out->add_values(static_cast<uint32_t>(value));
            }
            break;
        case 2:
            out->set_type(3);
            out->add_values(static_cast<uint32_t>(value));
            break;
        case 3:
            if (value != 0) {
                out->set_type(4);
                out->add_values(static_cast<uint32_t>(value));
            }
            break;
        case 4:
            out->set_type(5);
            out->add_values(static_cast<uint32_t>(value));
            break;
        case 7:
            out->set_type(6);
            out->add_texts(attribute.getString());
            break;
        case 9:
            out->set_type(7);
            out->set_text_value(attribute.getSID());
            break;
        case 10:
            out->set_type(8);
            out->set_uint_value(attribute.getUInt());
            break;
        case 11: {
            out->set_type(9);
            const TarnFirewall::CTarnFWL7Attribute::Uuid uuid = attribute.getUUID();
            quorin::pyr::UuidMsg* id = out->add_uuids();
            id->set_hi(uuid.first);
            id->set_lo(uuid.second);
            break;
        }
        default:
            LUMO_LOG(5).put("pyrlorix:Attribute not converted. Type: %u", static_cast<unsigned>(key));
            break;
    }
}

}  // namespace

// Keeps the record and interface id pointers without owning them: both must stay valid until
// Preprocess has run, or until DetachRecord drops them. The strings and the interface UUID are
// copied. The flow's own fields, flow_id among them, are filled later by ConvertRecord.
CDFWFlowDescriptor::CDFWFlowDescriptor(const char* recordVifId, const std::string& vmUuid,
                                       const quorin::pyr::UuidMsg& lspUuid, const dfw::TarnFlowRecord* record,
                                       uint32_t recordLength)
    : recordVifId_(recordVifId), record_(record), recordLength_(recordLength) {
    // Assigning a null pointer to a std::string is undefined. Without an interface id vif_id stays
    // empty, and Preprocess later refuses the descriptor.
    if (recordVifId != nullptr) {
        vif_id = recordVifId;
    }
    vm_uuid = vmUuid;
    lsp_uuid.CopyFrom(lspUuid);
    LUMO_LOG(5).put("pyrlorix:%s: c'tor: flow_id %lu", "CDFWFlowDescriptor",
                    record != nullptr ? record->FlowId() : 0UL);
}

CDFWFlowDescriptor::~CDFWFlowDescriptor() {
    if (movedFrom_.value) {
        return;
    }
    LUMO_LOG(5).put("pyrlorix:%s: d'tor: flow_id %lu", "~CDFWFlowDescriptor", flow_id);
}

// Drops the borrowed pointers, which a descriptor that outlives the record buffer needs.
// Preprocess returns false afterwards, while merging and export go on working since they use the
// copied fields.
bool CDFWFlowDescriptor::DetachRecord() {
    record_ = nullptr;
    recordVifId_ = nullptr;
    recordLength_ = 0;
    return true;
}

// False means a protocol outside the five handled here: addresses and ports are then zero and
// protocolCode is left untouched. An unknown address family still returns true, with the protocol
// code set but zero addresses and ports.
bool CDFWFlowDescriptor::ExtractFiveTuple(const dfw::TarnFlowRecord* record, FlowAddress& src, uint32_t& srcPort,
                                          FlowAddress& dest, uint32_t& destPort, uint32_t& protocolCode) {
    // IPv4 fills just 4 bytes of the address, and FillKey later copies the whole structure into a
    // key hashed as raw bytes. Leftover bytes would give equal addresses different hashes.
    std::memset(&src, 0, sizeof src);
    std::memset(&dest, 0, sizeof dest);
    srcPort = 0;
    destPort = 0;
    const dfw::TarnFlowRecord& view = *record;
    bool withPorts;
    switch (view.Protocol()) {
        case 6:
            protocolCode = 1;
            withPorts = true;
            break;
        case 17:
            protocolCode = 2;
            withPorts = true;
            break;
        case 50:
            protocolCode = 3;
            withPorts = false;
            break;
        case 47:
            protocolCode = 4;
            withPorts = false;
            break;
        case 132:
            protocolCode = 5;
            withPorts = false;
            break;
        default:
            LUMO_LOG(5).put("pyrlorix:protocol %d is not needed for PYR Lorix.", view.Protocol());
            return false;
    }
    const uint8_t family = view.Family();
    if (family == 2) {
        src.family = dest.family = 1;
        std::memcpy(src.address, view.SrcAddress(), 4);
        std::memcpy(dest.address, view.DstAddress(), 4);
    } else if (IsIPv6Family(family)) {
        src.family = dest.family = 2;
        std::memcpy(src.address, view.SrcAddress(), 16);
        std::memcpy(dest.address, view.DstAddress(), 16);
    } else {
        return true;
    }
    // Ports are taken for TCP and UDP only. For ESP, GRE and SCTP both stay 0, and HashOfRecord
    // and MergeRecord keep to the same rule.
    if (withPorts) {
        srcPort = view.SrcPort();
        destPort = view.DstPort();
    }
    return true;
}

void CDFWFlowDescriptor::ClassifyAlg(uint8_t algType, uint8_t algFlowType) {
    alg_type = AlgType(algType);
    alg_flow_type = AlgFlowType(algFlowType);
}

// Without a known address family the type keeps its earlier value.
void CDFWFlowDescriptor::ClassifyDestIpType() {
    if (dest_ip.family == 1 || dest_ip.family == 2) {
        dest_ip_type = DestIpType(dest_ip);
    }
}

// Fills the descriptor from the record and returns true even when parts of it are unusable,
// logging what it had to skip. It must run before Preprocess masks addresses, because
// original_src_ip is copied from src_ip here and is meant to hold the unmasked address.
bool CDFWFlowDescriptor::ConvertRecord(CDFWFlowAggregator& aggregator, const dfw::TarnFlowRecord* record) {
    const dfw::TarnFlowRecord& view = *record;
    flow_id = view.FlowId();
    vnic_index = view.VnicIndex();
    if (!ExtractFiveTuple(record, src_ip, src_port, dest_ip, dest_port, protocol)) {
        LUMO_LOG(3).put("pyrlorix:Failed to obtain 5-tuple from record (id=%lu). Continue with best effort.", flow_id);
    }
    // Kept apart from src_port, which ComputeAggregationHash may set to 0. The set next to it
    // gathers the source ports of the flows merged later.
    original_source_port = src_port;
    original_src_port.insert(src_port);

    const uint8_t flags = view.Flags();
    switch (view.State()) {
        case 2:
            rec_type = 2;
            // State 2 is a terminated flow, and its dropped flag picks the counter that goes up.
            // State 3 counts as a drop whatever the flags say.
            ++((flags & kFlagDropped) ? drop_count : allow_count);
            break;
        case 3:
            rec_type = 3;
            ++drop_count;
            break;
        case 1:
            rec_type = 1;
            ++allow_count;
            // The last traffic lies the idle time before the end time: an end of 1000 with 30 idle
            // gives 970. Only active records set this field.
            last_rxtx_time = static_cast<uint32_t>(view.EndTime() - view.Idle());
            break;
        default:
            rec_type = 0;
            LUMO_LOG(3).put("pyrlorix:Invalid record type received (%u). Continue with best effort.", view.State());
            break;
    }
    rule_id = view.RuleId();
    jump_rule_id = view.JumpRuleId();
    const uint8_t directionByte = view.Direction();
    direction = DirectionCode(directionByte);

    const uint8_t family = view.Family();
    const bool knownFamily = family == 2 || IsIPv6Family(family);
    // Sets the protocol again, so that it ends up 0 for a protocol ExtractFiveTuple refused and
    // left unset. The gateway and TCP fields are read only when the address family is known.
    switch (view.Protocol()) {
        case 6:
            protocol = 1;
            if (knownFamily) {
                total_latency = view.TcpLatency();
                ClassifyAlg(view.GatewayType(), view.GatewayFlowType());
                in_total_retransmission = view.TcpRetransIn();
                out_total_retransmission = view.TcpRetransOut();
                // A TCP record without the session flag counts as anomaly 3 and keeps its source
                // address, still unmasked at this point, for the export.
                if ((flags & kFlagSession) == 0) {
                    anomaly[3] = 1;
                    original_src_ip = src_ip;
                }
                const uint16_t code = view.TcpTermination();
                // Termination codes 0 to 3 become reasons 1 to 4, so code 0 is a real reason and
                // not an absent one. Higher codes, and records that are not terminated flows, add
                // no reason.
                if (view.State() == 2 && code <= 3) {
                    termination_reason[static_cast<uint8_t>(code + 1)] = 1;
                }
            }
            break;
        case 17:
            protocol = 2;
            if (knownFamily) {
                ClassifyAlg(view.GatewayType(), view.GatewayFlowType());
            }
            break;
        case 50:
            protocol = 3;
            break;
        case 47:
            protocol = 4;
            break;
        case 132:
            protocol = 5;
            break;
        default:
            protocol = 0;
            break;
    }
    if (family == 2) {
        af = 1;
    } else if (IsIPv6Family(family)) {
        af = 2;
    }

    start_time = view.StartTime();
    stop_time = view.EndTime();
    // An end time of 0 means none was recorded. The current time takes its place, as the unsigned
    // subtraction for total_duration would otherwise wrap: with a start of 1000 and a present time
    // of 1060 the duration is 60.
    if (stop_time == 0) {
        stop_time = LumoNow();
    }
    in_packets = view.PacketsIn();
    out_packets = view.PacketsOut();
    in_bytes = view.BytesIn();
    out_bytes = view.BytesOut();
    total_duration = stop_time - start_time;

    if (flags & kFlagDefaultRule) {
        default_rule_hit = 1;
    }
    if (flags & kFlagL7Rule) {
        l7_rule_hit = 1;
    }
    if (flags & kFlagBit3) {
        AddReasonCount(anomaly, 4, 1);
    }
    if (flags & kFlagSloppy) {
        AddReasonCount(anomaly, 2, 1);
    }
    if (flags & kFlagBit6) {
        AddReasonCount(anomaly, 7, 1);
        original_src_ip = src_ip;
    }

    if (!ParseL7Attributes(attribute, record)) {
        LUMO_LOG(3).put("pyrlorix:Failed to get atributes from record (id=%lu). Continue with best effort.", flow_id);
    }
    attributes_present = attribute.empty() ? 0 : 1;

    // Looks for an application id seen on a port its configuration does not allow. The loop stops
    // at the first mismatch, so one record adds at most 1 to anomaly 5 however many application
    // ids it carries.
    for (const TarnFirewall::CTarnFWL7Attribute& item : attribute) {
        if (item.getKeyID() == 0 && aggregator.IsAppIdPortMismatch(static_cast<uint32_t>(item.getInt()),
                                                                   view.Protocol(), static_cast<uint16_t>(dest_port))) {
            AddReasonCount(anomaly, 5, 1);
            break;
        }
    }
    return true;
}

// Reads the attributes that follow the record's fixed part into a set, so duplicates collapse. The
// walk is bounded by recordLength_, so the record passed in must be the one given to the
// constructor, its length must cover the fixed part, and DetachRecord must not have run yet.
bool CDFWFlowDescriptor::ParseL7Attributes(std::set<TarnFirewall::CTarnFWL7Attribute>& out,
                                           const dfw::TarnFlowRecord* record) {
    const int count = record->AttributeCount();
    LUMO_LOG(5).put("pyrlorix: received %d attributes in record.", count);
    const unsigned char* fixedEnd = record->bytes + dfw::tarn_flow::kFixedSize;
    dfw::L7AttributeWalk walk(fixedEnd, fixedEnd + (recordLength_ - dfw::tarn_flow::kFixedSize),
                              record->AttributeCount());
    for (int index = 0; index < count; ++index) {
        dfw::L7AttributeView value;
        if (!walk.Next(&value)) {
            // An attribute shorter than its own header or running past the record ends the walk; what was
            // read stays.
            LUMO_LOG(3).put("pyrlorix:Attribute #%d of flow (id=%lu) does not fit its record. Ignored the rest.", index,
                            flow_id);
            break;
        }
        LUMO_LOG(5).put("pyrlorix: attr #%d,  length: %d.", index, static_cast<int>(value.length));
        // The handlers sit inside the loop, so an attribute whose parsing throws is logged and
        // left out while the ones after it are still read.
        try {
            TarnFirewall::CTarnFWL7Attribute item(value.data, value.length);
            // An application id whose text form contains APP_INVALID is dropped here, so it
            // reaches neither the port check, the hash nor the export.
            if (item.getKeyID() == 0 && item.toString().find("APP_INVALID") != std::string::npos) {
                continue;
            }
            out.insert(std::move(item));
        } catch (const TarnFirewall::CTarnFWException& e) {
            LUMO_LOG(4).put("pyrlorix:Add records Caught TARN exception %d: %s", e.retcode(), e.what());
        } catch (const std::exception& e) {
            LUMO_LOG(4).put("pyrlorix:Add records Caught std exception %s", e.what());
        } catch (...) {
            LUMO_LOG(3).put("pyrlorix:Add records Caught unknown exception");
        }
    }
    return true;
}

// Returns false when the flow is not to be kept: no record attached, or an exclusion matched. The
// order of steps matters: exclusions and the private checks need the real addresses, masking
// changes them in place, and the hash must come last so that it covers the masked form.
bool CDFWFlowDescriptor::Preprocess(CDFWFlowAggregator& aggregator) {
    if (record_ == nullptr || recordVifId_ == nullptr) {
        return false;
    }
    if (!ConvertRecord(aggregator, record_)) {
        LUMO_LOG(3).put("pyrlorix:Failed to convert record for flow %lu.", flow_id);
        return false;
    }
    ClassifyDestIpType();
    // Used twice because the destination type can change to broadcast further down, and an
    // exclusion for broadcast destinations can match only after that.
    auto excluded = [&]() {
        if (aggregator.IsExcluded(*this)) {
            LUMO_LOG(5).put("pyrlorix:Flow %lu is being excluded.", flow_id);
            return true;
        }
        return false;
    };
    if (excluded()) {
        return false;
    }
    const dfw::TarnFlowRecord& view = *record_;
    // Public addresses are masked unless disableAggrAny_ is set.
    const bool masking = !aggregator.disableAggrAny_;
    const uint8_t family = view.Family();
    const uint8_t directionByte = view.Direction();
    bool srcPrivate = false;
    bool destPrivate = false;
    if (family == 2) {
        uint32_t src, dest;
        // memcpy keeps the bytes in network order, the form IsPrivateIPv4 expects, and avoids an
        // unaligned read.
        std::memcpy(&src, src_ip.address, 4);
        std::memcpy(&dest, dest_ip.address, 4);
        bool allOnes = false;
        srcPrivate = aggregator.IsPrivateIPv4(src, allOnes);
        // The source check wrote to the same variable. It is cleared so that the test below speaks
        // of the destination alone.
        allOnes = false;
        destPrivate = aggregator.IsPrivateIPv4(dest, allOnes);
        // Catches broadcasts that the address alone does not show: a destination reported with its
        // host bits all ones, or a frame sent to the Ethernet broadcast address. Type 3 also keeps
        // ClassifyIPv4 from classing or masking the destination.
        if (allOnes || std::memcmp(view.DstMac(), "\xff\xff\xff\xff\xff\xff", 6) == 0) {
            dest_ip_type = 3;
            if (excluded()) {
                return false;
            }
        }
    } else if (IsIPv6Family(family)) {
        srcPrivate = aggregator.IsPrivateIPv6(src_ip.address);
        destPrivate = aggregator.IsPrivateIPv6(dest_ip.address);
    } else {
        // A flow of unknown family is still kept. It is hashed with zero addresses, so such flows
        // of one interface are told apart by the other key parts the mask selects.
        LUMO_LOG(3).put("pyrlorix:Unrecognized AF: %u", family);
        hash = ComputeAggregationHash(aggregator.aggregationMask_, *this);
        return true;
    }
    // Remembers one example of a flow with no private end. It has to happen before masking so that
    // the stored texts are the full addresses. HashOfRecord leaves records of this kind to
    // Preprocess until the flag is set.
    if (!srcPrivate && !destPrivate && !aggregator.firstPublicPairSeen_) {
        aggregator.firstPublicPairSeen_ = true;
        aggregator.firstPublicSrc_ = IpAddressToString(src_ip);
        aggregator.firstPublicDest_ = IpAddressToString(dest_ip);
    }
    if (family == 2) {
        ClassifyIPv4(masking, directionByte, srcPrivate, destPrivate, dest_ip_type, src_ip, dest_ip, source_ip_mask,
                     dest_ip_mask);
    } else {
        // For IPv6 the class fields are set only while masking is off, whereas ClassifyIPv4 sets
        // them either way. Using one routine for both families would therefore change what is
        // exported.
        if (directionByte == 1) {
            if (!masking) {
                source_ip_mask = srcPrivate ? 2 : 1;
            } else if (!srcPrivate) {
                CDFWFlowAggregator::MaskPublicIPv6(src_ip.address);
            }
        } else if (directionByte == 2) {
            if (dest_ip_type == 1) {
                if (!masking) {
                    dest_ip_mask = destPrivate ? 2 : 1;
                } else if (!destPrivate) {
                    CDFWFlowAggregator::MaskPublicIPv6(dest_ip.address);
                }
            }
        } else if (masking) {
            if (!srcPrivate) {
                CDFWFlowAggregator::MaskPublicIPv6(src_ip.address);
            }
            if (!destPrivate && dest_ip_type == 1) {
                CDFWFlowAggregator::MaskPublicIPv6(dest_ip.address);
            }
        }
    }
    hash = ComputeAggregationHash(aggregator.aggregationMask_, *this);
    return true;
}

// Returns the hash and also alters the flow: outside active records, fields the mask leaves out
// are set to 0. Without the top bit of the mask there is no aggregation, so the flow id itself
// serves as the hash and the fields stay as they are.
uint64_t CDFWFlowDescriptor::ComputeAggregationHash(uint32_t mask, CDFWFlowDescriptor& flow) {
    if ((mask & 0x80000000u) == 0) {
        return flow.flow_id;
    }
    FlowAggregationKey key;
    FillKey(mask, flow.vif_id.c_str(), flow.protocol, flow.src_ip, flow.dest_ip, flow.direction, flow.dest_port,
            flow.src_port, flow.rule_id, key);
    if (flow.rec_type != 1) {  // an active record keeps what the key leaves out
        // The descriptor now stands for a whole group of flows. A field outside the key can differ
        // between its members, so keeping the first flow's value would present it as true for all
        // of them. The key was filled before this, so clearing does not affect the hash.
        if ((mask & kMaskProtocol) == 0) {
            flow.protocol = 0;
        }
        if ((mask & kMaskSourceIp) == 0) {
            flow.src_ip = FlowAddress{};
        }
        if ((mask & kMaskDestIp) == 0) {
            flow.dest_ip = FlowAddress{};
        }
        if ((mask & kMaskDirection) == 0) {
            flow.direction = 0;
        }
        if ((mask & kMaskDestPort) == 0) {
            flow.dest_port = 0;
        }
        if ((mask & kMaskSourcePort) == 0) {
            flow.src_port = 0;
        }
        if ((mask & kMaskRuleId) == 0) {
            flow.rule_id = 0;
        }
    }
    if (mask & kMaskL7Attributes) {
        int slot = 0;
        // At most three attributes enter the key, in set order, so the order in which the record
        // listed them does not matter. Unused slots stay zero. An attribute that serializes to
        // more than 254 bytes leaves its slot zero too, so it does not set flows apart.
        for (auto it = flow.attribute.begin(); it != flow.attribute.end() && slot < 3; ++it, ++slot) {
            uint8_t buffer[255] = {};
            if (it->getSerializedLength() <= 254) {
                it->serialize(buffer, sizeof buffer);
            }
            std::memcpy(key.attributes[slot], buffer, sizeof key.attributes[slot]);
        }
    }
    return jhash64(&key, sizeof key, 0);
}

// Computes a hash straight from the record, using the same ClassifyIPv4 and FillKey as Preprocess.
// False does not mean failure but that the record needs the full descriptor. A change to how
// Preprocess derives the key must be repeated here, or the same flow would get two hashes.
bool CDFWFlowDescriptor::HashOfRecord(const CDFWFlowAggregator& aggregator, const dfw::TarnFlowRecord& record,
                                      const char* vifId, uint64_t* hash) {
    const uint8_t state = record.State();
    // Turned away are active records, families other than IPv4, records with attributes and any
    // record while exclusions are configured, since IsExcluded needs a descriptor. At log level 5
    // and above the full way is taken as well, because it writes debug lines per flow that this
    // one does not.
    if (Logger::logLevel >= 5 || (state != 2 && state != 3) || record.Family() != 2 || record.AttributeCount() != 0 ||
        !aggregator.exclusions_.empty()) {
        return false;
    }
    const uint32_t mask = aggregator.aggregationMask_;
    if ((mask & 0x80000000u) == 0) {
        *hash = record.FlowId();
        return true;
    }
    FlowAddress src{}, dest{};
    src.family = dest.family = 1;
    std::memcpy(src.address, record.SrcAddress(), 4);
    std::memcpy(dest.address, record.DstAddress(), 4);
    uint32_t srcAddress, destAddress;
    std::memcpy(&srcAddress, src.address, 4);
    std::memcpy(&destAddress, dest.address, 4);
    bool allOnes = false;
    const bool srcPrivate = aggregator.IsPrivateIPv4(srcAddress, allOnes);
    const bool destPrivate = aggregator.IsPrivateIPv4(destAddress, allOnes);
    // Preprocess has yet to store the first public pair, and this method works on a const
    // aggregator, so the record is handed back to be processed there.
    if (!srcPrivate && !destPrivate && !aggregator.firstPublicPairSeen_) {
        return false;
    }
    uint32_t destIpType = DestIpType(dest);
    if (allOnes || std::memcmp(record.DstMac(), "\xff\xff\xff\xff\xff\xff", 6) == 0) {
        destIpType = 3;
    }
    // ClassifyIPv4 needs somewhere to put the classes. They are not part of the key and are
    // discarded here; what counts is the masking of src and dest.
    uint32_t sourceIpMask = 0, destIpMask = 0;
    ClassifyIPv4(!aggregator.disableAggrAny_, record.Direction(), srcPrivate, destPrivate, destIpType, src, dest,
                 sourceIpMask, destIpMask);
    const uint8_t protocol = record.Protocol();
    const bool withPorts = protocol == 6 || protocol == 17;
    FlowAggregationKey key;
    FillKey(mask, vifId, ProtocolCode(protocol), src, dest, DirectionCode(record.Direction()),
            withPorts ? record.DstPort() : 0, withPorts ? record.SrcPort() : 0, record.RuleId(), key);
    *hash = jhash64(&key, sizeof key, 0);
    return true;
}

// Adds a raw record to this descriptor with the effect of ConvertRecord followed by Merge. It
// suits just the records HashOfRecord accepts: the source address is copied as IPv4, layer-7
// attributes are not read, and a state other than 2 counts as a drop.
void CDFWFlowDescriptor::MergeRecord(const dfw::TarnFlowRecord& record) {
    exportMessage.reset();
    const uint8_t flags = record.Flags();
    const uint8_t state = record.State();
    const uint8_t protocol = record.Protocol();
    const bool tcp = protocol == 6;
    if (tcp || protocol == 17) {
        if (alg_type == 0) {
            alg_type = AlgType(record.GatewayType());
        }
        if (alg_flow_type == 0) {
            alg_flow_type = AlgFlowType(record.GatewayFlowType());
        }
    }
    if (default_rule_hit == 0 && (flags & kFlagDefaultRule) != 0) {
        default_rule_hit = 1;
    }
    if (l7_rule_hit == 0 && (flags & kFlagL7Rule) != 0) {
        l7_rule_hit = 1;
    }
    // Family 0 means no original source is held yet, so the first record that calls for one sets
    // it and later ones do not replace it.
    if (original_src_ip.family == 0 && ((tcp && (flags & kFlagSession) == 0) || (flags & kFlagBit6) != 0)) {
        original_src_ip = FlowAddress{};
        original_src_ip.family = 1;
        std::memcpy(original_src_ip.address, record.SrcAddress(), 4);
    }
    const uint64_t start = record.StartTime();
    uint64_t stop = record.EndTime();
    if (stop == 0) {
        stop = LumoNow();
    }
    start_time = std::min(start_time, start);
    stop_time = std::max(stop_time, stop);
    // A dropped record joining a terminated flow counts as anomaly 1, once per such record. The
    // descriptor itself stays a terminated flow.
    if (rec_type == 2 && state == 3) {
        AddReasonCount(anomaly, 1, 1);
    }
    // Only state 2 without the dropped flag counts as allowed. State 2 with flags 0x01 raises
    // drop_count, as does state 3 with any flags.
    ++(state == 2 && (flags & kFlagDropped) == 0 ? allow_count : drop_count);
    in_packets += record.PacketsIn();
    out_packets += record.PacketsOut();
    in_bytes += record.BytesIn();
    out_bytes += record.BytesOut();
    if (tcp) {
        total_latency += static_cast<uint32_t>(record.TcpLatency());
        in_total_retransmission += record.TcpRetransIn();
        out_total_retransmission += record.TcpRetransOut();
    }
    // Durations add up and are not the span from start to stop: records running 100 to 160 and 130
    // to 200 give 60 + 70 = 130, while start_time and stop_time cover 100.
    total_duration += stop - start;
    if (flags & kFlagSloppy) {
        AddReasonCount(anomaly, 2, 1);
    }
    if (tcp && (flags & kFlagSession) == 0) {
        AddReasonCount(anomaly, 3, 1);
    }
    if (flags & kFlagBit3) {
        AddReasonCount(anomaly, 4, 1);
    }
    if (flags & kFlagBit6) {
        AddReasonCount(anomaly, 7, 1);
    }
    if (tcp && state == 2 && record.TcpTermination() <= 3) {
        AddReasonCount(termination_reason, static_cast<uint8_t>(record.TcpTermination() + 1), 1);
    }
    // Protocols without ports contribute port 0, the same value ConvertRecord inserts for them.
    original_src_port.insert(tcp || protocol == 17 ? record.SrcPort() : 0u);
}

// Folds another descriptor into this one and leaves the other unchanged. Addresses, rule, protocol
// and the other identifying fields are neither compared nor merged, so the caller must bring
// descriptors of the same key. Counters and durations are summed, times widened, sets united, and
// fields such as alg_type taken over only when still unset here.
CDFWFlowDescriptor* CDFWFlowDescriptor::Merge(const CDFWFlowDescriptor& other) {
    // A message built before this merge would leave with the old counts.
    exportMessage.reset();
    if (peer_vm_uuid.empty()) {
        peer_vm_uuid = other.peer_vm_uuid;
    }
    if (alg_type == 0) {
        alg_type = other.alg_type;
    }
    if (alg_flow_type == 0) {
        alg_flow_type = other.alg_flow_type;
    }
    if (default_rule_hit == 0) {
        default_rule_hit = other.default_rule_hit;
    }
    if (l7_rule_hit == 0) {
        l7_rule_hit = other.l7_rule_hit;
    }
    if (original_src_ip.family == 0) {
        original_src_ip = other.original_src_ip;
    }
    start_time = std::min(start_time, other.start_time);
    stop_time = std::max(stop_time, other.stop_time);
    last_rxtx_time = std::max(last_rxtx_time, other.last_rxtx_time);
    // The test is one-sided: a drop merged into a terminated flow counts as an anomaly, a
    // terminated flow merged into a drop does not. Which descriptor is kept thus affects the
    // result.
    if (rec_type == 2 && other.rec_type == 3) {
        AddReasonCount(anomaly, 1, 1);
    }
    allow_count += other.allow_count;
    drop_count += other.drop_count;
    in_packets += other.in_packets;
    out_packets += other.out_packets;
    in_bytes += other.in_bytes;
    out_bytes += other.out_bytes;
    total_latency += other.total_latency;
    in_total_retransmission += other.in_total_retransmission;
    out_total_retransmission += other.out_total_retransmission;
    total_duration += other.total_duration;
    for (const auto& [type, count] : other.anomaly) {
        AddReasonCount(anomaly, type, static_cast<uint16_t>(count));
    }
    for (const auto& [reason, count] : other.termination_reason) {
        AddReasonCount(termination_reason, reason, static_cast<uint16_t>(count));
    }
    // The union can grow past the three attributes that enter the hash. The hash is not computed
    // again, so the descriptor keeps its place in a table keyed by it.
    attribute.insert(other.attribute.begin(), other.attribute.end());
    original_src_port.insert(other.original_src_port.begin(), other.original_src_port.end());
    return this;
}

// Fills an object that the caller owns and must destroy. False means a null object or an
// exception, and in the second case the object may already hold some of the fields.
bool CDFWFlowDescriptor::DumpJson(struct json* object) const {
    if (object == nullptr) {
        return false;
    }
    try {
        auto integer = [&](const char* name, long long value) {
            json_object_put(object, name, json_integer_create(value));
        };
        auto text = [&](const char* name, const std::string& value) {
            json_object_put_string(object, name, value.c_str());
        };
        // Flow id and hash go out as text, as both use the full unsigned 64-bit range and a signed
        // JSON integer would show the upper half as negative.
        text("flow_id", U64ToString(flow_id));
        text("hash", U64ToString(hash));
        integer("rec_type", rec_type);
        text("vif_id", vif_id);
        text("vm_uuid", vm_uuid);
        text("lsp_uuid", lsp_uuid.hi() == 0 ? std::string() : UuidToString(lsp_uuid.hi(), lsp_uuid.lo()));
        text("peer_vm_uuid", peer_vm_uuid);
        integer("vnic_index", vnic_index);
        text("src_ip", IpAddressToString(src_ip));
        text("dest_ip", IpAddressToString(dest_ip));
        integer("protocol", protocol);
        integer("af", af);
        integer("alg_type", alg_type);
        integer("alg_flow_type", alg_flow_type);
        integer("direction", direction);
        integer("dest_ip_type", dest_ip_type);
        integer("src_port", src_port);
        integer("dest_port", dest_port);
        integer("rule_id", rule_id);
        integer("jump_rule_id", jump_rule_id);
        text("start_time", TimeToString(start_time));
        text("stop_time", TimeToString(stop_time));
        if (last_rxtx_time != 0) {
            text("last_rxtx_time", TimeToString(last_rxtx_time));
        }
        integer("allow_count", allow_count);
        integer("drop_count", drop_count);
        // Counters past 2^63 show as negative integers, as the library's integers are signed.
        integer("in_packets", static_cast<long long>(in_packets));
        integer("out_packets", static_cast<long long>(out_packets));
        integer("in_bytes", static_cast<long long>(in_bytes));
        integer("out_bytes", static_cast<long long>(out_bytes));
        integer("total_latency", total_latency);
        integer("in_total_retransmission", static_cast<long long>(in_total_retransmission));
        integer("out_total_retransmission", static_cast<long long>(out_total_retransmission));
        integer("total_duration", static_cast<long long>(total_duration));
        integer("default_rule_hit", default_rule_hit);
        integer("l7_rule_hit", l7_rule_hit);
        text("original_src_ip", IpAddressToString(original_src_ip));
        integer("priority_type", priority_type);
        struct json* ports = json_array_create_empty();
        for (uint32_t port : original_src_port) {
            json_array_add(ports, json_integer_create(port));
        }
        // The array belongs to the object once it is put there, so destroying the object frees it.
        // The same holds for the other arrays and entries built below.
        json_object_put(object, "original_src_port", ports);
        // Writes a map as an array of pairs: a map holding 3 with count 2 becomes one entry with
        // type 3 and count 2.
        auto counts = [&](const char* name, const std::map<uint8_t, uint32_t>& map) {
            struct json* array = json_array_create_empty();
            for (const auto& [key, count] : map) {
                struct json* entry = json_object_create();
                json_object_put(entry, "type", json_integer_create(key));
                json_object_put(entry, "count", json_integer_create(count));
                json_array_add(array, entry);
            }
            json_object_put(object, name, array);
        };
        counts("anomaly", anomaly);
        counts("termination_reason", termination_reason);
        integer("source_ip_mask", source_ip_mask);
        integer("dest_ip_mask", dest_ip_mask);
        struct json* attributes = json_array_create_empty();
        for (const TarnFirewall::CTarnFWL7Attribute& item : attribute) {
            struct json* entry = json_object_create();
            json_object_put(entry, "key", json_integer_create(item.getKeyID()));
            // Key 10 holds an unsigned number and is written as an integer; the other keys use
            // their text form.
            if (item.getKeyID() == 10) {
                json_object_put(entry, "value", json_integer_create(static_cast<long long>(item.getUInt())));
            } else {
                json_object_put_string(entry, "value", item.toString().c_str());
            }
            json_array_add(attributes, entry);
        }
        json_object_put(object, "attribute", attributes);
    } catch (const std::exception& e) {
        LUMO_LOG(4).put("pyrlorix:Dump JSON Caught std exception %s", e.what());
        return false;
    } catch (...) {
        LUMO_LOG(3).put("pyrlorix:Dump JSON Caught unknown exception");
        return false;
    }
    return true;
}

// Builds the message once and keeps it in exportMessage for WriteProtobuf. Later calls return true
// at once, so withAttributes has an effect only on the call that builds the message; Merge and
// MergeRecord reset it. Most fields are set only when non-zero, so a reader must take an absent
// field as zero or unknown.
bool CDFWFlowDescriptor::ToFlowRecordMsg(CDFWFlowAggregator& /*aggregator*/, bool withAttributes) {
    if (exportMessage) {
        return true;
    }
    exportMessage = std::make_shared<quorin::pyr::lumo::FlowRecordMsg>();
    quorin::pyr::lumo::FlowRecordMsg& record = *exportMessage;
    bool ok = true;
    try {
        if (rec_type != 0) record.set_rec_type(rec_type);
        if (!vm_uuid.empty()) record.set_vm_uuid(vm_uuid);
        record.set_vnic_index(vnic_index);
        FillIpAddress(src_ip, record.mutable_src_ip());
        FillIpAddress(dest_ip, record.mutable_dest_ip());
        // The source port belongs to a single flow, so it is sent for active records. Terminated
        // and dropped descriptors may cover flows with many source ports.
        if (rec_type == 1) record.set_src_port(src_port);
        record.set_dest_port(dest_port);
        if (!peer_vm_uuid.empty()) record.set_peer_vm_uuid(peer_vm_uuid);
        if (!vif_id.empty()) record.set_vif_id(vif_id);
        if (start_time != 0) record.set_start_time(start_time);
        if (stop_time != 0) record.set_stop_time(stop_time);
        if (protocol != 0) record.set_protocol(protocol);
        if (af != 0) record.set_af(af);
        if (in_packets != 0) record.set_in_packets(in_packets);
        if (out_packets != 0) record.set_out_packets(out_packets);
        if (in_bytes != 0) record.set_in_bytes(in_bytes);
        if (out_bytes != 0) record.set_out_bytes(out_bytes);
        if (rule_id != 0) record.set_rule_id(rule_id);
        if (direction != 0) record.set_direction(direction);
        if (alg_flow_type != 0) record.set_alg_flow_type(alg_flow_type);
        if (total_latency != 0) record.set_total_latency(total_latency);
        if (in_total_retransmission != 0) record.set_in_total_retransmission(in_total_retransmission);
        if (out_total_retransmission != 0) record.set_out_total_retransmission(out_total_retransmission);
        if (allow_count != 0) record.set_allow_count(allow_count);
        if (drop_count != 0) record.set_drop_count(drop_count);
        if (total_duration != 0) record.set_total_duration(total_duration);
        if (default_rule_hit != 0) record.set_default_rule_hit(default_rule_hit);
        if (alg_type != 0) record.set_alg_type(alg_type);
        if (dest_ip_type != 0) record.set_dest_ip_type(dest_ip_type);
        if (lsp_uuid.hi() != 0) *record.mutable_lsp_uuid() = lsp_uuid;
        if (l7_rule_hit != 0) record.set_l7_rule_hit(1);
        // The family is tested first because calling the mutable accessor alone would already mark
        // the field as present. That is what happens with src_ip and dest_ip above, which are
        // present even when empty.
        if (original_src_ip.family == 1 || original_src_ip.family == 2) {
            FillIpAddress(original_src_ip, record.mutable_original_src_ip());
        }
        if (jump_rule_id != 0) record.set_jump_rule_id(jump_rule_id);
        if (source_ip_mask != 0) record.set_source_ip_mask(source_ip_mask);
        if (dest_ip_mask != 0) record.set_dest_ip_mask(dest_ip_mask);
        if (last_rxtx_time != 0) record.set_last_rxtx_time(last_rxtx_time);
        for (const auto& [type, count] : anomaly) {
            quorin::pyr::lumo::AnomalyStatMsg* entry = record.add_anomalies();
            entry->set_type(type);
            entry->set_count(count);
        }
        for (const auto& [reason, count] : termination_reason) {
            quorin::pyr::lumo::TerminationStatMsg* entry = record.add_termination_reasons();
            entry->set_reason(reason);
            entry->set_count(count);
        }
        if (withAttributes) {
            for (const TarnFirewall::CTarnFWL7Attribute& item : attribute) {
                AddAttribute(item, record);
            }
        }
        // Port 5355 with a multicast destination is LLMNR name resolution. For these flows the
        // first record's source port is sent whatever the record type, along with the source ports
        // gathered by merging. original_source_port is used because src_port may have been set to
        // 0 for the hash.
        if (dest_ip_type == 2 && dest_port == 5355) {
            record.set_src_port(original_source_port);
            for (uint32_t port : original_src_port) {
                record.add_original_src_ports(port);
            }
        }
    } catch (const std::exception& e) {
        LUMO_LOG(4).put("pyrlorix:Export flows Caught std exception %s", e.what());
        ok = false;
    } catch (...) {
        LUMO_LOG(3).put("pyrlorix:Export flows Caught unknown exception");
        ok = false;
    }
    LUMO_LOG(5).put("pyrlorix:ExportFlow (id = %lu) rc: %d", flow_id, ok ? 1 : 0);
    return ok;
}

// Needs ToFlowRecordMsg to have built the message; without it nothing is written and the result is
// 0.
uint32_t CDFWFlowDescriptor::WriteProtobuf(std::ostream* out) const {
    if (out == nullptr || !exportMessage) {
        return 0;
    }
    std::string bytes;
    if (!exportMessage->SerializeToString(&bytes)) {
        LUMO_LOG(2).tag("errorCode:QEN11014").put("pyrlorix:Failed serialize flow msg.");
    }
    // The size is written as decimal text directly before the message bytes. The return value
    // counts the message alone: a 120-byte message puts 123 bytes into the stream and returns 120.
    if (!bytes.empty()) {
        *out << bytes.size();
        out->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return static_cast<uint32_t>(bytes.size());
}

// Works from the fields and not from exportMessage, so it needs no earlier ToFlowRecordMsg call.
// It writes the object's text with no separator after it, and writes nothing and returns 0 if
// DumpJson fails.
uint32_t CDFWFlowDescriptor::WriteJson(std::ostream* out) const {
    if (out == nullptr) {
        return 0;
    }
    struct json* object = json_object_create();
    uint32_t written = 0;
    if (DumpJson(object)) {
        char* text = json_to_string(object, 0);
        const size_t length = std::strlen(text);
        out->write(text, static_cast<std::streamsize>(length));
        written = static_cast<uint32_t>(length);
        // json_to_string returns text allocated with malloc, which the caller must release with
        // free.
        free(text);
    }
    json_destroy(object);
    return written;
}

// A key not yet in the map starts at 0, so the first count creates its entry.
void AddReasonCount(std::map<uint8_t, uint32_t>& counts, uint8_t key, uint16_t count) { counts[key] += count; }

std::string U64ToString(uint64_t value) { return std::to_string(value); }

// Gives local time in the asctime form, which ends with a newline that stays in the result. A time
// that cannot be converted gives an empty string.
std::string TimeToString(uint64_t seconds) {
    const time_t time = static_cast<time_t>(seconds);
    struct tm local;
    char text[64] = {};
    if (localtime_r(&time, &local) == nullptr || asctime_r(&local, text) == nullptr) {
        return std::string();
    }
    return text;
}

// An address with family 0, such as one cleared for the aggregation key or an original source that
// was not set, gives an empty string, as does a failed conversion.
std::string IpAddressToString(const FlowAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.family == 1) {
        if (inet_ntop(AF_INET, address.address, text, sizeof text) == nullptr) {
            uint32_t value;
            std::memcpy(&value, address.address, 4);
            LUMO_LOG(3).put("pyrlorix:Failed to convert IP 0x%x: %s", value, std::strerror(errno));
            return std::string();
        }
        return text;
    }
    if (address.family == 2) {
        if (inet_ntop(AF_INET6, address.address, text, sizeof text) == nullptr) {
            LUMO_LOG(3).put("pyrlorix:Failed to convert IP6 %s: %s", "", std::strerror(errno));
            return std::string();
        }
        return text;
    }
    return std::string();
}

// Takes the keys of AppIdPortMap, which differ from a descriptor's protocol codes: TCP is 2 here
// but 1 there. An unknown key gives a null pointer, so the caller must check before using the
// result as text.
const char* GetProtocolName(uint32_t protocolKey) {
    switch (protocolKey) {
        case 1:
            return "any";
        case 2:
            return "tcp";
        case 3:
            return "udp";
        case 4:
            return "sctp";
        default:
            return nullptr;
    }
}

}  // namespace pyr::lumo
