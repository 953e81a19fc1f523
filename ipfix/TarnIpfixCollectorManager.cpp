/*
 * Holds the table of collector configurations by uuid and clears out old firewall ruleset files
 * when it is created. Adding finds or creates the entry under the table's mutex and applies the
 * message after releasing it; removing takes the entry out under the mutex and lets go of it
 * afterwards. The clean-up is a job of the host-firewall queue that writes a one-line shell
 * script, runs it and deletes it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "aggsvc/AggSvcLog.h"
#include "base/HostPath.h"
#include "core/CommandRunner.h"
#include "core/HostFirewallQueue.h"
#include "core/NodeIdentity.h"
#include "ipfix/TarnIpfixCollectorConfig.h"
#include "proto/firewall.pb.h"

namespace pyr::ipfix {
namespace {

using quorin::pyr::firewall::LcpFirewallMsg;

// Given to open and again to fchmod, because the process umask can clear bits from the mode passed
// to open.
constexpr mode_t kScriptMode = 0700;

// An unset member reads as its protobuf default, so this needs no presence check; Apply does that
// check later.
dfw::uuid_ CollectorConfigUuid(const LcpFirewallMsg& message) {
    const auto& uuid = message.ipfix_collector_config().uuid();
    return dfw::uuid_{uuid.hi(), uuid.lo()};
}

// Removes the ruleset files an earlier run left behind. The script is created anew and exclusively, owner only,
// so nobody else can plant or change what runs.
void RemoveOldRulesetFiles(const std::string& script, const std::string& line) {
    // O_EXCL below fails when the name exists, even as a symbolic link. The result is ignored, as
    // a missing file is the normal case.
    unlink(script.c_str());
    int fd = open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kScriptMode);
    if (fd < 0) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:Unable to create script file: %s", script.c_str());
        return;
    }
    // A short write counts as failure, so that a cut-off rm line is not run.
    bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // A failure is just logged: the script is an argument to /bin/sh and runs without its execute
    // bit.
    if (fchmod(fd, kScriptMode) != 0) {
        AGG_LOG(aggsvc_log::kWarning)
            .put("ipfix:unable to change %s permission to %x: %s", script.c_str(), kScriptMode, strerror(errno));
    }
    close(fd);
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(script.c_str()), nullptr};
    // written is tested first, so an incomplete script is skipped. A return value of 1 is taken as
    // success.
    if (written && RunCommandWithTimeout("/bin/sh", argv, nullptr, nullptr, nullptr, nullptr, nullptr, 0) == 1) {
        AGG_LOG(aggsvc_log::kInfo).put("ipfix:successfully cleaned firewall rulesets");
    } else {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:unable to clear firwall ruleset files.");
    }
    // Done whether or not the command ran, so that the script does not stay behind.
    if (unlink(script.c_str()) != 0) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:unable to remove %s: %s", script.c_str(), strerror(errno));
    }
}

}  // namespace

CTarnIpfixCollectorManager::CTarnIpfixCollectorManager() {
    AGG_LOG(aggsvc_log::kVerbose).put("ipfix:>>> %s ctor", "CTarnIpfixCollectorManager");
    // Queued ahead of every collector's ruleset installation; the configuration manager's singleton mutex, held
    // while this runs, is not held across the command.
    HostFirewallQueue().Post([script = HostPath("/tmp/ipfix_clean.sh"),
                              line = "/bin/rm -f " + HostPath("/etc/quorin/firewall") + "/xKFWIpfixC*.xml"] {
        // Works on the two strings captured when the job was posted and uses no member of the
        // manager.
        RemoveOldRulesetFiles(script, line);
    });
}

// An existing configuration object is updated in place, so holders of its pointer see the change.
void CTarnIpfixCollectorManager::AddCollectorConfig(std::unique_ptr<LcpFirewallMsg> message) {
    if (!message) return;
    dfw::uuid_ uuid = CollectorConfigUuid(*message);
    std::shared_ptr<CTarnIpfixCollectorConfig> config;
    {
        Locks::ScopedLock lock(mutex_);
        // The index operator inserts an empty pointer for a new uuid. It is filled under the same
        // lock, so lookups don't meet it empty.
        std::shared_ptr<CTarnIpfixCollectorConfig>& entry = configs_[uuid];
        if (!entry) entry = std::make_shared<CTarnIpfixCollectorConfig>();
        config = entry;
    }
    // Runs without the manager mutex, since Apply takes the configuration's own. The uuid was
    // copied beforehand because the message is given away here.
    if (config->Apply(std::move(message)) != 0) {
        AGG_LOG(aggsvc_log::kVerbose)
            .put("ipfix:Ipfix collector config applied failed for %s.", UuidToString(uuid.hi, uuid.lo).c_str());
    }
}

void CTarnIpfixCollectorManager::RemoveCollectorConfig(std::unique_ptr<LcpFirewallMsg> message) {
    if (!message) return;
    dfw::uuid_ uuid = CollectorConfigUuid(*message);
    std::shared_ptr<CTarnIpfixCollectorConfig> removed;
    {
        Locks::ScopedLock lock(mutex_);
        auto it = configs_.find(uuid);
        if (it != configs_.end()) {
            // Moved out so that erasing the entry does not destroy the configuration while the
            // mutex is held.
            removed = std::move(it->second);
            configs_.erase(it);
        }
    }
    // Released outside the manager mutex: its collectors' clean-up runs the firewall refresh.
    if (!removed) {
        AGG_LOG(aggsvc_log::kWarning)
            .put("ipfix:Collector config not found: %s", UuidToString(uuid.hi, uuid.lo).c_str());
    }
}

// Null for an unknown uuid. The returned pointer keeps the configuration alive even if it is
// removed meanwhile.
std::shared_ptr<CTarnIpfixCollectorConfig> CTarnIpfixCollectorManager::GetCollectorConfig(const dfw::uuid_& uuid) {
    Locks::ScopedLock lock(mutex_);
    auto it = configs_.find(uuid);
    return it == configs_.end() ? nullptr : it->second;
}

// A copy of the table that shares the configurations, so callers can walk it without the mutex.
CTarnIpfixCollectorManager::ConfigMap CTarnIpfixCollectorManager::GetCollectorConfigs() {
    Locks::ScopedLock lock(mutex_);
    return configs_;
}

}  // namespace pyr::ipfix
