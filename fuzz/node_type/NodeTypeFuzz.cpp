// "/etc/pyr_issue" as the host writes it: the bytes become the file below a host root of the target's own, then
// the node type and the daemon name are read from it.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/NodeType.h"

namespace {

std::string Root() {
    static const std::string root = [] {
        char dir[] = "/tmp/pyr-fuzz-node-type-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            std::abort();
        }
        std::string path = dir;
        if (::mkdir((path + "/etc").c_str(), 0700) != 0) {
            std::abort();
        }
        setenv("PYR_HOST_ROOT", path.c_str(), 1);
        return path;
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file = Root() + "/etc/pyr_issue";
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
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
