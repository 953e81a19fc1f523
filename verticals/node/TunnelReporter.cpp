/*
 * Asks the overlay library for the qrk-NIC name towards a tunnel endpoint and for a switch's BFD
 * session table, logging a failed call. A table goes back through ReleaseTunnelsBFDInfo, while the
 * record behind a name is freed within GetQrknic.
 */
#include "verticals/node/TunnelReporter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/RecordBytes.h"
#include "verticals/node/HeatmapLog.h"

const char* const TunnelReporter::kOverlayDevicePath = "/tqfs/devices/char/qrkdriver/pyr_ovl2";

void TunnelReporter::GetQrknic(const char* switchName, const uint8_t* address, char name[16]) {
    static const char* const kName = "GetQrknic";
    // name stays as the caller left it here, so a caller that may pass null must initialise it
    // first.
    if (address == nullptr) {
        return;
    }
    // Zero passes the first four address bytes as the IPv4 number and a null IPv6 pointer; any
    // other value passes the pointer and 0 for IPv4.
    const bool ipv6 = address[32] != 0;
    void* record = nullptr;
    int result = ipv6 ? OVL2QRK_GetQrknic(switchName, nullptr, 0, 0, address, &record)
                      : OVL2QRK_GetQrknic(switchName, nullptr, 0, pyr::LoadField<uint32_t>(address), nullptr, &record);
    if (result != 0) {
        HEATMAP_ERROR("QEN12003")
            .put(ipv6 ? "[Heatmap][%s] Failed to get qrknic for V6: %s" : "[Heatmap][%s] Failed to get qrknic: %s", kName,
                 std::strerror(errno));
        name[0] = 0;
        return;
    }
    // A name filling the record's 16 bytes has no terminator there; ours keeps room for one.
    const std::string text = pyr::ReadFixedText(static_cast<const uint8_t*>(record) + OVL2QRK_QRKNIC_NAME_OFFSET,
                                                OVL2QRK_QRKNIC_NAME_SIZE);
    pyr::WriteFixedText(name, 16, text);
    HEATMAP_LOG(aggsvc_log::kVerbose).put("[Heatmap][%s] Got qrknic name %s", kName, name);
    // Freed only after the text has been copied out.
    std::free(record);
}

void TunnelReporter::GetTunnelsBFDInfo(const char* switchName, BfdSessionTable** out, uint32_t flags) {
    *out = nullptr;
    if (OVL2QRK_GetBFDTable(switchName, out, flags) != 0) {
        HEATMAP_ERROR("QEN12003").put("[Heatmap][%s] Failed to get bfd info: %s", "GetTunnelsBFDInfo",
                                      std::strerror(errno));
    }
}

void TunnelReporter::ReleaseTunnelsBFDInfo(BfdSessionTable* table) { OVL2QRK_ReleaseBFDTable(table); }
