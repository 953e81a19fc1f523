/*
 * Loads the simulated host and answers questions about the node from its current SmartNIC model.
 * The getters store nothing here, so each call asks the model again, and none of them checks that
 * Init succeeded.
 */
#include "platform/host/SNUtil.h"

#include "base/Logger.h"
#include "platform/sim/SimHost.h"

using pyr::sim::SimHost;

int SNUtil::Init() {
    std::string error;
    if (!SimHost::Instance().LoadDefaultOnce(error)) {
        // The caller sees only -1; the reason for the failure goes to the log alone.
        PYR_LOG(2).subcomp("sim-host").put("[SNUtil][%s] Cannot load the simulated host: %s", "Init", error.c_str());
        return -1;
    }
    return 0;
}

int SNUtil::GetNodePersona() { return SimHost::Instance().CurrentSmartNic().persona; }

std::string SNUtil::GetSNUUIDOnSN() { return SimHost::Instance().CurrentSmartNic().smartNicUuid; }

std::string SNUtil::GetSNHostUUID() { return SimHost::Instance().CurrentSmartNic().hostUuid; }

std::string SNUtil::GetSNHostMgmtIPOnSN() { return SimHost::Instance().CurrentSmartNic().hostMgmtIp; }

std::string SNUtil::GetSNMgmtIPOnSN() { return SimHost::Instance().CurrentSmartNic().smartNicMgmtIp; }

uint32_t SNUtil::GetNumSmartNICs() { return SimHost::Instance().CurrentSmartNic().numSmartNics; }
