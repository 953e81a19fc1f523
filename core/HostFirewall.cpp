#include "core/HostFirewall.h"

#include <cerrno>
#include <cstring>

#include "core/CommandRunner.h"
#include "core/HostPath.h"
#include "core/Logger.h"

namespace pyr {

bool WriteRulesetFile(const std::string& path, const std::string& content, FilePlace place) {
    if (WriteWholeFile(path, content, 0644, place)) {
        return true;
    }
    const int failure = errno;
    PYR_LOG(3).subcomp("agg-service").put("ipfix:Unable to open file: %s", path.c_str());
    PYR_LOG(3)
        .subcomp("agg-service")
        .put("ipfix:Ruleset file %s not written: %s", path.c_str(), std::strerror(failure));
    return false;
}

bool RefreshHostFirewall() {
    const std::string path = HostPath("/bin/hyvcli");
    char program[] = "/bin/hyvcli";
    char network[] = "network";
    char firewall[] = "firewall";
    char refresh[] = "refresh";
    char* argv[] = {program, network, firewall, refresh, nullptr};
    return RunCommandWithTimeout(path.c_str(), argv, nullptr, nullptr, nullptr, nullptr, nullptr, 0) == 1;
}

}  // namespace pyr
