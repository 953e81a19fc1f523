#pragma once

#include <string>
#include <vector>

namespace pyr::test {

// Puts the sample host's recording "/bin/hyvcli" below the host root `root` (as PYR_HOST_ROOT names it).
// False when the script could not be copied.
bool InstallHyvcli(const std::string& root);
// The calls the recording script saw below `root`, one line of arguments each, oldest first.
std::vector<std::string> HyvcliCalls(const std::string& root);

}  // namespace pyr::test
