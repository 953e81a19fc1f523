#pragma once

#include <cstdint>
#include <string>

// The SmartNIC utility library: where the daemon runs and who its peers are. Values come from the simulated
// host (platform/sim).
class SNUtil {
public:
    // Loads the sample host's file once unless the model was set already; 0, or -1 for an unreadable file.
    static int Init();
    // 1 a host that carries SmartNICs, 2 a SmartNIC, 3 a host without SmartNICs.
    static int GetNodePersona();
    // On a SmartNIC, its own UUID text.
    static std::string GetSNUUIDOnSN();
    // The UUID text of the host that carries the SmartNICs.
    static std::string GetSNHostUUID();
    // The host's management address.
    static std::string GetSNHostMgmtIPOnSN();
    // On a SmartNIC, its own management address.
    static std::string GetSNMgmtIPOnSN();
    static uint32_t GetNumSmartNICs();
};
