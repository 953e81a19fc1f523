// The IPFIX commands: read-only views of the IPFIX configuration manager's profiles, tables and collectors.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/CliServer.h"
#include "core/Logger.h"
#include "core/NodeIdentity.h"
#include "core/ovs/OvsLibrary.h"
#include "dfw/CDFWCollector.h"
#include "ipfix/TarnIpfixCollector.h"
#include "ipfix/TarnIpfixConfigManager.h"
#include "platform/tarnfw/TarnByteOrder.h"
#include "platform/tarnfw/TarnUuidText.h"

namespace pyr::cli {

using pyr::ovs::Integer;

namespace {

using ipfix::CTarnIpfixConfigManager;

// Indexed by the field number of a profile's template, so the order is part of the meaning: index
// 4 prints as "protocol" and index 9 as "octet delta count". Inserting a name in the middle would
// relabel the fields after it.
constexpr const char* kTemplateFieldNames[] = {"source ipaddress",
                                               "dest ipaddress",
                                               "source port",
                                               "dest port",
                                               "protocol",
                                               "icmp type",
                                               "icmp code",
                                               "flow start seconds",
                                               "flow end seconds",
                                               "octet delta count",
                                               "packet delta count",
                                               "firewall event",
                                               "direction",
                                               "rule id",
                                               "session flag",
                                               "reporting role",
                                               "flow id",
                                               "alg control flow id",
                                               "alg type",
                                               "alg flow type",
                                               "latency",
                                               "retransmission count",
                                               "vif id",
                                               "vif id string"};
// Derived from the table, currently 24, so the range check in IpfixProfileToJson follows when
// names are added.
constexpr int kTemplateFieldCount = sizeof(kTemplateFieldNames) / sizeof(kTemplateFieldNames[0]);

// Takes the high half first; this is the counterpart of ParseUuidArgument.
std::string KeyText(const dfw::uuid_& key) { return UuidToString(key.hi, key.lo); }

// An operator's UUID text as a table key; false for a text that is no UUID.
bool ParseUuidArgument(const std::string& text, dfw::uuid_& key) {
    // Left unset on purpose of speed is not assumed here: the bytes are read only after the
    // conversion has reported success with 1. On failure key is not written, so callers must test
    // the result before using it.
    unsigned char bytes[16];
    if (normalstr2uuid(text.c_str(), bytes) != 1) return false;
    uint64_t halves[2];
    // Copying avoids reading a byte array through a uint64_t pointer, which could break alignment
    // and aliasing rules.
    std::memcpy(halves, bytes, sizeof(halves));
    // The bytes hold the most significant one first, so each half is converted to host order.
    // First bytes 00 11 22 33 44 55 66 77 become hi = 0x0011223344556677 on a little-endian host
    // too.
    key.hi = ntohll(halves[0]);
    key.lo = ntohll(halves[1]);
    return true;
}

// argv[0] is the command name, so a first argument exists once argc is above 1. A missing argument
// and an empty one both give an empty text, which the callers take as a request for everything.
std::string OptionalArgument(int argc, const char* argv[]) { return argc > 1 ? argv[1] : ""; }

// Wraps a finished value in an object with one member. The object takes ownership of the value.
json* WithMember(const char* key, json* value) {
    json* object = json_object_create();
    json_object_put(object, key, value);
    return object;
}

// The pointer is taken by reference so that the call does not raise the count it logs. The
// caller's own pointer is included in use_count, so a live profile shows at least 1.
void LogProfileUse(const CTarnIpfixConfigManager::ProfilePtr& profile) {
    PYR_LOG(4)
        .subcomp("agg-service")
        .put("ipfix cfg profile (%s) use_count(%d), in-use(%d)", profile->GetUuidText().c_str(),
             static_cast<int>(profile.use_count()), profile->IsInUse() ? 1 : 0);
}

// Describes one container with its VIF names. A null vifs means the lookup failed; it yields the
// same output as a container without VIFs.
json* ContainerObject(const std::string& uuid, const std::vector<std::string>* vifs) {
    json* list = json_array_create_empty();
    if (vifs != nullptr) {
        for (const std::string& vif : *vifs) json_array_add(list, json_string_create(vif.c_str()));
    }
    CliServer::NoneIfEmpty(list);
    json* container = json_object_create();
    json_object_put_string(container, "uuid", uuid.c_str());
    json_object_put(container, "vifs", list);
    return container;
}

}  // namespace

// Converts a profile into a new JSON object that the caller owns. The profile is dereferenced
// without a check, so callers must rule out null first, as GetIpfixProfiles does on both of its
// paths.
json* CliServer::IpfixProfileToJson(const std::shared_ptr<ipfix::CTarnIpfixConfigProfile>& profile) {
    json* object = json_object_create();
    json_object_put_string(object, "uuid", profile->GetUuidText().c_str());
    json_object_put(object, "priority", Integer(profile->GetPriority()));
    json_object_put(object, "active export timeout", Integer(profile->GetActiveTimeout()));
    json_object_put(object, "observation domain id", Integer(profile->GetObservationDomainId()));
    json_object_put_string(object, "collector uuid", KeyText(profile->GetCollectorConfigUuid()).c_str());

    json* fields = json_object_create();
    for (const auto& [index, enabled] : profile->GetEnabledFieldsV4()) {
        // Guards the name table: indexes 0 to 23 have a name, while 24 or a negative one goes to
        // the other branch.
        if (index >= 0 && index < kTemplateFieldCount) {
            json_object_put(fields, kTemplateFieldNames[index], json_boolean_create(enabled));
        } else {
            // Indexes without a name share this one key, and putting a key again replaces its
            // value, so the template shows at most one "unknown" member. Its value is false
            // whatever the flag was.
            json_object_put(fields, "unknown", json_boolean_create(false));
        }
    }
    json_object_put(object, "template", fields);

    const quorin::pyr::firewall::LcpAppliedToMsg appliedTo = profile->GetAppliedTo();
    json* applied = json_object_create();
    // Large enough for the longer label: "container uuid #" has 16 characters, an int index adds
    // up to 10 digits and the terminator makes 27.
    char name[32];
    for (int i = 0; i < appliedTo.vif_names_size(); ++i) {
        std::snprintf(name, sizeof(name), "vif #%d", i);
        json_object_put_string(applied, name, appliedTo.vif_names(i).c_str());
    }
    // Numbering starts again at 0 for containers. The different label text keeps "vif #0" and
    // "container uuid #0" apart as keys of the same object.
    for (int i = 0; i < appliedTo.containers_size(); ++i) {
        std::snprintf(name, sizeof(name), "container uuid #%d", i);
        json_object_put_string(applied, name, KeyText(ipfix::ToUuid(appliedTo.containers(i))).c_str());
    }
    json_object_put(object, "appliedto", applied);
    json_object_put(object, "apply_all", json_boolean_create(profile->IsApplyAll()));
    return object;
}

// Without an argument it lists the known profiles, with a UUID it shows that one. The keys are
// fetched first and each profile is then looked up singly, so the list can change in between. The
// shared pointer keeps a profile alive while it is being converted and logged.
void CliServer::GetIpfixProfiles(unixctl_conn* conn, int argc, const char* argv[], void*) {
    PYR_LOG(4).subcomp("agg-service").put("CliServer: getting dfw ipfix configurations");
    CTarnIpfixConfigManager* manager = CTarnIpfixConfigManager::GetInstance();
    const std::string argument = OptionalArgument(argc, argv);
    json* profiles = json_array_create_empty();
    if (argument.empty()) {
        const std::list<dfw::uuid_> keys = manager->GetProfiles();
        // Tests the key list rather than the array. If there were keys but their profiles are gone
        // by the time of the lookup, the array goes out empty.
        if (keys.empty()) NoneIfEmpty(profiles);
        for (const dfw::uuid_& key : keys) {
            // A profile removed since the key list was taken is left out.
            CTarnIpfixConfigManager::ProfilePtr profile = manager->GetProfile(key);
            if (!profile) continue;
            json_array_add(profiles, IpfixProfileToJson(profile));
            LogProfileUse(profile);
        }
    } else {
        dfw::uuid_ key;
        CTarnIpfixConfigManager::ProfilePtr profile;
        // key has no usable value unless parsing succeeds, so the lookup depends on it. A
        // malformed UUID and an unknown one both leave profile null and get the same reply.
        if (ParseUuidArgument(argument, key)) profile = manager->GetProfile(key);
        if (profile) {
            json_array_add(profiles, IpfixProfileToJson(profile));
            LogProfileUse(profile);
        } else {
            NoneIfEmpty(profiles);
        }
    }
    ReplyJson(conn, WithMember("ipfix config profile", profiles));
}

// Lists the containers with their VIFs, or just the one named by the argument. The two paths treat
// a failed VIF lookup differently: the full listing still shows the container, whereas the single
// query leaves it out.
void CliServer::GetContainers(unixctl_conn* conn, int argc, const char* argv[], void*) {
    PYR_LOG(4).subcomp("agg-service").put("CliServer: getting container information");
    ipfix::CTarnContainerTable& table = CTarnIpfixConfigManager::GetInstance()->GetContainerTable();
    const std::string argument = OptionalArgument(argc, argv);
    json* containers = json_array_create_empty();
    std::vector<std::string> vifs;
    if (argument.empty()) {
        for (const dfw::uuid_& key : table.GetContainers()) {
            // The vector is reused for each key, so it is emptied first to keep one container's
            // names from appearing under the next.
            vifs.clear();
            const bool resolved = table.GetContainerVifs(key, vifs);
            // Passing null for a failed lookup ignores whatever the call may have left in vifs.
            json_array_add(containers, ContainerObject(KeyText(key), resolved ? &vifs : nullptr));
        }
    } else {
        dfw::uuid_ key;
        // The order of the two conditions matters, since key is filled by the first and read by
        // the second.
        if (ParseUuidArgument(argument, key) && table.GetContainerVifs(key, vifs)) {
            // Echoes the operator's own text as the UUID, while the full listing prints the key
            // through KeyText; the spelling may differ between the two.
            json_array_add(containers, ContainerObject(argument, &vifs));
        }
    }
    NoneIfEmpty(containers);
    ReplyJson(conn, WithMember("containers", containers));
}

// Replies with one relation per logical port, naming the containers it belongs to. Empty lists are
// marked at both levels, so a port without groups remains visible in the reply.
void CliServer::GetGroups(unixctl_conn* conn, int, const char*[], void*) {
    PYR_LOG(4).subcomp("agg-service").put("CliServer: getting entity group relation information");
    json* relations = json_array_create_empty();
    // Plain auto gives this function its own map object to iterate. The group sets inside are
    // still reached through pointers.
    const auto relationMap =
        CTarnIpfixConfigManager::GetInstance()->GetEntityGroupRelationTable().GetEntityGroupRelations();
    for (const auto& [port, groups] : relationMap) {
        json* containers = json_array_create_empty();
        // A port may carry a null group pointer; it is then reported like a port with an empty
        // set.
        if (groups) {
            for (const dfw::uuid_& group : *groups) {
                json_array_add(containers, json_string_create(KeyText(group).c_str()));
            }
        }
        NoneIfEmpty(containers);
        json* relation = json_object_create();
        json_object_put_string(relation, "lsp_uuid", KeyText(port).c_str());
        json_object_put(relation, "containers", containers);
        json_array_add(relations, relation);
    }
    NoneIfEmpty(relations);
    ReplyJson(conn, WithMember("relations", relations));
}

void CliServer::GetLogicalSwitches(unixctl_conn* conn, int, const char*[], void*) {
    PYR_LOG(4).subcomp("agg-service").put("CliServer: getting logical switch information");
    json* switches = json_array_create_empty();
    for (const dfw::uuid_& key : CTarnIpfixConfigManager::GetInstance()->GetLogicalSwitchTable().GetLogicalSwitches()) {
        json* entry = json_object_create();
        json_object_put_string(entry, "ls_uuid", KeyText(key).c_str());
        json_array_add(switches, entry);
    }
    NoneIfEmpty(switches);
    ReplyJson(conn, WithMember("lsInfo", switches));
}

// Shows how each port ties a VIF to its logical switch. The VIF is stored as text and printed as
// it stands, while the port and switch are keys that go through KeyText.
void CliServer::GetLogicalSwitchPorts(unixctl_conn* conn, int, const char*[], void*) {
    PYR_LOG(4).subcomp("agg-service").put("CliServer: getting logical switch port information");
    json* ports = json_array_create_empty();
    const auto portMap = CTarnIpfixConfigManager::GetInstance()->GetLogicalSwitchPortTable().GetLogicalSwitchPorts();
    for (const auto& [key, port] : portMap) {
        json* entry = json_object_create();
        json_object_put_string(entry, "lsp_uuid", KeyText(key).c_str());
        json_object_put_string(entry, "vif_uuid", port.vif.c_str());
        json_object_put_string(entry, "ls_uuid", KeyText(port.logicalSwitch).c_str());
        json_array_add(ports, entry);
    }
    NoneIfEmpty(ports);
    ReplyJson(conn, WithMember("lspInfo", ports));
}

// Walks two levels, the collector configurations and the collectors within each, and reports the
// send counters. It also triggers two diagnostic dumps, which makes it more than a plain query.
void CliServer::GetIpfixStats(unixctl_conn* conn, int, const char*[], void*) {
    PYR_LOG(4).subcomp("agg-service").put("CliServer: getting dfw ipfix collector stats");
    CTarnIpfixConfigManager* manager = CTarnIpfixConfigManager::GetInstance();
    json* configs = json_array_create_empty();
    for (const auto& [key, config] : manager->GetCollectorManager().GetCollectorConfigs()) {
        // Null entries are skipped at both levels, because the members below are read through the
        // pointer. A configuration whose collectors are all null is still listed.
        if (!config) continue;
        json* collectors = json_array_create_empty();
        for (const std::shared_ptr<ipfix::CTarnIpfixCollector>& collector : config->GetCollectors()) {
            if (!collector) continue;
            json* entry = json_object_create();
            json_object_put_string(entry, "ip address", collector->GetAddressText().c_str());
            json_object_put(entry, "port", Integer(collector->GetPort()));
            json_object_put(entry, "sequence number", Integer(collector->GetSequenceNumber()));
            json_object_put(entry, "total bytes sent", Integer(collector->GetBytesSent()));
            json_object_put(entry, "send error counts", Integer(collector->GetSendErrors()));
            json_array_add(collectors, entry);
        }
        NoneIfEmpty(collectors);
        // A new object for the configuration; the entry inside the inner loop is a separate
        // variable whose objects already belong to the collectors array.
        json* entry = json_object_create();
        json_object_put_string(entry, "uuid", config->GetUuidText().c_str());
        json_object_put(entry, "template counter", Integer(config->GetTemplateCounter()));
        json_object_put(entry, "collectors", collectors);
        json_array_add(configs, entry);
    }
    NoneIfEmpty(configs);
    ReplyJson(conn, WithMember("collector config", configs));
    // The dumps run after the reply has been handed over and add nothing to it.
    manager->DumpProfiles();
    dfw::CDFWCollector::GetInstance()->DumpFilterTable();
}

// Replies with the profile in effect for each VIF in the map, in short form: the template,
// collector and applied-to parts are found through GetIpfixProfiles with the UUID given here.
void CliServer::GetVifMap(unixctl_conn* conn, int, const char*[], void*) {
    json* mappings = json_array_create_empty();
    for (const auto& [vif, profile] : CTarnIpfixConfigManager::GetInstance()->GetVifProfileMap()) {
        if (!profile) continue;
        // Built anew for each VIF even when several share a profile, since a JSON value can have
        // just one owner.
        json* summary = json_object_create();
        json_object_put_string(summary, "uuid", profile->GetUuidText().c_str());
        json_object_put(summary, "priority", Integer(profile->GetPriority()));
        json_object_put(summary, "observation domain id", Integer(profile->GetObservationDomainId()));
        json_object_put(summary, "active export timeout", Integer(profile->GetActiveTimeout()));
        json* entry = json_object_create();
        json_object_put_string(entry, "vif uuid", vif.c_str());
        json_object_put(entry, "ipfix profile", summary);
        json_array_add(mappings, entry);
    }
    NoneIfEmpty(mappings);
    ReplyJson(conn, WithMember("vif mapping", mappings));
}

}  // namespace pyr::cli
