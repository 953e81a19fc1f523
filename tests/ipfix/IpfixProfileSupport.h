/*
 * Builds the inputs of the IPFIX tests and decodes their output. The functions ending in Value
 * serialize one configuration object to a protobuf string, and StoreUpdate or DeleteUpdate wraps
 * that string as the update a test passes to the config manager. Records joins flow records into a
 * buffer, and DecodeData turns an exported message back into DataRecord values. Ids are plain
 * numbers placed in the high half of a UUID with the low half 0, so an object made with id 1 is
 * looked up as {1, 0}.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "IpfixTestHost.h"
#include "TarnRecordBuilder.h"
#include "dfw/TarnRecords.h"
#include "ipfix/TarnIpfixConfigManager.h"
#include "proto/keeldb.pb.h"

namespace pyr::test {

constexpr uint32_t kLoopbackAddress = 0x7f000001;

// Monitor updates as the configuration database sends them.
inline quorin::pyr::keeldb::MonitorUpdateMsg StoreUpdate(int type, const std::string& value,
                                                         const std::optional<std::string>& old = std::nullopt) {
    quorin::pyr::keeldb::MonitorUpdateMsg update;
    update.set_object_type(static_cast<quorin::pyr::keeldb::ObjectType>(type));
    quorin::pyr::keeldb::OperationMsg operation;
    operation.mutable_header()->set_op_code(7);
    // The operation travels as a serialized message inside the update. Its header's op code tells
    // a store (7) from a delete (8).
    update.set_operation(operation.SerializeAsString());
    update.set_value(value);
    // Left unset unless given, so a first store and a change of an existing object can be told
    // apart.
    if (old) update.set_old_value(*old);
    return update;
}

inline quorin::pyr::keeldb::MonitorUpdateMsg DeleteUpdate(int type, const std::string& old) {
    quorin::pyr::keeldb::MonitorUpdateMsg update;
    update.set_object_type(static_cast<quorin::pyr::keeldb::ObjectType>(type));
    quorin::pyr::keeldb::OperationMsg operation;
    operation.mutable_header()->set_op_code(8);
    update.set_operation(operation.SerializeAsString());
    // A delete has no new value; the object being removed is carried as the old value, so callers
    // pass its full serialized form and not just its id.
    update.set_old_value(old);
    return update;
}

inline void SetUuid(quorin::pyr::UuidMsg* message, uint64_t hi, uint64_t lo) {
    message->set_hi(hi);
    message->set_lo(lo);
}

inline std::string CollectorValue(uint64_t id, const std::vector<uint16_t>& ports) {
    quorin::pyr::firewall::LcpIpfixCollectorConfigMsg config;
    SetUuid(config.mutable_uuid(), id, 0);
    // One collector per port, all on loopback. An empty list gives a configuration that exists but
    // names no collector.
    for (uint16_t port : ports) {
        auto* collector = config.add_collectors();
        collector->mutable_address()->set_ipv4(kLoopbackAddress);
        collector->set_port(port);
    }
    return config.SerializeAsString();
}

// Describes a profile through setters that change the object and return it, so they can be
// chained: ProfileShape(1).Domain(77).Collector(9). The timeout has no setter and is assigned
// directly.
struct ProfileShape {
    explicit ProfileShape(uint64_t uuid) : id(uuid) {}
    ProfileShape& Priority(uint32_t value) {
        priority = value;
        return *this;
    }
    ProfileShape& Domain(uint32_t value) {
        domain = value;
        return *this;
    }
    ProfileShape& Collector(uint64_t value) {
        collector = value;
        return *this;
    }
    ProfileShape& Vifs(std::vector<std::string> value) {
        vifs = std::move(value);
        return *this;
    }
    ProfileShape& Ports(std::vector<uint64_t> value) {
        ports = std::move(value);
        return *this;
    }
    ProfileShape& Containers(std::vector<uint64_t> value) {
        containers = std::move(value);
        return *this;
    }
    ProfileShape& ApplyAll(bool value) {
        applyAll = value;
        return *this;
    }
    ProfileShape& NoAppliedTo() {
        // Leaves the applied-to message out altogether, which differs from sending an empty one.
        // Vifs, ports and containers in the shape are then ignored.
        appliedTo = false;
        return *this;
    }

    uint64_t id;
    uint32_t priority = 0;
    uint32_t domain = 0;
    uint64_t collector = 0;  // 0: none named
    std::vector<std::string> vifs;
    std::vector<uint64_t> ports;       // logical-switch-port uuids (hi)
    std::vector<uint64_t> containers;  // container uuids (hi)
    std::optional<bool> applyAll;
    std::optional<uint32_t> timeout;
    bool appliedTo = true;
};

inline quorin::pyr::firewall::LcpIpfixDfwConfigMsg ProfileMessage(const ProfileShape& shape) {
    quorin::pyr::firewall::LcpIpfixDfwConfigMsg config;
    SetUuid(config.mutable_uuid(), shape.id, 0);
    config.set_priority(shape.priority);
    config.set_observation_domain_id(shape.domain);
    // Collector, timeout and apply-to-all are written only when the shape has them, so a test can
    // send a profile where they are absent. Priority and domain are set even when 0.
    if (shape.collector != 0) SetUuid(config.mutable_collector_config_uuid(), shape.collector, 0);
    if (shape.timeout) config.set_active_timeout(*shape.timeout);
    if (shape.applyAll) config.set_apply_to_all(*shape.applyAll);
    if (shape.appliedTo) {
        auto* appliedTo = config.mutable_applied_to();
        for (const auto& vif : shape.vifs) appliedTo->add_vif_names(vif);
        for (uint64_t port : shape.ports) SetUuid(appliedTo->add_logical_switch_ports(), port, 0);
        for (uint64_t container : shape.containers) SetUuid(appliedTo->add_containers(), container, 0);
    }
    return config;
}

inline std::string ProfileValue(const ProfileShape& shape) { return ProfileMessage(shape).SerializeAsString(); }

inline std::string ContainerValue(uint64_t id) {
    quorin::pyr::firewall::LcpContainerMsg container;
    SetUuid(container.mutable_uuid(), id, 0);
    return container.SerializeAsString();
}

inline std::string RelationValue(uint64_t port, const std::vector<uint64_t>& groups,
                                 std::optional<int> type = std::nullopt) {
    quorin::pyr::keeldb::EntityGroupRelationMsg relation;
    SetUuid(relation.mutable_entity_id(), port, 0);
    // Lists the groups the port belongs to. With an empty list the relation still names the port,
    // but no group.
    for (uint64_t group : groups) SetUuid(relation.add_group_ids(), group, 0);
    if (type) relation.set_entity_type(*type);
    return relation.SerializeAsString();
}

inline std::string PortValue(uint64_t port, const std::string& vif, uint64_t logicalSwitch = 0) {
    quorin::pyr::keeldb::LogSwitchPortConfigMsg config;
    SetUuid(config.mutable_id(), port, 0);
    // A switch id of 0 or an empty vif leaves that part unset, which gives a port without a switch
    // or without an attachment.
    if (logicalSwitch != 0) SetUuid(config.mutable_logical_switch_id(), logicalSwitch, 0);
    if (!vif.empty()) config.mutable_binding()->mutable_attachment()->set_id(vif);
    return config.SerializeAsString();
}

inline std::string SwitchValue(uint64_t id, int kind = 1) {
    quorin::pyr::keeldb::LogSwitchConfigMsg config;
    SetUuid(config.mutable_id(), id, 0);
    config.set_vni(5000);
    // The kind is a plain int cast to the enum, so callers need not name the enum.
    config.set_transport_kind(static_cast<quorin::pyr::keeldb::LogSwitchConfigMsg::TransportKind>(kind));
    return config.SerializeAsString();
}

// Records back to back, as one filter's buffer.
inline std::string Records(const std::vector<FlowRecordBuilder>& builders) {
    std::string out;
    for (const auto& builder : builders) out += builder.Build();
    return out;
}

// One IPv4 data record of the all-fields template, decoded.
struct DataRecord {
    uint32_t domain;
    uint32_t source;
    uint16_t sourcePort;
    uint64_t octets;
    uint64_t packets;
    uint8_t event;
    uint8_t direction;
    uint32_t flowStart;
};

// The records of a data message (template 294, 144 bytes each); empty for a template message.
inline std::vector<DataRecord> DecodeData(const std::vector<uint8_t>& message) {
    std::vector<DataRecord> out;
    auto u64 = [&](size_t at) { return uint64_t(ReadU32(message, at)) << 32 | ReadU32(message, at + 4); };
    // Sets start behind the 16-byte message header, and the condition makes sure that the 4-byte
    // set header can be read.
    for (size_t set = 16; set + 4 <= message.size();) {
        uint16_t id = ReadU16(message, set), length = ReadU16(message, set + 2);
        // A length below 4 could not cover the set's own header, and 0 would keep the loop on the
        // same set forever. A set reaching past the message also ends the walk; records decoded so
        // far are kept.
        if (length < 4 || set + length > message.size()) break;
        // Other sets, templates and IPv6 data among them, are stepped over by their length.
        if (id == 294) {
            for (size_t at = set + 4; at + 144 <= set + length; at += 144) {
                // Offsets follow the field order of the template: source at 0, source port at 8
                // behind two 4-byte addresses, start at 15, octets at 23, packets at 31, event at
                // 39, direction at 40. The domain comes from the message header, so it is the same
                // for all records of a message.
                out.push_back({ReadU32(message, 12), ReadU32(message, at), ReadU16(message, at + 8), u64(at + 23),
                               u64(at + 31), message[at + 39], message[at + 40], ReadU32(message, at + 15)});
            }
        }
        set += length;
    }
    return out;
}

}  // namespace pyr::test
