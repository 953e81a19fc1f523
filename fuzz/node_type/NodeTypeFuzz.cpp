// "/etc/pyr_issue" as the host writes it: the bytes become the file below a host root of the target's own, then
// the node type and the daemon name are read from it.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/NodeType.h"
#include "fuzz/support/HostRoot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    pyr::fuzz::WriteHostFile("/etc/pyr_issue", text);
    std::string nodeType = "unset";
    int rc = pyr::GetNodeType(nodeType);
    if (rc == 0) {
        // The value is the tail of a line of the file that holds the key.
        if (text.find("node-type: ") == std::string::npos || text.find(nodeType) == std::string::npos) {
            std::abort();
        }
    } else if (rc != -1 || nodeType != "unset") {
        std::abort();
    }
    const std::string name = pyr::GetDaemonName();
    if (name != "pyr-exporter" && name != "pyr-edge-exporter" && name != "pyr-host-node-status-reporter") {
        std::abort();
    }
    return 0;
}
