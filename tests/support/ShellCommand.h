#pragma once

#include <string>

namespace pyr::test {

struct ShellResult {
    // The shell's wait status (WIFEXITED, WEXITSTATUS); -1 when it did not start or ran past its bound.
    int status = -1;
    std::string out;
};

// Runs `command` through /bin/sh -c in a process group of its own and reads its standard output (standard error
// stays the test's unless the command redirects it). Past `timeoutMs` the whole group is killed and reaped, the test
// fails naming the command, and the status is -1.
ShellResult RunShell(const std::string& command, int timeoutMs = 60000);

}  // namespace pyr::test
