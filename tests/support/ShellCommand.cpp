/*
 * Runs a command under /bin/sh and gathers its standard output and wait status within one time
 * limit. The output is read to its end before the shell is reaped, because a shell that fills the
 * pipe blocks until someone reads. A nonzero status is left to the caller.
 */
#include "ShellCommand.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "ChildWait.h"

extern char** environ;

namespace pyr::test {

ShellResult RunShell(const std::string& command, int timeoutMs) {
    ShellResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for: " << command;
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, led by the shell, lets the kill below reach the commands it started.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // While this copy of the write end is open, the read would not see the end of the output.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        ADD_FAILURE() << "cannot start /bin/sh for: " << command;
        return result;
    }

    const bool ended = ReadToEnd(out[0], &result.out, timeoutMs);
    close(out[0]);
    int status = 0;
    // The wait gets what the read left over: 2 seconds if the output took 8 of 10.
    if (ended && WaitForChild(pid, &status, MsUntil(deadline))) {
        result.status = status;
        return result;
    }
    kill(-pid, SIGKILL);
    WaitForChild(pid, nullptr, 10000);
    ADD_FAILURE() << "still running after " << timeoutMs << " ms, killed: " << command;
    return result;
}

}  // namespace pyr::test
