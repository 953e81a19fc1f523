/*
 * Hands jobs from any number of callers to one worker thread through a State guarded by its mutex.
 * Post queues a job and starts the thread on first use; Run takes jobs out one at a time and calls
 * them unlocked. Stop only raises a flag, which Run obeys once the queue is empty. The worker
 * holds its own reference to the State, so it can go on after the queue object is gone.
 */
#include "core/SerialJobQueue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace pyr {

struct SerialJobQueue::State {
    explicit State(FailureHook hook) : onFailure(std::move(hook)) {}

    const FailureHook onFailure;
    std::mutex mutex;  // a leaf: no job runs under it
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool running = false;
    bool started = false;
    bool stopping = false;
    bool ended = false;
};

SerialJobQueue::SerialJobQueue(FailureHook onFailure) : state_(std::make_shared<State>(std::move(onFailure))) {}

SerialJobQueue::~SerialJobQueue() { Stop(std::chrono::milliseconds::zero()); }

bool SerialJobQueue::Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) {
        return false;
    }
    state_->jobs.push_back(std::move(job));
    if (!state_->started) {
        thread_ = std::thread(Run, state_);
        state_->started = true;
    }
    state_->changed.notify_all();
    return true;
}

bool SerialJobQueue::Stop(std::chrono::milliseconds bound) {
    std::thread thread;
    bool ended;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        state_->changed.notify_all();
        // An idle thread ends without running a job: joined whatever the bound.
        const bool idle = state_->jobs.empty() && !state_->running;
        // With no thread started nobody would ever set ended, so that case must not wait. wait_for
        // gives up the mutex, which Run needs to finish.
        ended = !state_->started || idle || state_->changed.wait_for(lock, bound, [&] { return state_->ended; });
        // Moved out under the mutex and joined after it: Run must retake the mutex to return. A
        // second Stop finds nothing to join.
        thread = std::move(thread_);
    }
    if (thread.joinable()) {
        if (ended) {
            thread.join();
        } else {
            thread.detach();
        }
    }
    return ended;
}

void SerialJobQueue::WaitUntilIdleForTest() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->jobs.empty() && !state_->running; });
}

void SerialJobQueue::Run(const std::shared_ptr<State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return !state->jobs.empty() || state->stopping; });
        // Jobs are looked at before the end: with two queued at Stop, both still run before ended
        // is set.
        if (state->jobs.empty()) {
            state->ended = true;
            state->changed.notify_all();
            return;
        }
        std::function<void()> job = std::move(state->jobs.front());
        state->jobs.pop_front();
        // Set under the same lock as the pop, so nobody sees an empty queue and no running job
        // while this one is pending.
        state->running = true;
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            state->onFailure(e.what());
        } catch (...) {
            state->onFailure(nullptr);
        }
        // What the job holds is released before the queue reads as idle.
        job = nullptr;
        lock.lock();
        state->running = false;
        state->changed.notify_all();
    }
}

}  // namespace pyr
