#pragma once

#include <string>

#include "core/RegularFile.h"

namespace pyr {

// The host firewall's ruleset files, which open it for the IPFIX collectors' and the flow-analytics broker's
// ports, and the refresh command that makes it read them again. Used from jobs of HostFirewallQueue only.

// Writes a ruleset file for the host firewall whole or not at all (WriteWholeFile, mode 0644), from a job of the
// queue so that no refresh reads it half-written. A failure is logged with the path and its reason.
bool WriteRulesetFile(const std::string& path, const std::string& content, FilePlace place);

// A refresh of the host firewall after its ruleset files changed; true when the command ran, whatever it answered.
bool RefreshHostFirewall();

}  // namespace pyr
