#pragma once

#include <cstdint>

#include "platform/ovl2/Ovl2QrkTunnels.h"
#include "verticals/node/CharDevReporter.h"

// The overlay module's BFD session tables and the qrk-NIC towards a tunnel endpoint, through the overlay
// library. Its device path is the overlay module's, which it never opens. Keeps no state: any thread may call it.
class TunnelReporter : public CharDevReporter {
public:
    static const char* const kOverlayDevicePath;

    TunnelReporter() : CharDevReporter(kOverlayDevicePath) {}

    // The qrk-NIC name towards a session's remote address (the 16 address bytes, the family byte 32 bytes after
    // their start) into name, at most 15 characters; an empty name when there is none. A null address does
    // nothing.
    virtual void GetQrknic(const char* switchName, const uint8_t* address, char name[16]);
    // *out gets the switch's session table (null on failure); flags as OVL2QRK_GetBFDTable takes them.
    virtual void GetTunnelsBFDInfo(const char* switchName, BfdSessionTable** out, uint32_t flags);
    virtual void ReleaseTunnelsBFDInfo(BfdSessionTable* table);
};
