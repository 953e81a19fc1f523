#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace pyr {

// Runs posted jobs one after another, in the order posted, on a thread of its own that starts with the first job.
// No lock of the queue is held while a job runs, so a job may post further jobs. A job that throws is reported to
// the failure hook and the next job runs.
class SerialJobQueue {
public:
    // Told the exception's text, or null for an exception of no standard type.
    using FailureHook = std::function<void(const char* what)>;

    explicit SerialJobQueue(FailureHook onFailure);
    // Stops with a zero bound: a job still running, and those queued behind it, end on the thread left behind.
    ~SerialJobQueue();
    SerialJobQueue(const SerialJobQueue&) = delete;
    SerialJobQueue& operator=(const SerialJobQueue&) = delete;

    // False, and the job dropped unrun, once Stop was called.
    bool Post(std::function<void()> job);
    // Takes no more jobs; those queued still run. True when the thread was idle or ended within the bound;
    // otherwise it is left to end by itself.
    bool Stop(std::chrono::milliseconds bound);
    // Returns once every job posted before the call, and every job those posted, has ended.
    void WaitUntilIdleForTest();

private:
    struct State;
    static void Run(const std::shared_ptr<State>& state);

    // Shared with the thread, which may outlive the queue after a bounded stop.
    std::shared_ptr<State> state_;
    std::thread thread_;  // under the state's mutex
};

}  // namespace pyr
