#pragma once

#include <string>
#include <vector>

namespace pyr::test {

// The host's "/bin/hyvcli" below a host root: a script that appends its arguments, one call per line, to a log
// of the host root. Commands run with an empty environment, so the script names its log by absolute path.
class HyvcliRecorder {
public:
    explicit HyvcliRecorder(const std::string& hostRoot);

    // Each call's arguments joined by blanks, in call order.
    std::vector<std::string> Calls() const;
    // Takes the script away: the next call cannot start.
    void Remove();

private:
    std::string script_;
    std::string log_;
};

}  // namespace pyr::test
