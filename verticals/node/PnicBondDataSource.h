#pragma once

#include <map>
#include <string>
#include <unordered_map>

#include "verticals/node/CharDevReporter.h"
#include "verticals/node/TeamingEntry.h"
#include "verticals/node/TqdRecords.h"

// Reads a portset's uplinks and LAGs from the control-path device (whose descriptor its caller owns), whether
// the portset is a distributed switch from the virtual-switch device (which it owns, opened on first use), and
// the switch's teaming policy from the distributed-switch library. Failures are logged and leave the step's
// output empty. The caller serialises the calls (PnicBondReporter's lock).
class PnicBondDataSource : public CharDevReporter {
public:
    static constexpr const char* kVswitchPath = "/tqfs/devices/char/qrkdriver/vswitch";

    using UplinkMap = std::map<std::string, bool>;  // pNIC -> link up
    using LagMap = std::map<std::string, tqd::TqdLagRecord>;
    using TeamingMap = std::map<std::string, TeamingEntry>;

    explicit PnicBondDataSource(const std::string& path) : CharDevReporter(path) {}

    // True when the virtual-switch device names the portset a distributed switch.
    virtual bool isAsyncSwitch(const char* portset);
    // pNIC name -> uplink port of the distributed switch, from the control-path device; existing keys stay.
    virtual bool GetPyrUplinkAliasMap(int tqdFd, std::unordered_map<std::string, std::string>* out);
    // The portset's uplinks and LAGs; existing keys stay.
    virtual void GetPnicLagMap(const char* portset, int tqdFd, UplinkMap* uplinks, LagMap* lags);
    // The switch's teaming entries, all {0, 0}; *teamName becomes "<switch name>-team" and *entryCount the
    // number of entries, unless the policy has none (then *teamName is left as it was).
    virtual void GetPYRTeamingMap(const char* portset, TeamingMap* teaming, std::string* teamName,
                                  uint32_t* entryCount);
};
