#pragma once

#include <string>

namespace pyr {

// Every absolute path the daemon reads or writes goes through here, so that tests and the demo can run the
// daemon against a host root of their own (PYR_HOST_ROOT); production leaves the variable unset.
std::string HostPath(const std::string& absolutePath);

}  // namespace pyr
