#include "core/HostFirewall.h"

#include <cerrno>
#include <cstring>

#include "core/Logger.h"

namespace pyr {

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
