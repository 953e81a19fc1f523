#pragma once

#include <cstdint>
#include <string>

#include "core/RegularFile.h"

namespace pyr {

// The host firewall's ruleset files, which open it for the IPFIX collectors' and the flow-analytics broker's
// ports, and the refresh command that makes it read them again. Used from jobs of HostFirewallQueue, so that no
// refresh reads a file half-written and the changes of all the files keep their order.

// A refresh of the host firewall after its ruleset files changed; true when the command ran, whatever it answered.
bool RefreshHostFirewall();

// Writes the ruleset file at `path` whole or not at all (WriteWholeFile, mode 0644), then refreshes; true when
// both did, so that the firewall took the file. A file not written is logged with the path and its reason and
// refreshes nothing; a refresh that did not run is logged as an error with `refreshFailure`, a format of `port`.
bool InstallRulesetFile(const std::string& path, const std::string& content, FilePlace place,
                        const char* refreshFailure, uint32_t port);

// Removes the ruleset file at `path`, then refreshes; true when both did. A file not removed is logged with the
// path and refreshes nothing; a refresh that did not run is logged as an error with `refreshFailure` (of `port`).
bool RemoveRulesetFile(const std::string& path, const char* refreshFailure, uint32_t port);

}  // namespace pyr
