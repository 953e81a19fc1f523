#include "HostCommands.h"

#include <filesystem>
#include <fstream>

namespace pyr::test {

bool InstallHyvcli(const std::string& root) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(fs::path(root) / "bin", ec);
    fs::copy_file(fs::path(PYR_SOURCE_DIR) / "sim/hosts/smartnic/bin/hyvcli", fs::path(root) / "bin/hyvcli",
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    fs::permissions(fs::path(root) / "bin/hyvcli", fs::perms::owner_all | fs::perms::group_read |
                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec, ec);
    return !ec;
}

std::vector<std::string> HyvcliCalls(const std::string& root) {
    std::vector<std::string> calls;
    std::ifstream in(root + "/var/log/hyvcli.calls");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
}

}  // namespace pyr::test
