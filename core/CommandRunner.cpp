#include "core/CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "core/Logger.h"
#include "platform/host/QrkuserCompat.h"

namespace pyr {
namespace {

constexpr int kReadChunk = 4096;
constexpr int kExitPollMs = 10;
std::atomic<int> g_killGraceMs{2000};

// ---- The children of the process, from their start until their owners reap them.

enum class Ending { kNo, kTerminating, kKilling };

struct Children {
    std::mutex mutex;
    std::map<pid_t, std::string> running;  // under mutex: started, not yet reaped
    int starting = 0;                      // under mutex: starts between fork and tracking
    Ending ending = Ending::kNo;           // under mutex
};

// Never destroyed: threads start and reap commands until the process ends.
Children& Tracked() {
    static auto* children = new Children();
    return *children;
}

// True once the child has exited (or is no child of ours); it is left to be reaped. A tracked child is never
// reaped while its tracker's mutex is held, so under that mutex the pid is still the child's.
bool HasExited(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 || info.si_pid == pid;
}

void SleepExitPoll() {
    struct timespec tick = {0, kExitPollMs * 1000 * 1000};
    nanosleep(&tick, nullptr);
}

// Polls `exited` until it holds or `ms` have passed; true when it held.
template <typename Exited>
bool WaitFor(Exited exited, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (exited()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        SleepExitPoll();
    }
}

void LogSigKill(const char* name) {
    PYR_LOG(3).subcomp("agg-service").put("Child process %s did not stop on SIGTERM, sending SIGKILL.", name);
}

// Every child leads a process group of its own (QrkuserCompat_ForkExec): a signal to it goes to the whole group.
// Only sent while the leader is not yet reaped, so that its pid, and with it the group's id, is still its own.
void SignalGroup(pid_t leader, int signo) { ::kill(-leader, signo); }

// Every start finished and every tracked child exited.
bool AllExited() {
    Children& children = Tracked();
    std::lock_guard<std::mutex> lock(children.mutex);
    if (children.starting > 0) {
        return false;
    }
    for (const auto& entry : children.running) {
        if (!HasExited(entry.first)) {
            return false;
        }
    }
    return true;
}

// ---- One run: the pipes and what goes through them.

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

// The three pipes of one run; every end still open is closed when it goes.
struct Pipes {
    int err[2] = {-1, -1};
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};

