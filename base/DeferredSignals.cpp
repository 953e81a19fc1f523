#include "base/DeferredSignals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace pyr {
namespace {

std::atomic<int> g_writeFd{-1};
std::mutex g_mutex;
std::map<int, std::function<void()>>& Works() {
    static auto* works = new std::map<int, std::function<void()>>();
    return *works;
}

void Worker(int readFd) {
    for (;;) {
        unsigned char signo = 0;
        ssize_t n = ::read(readFd, &signo, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            auto it = Works().find(signo);
            if (it != Works().end()) {
                work = it->second;
            }
        }
        if (work) {
            work();
        }
    }
}

}  // namespace

void DeferredSignals::Notify(int signo) noexcept {
    int fd = g_writeFd.load();
    if (fd < 0) {
        return;
    }
    int savedErrno = errno;
    unsigned char byte = static_cast<unsigned char>(signo);
    (void)!::write(fd, &byte, 1);
    errno = savedErrno;
}

void DeferredSignals::Register(int signo, std::function<void()> work) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Works()[signo] = std::move(work);
    if (g_writeFd.load() >= 0) {
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    // A full pipe drops the notice rather than blocking the interrupted thread.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    // The worker blocks every signal, so that process-directed ones such as SIGTERM always reach a thread that
    // handles or waits for them rather than this one's default action.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread(Worker, fds[0]).detach();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    g_writeFd.store(fds[1]);
}

}  // namespace pyr
