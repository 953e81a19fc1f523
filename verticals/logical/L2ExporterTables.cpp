// The layer-2 exporter's tables: the MAC and VTEP tables of a segment from the overlay module and the MAC table
// of a logical port from the virtual-switch device.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/time.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/RecordBytes.h"
#include "verticals/logical/L2Exporter.h"
#include "verticals/logical/L2ExporterLog.h"

namespace l2 = quorin::pyr::agg_service::l2;

namespace {

// Passed to Ioctl as the command for the MAC table query, together with the 24-byte parameter
// block that PopulateLogicalPortMacTable builds.
constexpr int kVswitchMacTable = 4121;
// Sizes the request buffer and is also the length written into the parameter block, so the two
// cannot drift apart.
constexpr uint32_t kMacTableRequestSize = 268;
// The stride from one reply entry to the next. The reader uses the first seven bytes of an entry:
// six of MAC address and one of type.
constexpr size_t kMacEntrySize = 86;
// The entry count sits at byte 4 of this header and the first entry starts at byte 8, so entry 2
// begins at 8 + 2 * 86 = 180.
constexpr size_t kMacReplyHeader = 8;

// Reads six bytes at the given address. Six pairs of digits and five colons make 17 characters,
// and the terminator fills the 18-byte buffer. The segment tables use this upper-case form, while
// the logical port table uses LowerMac, so text from the two has to be compared without regard to
// case.
std::string UpperMac(const uint8_t* at) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", at[0], at[1], at[2], at[3], at[4], at[5]);
    return text;
}

std::string LowerMac(const uint8_t* at) {
    char text[18];
    std::snprintf(text, sizeof text, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", at[0], at[1], at[2], at[3], at[4],
                  at[5]);
    return text;
}

// The address text, or false after the conversion error of the operation.
bool Ipv4Text(const uint8_t* at, std::string* out, const char* operation) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, at, text, sizeof text) == nullptr) {
        L2_LOG(kError, "QEN12102")
            .put("[L2Exporter][%s] Could not get IPv4 from %i", operation, pyr::LoadField<int32_t>(at));
        return false;
    }
    *out = text;
    return true;
}

// The failure argument is a format string and must hold exactly one %s, which receives the
// operation name. As in Ipv4Text, *out is written only on success.
bool Ipv6Text(const uint8_t* at, std::string* out, const char* operation, const char* failure) {
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, at, text, sizeof text) == nullptr) {
        L2_LOG(kError, "QEN12102").put(failure, operation);
        return false;
    }
    *out = text;
    return true;
}

// Milliseconds since the epoch: 12 s and 345678 us give 12345. The structure starts zeroed and the
// caller must look at *ok before using the result.
uint64_t NowMs(bool* ok) {
    struct timeval now {};
    *ok = gettimeofday(&now, nullptr) == 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}

template <typename Msg>
void SetError(Msg& msg, int code, const std::string& text) {
    // mutable_error() creates the error submessage, so the call itself marks the message as
    // failed. An empty text leaves the text field unset instead of setting it to an empty string.
    msg.mutable_error()->set_code(code);
    if (!text.empty()) {
        msg.mutable_error()->set_text(text);
    }
}

// Common loop of the two segment pulls. A null target or one with an empty id yields no message,
// so the output can be shorter than the target list and has to be matched by logical_switch_id,
// not by position.
template <typename Msg, typename Populate>
void SegmentTablePull(const BaseL2Vertical::Targets& targets, std::vector<boost::shared_ptr<Msg>>& out,
                      Populate populate) {
    for (const boost::shared_ptr<PullTarget>& target : targets) {
        if (!target || target->GetId().empty()) {
            continue;
        }
        auto msg = boost::make_shared<Msg>();
        msg->set_logical_switch_id(target->GetId());
        populate(target->GetId(), msg);
        // Pushed whatever populate did: a segment whose table could not be read still gets a
        // message with its id and without entries.
        out.push_back(msg);
    }
}

}  // namespace

void L2Exporter::UpdateMacTable(const Targets& targets, std::vector<boost::shared_ptr<l2::MacTableMsg>>& out) {
    SegmentTablePull(targets, out, [this](const std::string& id, boost::shared_ptr<l2::MacTableMsg>& msg) {
        PopulateMacTable(id, msg);
    });
}

void L2Exporter::UpdateVtepTable(const Targets& targets, std::vector<boost::shared_ptr<l2::VtepTableMsg>>& out) {
    SegmentTablePull(targets, out, [this](const std::string& id, boost::shared_ptr<l2::VtepTableMsg>& msg) {
        PopulateVtepTable(id, msg);
    });
}

