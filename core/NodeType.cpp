/*
 * Reads the node type from a local text file and maps it to the name this daemon reports under.
 * The file is opened and searched again on each call, so nothing is cached between calls.
 */
#include "core/NodeType.h"

#include <fstream>

#include "base/HostPath.h"

namespace pyr {

int GetNodeType(std::string& nodeType) {
    static const std::string kKey = "node-type: ";
    std::ifstream file(HostPath("/etc/pyr_issue"));
    if (!file) {
        return -1;
    }
    std::string line;
    while (std::getline(file, line)) {
        size_t at = line.find(kKey);
        if (at != std::string::npos) {
            // The value starts after the key's eleven characters counted from the line's start.
            nodeType = line.size() > kKey.size() ? line.substr(kKey.size()) : std::string();
            // The first line with the key decides, even when its value is empty.
            return 0;
        }
    }
    return -1;
}

std::string GetDaemonName() {
    std::string nodeType;
    if (GetNodeType(nodeType) == 0) {
        // Tested before the edge types, so a value holding names of both kinds counts as a
        // manager.
        if (nodeType.find("pyr-manager") != std::string::npos || nodeType.find("global-manager") != std::string::npos) {
            return "pyr-host-node-status-reporter";
        }
        if (nodeType.find("pyr-edge") != std::string::npos ||
            nodeType.find("pyr-public-cloud-gateway") != std::string::npos) {
            return "pyr-edge-exporter";
        }
    }
    // Reached for an unreadable file and for a type that matches none of the names above.
    return "pyr-exporter";
}

}  // namespace pyr
