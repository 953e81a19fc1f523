/*
 * Prefixes paths with a root directory that is read from the environment on every call.
 */
#include "base/HostPath.h"

#include <cstdlib>

namespace pyr {

std::string HostPath(const std::string& absolutePath) {
    const char* root = std::getenv("PYR_HOST_ROOT");
    if (root == nullptr || *root == '\0') {
        return absolutePath;
    }
    std::string path(root);
    // A root of "/" becomes empty, so "/etc/x" comes back unchanged.
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    if (absolutePath.empty() || absolutePath.front() != '/') {
        path.push_back('/');
    }
    return path + absolutePath;
}

}  // namespace pyr
