#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "Eventually.h"

// Waits on a child process, each with a bound: a hung child then fails its test instead of holding up the suite.
namespace pyr::test {

// Reaps the child once it has ended, waiting at most timeoutMs; true with its wait status in *status. A child
// still running when the bound passes is killed and reaped, and the result is false, for the caller to assert.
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

// What is left of the time until `deadline`, in milliseconds (0 once it has passed).
inline int MsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// One read of what a child writes to `fd`, once it is there and before `deadline`: the bytes read, 0 at the end
// of the output, -1 when the deadline passed first (or the read failed).
inline ssize_t ReadBefore(int fd, char* buffer, size_t size, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, MsUntil(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return -1;
        const ssize_t n = read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Appends what a child writes to `fd` until the end of its output; false when timeoutMs passed first.
inline bool ReadToEnd(int fd, std::string* out, int timeoutMs = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ReadBefore(fd, buffer, sizeof buffer, deadline);
        if (n <= 0) return n == 0;
        out->append(buffer, static_cast<size_t>(n));
    }
}

// The lines a child writes to a pipe, which this object owns.
class ChildLines {
public:
    explicit ChildLines(int fd) : fd_(fd) {}
    ~ChildLines() {
        if (fd_ >= 0) close(fd_);
    }
    ChildLines(const ChildLines&) = delete;
    ChildLines& operator=(const ChildLines&) = delete;

    // The next line, without its end; false at the end of the output or when timeoutMs passed first.
    bool Next(std::string* line, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                line->assign(pending_, 0, end);
                pending_.erase(0, end + 1);
                return true;
            }
            char buffer[4096];
            const ssize_t n = fd_ >= 0 ? ReadBefore(fd_, buffer, sizeof buffer, deadline) : 0;
            if (n <= 0) return false;
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }

    // Reads up to a line that begins with `prefix`, within timeoutMs in all.
    bool NextBeginningWith(const std::string& prefix, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string line;
        for (;;) {
            if (!Next(&line, MsUntil(deadline))) return false;
            if (line.compare(0, prefix.size(), prefix) == 0) {
                last_ = line;
                return true;
            }
        }
    }
    // The line NextBeginningWith found last.
    const std::string& Last() const { return last_; }

private:
    int fd_;
    std::string pending_;
    std::string last_;
};

}  // namespace pyr::test
