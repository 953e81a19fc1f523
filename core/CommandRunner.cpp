#include "core/CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>

#include "core/Logger.h"
#include "platform/host/QrkuserCompat.h"

namespace pyr {
namespace {

constexpr int kReadChunk = 4096;
std::atomic<int> g_killGraceMs{2000};

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool SetNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A child that stops reading turns our writes into EPIPE; the SIGPIPE they raise on this thread must not end the
// daemon. It is blocked while the runner writes and any instance it raised is consumed before unblocking.
class SigPipeBlocker {
public:
    SigPipeBlocker() {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet_, &previous_);
    }
    ~SigPipeBlocker() {
        if (!wasPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                struct timespec zero = {0, 0};
                sigtimedwait(&pipeSet_, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigPipeBlocker(const SigPipeBlocker&) = delete;
    SigPipeBlocker& operator=(const SigPipeBlocker&) = delete;

private:
    sigset_t pipeSet_;
    sigset_t previous_;
    bool wasPending_ = false;
};

void Reap(const char* path, pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t reaped = ::waitpid(pid, &status, 0);
        if (reaped < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (WIFEXITED(status)) {
            PYR_LOG(5).subcomp("agg-service").put("Reaped child %s, exit status = %d\n", path, WEXITSTATUS(status));
        }
        return;
    }
}

// After SIGTERM: give the child the grace to exit, then SIGKILL, so that one ignoring SIGTERM cannot hold the
// caller forever.
void ReapKilled(const char* path, pid_t pid) {
    const int graceMs = g_killGraceMs.load();
    for (int waited = 0;; waited += 10) {
        int status = 0;
        pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno != EINTR)) {
            if (reaped == pid && WIFEXITED(status)) {
                PYR_LOG(5).subcomp("agg-service").put("Reaped child %s, exit status = %d\n", path, WEXITSTATUS(status));
            }
            return;
        }
        if (waited >= graceMs) {
            break;
        }
        struct timespec tick = {0, 10 * 1000 * 1000};
        nanosleep(&tick, nullptr);
    }
    PYR_LOG(3).subcomp("agg-service").put("Child process %s did not stop on SIGTERM, sending SIGKILL.", path);
    ::kill(pid, SIGKILL);
    Reap(path, pid);
}

}  // namespace

void SetChildKillGraceForTest(int milliseconds) { g_killGraceMs.store(milliseconds); }

int RunCommandWithTimeoutPYR(const char* path, char** argv, char* output, int* outputLength, char* error,
                             int* errorLength, const char* input, int inputLength, int timeoutSeconds) {
    const char* name = path != nullptr ? path : "(null)";
    // Close-on-exec: commands run from several threads at once, and a sibling child holding one of our write
    // ends would keep its reader from ever seeing end of file.
    int errPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int inPipe[2] = {-1, -1};
    errno = 0;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        int failure = errno;
        PYR_LOG(3).subcomp("agg-service").put("Failed to create stderr pipe: %d\n", failure);
        return 0;
    }
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        int failure = errno;
        CloseFd(errPipe[0]);
        CloseFd(errPipe[1]);
        PYR_LOG(3).subcomp("agg-service").put("Failed to create stdout pipe: %d\n", failure);
        return 0;
    }
    if (::pipe2(inPipe, O_CLOEXEC) != 0) {
        int failure = errno;
        CloseFd(errPipe[0]);
        CloseFd(errPipe[1]);
        CloseFd(outPipe[0]);
        CloseFd(outPipe[1]);
        PYR_LOG(3).subcomp("agg-service").put("Failed to create stdin pipe: %d\n", failure);
        return 0;
    }

    for (int i = 0; argv != nullptr && i < 10 && argv[i] != nullptr; ++i) {
        PYR_LOG(5).subcomp("agg-service").put("%s: args[%d](%s)", "RunCommandWithTimeoutPYR", i, argv[i]);
    }

    const int childFds[3] = {inPipe[0], outPipe[1], errPipe[1]};
    pid_t pid = -1;
    int status = QrkuserCompat_ForkExec(path, argv, nullptr, -1, childFds, 3, -1, -1, 0, &pid);
    if (status != 0) {
        PYR_LOG(3).subcomp("agg-service").put("Failed to fork child process (%s), status: %d\n", name, status);
        for (int* fd : {&errPipe[0], &errPipe[1], &outPipe[0], &outPipe[1], &inPipe[0], &inPipe[1]}) {
            CloseFd(*fd);
        }
        if (output != nullptr && outputLength != nullptr && status == QRKUSER_STATUS_NO_MEMORY) {
            // The length tells how much of "OOM" fits the caller's buffer.
            int copied = std::max(0, std::min(*outputLength, 3));
            std::memcpy(output, "OOM", static_cast<size_t>(copied));
            if (copied < *outputLength) {
                output[copied] = '\0';
            }
            *outputLength = copied;
        }
        return 0;
    }
    CloseFd(inPipe[0]);
    CloseFd(outPipe[1]);
    CloseFd(errPipe[1]);
    PYR_LOG(5).subcomp("agg-service").put("Forked child %s: %d\n", name, static_cast<int>(pid));

    int inFd = inPipe[1];
    int outFd = outPipe[0];
    int errFd = errPipe[0];
    const char* pending = input;
    size_t pendingLength = input != nullptr && inputLength > 0 ? static_cast<size_t>(inputLength) : 0;
    if (pendingLength == 0) {
        CloseFd(inFd);
    }
    const bool keepOutput = output != nullptr && outputLength != nullptr;
    const int outputCapacity = keepOutput ? std::max(0, *outputLength) : 0;
    if (keepOutput) {
        *outputLength = 0;
    }
    const bool keepError = error != nullptr && errorLength != nullptr;
    const int errorCapacity = keepError ? std::max(0, *errorLength) : 0;
    int errorStored = 0;
    const bool timed = timeoutSeconds > 0;

    // The pipes are read and written together, so that a child filling one of them while we serve another can
    // never block both sides.
    bool inBlocking = inFd >= 0 && !SetNonBlocking(inFd);
    if (outFd >= 0 && !SetNonBlocking(outFd) && keepOutput && timed) {
        PYR_LOG(3)
            .subcomp("agg-service")
            .put("Use blocking read to read from child %s: %s", name, std::strerror(errno));
    }
    if (errFd >= 0) {
        SetNonBlocking(errFd);
    }

    SigPipeBlocker sigPipeBlocker;
    char discard[kReadChunk];
    int emptyPolls = 0;
    bool killed = false;
    while (inFd >= 0 || outFd >= 0 || errFd >= 0) {
        struct pollfd fds[3];
        int count = 0;
        int inSlot = -1, outSlot = -1, errSlot = -1;
        if (inFd >= 0) {
            inSlot = count;
            fds[count++] = {inFd, POLLOUT, 0};
        }
        if (outFd >= 0) {
            outSlot = count;
            fds[count++] = {outFd, POLLIN, 0};
        }
        if (errFd >= 0) {
            errSlot = count;
            fds[count++] = {errFd, POLLIN, 0};
        }
        int ready = ::poll(fds, static_cast<nfds_t>(count), timed ? (emptyPolls == 0 ? 0 : 1000) : -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (ready == 0) {
            if (++emptyPolls >= timeoutSeconds) {
                PYR_LOG(3).subcomp("agg-service").put("Kill stuck child process %s.", name);
                ::kill(pid, SIGTERM);
                killed = true;
                break;
            }
            PYR_LOG(5).subcomp("agg-service").put("Sleeping to wait for child %s", name);
            continue;
        }

        bool progress = false;
        if (inSlot >= 0 && fds[inSlot].revents != 0) {
            size_t chunk = inBlocking ? std::min<size_t>(pendingLength, PIPE_BUF) : pendingLength;
            ssize_t written = ::write(inFd, pending, chunk);
            if (written > 0) {
                pending += written;
                pendingLength -= static_cast<size_t>(written);
                progress = true;
            }
            // A broken pipe is the child's end of input, not an error of ours.
            if (pendingLength == 0 || (written < 0 && errno != EAGAIN && errno != EINTR)) {
                CloseFd(inFd);
            }
        }
        if (outSlot >= 0 && fds[outSlot].revents != 0) {
            const bool store = keepOutput && *outputLength < outputCapacity;
            ssize_t got = store ? ::read(outFd, output + *outputLength,
                                         static_cast<size_t>(std::min(kReadChunk, outputCapacity - *outputLength)))
                                : ::read(outFd, discard, sizeof(discard));
            if (got > 0) {
                if (store) {
                    PYR_LOG(5)
                        .subcomp("agg-service")
                        .put("Reading %d bytes from child %s", static_cast<int>(got), name);
                    *outputLength += static_cast<int>(got);
                }
                progress = true;
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                PYR_LOG(5)
                    .subcomp("agg-service")
                    .put("Reading from child %s stops: %d - %s", name, static_cast<int>(got),
                         got < 0 ? std::strerror(errno) : "no data");
                CloseFd(outFd);
            }
        }
        if (errSlot >= 0 && fds[errSlot].revents != 0) {
            const bool store = keepError && errorStored < errorCapacity;
            ssize_t got = store ? ::read(errFd, error + errorStored, static_cast<size_t>(errorCapacity - errorStored))
                                : ::read(errFd, discard, sizeof(discard));
            if (got > 0) {
                if (store) {
                    errorStored += static_cast<int>(got);
                }
                progress = true;
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                CloseFd(errFd);
            }
        }
        if (progress) {
            emptyPolls = 0;
        }
    }
    CloseFd(inFd);
    if (keepError) {
        *errorLength = errorStored;
    }

    if (killed) {
        ReapKilled(name, pid);
    } else {
        Reap(name, pid);
    }
    CloseFd(outFd);
    CloseFd(errFd);
    return 1;
}

int RunCommandWithTimeout(const char* path, char** argv, char* output, int* outputLength, char* error, int* errorLength,
                          const char* input, int inputLength) {
    return RunCommandWithTimeoutPYR(path, argv, output, outputLength, error, errorLength, input, inputLength, 0);
}

}  // namespace pyr
