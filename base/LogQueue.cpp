#include "base/LogQueue.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <utility>

namespace pyr {

LogQueue::LogQueue(Emitter emit, DropReport report, Bounds bounds)
    : emit_(std::move(emit)), report_(std::move(report)), bounds_(bounds) {}

LogQueue::~LogQueue() {
    Stop(std::chrono::hours(1));
    if (writer_.joinable()) {
        writer_.join();
    }
}

void LogQueue::Write(int priority, std::string line) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_ || (!writer_.joinable() && !StartWriter())) {
        if (stopped_ && !drainedAtStop_) {
            ++dropped_;
            return;
        }
        lock.unlock();
        emit_(priority, line);
        return;
    }
    if (heldRecords_ >= bounds_.records || line.size() > bounds_.bytes - heldBytes_) {
        ++dropped_;
        return;
    }
    ++heldRecords_;
    heldBytes_ += line.size();
    queued_.push_back({priority, std::move(line)});
    if (queued_.size() == 1) {
        work_.notify_one();
    }
}

bool LogQueue::Stop(std::chrono::steady_clock::duration bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) {
        return drainedAtStop_;
    }
    stopping_ = true;
    work_.notify_one();
    drainedAtStop_ = idle_.wait_for(lock, bound, [this] { return queued_.empty() && !writing_; });
    stopped_ = true;
    if (drainedAtStop_ && writer_.joinable()) {
        // It is past its last line and only returns; one still inside a stalled sink is left to the process's end.
        lock.unlock();
        writer_.join();
        return true;
    }
    return drainedAtStop_;
}

unsigned long long LogQueue::Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

// Called with the mutex held.
bool LogQueue::StartWriter() {
    // The thread inherits the mask: a process-directed signal is then taken by a thread that is not inside the
    // sink, whose send it would otherwise interrupt.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        writer_ = std::thread(&LogQueue::RunWriter, this);
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return writer_.joinable();
}

void LogQueue::RunWriter() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return !queued_.empty() || stopping_; });
        if (queued_.empty()) {
            idle_.notify_all();
            return;
        }
        Record record = std::move(queued_.front());
        queued_.pop_front();
        writing_ = true;
        lock.unlock();
        emit_(record.priority, record.line);
        lock.lock();
        --heldRecords_;
        heldBytes_ -= record.line.size();
        if (queued_.empty() && dropped_ > 0) {
            // Reported only once the sink has taken every queued line: the report then follows what it counts.
            unsigned long long dropped = std::exchange(dropped_, 0);
            lock.unlock();
            int priority = 0;
            std::string line;
            if (report_ && report_(dropped, priority, line)) {
                emit_(priority, line);
            }
            lock.lock();
        }
        if (queued_.empty()) {
            writing_ = false;
            idle_.notify_all();
        }
    }
}

}  // namespace pyr
