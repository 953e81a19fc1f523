#pragma once

#include <sys/types.h>

// Process spawning of the host's user-level library.

// Statuses of QrkuserCompat_ForkExec besides 0 (started).
constexpr int QRKUSER_STATUS_FAILURE = 0xBAD0001;    // fork or exec failed for another reason
constexpr int QRKUSER_STATUS_BAD_PARAM = 0xBAD0002;  // path not absolute, descriptors invalid, option unsupported
constexpr int QRKUSER_STATUS_NO_MEMORY = 0xBAD0014;  // the platform ran out of memory

// Starts `path` (absolute; no shell, no PATH search) with `argv` and the environment `envp` (null: empty), with
// fds[0..2] as its standard input, output and error and every other descriptor closed. `cwdFd`, `uid` and `gid`
// must be -1 (keep the caller's) and `flags` 0. Returns 0 with the child's pid in *childPid once the program runs
// (an exec failure is reported as a status, the child already reaped), and a non-zero status otherwise.
// The child leads a process group of its own (its pid), so that signalling -pid reaches whatever it starts, and the
// kernel kills it (SIGKILL) when the thread that started it ends, the process included: the caller waits for its
// child on the thread that started it.
int QrkuserCompat_ForkExec(const char* path, char* const argv[], char* const envp[], int cwdFd, const int* fds,
                           int numFds, int uid, int gid, int flags, pid_t* childPid);

// Test hook: while `status` is non-zero every call fails with it at once, without starting anything.
void QrkuserCompat_SetForkExecFailureForTest(int status);
