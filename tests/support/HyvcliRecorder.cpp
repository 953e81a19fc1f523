/*
 * Writes a small shell script in place of a host command and reads back the log it appends to.
 */
#include "HyvcliRecorder.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace pyr::test {

HyvcliRecorder::HyvcliRecorder(const std::string& hostRoot)
    : script_(hostRoot + "/bin/hyvcli"), log_(hostRoot + "/var/log/hyvcli.calls") {
    std::filesystem::create_directories(hostRoot + "/bin");
    std::filesystem::create_directories(hostRoot + "/var/log");
    // The quotes keep a log path with blanks whole; $* joins the arguments, so "a b" and "c" are
    // logged as "a b c".
    std::ofstream(script_) << "#!/bin/sh\necho \"$*\" >> '" << log_ << "'\n";
    ::chmod(script_.c_str(), 0755);
}

std::vector<std::string> HyvcliRecorder::Calls() const {
    std::vector<std::string> calls;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        calls.push_back(line);
    }
    return calls;
}

void HyvcliRecorder::Remove() { std::filesystem::remove(script_); }

}  // namespace pyr::test
