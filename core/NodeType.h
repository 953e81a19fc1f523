#pragma once

#include <string>

namespace pyr {

// The node type from "/etc/pyr_issue": what follows "node-type: " on the first line that holds it. 0 with the
// value, or -1 with the output untouched when the file cannot be read or no line holds the key.
int GetNodeType(std::string& nodeType);

// The name this process goes by with the health agent, derived from the node type ("pyr-exporter" when it
// cannot be read).
std::string GetDaemonName();

}  // namespace pyr
