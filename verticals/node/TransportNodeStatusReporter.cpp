/*
 * Reports the node's pNIC bonds, its tunnels and a tunnel summary; bonds and summary can also be
 * copied into a runtime status update. For bonds, the portset names read from the control-path
 * device go to the bond reporter, whose counters then feed the status summary. For tunnels, the
 * distributed switches are listed, cut down to those active on this DPU, and each one's BFD
 * session table is fetched, decoded by byte offset and released. The device descriptor is shared:
 * the constructor opens it, GetPSList retries a failed open, and the destructor closes it.
 */
#include "verticals/node/TransportNodeStatusReporter.h"

#include <mutex>
#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include "core/NodeIdentity.h"
#include "platform/base/RecordBytes.h"
#include "platform/host/SNUtil.h"
#include "platform/kdev/Kdev.h"
#include "platform/xsw/VsQrkSwitches.h"
#include "verticals/node/HeatmapLog.h"
#include "verticals/node/TqdRecords.h"

namespace agg = quorin::pyr::agg_service;

namespace {

using pyr::LoadField;

constexpr size_t kSwitchListNamesOffset = 8;
constexpr size_t kSwitchNameSize = 81;

// The fields of a BfdSessionEntry, by offset.
constexpr size_t kLocalState = 0;
constexpr size_t kRemoteState = 2;
constexpr size_t kLocalDiagnostic = 4;
constexpr size_t kRemoteDiagnostic = 6;
constexpr size_t kStateUnknown = 16;
constexpr size_t kEntryFlag = 17;
constexpr size_t kValue = 41;
constexpr size_t kTunnelType = 49;
// Both address fields are 16 bytes wide, 53 to 68 and 69 to 84; an IPv4 address is read from the
// first 4.
constexpr size_t kRemoteAddress = 53;
constexpr size_t kLocalAddress = 69;
constexpr size_t kFamily = 85;
constexpr uint16_t kStateUp = 192;
constexpr uint16_t kConcatenatedPathDown = 6;

// For blocks that come from calloc or from the switch library's list call, which are given back
// through free and not delete.
struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};

bool IsIpv6(const uint8_t* entry) { return entry[kFamily] != 0; }
bool IsOverlay(const uint8_t* entry) { return entry[kTunnelType] == 1; }

// Bytes 1, 2, 3, 4 become 0x01020304, which is 16909060 in a tunnel name.
uint32_t HostOrderIpv4(const uint8_t* address) { return ntohl(LoadField<uint32_t>(address)); }

void SetAddress(const uint8_t* address, bool ipv6, quorin::pyr::IpAddressMsg* out) {
    if (ipv6) {
        // The explicit length matters, as an IPv6 address may contain zero bytes. It stays in
        // network order, while IPv4 goes out as a host-order number.
        out->set_ipv6(std::string(reinterpret_cast<const char*>(address), 16));
    } else {
        out->set_ipv4(HostOrderIpv4(address));
    }
}

// The eight 16-bit groups of an IPv6 address, each taken in network byte order, in lower-case hex.
std::string Groups(const uint8_t* address) {
    // Eight groups of up to 4 digits, 7 colons and the terminator are exactly 40. Zero groups are
    // not shortened to a double colon.
    char text[40];
    unsigned g[8];
    for (int i = 0; i < 8; ++i) {
        g[i] = (unsigned{address[2 * i]} << 8) | address[2 * i + 1];
    }
    std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
    return text;
}

// Local end first, then remote, with no separator after the prefix: an IPv4 overlay session reads
// like tunnel16909060-16909061.
std::string TunnelName(const uint8_t* entry) {
    const char* prefix = IsOverlay(entry) ? "tunnel" : "evpn";
    if (IsIpv6(entry)) {
        return prefix + Groups(entry + kLocalAddress) + "-" + Groups(entry + kRemoteAddress);
    }
    char text[48];
    std::snprintf(text, sizeof text, "%s%u-%u", prefix, HostOrderIpv4(entry + kLocalAddress),
                  HostOrderIpv4(entry + kRemoteAddress));
    return text;
}

