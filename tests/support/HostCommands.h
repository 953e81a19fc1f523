#pragma once

#include <string>
#include <vector>

namespace pyr::test {

// Puts the sample host's recording "/bin/hyvcli" below the host root `root` (as PYR_HOST_ROOT names it).
// False when the script could not be copied.
bool InstallHyvcli(const std::string& root);
// The calls the recording script saw below `root`, one line of arguments each, oldest first.
std::vector<std::string> HyvcliCalls(const std::string& root);

// Puts the sample host's recording tools (sbin/nodecli, bin/memtally, bin/probectl, bin/hyvcfg-qrknic) below `root`,
// without their kept outputs. False when a script could not be copied.
bool InstallHostTools(const std::string& root);
// Keeps `output` as what `tool` prints when run with exactly `arguments`.
void SetHostToolOutput(const std::string& root, const std::string& tool, const std::string& arguments,
                       const std::string& output);
// Forgets every kept output of the tools.
void ClearHostToolOutputs(const std::string& root);
// The runs the tools saw below `root`, "<tool> <arguments>" each, oldest first.
std::vector<std::string> HostToolCalls(const std::string& root);
void ClearHostToolCalls(const std::string& root);

}  // namespace pyr::test