    Pipes() = default;
    Pipes(const Pipes&) = delete;
    Pipes& operator=(const Pipes&) = delete;
    ~Pipes() {
        for (int* fd : {&err[0], &err[1], &out[0], &out[1], &in[0], &in[1]}) {
            CloseFd(*fd);
        }
    }
    void CloseChildEnds() {
        CloseFd(in[0]);
        CloseFd(out[1]);
        CloseFd(err[1]);
    }
};

// Close-on-exec: commands run from several threads at once, and a sibling child holding one of our write ends
// would keep its reader from ever seeing end of file.
bool MakePipes(Pipes& pipes) {
    struct {
        int* ends;
        const char* failure;
    } const order[] = {
        {pipes.err, "Failed to create stderr pipe: %d\n"},
        {pipes.out, "Failed to create stdout pipe: %d\n"},
        {pipes.in, "Failed to create stdin pipe: %d\n"},
    };
    errno = 0;
    for (const auto& pipe : order) {
        if (::pipe2(pipe.ends, O_CLOEXEC) != 0) {
            int failure = errno;
            PYR_LOG(3).subcomp("agg-service").put(pipe.failure, failure);
            return false;
        }
    }
    return true;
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

// The parent's side of the three streams of one run, on the parent's ends of `pipes`. A descriptor is -1 once
// its stream has ended.
struct Streams {
    Streams(const char* name, Pipes& pipes, const char* input, int inputLength, char* output, int* outputLength,
            char* error, int* errorLength)
        : name(name),
          inFd(pipes.in[1]),
          outFd(pipes.out[0]),
          errFd(pipes.err[0]),
          pending(input),
          pendingLength(input != nullptr && inputLength > 0 ? static_cast<size_t>(inputLength) : 0),
          output(output),
          outputLength(output != nullptr ? outputLength : nullptr),
          outputCapacity(this->outputLength != nullptr ? std::max(0, *outputLength) : 0),
          error(error),
          errorCapacity(error != nullptr && errorLength != nullptr ? std::max(0, *errorLength) : 0) {}

    bool Open() const { return inFd >= 0 || outFd >= 0 || errFd >= 0; }

    const char* const name;
    int& inFd;
    int& outFd;
    int& errFd;
    const char* pending;
    size_t pendingLength;
    bool inBlocking = false;
    char* const output;
    int* const outputLength;  // null: the output is read and dropped
    const int outputCapacity;
    char* const error;
    const int errorCapacity;  // 0: standard error is read and dropped
    int errorStored = 0;
    char discard[kReadChunk];
};

// Writes what the child can take of its input; true when some was taken.
bool WriteInput(Streams& s) {
    size_t chunk = s.inBlocking ? std::min<size_t>(s.pendingLength, PIPE_BUF) : s.pendingLength;
    ssize_t written = ::write(s.inFd, s.pending, chunk);
    if (written > 0) {
        s.pending += written;
        s.pendingLength -= static_cast<size_t>(written);
    }
    // A broken pipe is the child's end of input, not an error of ours.
    if (s.pendingLength == 0 || (written < 0 && errno != EAGAIN && errno != EINTR)) {
        CloseFd(s.inFd);
    }
    return written > 0;
}

// Reads standard output into the caller's buffer, or drops it once that is full; true on data.
bool ReadOutput(Streams& s) {
    const bool store = s.outputLength != nullptr && *s.outputLength < s.outputCapacity;
    ssize_t got = store ? ::read(s.outFd, s.output + *s.outputLength,
                                 static_cast<size_t>(std::min(kReadChunk, s.outputCapacity - *s.outputLength)))
                        : ::read(s.outFd, s.discard, sizeof(s.discard));
    if (got > 0) {
        if (store) {
            PYR_LOG(5).subcomp("agg-service").put("Reading %d bytes from child %s", static_cast<int>(got), s.name);
            *s.outputLength += static_cast<int>(got);
        }
        return true;
    }
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // Only the end of reading into the caller's buffer is reported, not the end of a drain.
        if (store) {
            PYR_LOG(5)
                .subcomp("agg-service")
                .put("Reading from child %s stops: %d - %s", s.name, static_cast<int>(got),
                     got < 0 ? std::strerror(errno) : "no data");
        }
        CloseFd(s.outFd);
    }
    return false;
}

// Reads standard error into the caller's buffer, or drops it. Not a sign of life: a child that writes nothing
// but errors is still stuck.
void ReadError(Streams& s) {
    const bool store = s.errorStored < s.errorCapacity;
    ssize_t got = store ? ::read(s.errFd, s.error + s.errorStored, static_cast<size_t>(s.errorCapacity - s.errorStored))
                        : ::read(s.errFd, s.discard, sizeof(s.discard));
    if (got > 0) {
        if (store) {
            s.errorStored += static_cast<int>(got);
        }
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        CloseFd(s.errFd);
    }
}

// Serves the three streams together, so that a child filling one of them while we serve another can never block
// both sides, until all have ended; true when the child stayed silent for `timeoutSeconds` one-second polls
// (only output, or the child taking its input, restarts the count).
bool Exchange(Streams& s, int timeoutSeconds) {
    const bool timed = timeoutSeconds > 0;
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextPoll = Clock::now();
    int emptyPolls = 0;
    while (s.Open()) {
        struct pollfd fds[3];
        int count = 0;
        int inSlot = -1, outSlot = -1, errSlot = -1;
        if (s.inFd >= 0) {
            inSlot = count;
            fds[count++] = {s.inFd, POLLOUT, 0};
        }
        if (s.outFd >= 0) {
            outSlot = count;
            fds[count++] = {s.outFd, POLLIN, 0};
        }
        if (s.errFd >= 0) {
            errSlot = count;
            fds[count++] = {s.errFd, POLLIN, 0};
        }
        int waitMs = -1;
        if (timed) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(nextPoll - Clock::now()).count();
            waitMs = static_cast<int>(std::max<decltype(left)>(0, left));
        }
        int ready = ::poll(fds, static_cast<nfds_t>(count), waitMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }

        bool progress = false;
        if (inSlot >= 0 && fds[inSlot].revents != 0) {
            progress = WriteInput(s) || progress;
        }
        if (outSlot >= 0 && fds[outSlot].revents != 0) {
            progress = ReadOutput(s) || progress;
        }
        if (errSlot >= 0 && fds[errSlot].revents != 0) {
            ReadError(s);
        }
        if (progress) {
            emptyPolls = 0;
            nextPoll = Clock::now();
            continue;
        }
        if (!timed || !s.Open() || Clock::now() < nextPoll) {
            continue;
        }
        if (++emptyPolls >= timeoutSeconds) {
            return true;
        }
        PYR_LOG(5).subcomp("agg-service").put("Sleeping to wait for child %s", s.name);
        nextPoll = Clock::now() + std::chrono::seconds(1);
    }
    return false;
}

