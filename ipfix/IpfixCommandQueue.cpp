/*
 * Passes jobs from the posting threads to one detached worker through a deque guarded by a mutex.
 * Post appends a job and wakes the worker; Run takes the front job, executes it with the mutex
 * released and then signals the same condition variable, on which WaitUntilIdleForTest waits too.
 */
#include "ipfix/IpfixCommandQueue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "aggsvc/AggSvcLog.h"

namespace pyr::ipfix {
namespace {

struct Queue {
    std::mutex mutex;  // a leaf: no job runs under it
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool running = false;
    bool started = false;
};

// Never destroyed: its thread may still wait on a command while the process exits.
Queue& TheQueue() {
    static Queue* queue = new Queue();
    return *queue;
}

void Run(Queue& queue) {
    std::unique_lock<std::mutex> lock(queue.mutex);
    for (;;) {
        queue.changed.wait(lock, [&] { return !queue.jobs.empty(); });
        std::function<void()> job = std::move(queue.jobs.front());
        queue.jobs.pop_front();
        // Set before the mutex is released, so that an empty deque with a job still executing does
        // not count as idle.
        queue.running = true;
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            AGG_LOG(aggsvc_log::kWarning).put("ipfix:caught std exception %s", e.what());
        } catch (...) {
            AGG_LOG(aggsvc_log::kWarning).put("ipfix:Caught unknown exception");
        }
        // Destroys the job's captures while the mutex is free, since their destructors may run
        // code that posts again, and before the queue can look idle.
        job = nullptr;
        lock.lock();
        queue.running = false;
        queue.changed.notify_all();
    }
}

}  // namespace

void IpfixCommandQueue::Post(std::function<void()> job) {
    Queue& queue = TheQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.jobs.push_back(std::move(job));
    if (!queue.started) {
        std::thread(Run, std::ref(queue)).detach();
        queue.started = true;
    }
    // The worker and idle waiters share this condition variable, so waking just one thread could
    // miss the worker.
    queue.changed.notify_all();
}

void IpfixCommandQueue::WaitUntilIdleForTest() {
    Queue& queue = TheQueue();
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.changed.wait(lock, [&] { return queue.jobs.empty() && !queue.running; });
}

}  // namespace pyr::ipfix
