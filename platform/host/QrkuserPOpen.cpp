/*
 * Starts a shell command through QrkuserCompat_ForkExec with its output on a pipe, and later reaps
 * it. Opening builds the command line and environment, gives the child the write end and leaves
 * the read end and pid in the handle, which closing then consumes. Each successful open needs one
 * close, or the descriptor and the child's process entry stay behind. The forced failure is shared
 * by all callers and guarded by its mutex.
 */
#include "platform/host/QrkuserPOpen.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "base/HostPath.h"
#include "platform/host/QrkuserCompat.h"

namespace {

std::mutex g_failureMutex;
std::string g_failingFragment;  // under g_failureMutex
int g_failureStatus = 0;

// An empty fragment matches every command line, since strstr finds it at the start.
int ForcedFailure(const char* command) {
    std::lock_guard<std::mutex> lock(g_failureMutex);
    return g_failureStatus != 0 && std::strstr(command, g_failingFragment.c_str()) != nullptr ? g_failureStatus : 0;
}

// Inside single quotes the shell takes everything literally except the quote itself, which has to
// close the string, add an escaped quote and reopen it: it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The command line with its leading absolute program path moved below the host root.
std::string HostCommandLine(const std::string& command) {
    if (command.empty() || command.front() != '/') {
        return command;
    }
    // Only the program word is mapped and quoted; the rest, from the first blank on, stays as
    // written so that the shell still expands and splits it.
    size_t end = command.find_first_of(" \t");
    std::string program = command.substr(0, end);
    return ShellQuoted(pyr::HostPath(program)) + (end == std::string::npos ? std::string() : command.substr(end));
}

}  // namespace

int QrkuserCompat_POpen(const char* command, const char* mode, QrkuserCompat_POpenHandle* handle) {
    if (command == nullptr || mode == nullptr || std::strcmp(mode, "r") != 0 || handle == nullptr) {
        return QRKUSER_STATUS_BAD_PARAM;
    }
    if (int forced = ForcedFailure(command)) {
        return forced;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return errno == ENOMEM || errno == ENFILE || errno == EMFILE ? QRKUSER_STATUS_NO_MEMORY
                                                                     : QRKUSER_STATUS_FAILURE;
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        close(out[0]);
        close(out[1]);
        return QRKUSER_STATUS_FAILURE;
    }
    std::string line = HostCommandLine(command);
    std::string path = "PATH=" + pyr::HostPath("/sbin") + ":" + pyr::HostPath("/bin") +
                       ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    char shell[] = "sh";
    char dashC[] = "-c";
    char* argv[] = {shell, dashC, line.data(), nullptr};
    char locale[] = "LC_ALL=C";
    char* envp[] = {path.data(), locale, nullptr};
    const int fds[3] = {null, out[1], null};
    pid_t pid = -1;
    int result = QrkuserCompat_ForkExec("/bin/sh", argv, envp, -1, fds, 3, -1, -1, 0, &pid);
    close(null);
    // The parent must drop its write end, or reading the pipe would never reach end of file.
    close(out[1]);
    if (result != 0) {
        close(out[0]);
        return result;
    }
    handle->pid = pid;
    handle->fd = out[0];
    return 0;
}

int QrkuserCompat_PClose(QrkuserCompat_POpenHandle* handle, int* status) {
    if (handle == nullptr || handle->pid <= 0) {
        return QRKUSER_STATUS_BAD_PARAM;
    }
    // Closed before the wait: a child blocked on a full pipe then fails its write instead of
    // keeping waitpid waiting forever.
    if (handle->fd >= 0) {
        close(handle->fd);
        handle->fd = -1;
    }
    int waitStatus = 0;
    pid_t reaped;
    do {
        reaped = waitpid(handle->pid, &waitStatus, 0);
    } while (reaped < 0 && errno == EINTR);
    // Cleared even when the wait fails, so a second close is refused rather than waiting on a
    // stale pid.
    handle->pid = -1;
    if (reaped < 0) {
        return QRKUSER_STATUS_FAILURE;
    }
    if (status != nullptr) {
        *status = waitStatus;
    }
    return 0;
}

void QrkuserCompat_SetPOpenFailureForTest(const char* fragment, int status) {
    std::lock_guard<std::mutex> lock(g_failureMutex);
    g_failingFragment = fragment != nullptr ? fragment : "";
    g_failureStatus = status;
}
