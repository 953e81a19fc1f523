#include "core/HostFirewallQueue.h"

#include "base/Logger.h"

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

}  // namespace pyr
