#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pyr {

// Hands log lines to one writer thread, in the order they came, so that a caller never waits for the sink: while
// the sink stalls, the queue holds what its bounds allow and drops the rest, counting it, and once the sink has
// taken everything queued the writer hands it one record that reports the count. The writer thread starts with the
// first line and runs with every signal blocked, so a stop signal never cuts a line short. A child of fork() has
// no writer, so it must not write before it execs (the daemon's children exec at once).
//
// Owned for the whole process by the logging unit (never destroyed there, as a writer stuck in a stalled sink can
// never be joined); tests destroy theirs once their emitter returns.
class LogQueue {
public:
    using Emitter = std::function<void(int priority, const std::string& line)>;
    // Fills the record that reports `dropped` lost lines; false to report nothing.
    using DropReport = std::function<bool(unsigned long long dropped, int& priority, std::string& line)>;
    // A line is queued only while fewer than `records` lines are held and the bytes of the held lines, its own
    // included, stay within `bytes`; the line being written counts as held until the sink has taken it.
    struct Bounds {
        size_t records;
        size_t bytes;
    };

    LogQueue(Emitter emit, DropReport report, Bounds bounds);
    ~LogQueue();
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // Never waits for the sink while the writer runs. When no writer thread could be started the line is written
    // at once. After Stop: written at once when Stop drained the queue (the sink was taking lines then and no writer
    // is inside it any more), else dropped and counted, since waiting on a stalled sink would keep the process from
    // ending.
    void Write(int priority, std::string line);

    // Waits up to `bound` for the writer to hand every queued line (and the drop report) to the sink, then stops
    // it; true when it did. A later call returns the first one's answer at once.
    bool Stop(std::chrono::steady_clock::duration bound);

    // Lines dropped and not reported yet.
    unsigned long long Dropped() const;

private:
    struct Record {
        int priority;
        std::string line;
    };

    bool StartWriter();
    void RunWriter();

    const Emitter emit_;
    const DropReport report_;
    const Bounds bounds_;

    mutable std::mutex mutex_;
    std::condition_variable work_;  // a line queued, or the stop
    std::condition_variable idle_;  // the queue emptied and the writer is out of the sink
    std::deque<Record> queued_;
    size_t heldRecords_ = 0;
    size_t heldBytes_ = 0;
    unsigned long long dropped_ = 0;
    bool writing_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
    bool drainedAtStop_ = false;
    std::thread writer_;
};

}  // namespace pyr
