#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "Eventually.h"

namespace pyr::test {

// Reaps the child once it has ended, waiting at most timeoutMs; true with its wait status in *status. A child
// still running when the bound passes is killed and reaped, and the result is false, for the caller to assert:
// a hung child then fails its test instead of holding up the suite.
inline bool WaitForChild(pid_t pid, int* status, int timeoutMs = 30000) {
    int result = 0;
    pid_t reaped = 0;
    const bool ended = Eventually(
        [&] {
            reaped = waitpid(pid, &result, WNOHANG);
            return reaped == pid || (reaped < 0 && errno != EINTR);
        },
        timeoutMs);
    if (ended) {
        if (status != nullptr) *status = result;
        return reaped == pid;
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return false;
}

}  // namespace pyr::test