void Reap(const char* path, pid_t pid) {
    ForgetChildOnceExited(pid);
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

// The "OOM" the caller learns an out-of-memory start failure by, as much of it as its buffer takes.
void ReportNoMemory(char* output, int* outputLength) {
    int copied = std::max(0, std::min(*outputLength, 3));
    std::memcpy(output, "OOM", static_cast<size_t>(copied));
    if (copied < *outputLength) {
        output[copied] = '\0';
    }
    *outputLength = copied;
}

}  // namespace

TrackedChildStart::TrackedChildStart() {
    Children& children = Tracked();
    std::lock_guard<std::mutex> lock(children.mutex);
    ++children.starting;
}

TrackedChildStart::~TrackedChildStart() {
    if (!started_) {
        Children& children = Tracked();
        std::lock_guard<std::mutex> lock(children.mutex);
        --children.starting;
    }
}

void TrackedChildStart::Started(pid_t pid, const char* name) {
    Children& children = Tracked();
    std::lock_guard<std::mutex> lock(children.mutex);
    if (!started_) {
        --children.starting;
        started_ = true;
    }
    children.running[pid] = name != nullptr ? name : "(null)";
    if (children.ending == Ending::kTerminating) {
        SignalGroup(pid, SIGTERM);
    } else if (children.ending == Ending::kKilling) {
        SignalGroup(pid, SIGKILL);
    }
}

void ForgetChildOnceExited(pid_t pid) {
    siginfo_t info;
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    Children& children = Tracked();
    std::lock_guard<std::mutex> lock(children.mutex);
    children.running.erase(pid);
}

