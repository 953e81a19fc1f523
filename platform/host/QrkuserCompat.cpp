#include "platform/host/QrkuserCompat.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

std::atomic<int> g_forcedFailure{0};

[[noreturn]] void FailChild(int statusFd) {
    int error = errno;
    (void)!write(statusFd, &error, sizeof(error));
    _exit(127);
}

// Only async-signal-safe calls from here to execve: the parent may run other threads.
[[noreturn]] void ExecChild(const char* path, char* const argv[], char* const envp[], const int* fds, int statusFd,
                            long maxFd, pid_t parent) {
    // A group of its own, so that ending it ends whatever it starts; and killed by the kernel should the thread
    // that started it end first, the whole process by a signal included. A parent gone before the request took
    // effect is seen by the pid it left.
    if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        FailChild(statusFd);
    }
    if (getppid() != parent) {
        _exit(127);
    }
    // Lift the fds out of 0..2 first, so that mapping one cannot overwrite another still to be mapped.
    int lifted[3];
    for (int i = 0; i < 3; ++i) {
        lifted[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        if (lifted[i] < 0) {
            FailChild(statusFd);
        }
    }
    for (int i = 0; i < 3; ++i) {
        // dup2 clears close-on-exec on the copy, which the child inherits.
        if (dup2(lifted[i], i) < 0) {
            FailChild(statusFd);
        }
    }
    // Everything else closes at exec, the status pipe included, which tells the parent that exec succeeded.
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (long fd = 3; fd < maxFd; ++fd) {
            if (fd != statusFd) {
                fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
            }
        }
    }
    // The caller's thread may block or ignore signals (daemon threads block SIGTERM); the program starts clean.
    // Every signal is still blocked from the fork, so none reaches the parent's handlers in here.
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            sigaction(sig, &defaults, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path, argv, envp);
    FailChild(statusFd);
}

}  // namespace

int QrkuserCompat_ForkExec(const char* path, char* const argv[], char* const envp[], int cwdFd, const int* fds,
                           int numFds, int uid, int gid, int flags, pid_t* childPid) {
    if (int forced = g_forcedFailure.load()) {
        return forced;
    }
    if (path == nullptr || path[0] != '/' || argv == nullptr || fds == nullptr || numFds != 3 || cwdFd != -1 ||
        uid != -1 || gid != -1 || flags != 0 || childPid == nullptr) {
        return QRKUSER_STATUS_BAD_PARAM;
    }
    for (int i = 0; i < 3; ++i) {
        if (fds[i] < 0) {
            return QRKUSER_STATUS_BAD_PARAM;
        }
    }
    static char* const kEmptyEnvironment[] = {nullptr};
    char* const* environment = envp != nullptr ? envp : kEmptyEnvironment;
    long maxFd = sysconf(_SC_OPEN_MAX);
    if (maxFd < 0) {
        maxFd = 1024;
    }

    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) {
        return errno == ENOMEM || errno == ENFILE || errno == EMFILE ? QRKUSER_STATUS_NO_MEMORY
                                                                     : QRKUSER_STATUS_FAILURE;
    }
    const pid_t parent = getpid();
    sigset_t all;
    sigset_t callerMask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &callerMask);
    pid_t pid = fork();
    int forkError = errno;
    if (pid > 0) {
        // The child does the same; whichever comes first, the group exists before anyone can signal it. Refused
        // once the child has run exec, by when it has made the group itself.
        setpgid(pid, pid);
    }
    if (pid != 0) {
        pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    }
    if (pid < 0) {
        int error = forkError;
        close(status[0]);
        close(status[1]);
        return error == ENOMEM ? QRKUSER_STATUS_NO_MEMORY : QRKUSER_STATUS_FAILURE;
    }
    if (pid == 0) {
        close(status[0]);
        ExecChild(path, argv, environment, fds, status[1], maxFd, parent);
    }
    close(status[1]);

    int childError = 0;
    ssize_t n;
    do {
        n = read(status[0], &childError, sizeof(childError));
    } while (n < 0 && errno == EINTR);
    close(status[0]);
    if (n <= 0) {
        *childPid = pid;
        return 0;
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return childError == ENOMEM ? QRKUSER_STATUS_NO_MEMORY : QRKUSER_STATUS_FAILURE;
}

void QrkuserCompat_SetForkExecFailureForTest(int status) { g_forcedFailure.store(status); }
