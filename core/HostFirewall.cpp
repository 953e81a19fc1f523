/*
 * Changes a ruleset file and then has the host firewall read its files again by running a host
 * command. Both entry points change the file first and stop there on failure, so the command runs
 * only after a change that took effect. A false result can therefore also mean that the file did
 * change and only the refresh did not run.
 */
#include "core/HostFirewall.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/CommandRunner.h"
#include "core/HostPath.h"
#include "core/Logger.h"

namespace pyr {
namespace {

bool WriteRulesetFile(const std::string& path, const std::string& content, FilePlace place) {
    if (WriteWholeFile(path, content, 0644, place)) {
        return true;
    }
    // Saved before the first record, because logging may change errno and the second record still
    // needs the reason.
    const int failure = errno;
    PYR_LOG(3).subcomp("agg-service").put("ipfix:Unable to open file: %s", path.c_str());
    PYR_LOG(3)
        .subcomp("agg-service")
        .put("ipfix:Ruleset file %s not written: %s", path.c_str(), std::strerror(failure));
    return false;
}

// The host-firewall refresh; its failure logged with the text (of the port).
bool Refreshed(const char* failure, uint32_t port) {
    if (RefreshHostFirewall()) {
        return true;
    }
    PYR_LOG(2).subcomp("agg-service").tag("errorCode:QEN11006").put(failure, port);
    return false;
}

}  // namespace

bool RefreshHostFirewall() {
    const std::string path = HostPath("/bin/hyvcli");
    char program[] = "/bin/hyvcli";
    char network[] = "network";
    char firewall[] = "firewall";
    char refresh[] = "refresh";
    char* argv[] = {program, network, firewall, refresh, nullptr};
    // A result of 1 means started and reaped, so a command that exits with an error still counts;
    // with no time-out the caller waits for as long as it runs.
    return RunCommandWithTimeout(path.c_str(), argv, nullptr, nullptr, nullptr, nullptr, nullptr, 0) == 1;
}

bool InstallRulesetFile(const std::string& path, const std::string& content, FilePlace place,
                        const char* refreshFailure, uint32_t port) {
    if (!WriteRulesetFile(path, content, place)) {
        return false;
    }
    return Refreshed(refreshFailure, port);
}

bool RemoveRulesetFile(const std::string& path, const char* refreshFailure, uint32_t port) {
    if (unlink(path.c_str()) != 0) {
        PYR_LOG(3).subcomp("agg-service").put("ipfix:Unable to remove ruleset file %s", path.c_str());
        return false;
    }
    return Refreshed(refreshFailure, port);
}

}  // namespace pyr