bool WaitForChildExit(pid_t pid, int milliseconds) {
    // A tool usually exits just after it closes its output: its pid's descriptor tells at once, where a poll of
    // its state would add a tick to every run.
    int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0) {
        return WaitFor([pid] { return HasExited(pid); }, milliseconds);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    bool exited = false;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        struct pollfd exit = {pidFd, POLLIN, 0};
        int ready = ::poll(&exit, 1, static_cast<int>(std::max<decltype(left)>(0, left)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        exited = ready > 0 || (ready < 0 && HasExited(pid));
        break;
    }
    ::close(pidFd);
    return exited;
}

void EndChild(const char* name, pid_t pid) {
    const int graceMs = g_killGraceMs.load();
    SignalGroup(pid, SIGTERM);
    if (!WaitFor([pid] { return HasExited(pid); }, graceMs)) {
        LogSigKill(name);
        SignalGroup(pid, SIGKILL);
        WaitFor([pid] { return HasExited(pid); }, graceMs);
    }
    // What the leader leaves of its group has had the leader's grace.
    SignalGroup(pid, SIGKILL);
}

void EndRunningCommands() {
    Children& children = Tracked();
    const int graceMs = g_killGraceMs.load();
    {
        std::lock_guard<std::mutex> lock(children.mutex);
        children.ending = Ending::kTerminating;
        for (const auto& entry : children.running) {
            SignalGroup(entry.first, SIGTERM);
        }
    }
    const bool ended = WaitFor(&AllExited, graceMs);
    std::unique_lock<std::mutex> lock(children.mutex);
    children.ending = Ending::kKilling;
    if (!ended) {
        for (const auto& [pid, name] : children.running) {
            if (!HasExited(pid)) {
                LogSigKill(name.c_str());
                SignalGroup(pid, SIGKILL);
            }
        }
        lock.unlock();
        WaitFor(&AllExited, graceMs);
        lock.lock();
    }
    // What the leaders leave of their groups has had the leaders' grace.
    for (const auto& entry : children.running) {
        SignalGroup(entry.first, SIGKILL);
    }
}

void SetChildKillGraceForTest(int milliseconds) { g_killGraceMs.store(milliseconds); }

void ResumeCommandsForTest() {
    Children& children = Tracked();
    std::lock_guard<std::mutex> lock(children.mutex);
    children.ending = Ending::kNo;
}

int RunCommandWithTimeoutPYR(const char* path, char** argv, char* output, int* outputLength, char* error,
                             int* errorLength, const char* input, int inputLength, int timeoutSeconds) {
    const char* name = path != nullptr ? path : "(null)";
    Pipes pipes;
    if (!MakePipes(pipes)) {
        return 0;
    }
    for (int i = 0; argv != nullptr && i < 10 && argv[i] != nullptr; ++i) {
        PYR_LOG(5).subcomp("agg-service").put("%s: args[%d](%s)", "RunCommandWithTimeoutPYR", i, argv[i]);
    }

    const int childFds[3] = {pipes.in[0], pipes.out[1], pipes.err[1]};
    pid_t pid = -1;
    TrackedChildStart start;
    int status = QrkuserCompat_ForkExec(path, argv, nullptr, -1, childFds, 3, -1, -1, 0, &pid);
    if (status != 0) {
        PYR_LOG(3).subcomp("agg-service").put("Failed to fork child process (%s), status: %d\n", name, status);
        if (output != nullptr && outputLength != nullptr && status == QRKUSER_STATUS_NO_MEMORY) {
            ReportNoMemory(output, outputLength);
        }
        return 0;
    }
    start.Started(pid, name);
    pipes.CloseChildEnds();
    PYR_LOG(5).subcomp("agg-service").put("Forked child %s: %d\n", name, static_cast<int>(pid));

    const bool keepOutput = output != nullptr && outputLength != nullptr;
    const bool keepError = error != nullptr && errorLength != nullptr;
    Streams s(name, pipes, input, inputLength, output, outputLength, error, errorLength);
    if (keepOutput) {
        *outputLength = 0;
    }
    if (s.pendingLength == 0) {
        CloseFd(s.inFd);
    }
    s.inBlocking = s.inFd >= 0 && !SetNonBlocking(s.inFd);
    if (s.outFd >= 0 && !SetNonBlocking(s.outFd) && keepOutput && timeoutSeconds > 0) {
        PYR_LOG(3)
            .subcomp("agg-service")
            .put("Use blocking read to read from child %s: %s", name, std::strerror(errno));
    }
    if (s.errFd >= 0) {
        SetNonBlocking(s.errFd);
    }

    bool stuck;
    {
        SigPipeBlocker sigPipeBlocker;
        stuck = Exchange(s, timeoutSeconds);
    }
    if (stuck) {
        PYR_LOG(3).subcomp("agg-service").put("Kill stuck child process %s.", name);
    }
    CloseFd(s.inFd);
    if (keepError) {
        *errorLength = s.errorStored;
    }
    if (stuck) {
        EndChild(name, pid);
    }
    Reap(name, pid);
    return 1;
}

int RunCommandWithTimeout(const char* path, char** argv, char* output, int* outputLength, char* error, int* errorLength,
                          const char* input, int inputLength) {
    return RunCommandWithTimeoutPYR(path, argv, output, outputLength, error, errorLength, input, inputLength, 0);
}

}  // namespace pyr