// BFD state codes 0, 64, 128, 192 as 1 admin down, 2 down, 3 init, 4 up; 0 for another code.
int BfdState(uint16_t code) {
    // Known codes map to 1 and up, so callers can use the result as a condition and subtract 1 for
    // an array index.
    switch (code) {
        case 0:
            return 1;
        case 64:
            return 2;
        case 128:
            return 3;
        case 192:
            return 4;
        default:
            return 0;
    }
}

// The counts of one group of tunnels: overlay or EVPN.
struct TunnelGroup {
    int up = 0;
    int down = 0;
    int unknown = 0;
    // Slot n counts BfdState n + 1, while a diagnostics slot is the raw code, 0 to 8.
    uint32_t states[4] = {};
    uint32_t diagnostics[9] = {};
};

}  // namespace

TransportNodeStatusReporter::TransportNodeStatusReporter(
    boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder, boost::shared_ptr<PnicBondReporter> bondReporter,
    boost::shared_ptr<TunnelReporter> tunnelReporter, boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil> demux)
    : TransportNodeStatusVertical(std::move(holder)),
      bondReporter_(std::move(bondReporter)),
      tunnelReporter_(std::move(tunnelReporter)),
      demux_(std::move(demux)) {
    // A failed open is only logged and leaves the descriptor at -1, so construction still succeeds
    // and GetPSList tries again.
    ConnectTQD();
}

TransportNodeStatusReporter::~TransportNodeStatusReporter() { DisconnectTQD(); }

bool TransportNodeStatusReporter::ConnectTQD() {
    // Held across the test and the open, so two callers cannot both open the device and lose one
    // descriptor.
    std::lock_guard<std::mutex> lock(fdMutex_);
    if (tqdFd_ != -1) {
        return true;
    }
    int fd = pyr::kdev::Open(kTqdPath, O_RDONLY);
    if (fd < 0) {
        HEATMAP_ERROR("QEN12104")
            .put("[Heatmap][%s] Cannot connect to char dev /tqfs/devices/char/qrkdriver/tqd\n", "ConnectTQD");
        return false;
    }
    tqdFd_ = fd;
    return true;
}

void TransportNodeStatusReporter::DisconnectTQD() {
    std::lock_guard<std::mutex> lock(fdMutex_);
    int fd = tqdFd_.exchange(-1);
    if (fd != -1) {
        pyr::kdev::Close(fd);
    }
}

// Asks the device twice: for the number of portsets, then for their names in a buffer of that
// size. On a failure it adds nothing to the output list.
void TransportNodeStatusReporter::GetPSList(std::vector<std::string>& out) {
    static const char* const kName = "GetPSList";
    if (!ConnectTQD()) {
        return;
    }
    const int fd = tqdFd_;
    uint32_t count = 0;
    tqd::TqdIoctlRequest countRequest(&count, sizeof count);
    if (pyr::kdev::Ioctl(fd, tqd::kCountPortsets, countRequest.bytes) == -1) {
        HEATMAP_ERROR("QEN12104").put("[Heatmap][%s] No portset found, could not count PS. errno = %u\n", kName,
                                      static_cast<unsigned>(errno));
        return;
    }
    HEATMAP_LOG(aggsvc_log::kVerbose).put("[Heatmap][%s] Got %u portsets\n", kName, count);
    const uint64_t names = uint64_t{count} * tqd::kPortsetNameSize;
    // The request's length field has 32 bits. The largest count that passes is 33554431, giving
    // 4294967168 bytes of names, so the 4-byte count added below still fits.
    if (names > std::numeric_limits<uint32_t>::max()) {
        HEATMAP_ERROR("QEN12002").put("[Heatmap][%s] Bad param causing overflow\n", kName);
        return;
    }
    const uint64_t size = names + 4;
    std::unique_ptr<uint8_t, FreeDeleter> buffer(static_cast<uint8_t*>(std::calloc(1, size)));
    if (!buffer) {
        HEATMAP_ERROR("QEN12001").put("[Heatmap][%s] No memory left\n", kName);
        return;
    }
    // The buffer starts with a count, followed by 128-byte names. The count goes in as the number
    // allocated for and is read back as the number listed.
    pyr::StoreField<uint32_t>(buffer.get(), count);
    tqd::TqdIoctlRequest listRequest(buffer.get(), static_cast<uint32_t>(size));
    if (pyr::kdev::Ioctl(fd, tqd::kListPortsets, listRequest.bytes) == -1) {
        HEATMAP_ERROR("QEN12104").put("[Heatmap][%s] No portset found, could not get PS list. errno = %u\n", kName,
                                      static_cast<unsigned>(errno));
        return;
    }
    uint32_t listed = LoadField<uint32_t>(buffer.get());
    // The second reply may give a different count than the first; capping it keeps the loop inside
    // the buffer.
    if (listed > count) {
        HEATMAP_LOG(aggsvc_log::kWarning)
            .put("[Heatmap][%s] Reply claims %u portsets, reading the %u allocated for", kName, listed, count);
        listed = count;
    }
    for (uint32_t i = 0; i < listed; ++i) {
        out.push_back(pyr::ReadFixedText(buffer.get() + 4 + size_t{i} * tqd::kPortsetNameSize, tqd::kPortsetNameSize));
    }
}