void L2Exporter::UpdateLogicalPortMacTable(const Targets& targets,
                                           std::vector<boost::shared_ptr<l2::LogicalPortMacTableMsg>>& out) {
    // Written out instead of using SegmentTablePull because this message takes a timestamp and has
    // no logical switch id to set.
    for (const boost::shared_ptr<PullTarget>& target : targets) {
        if (!target || target->GetId().empty()) {
            continue;
        }
        auto msg = boost::make_shared<l2::LogicalPortMacTableMsg>();
        bool clockRead = false;
        uint64_t now = NowMs(&clockRead);
        // A failed clock read costs the message its timestamp, but the MAC table is still
        // collected.
        if (clockRead) {
            msg->set_timestamp(now);
        } else {
            L2_LOG(kWarning, nullptr)
                .put("[L2Exporter][%s] Error setting timestamp of LogicalPortMacTableMsg for port id %s: %s",
                     "UpdateLogicalPortMacTable", target->GetId().c_str(), strerror(errno));
        }
        PopulateLogicalPortMacTable(target->GetId(), msg);
        out.push_back(msg);
    }
}

// Steps shared by both segment tables: the VNI and the switch list. False when the table cannot be read, the
// message then holding what the failure left in it.
template <typename Msg>
bool L2Exporter::SegmentTables(const char* operation, const std::string& id, Msg& msg, Ovl2SwitchList** switches,
                               uint32_t* vni) {
    // A failed VNI lookup ends the work before the switch list is fetched, so there is nothing to
    // release on this path.
    if (GetLswitchVNI(id, vni) != 0) {
        L2_LOG(kError, "QEN12003").put("[L2Exporter][%s] Failed to get VNI for LS %s", operation, id.c_str());
        SetError(msg, 3, "");
        return false;
    }
    L2_LOG(kInfo, nullptr).put("[L2Exporter][%s] LSUUID %s VNI %u", operation, id.c_str(), *vni);
    if (GetSwitches(switches) != 0) {
        return false;
    }
    // The caller releases the list only after a true result, so an empty list has to be released
    // here or it would leak. After true, the list belongs to the caller.
    if ((*switches)->numSwitches < 1) {
        ReleaseSwitches(*switches);
        return false;
    }
    return true;
}

void L2Exporter::PopulateMacTable(std::string id, boost::shared_ptr<l2::MacTableMsg>& msg) {
    Ovl2SwitchList* switches = nullptr;
    uint32_t vni = 0;
    if (!SegmentTables("PopulateMacTable", id, *msg, &switches, &vni)) {
        return;
    }
    Ovl2Table* table = nullptr;
    // From here on the switch list is held, and each way out of the method has to release it. The
    // table itself needs a release only when this call succeeded.
    if (GetBridgeTable(switches, vni, &table) != 0) {
        ReleaseSwitches(switches);
        return;
    }
    // The entries are turned into message fields while the table is still held. ReadBridgeTable
    // keeps no pointer into it, so both releases can follow at once.
    ReadBridgeTable(*table, *msg);
    ReleaseBridgeTable(table);
    ReleaseSwitches(switches);
}

// Entry layout as read here: presence flags for IPv4 and IPv6 at bytes 0 and 1, MAC at 3, VTEP MAC
// at 9, IPv4 at 15, IPv6 at 19 and a 32-bit value at 41. Entries lie back to back,
// OVL2QRK_BRIDGE_ENTRY_SIZE bytes apart.
void L2Exporter::ReadBridgeTable(const Ovl2Table& table, l2::MacTableMsg& msg) {
    static const char* const kOp = "PopulateMacTable";
    for (uint32_t i = 0; i < table.numEntries; ++i) {
        const uint8_t* entry = table.entries + i * OVL2QRK_BRIDGE_ENTRY_SIZE;
        // Selects one of three outcomes: 0xFFFFFFFF drops the entry, another nonzero value such as
        // 7 is exported with the MAC alone, and 0 means the VTEP fields describe the entry. Offset
        // 41 is not aligned for a 32-bit read through a cast pointer, hence LoadField.
        const uint32_t value = pyr::LoadField<uint32_t>(entry + 41);
        if (value == 0xFFFFFFFFu) {
            continue;
        }
        l2::MacTableEntryMsg* out = msg.add_entries();
        out->set_mac_address(UpperMac(entry + 3));
        if (value != 0) {
            out->set_value(value);
            continue;
        }
        out->set_vtep_mac_address(UpperMac(entry + 9));
        std::string text;
        // The flag is tested first, so an absent address is neither converted nor logged as an
        // error. If conversion fails, the entry stays in the message without this field. Both
        // addresses can be set on one entry.
        if (entry[0] != 0 && Ipv4Text(entry + 15, &text, kOp)) {
            out->set_vtep_ip(text);
        }
        if (entry[1] != 0 && Ipv6Text(entry + 19, &text, kOp, "[L2Exporter][%s] Could not get IPv6")) {
            out->set_vtep_ipv6(text);
            L2_LOG(kInfo, nullptr).put("[L2Exporter][%s] Set IPv6 vtep %s", kOp, text.c_str());
        }
    }
}

