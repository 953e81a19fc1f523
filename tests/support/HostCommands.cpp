/*
 * Sets up a host root with copies of the sample host's scripts and exchanges data with them
 * through plain files below that root. Kept outputs go to var/lib/hosttools, one file per tool and
 * argument string, and the calls are read back from two logs in var/log. Nothing is held in memory
 * between calls, so tests with separate roots do not meet.
 */
#include "HostCommands.h"

#include <filesystem>
#include <fstream>

namespace pyr::test {

namespace {

namespace fs = std::filesystem;

// Copies the sample host's script at `from` (relative to the host) to `to` below root, executable.
bool InstallScript(const std::string& root, const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::create_directories((fs::path(root) / to).parent_path(), ec);
    fs::copy_file(fs::path(PYR_SOURCE_DIR) / "sim/hosts/smartnic" / from, fs::path(root) / to,
                  fs::copy_options::overwrite_existing, ec);
    // One check covers both steps: without the parent directory the copy fails too and sets ec.
    if (ec) return false;
    fs::permissions(fs::path(root) / to,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
    return !ec;
}

// A log that does not exist yet gives no lines, the same result as an empty one.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

bool InstallHyvcli(const std::string& root) { return InstallScript(root, "bin/hyvcli", "bin/hyvcli"); }

bool InstallHostTools(const std::string& root) {
    // One script serves four names; the chain stops at the first copy that fails and leaves the
    // earlier ones in place.
    return InstallScript(root, "bin/hosttool", "sbin/nodecli") && InstallScript(root, "bin/hosttool", "bin/memtally") &&
           InstallScript(root, "bin/hosttool", "bin/probectl") &&
           InstallScript(root, "bin/hosttool", "bin/hyvcfg-qrknic");
}

void SetHostToolOutput(const std::string& root, const std::string& tool, const std::string& arguments,
                       const std::string& output) {
    std::string key = arguments;
    // The arguments become one file name, so a slash must not split it: "show /a/b" is kept as
    // "show_%a%b".
    for (char& c : key) {
        c = c == ' ' ? '_' : c == '/' ? '%' : c;
    }
    fs::path directory = fs::path(root) / "var/lib/hosttools" / tool;
    std::error_code ec;
    fs::create_directories(directory, ec);
    std::ofstream(directory / key, std::ios::binary | std::ios::trunc) << output;
}

void ClearHostToolOutputs(const std::string& root) {
    std::error_code ec;
    fs::remove_all(fs::path(root) / "var/lib/hosttools", ec);
}

std::vector<std::string> HostToolCalls(const std::string& root) { return Lines(root + "/var/log/hosttools.calls"); }

void ClearHostToolCalls(const std::string& root) {
    std::error_code ec;
    fs::remove(fs::path(root) / "var/log/hosttools.calls", ec);
}

std::vector<std::string> HyvcliCalls(const std::string& root) { return Lines(root + "/var/log/hyvcli.calls"); }

}  // namespace pyr::test