std::string TransportNodeStatusReporter::GetTransportNodeId() { return pyr::LoadNodeUuid(); }

boost::shared_ptr<agg::PnicBondsMsg> TransportNodeStatusReporter::GetPnicBondsStatusImpl() {
    AGG_LOG(aggsvc_log::kInfo).put("TransportNodeStatusReporter::GetPnicBondsStatusImpl");
    auto msg = boost::make_shared<agg::PnicBondsMsg>();
    std::vector<std::string> portsets;
    GetPSList(portsets);
    // Held from the walk until the summary is computed, because the next status call resets the
    // reporter's counters. Even with no portsets the walk resets them, so the summary gets zeros.
    std::lock_guard<std::mutex> lock(bondMutex_);
    bondReporter_->GetPnicBondsStatus(portsets, tqdFd_, msg);
    ComputeStatusSummary(static_cast<int>(bondReporter_->GetUpCount()), static_cast<int>(bondReporter_->GetDownCount()),
                         static_cast<int>(bondReporter_->GetDegradedCount()), 0, msg->mutable_status_summary(), false,
                         false);
    return msg;
}

void TransportNodeStatusReporter::GetPnicBonds(const Targets&, Out<agg::PnicBondsMsg>& out) {
    out.push_back(GetPnicBondsStatusImpl());
}

boost::optional<AggServiceClient::StatusPtr> TransportNodeStatusReporter::GetPnicBondsRuntimeStatus() {
    agg::status::EntityStatusUpdateMsg* entity = nullptr;
    StatusPtr status = NewRuntimeStatus(GetTransportNodeId(), &entity);
    *entity->mutable_pnic_bonds() = *GetPnicBondsStatusImpl();
    return status;
}

// False means the library call failed. A null list with a zero return code counts as success with
// no switches.
bool TransportNodeStatusReporter::GetDVSList(std::vector<std::string>& out) {
    void* list = nullptr;
    if (VSQRK_GetSwitches(VSQRK_SWITCHES_DISTRIBUTED, &list) != 0) {
        HEATMAP_ERROR("QEN12104").put("[Heatmap][%s] Failed to get switch list", "GetDVSList");
        return false;
    }
    std::unique_ptr<uint8_t, FreeDeleter> owned(static_cast<uint8_t*>(list));
    if (!owned) {
        return true;
    }
    // The count is at offset 0 and the names start at 8, 81 bytes apart, so the third one is at 8
    // + 2 * 81 = 170.
    const uint32_t count = LoadField<uint32_t>(owned.get());
    for (uint32_t i = 0; i < count; ++i) {
        out.push_back(
            pyr::ReadFixedText(owned.get() + kSwitchListNamesOffset + size_t{i} * kSwitchNameSize, kSwitchNameSize));
    }
    return true;
}