void L2Exporter::PopulateVtepTable(std::string id, boost::shared_ptr<l2::VtepTableMsg>& msg) {
    Ovl2SwitchList* switches = nullptr;
    uint32_t vni = 0;
    if (!SegmentTables("PopulateVtepTable", id, *msg, &switches, &vni)) {
        return;
    }
    Ovl2Table* table = nullptr;
    // Same ownership pattern as PopulateMacTable, but this table must go back through
    // ReleaseVTEPTable, the counterpart of the call that obtained it.
    if (GetVTEPTable(switches, vni, &table) != 0) {
        ReleaseSwitches(switches);
        return;
    }
    ReadVtepTable(*table, *msg);
    ReleaseVTEPTable(table);
    ReleaseSwitches(switches);
}

// Entry layout as read here: VTEP address at byte 0, segment address at 16, 32-bit value at 32,
// address family flag at 45 and VTEP MAC at 46. Unlike the bridge table, no entry is skipped.
void L2Exporter::ReadVtepTable(const Ovl2Table& table, l2::VtepTableMsg& msg) {
    static const char* const kOp = "PopulateVtepTable";
    for (uint32_t i = 0; i < table.numEntries; ++i) {
        const uint8_t* entry = table.entries + i * OVL2QRK_VTEP_ENTRY_SIZE;
        l2::VtepTableEntryMsg* out = msg.add_entries();
        out->set_value(pyr::LoadField<uint32_t>(entry + 32));
        std::string vtep;
        std::string segment;
        // One flag decides the family of both addresses. Each has a 16-byte slot, of which an IPv4
        // address uses the first four bytes, so the offsets 0 and 16 hold for both families.
        if (entry[45] != 0) {
            if (Ipv6Text(entry, &vtep, kOp, "[L2Exporter][%s] Could not get IPv6 address")) {
                out->set_vtep_ip(vtep);
            }
            if (Ipv6Text(entry + 16, &segment, kOp, "[L2Exporter][%s] Could not get IPv6 segment id")) {
                out->set_segment_ip(segment);
            }
            // vtep and segment start empty for each entry, so a failed conversion shows up here as
            // an empty text and not as the previous entry's address.
            L2_LOG(kInfo, nullptr)
                .put("[L2Exporter][%s] Set IPv6 vtep %s, segment_id %s", kOp, vtep.c_str(), segment.c_str());
        } else {
            if (Ipv4Text(entry, &vtep, kOp)) {
                out->set_vtep_ip(vtep);
            }
            if (Ipv4Text(entry + 16, &segment, kOp)) {
                out->set_segment_ip(segment);
            }
        }
        out->set_vtep_mac_address(UpperMac(entry + 46));
    }
}

void L2Exporter::CloseVswitch(int fd, const char* operation) {
    // A close failure is logged and otherwise ignored; it does not change the result already
    // placed in the message.
    if (Close(fd) == -1) {
        L2_LOG(kError, "QEN12104").put("[L2Exporter][%s] Failed to close chardev: %s", operation, strerror(errno));
    }
}

