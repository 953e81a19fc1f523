/*
 * Finds out with a short-lived UDP socket which network stack sockets land on, and opens or closes
 * the collectors' sockets to match. The poll thread's loop repeats the pass, and a pass probes
 * anew for each configuration that has collectors, so a change of stack midway affects just the
 * configurations probed after it. A failed probe leaves the existing sockets as they are.
 */
#include "ipfix/OpsNetstack.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "aggsvc/AggSvcLog.h"
#include "ipfix/TarnIpfixCollectorConfig.h"
#include "platform/netstack/NetStack.h"

namespace pyr::ipfix {

int ProbeOpsNetstack() {
    int fd = netstack::Socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        AGG_LOG(aggsvc_log::kError)
            .tag("errorCode:QEN11006")
            .put("Ipfix: OnSnic Could not create socket %s, sockFd %d", strerror(errno), fd);
        return 0;
    }
    static const char kOps[] = {'o', 'p', 's'};
    // A failure here is not decisive and is only logged later: the name read back below tells
    // which stack the socket is really on.
    int setResult = netstack::SetSockOpt(fd, netstack::kStackOptionLevel, netstack::kStackOption, kOps, sizeof kOps);
    char stack[256] = "";
    socklen_t length = sizeof stack;
    if (netstack::GetSockOpt(fd, netstack::kStackOptionLevel, netstack::kStackOption, stack, &length) != 0) {
        AGG_LOG(aggsvc_log::kError)
            .tag("errorCode:QEN11006")
            .put("Ipfix: Could not fetch Stack Error %s len %d sockFd %d res  %d", strerror(errno),
                 static_cast<int>(length), fd, setResult);
        close(fd);
        return 0;
    }
    close(fd);
    // Ends the text within the array even if the name returned fills it without a terminator, as
    // strcmp and the log need one.
    stack[sizeof stack - 1] = '\0';
    AGG_LOG(aggsvc_log::kVerbose).put("ipfix:Underlying-stack %s res %d  sockFd %d", stack, setResult, fd);
    if (std::strcmp(stack, "ops") == 0) return 1;
    if (std::strcmp(stack, netstack::kDefaultStack) == 0) return 2;
    AGG_LOG(aggsvc_log::kError).tag("errorCode:QEN11006").put("Ipfix: retrieved unrecognized stack : %s", stack);
    return 0;
}

void OpsNetstackPollPass(CTarnIpfixCollectorManager& manager) {
    static const char kName[] = "snicStackPollThreadCBHandler";
    CTarnIpfixCollectorManager::ConfigMap configs = manager.GetCollectorConfigs();
    AGG_LOG(aggsvc_log::kVerbose)
        .put("ipfix:%s Polling CollectorCfgMap size %d ", kName, static_cast<int>(configs.size()));
    for (auto& entry : configs) {
        CTarnIpfixCollectorConfig::CollectorList collectors = entry.second->GetCollectors();
        AGG_LOG(aggsvc_log::kVerbose)
            .put("ipfix:%s Polling CList size %d ", kName, static_cast<int>(collectors.size()));
        // Without collectors there is no socket to open or close, so the probe is spared.
        if (collectors.empty()) continue;
        switch (ProbeOpsNetstack()) {
            case 1:
                entry.second->CreateMissingSockets();
                break;
            case 2:
                entry.second->CloseSockets();
                break;
            default:
                break;
        }
    }
}

// The manager must live as long as the process, because the loop never ends and uses it in each
// pass.
void* snicStackPollThreadCBHandler(void* collectorManager) {
    auto& manager = *static_cast<CTarnIpfixCollectorManager*>(collectorManager);
    for (;;) {
        OpsNetstackPollPass(manager);
        sleep(10);
    }
    return nullptr;
}

}  // namespace pyr::ipfix
