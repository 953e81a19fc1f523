#include "core/HostFirewallQueue.h"

#include <cerrno>
#include <cstring>

#include "core/Logger.h"
#include "core/RegularFile.h"

namespace pyr {

SerialJobQueue& HostFirewallQueue() {
    // Never destroyed: its thread may still wait on a command while the process exits.
    static SerialJobQueue* queue = new SerialJobQueue([](const char* what) {
        if (what != nullptr) {
            PYR_LOG(3).subcomp("agg-service").put("ipfix:caught std exception %s", what);
        } else {
            PYR_LOG(3).subcomp("agg-service").put("ipfix:Caught unknown exception");
        }
    });
    return *queue;
}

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

}  // namespace pyr