void L2Exporter::PopulateLogicalPortMacTable(std::string id, boost::shared_ptr<l2::LogicalPortMacTableMsg>& msg) {
    static const char* const kOp = "PopulateLogicalPortMacTable";
    std::string key;
    // Only an id that is its own attachment key goes on. An id that has no key, or maps to a
    // different one, is answered with error 3 before the device is opened.
    if (!AttachmentKey(id, &key) || key != id) {
        L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] DVPG does not support logical port MAC table.", kOp);
        SetError(*msg, 3, "DVPort doesn't support exporting MAC table " + id);
        return;
    }
    LogicalPortStatusMap ports;
    // The lookup also protects the later ports[id]: operator[] on a missing id would insert a
    // blank entry and send an empty switch id to the device.
    if (!GetDvsLogicalPortMap(&ports, nullptr, true) || ports.find(id) == ports.end()) {
        L2_LOG(kError, "QEN12003").put("[L2Exporter][%s] Unabled to find logical port id %s", kOp, id.c_str());
        SetError(*msg, 3, "Unable to find logical port id " + id + " in the host");
        return;
    }
    L2_LOG(kInfo, nullptr).put("[L2Exporter][%s] Populating logical port MAC table for %s", kOp, id.c_str());
    int fd = Open(kVswitchPath, O_RDONLY);
    if (fd == -1) {
        L2_LOG(kError, "QEN12104").put("[L2Exporter][%s] Failed to open chardev: %s", kOp, strerror(errno));
        SetError(*msg, 4, "Failed to export MAC table from the host");
        return;
    }
    // Zeroed so that the bytes between the fields go out as zero. The switch id takes bytes 0 to
    // 63 and the port id bytes 128 to 175.
    uint8_t request[kMacTableRequestSize] = {};
    pyr::WriteFixedText(request, 64, ports[id].dvsId);
    pyr::WriteFixedText(request + 128, 48, id);
    request[182] = 3;
    // Zeroed as well, so a reply the device leaves untouched reads as zero entries. From here the
    // exits must both close the descriptor and free this buffer.
    auto* reply = static_cast<uint8_t*>(std::calloc(1, kMacTableReplySize));
    if (reply == nullptr) {
        L2_LOG(kError, "QEN12001").put("[L2Exporter][%s] No memory for getting MAC table entries", kOp);
        CloseVswitch(fd, kOp);
        SetError(*msg, 4, "Insufficient memory in the host");
        return;
    }
    // Parameter block: request size at 0, reply size at 4, request address at 8 and reply address
    // at 16. Both addresses are stored as 64 bits whatever the pointer width of this build. The
    // buffers must stay alive until Ioctl returns.
    uint8_t block[24] = {};
    pyr::StoreField<uint32_t>(block, kMacTableRequestSize);
    pyr::StoreField<uint32_t>(block + 4, static_cast<uint32_t>(kMacTableReplySize));
    pyr::StoreField<uint64_t>(block + 8, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(request)));
    pyr::StoreField<uint64_t>(block + 16, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reply)));
    if (Ioctl(fd, kVswitchMacTable, block) == -1) {
        // errno is read before the close and the free, either of which could overwrite it.
        L2_LOG(kError, "QEN12104").put("[L2Exporter][%s] ioctl error status: %s", kOp, strerror(errno));
        CloseVswitch(fd, kOp);
        std::free(reply);
        SetError(*msg, 4, "Failed to export MAC table from the host");
        return;
    }
    ReadLogicalPortMacReply(reply, kMacTableReplySize, id, *msg);
    CloseVswitch(fd, kOp);
    std::free(reply);
}

void L2Exporter::ReadLogicalPortMacReply(const uint8_t* reply, size_t size, const std::string& portId,
                                         l2::LogicalPortMacTableMsg& msg) {
    static const char* const kOp = "PopulateLogicalPortMacTable";
    // Without this check the subtraction below would wrap around for a size under 8 and give a
    // huge entry count.
    if (size < kMacReplyHeader) {
        return;
    }
    const uint32_t claimed = pyr::LoadField<uint32_t>(reply + 4);
    // The device's count is not taken at its word. With a size of 868 bytes, (868 - 8) / 86 leaves
    // room for 10 entries, so a claim of 12 is logged and 10 are read, provided kMacTableEntries
    // is at least 10.
    const size_t room = std::min(kMacTableEntries, (size - kMacReplyHeader) / kMacEntrySize);
    if (claimed > room) {
        L2_LOG(kWarning, nullptr)
            .put("[L2Exporter][%s] MAC table reply for port id %s claims %u entries, reading %lu", kOp, portId.c_str(),
                 claimed, static_cast<unsigned long>(room));
    }
    const size_t count = std::min<size_t>(claimed, room);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = reply + kMacReplyHeader + i * kMacEntrySize;
        const std::string mac = LowerMac(entry);
        const uint8_t type = entry[6];
        // Type 0 is exported as learned and type 2 as static. Other types are logged and left out,
        // so the message can hold fewer entries than the reply.
        if (type != 0 && type != 2) {
            L2_LOG(kInfo, nullptr)
                .put("[L2Exporter][%s] Ignoring MAC table entry [%s, %d] for port id: %s", kOp, mac.c_str(), type,
                     portId.c_str());
            continue;
        }
        const l2::MacType macType = type == 0 ? l2::MAC_TYPE_LEARNED : l2::MAC_TYPE_STATIC;
        l2::LogicalPortMacTableEntryMsg* out = msg.add_entries();
        out->set_mac_address(mac);
        out->set_mac_type(macType);
        L2_LOG(kVerbose, nullptr)
            .put("[L2Exporter][%s] Adding MAC table entry [%s, %s] for port id: %s", kOp, mac.c_str(),
                 l2::MacType_Name(macType).c_str(), portId.c_str());
    }
}