bool TransportNodeStatusReporter::GetDVSID(const char* alias, char* id) {
    if (VSQRK_DVSAliasToSwitchId(alias, id) != 0) {
        HEATMAP_ERROR("QEN12104").put("[Heatmap][%s] Failed to get dvs ID for dvs %s", "GetDVSID", alias);
        return false;
    }
    // id must have room for VSQRK_SWITCH_ID_SIZE bytes; the last one is forced to zero so the text
    // ends inside it.
    id[VSQRK_SWITCH_ID_SIZE - 1] = 0;
    return true;
}

bool TransportNodeStatusReporter::IsDvsActiveOnDpu(const char* alias) {
    char id[VSQRK_SWITCH_ID_SIZE] = {};
    if (!GetDVSID(alias, id)) {
        return false;
    }
    const std::string self = SNUtil::GetSNUUIDOnSN();
    for (const std::string& smartNic :
         demux_->QueryActiveSmartNICID(pyr::smartnic::demux::SNDemuxUtil::kHostSwitch, id)) {
        if (smartNic == self) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> TransportNodeStatusReporter::ActiveSwitches(const std::vector<std::string>& switches,
                                                                     const char* operation) {
    std::vector<std::string> active;
    for (const std::string& alias : switches) {
        if (IsDvsActiveOnDpu(alias.c_str())) {
            active.push_back(alias);
        } else {
            HEATMAP_LOG(aggsvc_log::kVerbose).put("[Heatmap][%s] DVS %s is on standby DPU", operation, alias.c_str());
        }
    }
    return active;
}

// Fills one tunnel from one table entry. Name, status, addresses and the forwarding flag are set
// first, since the function may return before the BFD details.
void TransportNodeStatusReporter::FillTunnel(const char* switchName, const uint8_t* entry, agg::TunnelMsg* tunnel) {
    static const char* const kName = "GetTunnelsStatus";
    const bool overlay = IsOverlay(entry);
    const bool ipv6 = IsIpv6(entry);
    const uint16_t localState = LoadField<uint16_t>(entry + kLocalState);
    const uint16_t remoteState = LoadField<uint16_t>(entry + kRemoteState);
    const uint16_t localDiagnostic = LoadField<uint16_t>(entry + kLocalDiagnostic);
    const uint16_t remoteDiagnostic = LoadField<uint16_t>(entry + kRemoteDiagnostic);

    tunnel->set_name(TunnelName(entry));
    tunnel->set_encap(overlay ? 3 : 2);
    agg::BFDPropertiesMsg* bfd = tunnel->mutable_bfd();
    bfd->set_tunnel_kind(overlay ? 1 : 2);
    // Local state 192 gives 1. State 0 gives 0 for an overlay tunnel but 2 for EVPN; the other
    // codes give 2.
    tunnel->set_status(localState == kStateUp ? 1 : overlay && localState == 0 ? 0 : 2);
    SetAddress(entry + kRemoteAddress, ipv6, tunnel->mutable_remote_ip());
    SetAddress(entry + kLocalAddress, ipv6, tunnel->mutable_local_ip());
    char qrknic[16] = {};
    tunnelReporter_->GetQrknic(switchName, entry + kRemoteAddress, qrknic);
    if (qrknic[0] != 0) {
        tunnel->set_egress_interface(qrknic);
    }
    bfd->set_diagnostic_flag(localDiagnostic != kConcatenatedPathDown);
    bfd->set_forwarding(entry[kEntryFlag] != 0);
    // An EVPN entry with the flag set goes on and reports its states; an overlay entry also skips
    // the remote node ID.
    if (entry[kStateUnknown] != 0 && overlay) {
        return;
    }
    // An unknown code is logged and leaves the field unset; the rest of the tunnel is still
    // filled.
    if (int state = BfdState(localState)) {
        bfd->set_state(state);
    } else {
        HEATMAP_ERROR("QEN12004").put("[Heatmap][%s] Unknown BFD local state: %u\n", kName, unsigned{localState});
    }
    if (int state = BfdState(remoteState)) {
        bfd->set_remote_state(state);
    } else {
        HEATMAP_ERROR("QEN12004").put("[Heatmap][%s] Unknown BFD remote state: %u\n", kName, unsigned{remoteState});
    }
    if (localDiagnostic <= 8) {
        // The message numbers diagnostics from 1, so code 0 becomes 1 and code 8 becomes 9.
        bfd->set_diagnostic(localDiagnostic + 1);
    } else {
        HEATMAP_ERROR("QEN12004").put("[Heatmap][%s] Unknown BFD local diag: %u\n", kName, unsigned{localDiagnostic});
    }
    if (remoteDiagnostic <= 8) {
        bfd->set_remote_diagnostic(remoteDiagnostic + 1);
    } else {
        HEATMAP_ERROR("QEN12004")
            .put("[Heatmap][%s] Unknown BFD remote diag: %u\n", kName, unsigned{remoteDiagnostic});
    }
    const uint64_t value = LoadField<uint64_t>(entry + kValue);
    // Zero and all ones are not passed on as IDs: they set only the marker, 2 or 3. Other values
    // set marker 1 and the ID.
    if (value == 0) {
        tunnel->set_remote_node_id_marker(2);
    } else if (value == ~uint64_t{0}) {
        tunnel->set_remote_node_id_marker(3);
    } else {
        tunnel->set_remote_node_id_marker(1);
        tunnel->set_remote_node_id(value);
    }
}

void TransportNodeStatusReporter::GetTunnelsStatus(const Targets&, Out<agg::TunnelsMsg>& out) {
    static const char* const kName = "GetTunnelsStatus";
    auto msg = boost::make_shared<agg::TunnelsMsg>();
    std::vector<std::string> switches;
    if (!GetDVSList(switches)) {
        // Nothing is added to out here, so a failed listing differs from an empty list of tunnels,
        // which is still pushed.
        return;
    }
    for (const std::string& alias : ActiveSwitches(switches, kName)) {
        // Must start null, since the fetch is judged by this pointer alone. A switch without a
        // table is skipped and the others are still reported.
        BfdSessionTable* table = nullptr;
        tunnelReporter_->GetTunnelsBFDInfo(alias.c_str(), &table, kBfdTableFlags);
        if (table == nullptr) {
            HEATMAP_ERROR("QEN12104").put("[Heatmap][%s] Failed to get bfd info for dvs %s", kName, alias.c_str());
            continue;
        }
        HEATMAP_LOG(aggsvc_log::kInfo).put("[Heatmap][%s] Got %u bfd sessions", kName, table->numSessions);
        for (uint32_t i = 0; i < table->numSessions; ++i) {
            FillTunnel(alias.c_str(), table->sessions + size_t{i} * OVL2QRK_BFD_ENTRY_SIZE, msg->add_tunnel());
        }
        // The entries are pointers into the table, so it is released only after the last one has
        // been copied into the message.
        tunnelReporter_->ReleaseTunnelsBFDInfo(table);
    }
    out.push_back(msg);
}

void TransportNodeStatusReporter::SetBfdStatusCount(const uint16_t* state, uint32_t counts[4]) {
    if (int code = BfdState(*state)) {
        ++counts[code - 1];
    } else {
        HEATMAP_ERROR("QEN12004")
            .put("[Heatmap][%s] Undefined local state: %u\n", "SetBfdStatusCount", unsigned{*state});
    }
}

void TransportNodeStatusReporter::SetBfdDiagnosticCount(const uint16_t* diagnostic, uint32_t counts[9]) {
    if (*diagnostic <= 8) {
        ++counts[*diagnostic];
    } else {
        HEATMAP_ERROR("QEN12004")
            .put("[Heatmap][%s] Undefined local diag: %u\n", "SetBfdDiagnosticCount", unsigned{*diagnostic});
    }
}

// Leaves msg as it was when the switches cannot be listed. Otherwise the sessions of all active
// switches are added into two groups, and the remote endpoints are collected on the way.
void TransportNodeStatusReporter::SetTunnelsSummary(boost::shared_ptr<agg::TunnelsSummaryMsg>& msg) {
    static const char* const kName = "SetTunnelsSummary";
    std::vector<std::string> switches;
    if (!GetDVSList(switches)) {
        return;
    }
    TunnelGroup groups[2];  // overlay, EVPN
    // Merges IPv4 remotes across switches, so an address reached by several sessions is listed
    // once. They are appended after the loop and so follow the IPv6 ones.
    std::set<uint32_t> ipv4Endpoints;
    for (const std::string& alias : ActiveSwitches(switches, kName)) {
        BfdSessionTable* table = nullptr;
        tunnelReporter_->GetTunnelsBFDInfo(alias.c_str(), &table, kBfdTableFlags);
        if (table == nullptr) {
            HEATMAP_ERROR("QEN12104").put("[Heatmap][%s] Failed to get bfd info for dvs %s", kName, alias.c_str());
            continue;
        }
        HEATMAP_LOG(aggsvc_log::kVerbose).put("[Heatmap][%s] Got %u bfd sessions\n", kName, table->numSessions);
        for (uint32_t i = 0; i < table->numSessions; ++i) {
            const uint8_t* entry = table->sessions + size_t{i} * OVL2QRK_BFD_ENTRY_SIZE;
            TunnelGroup& group = groups[IsOverlay(entry) ? 0 : 1];
            // Such a session is counted here only; it adds no state, diagnostic or endpoint.
            if (entry[kStateUnknown] != 0) {
                ++group.unknown;
                continue;
            }
            const uint16_t localState = LoadField<uint16_t>(entry + kLocalState);
            const uint16_t localDiagnostic = LoadField<uint16_t>(entry + kLocalDiagnostic);
            // Down covers every local state but 192: a session in init (128) adds to down and also
            // to states[2].
            ++(localState == kStateUp ? group.up : group.down);
            const uint8_t* remote = entry + kRemoteAddress;
            if (!IsIpv6(entry)) {
                // An all-zero remote is not listed as an endpoint; the IPv6 branch tests its 16
                // bytes for the same.
                if (uint32_t address = HostOrderIpv4(remote)) {
                    ipv4Endpoints.insert(address);
                }
            } else if (std::any_of(remote, remote + 16, [](uint8_t b) { return b != 0; })) {
                SetAddress(remote, true, msg->add_remote_endpoints());
            }
            SetBfdStatusCount(&localState, group.states);
            SetBfdDiagnosticCount(&localDiagnostic, group.diagnostics);
        }
        tunnelReporter_->ReleaseTunnelsBFDInfo(table);
    }
    static const char* const kGroupTexts[2] = {"[Heatmap][%s] Overlay tunnel summary -- up: %d, down: %d, unknown: %d",
                                               "[Heatmap][%s] EVPN tunnel summary -- up: %d, down: %d, unknown: %d"};
    // Both groups go into the same summary message; the g == 1 argument tells the EVPN call from
    // the overlay one.
    for (int g = 0; g < 2; ++g) {
        HEATMAP_LOG(aggsvc_log::kInfo).put(kGroupTexts[g], kName, groups[g].up, groups[g].down, groups[g].unknown);
        FillTunnelStatusSummary(groups[g].up, groups[g].down, groups[g].unknown, groups[g].states,
                                groups[g].diagnostics, msg->mutable_tunnel_status_summary(), g == 1, false);
    }
    for (uint32_t address : ipv4Endpoints) {
        msg->add_remote_endpoints()->set_ipv4(address);
    }
}

void TransportNodeStatusReporter::GetTunnelsSummary(const Targets&, Out<agg::TunnelsSummaryMsg>& out) {
    auto msg = boost::make_shared<agg::TunnelsSummaryMsg>();
    // A failed listing still gives the caller one message, without counts.
    SetTunnelsSummary(msg);
    out.push_back(msg);
}

boost::optional<AggServiceClient::StatusPtr> TransportNodeStatusReporter::GetTunnelsSummaryRuntimeStatus() {
    agg::status::EntityStatusUpdateMsg* entity = nullptr;
    StatusPtr status = NewRuntimeStatus(GetTransportNodeId(), &entity);
    auto summary = boost::make_shared<agg::TunnelsSummaryMsg>();
    SetTunnelsSummary(summary);
    *entity->mutable_tunnels_summary() = *summary;
    return status;
}
