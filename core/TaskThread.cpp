/*
 * Runs tasks on one worker thread, fed through a queue that the inherited mutex_ guards. AddTask
 * pushes and signals; Run takes the whole queue in one exchange and runs that batch unlocked, so
 * callers are not held up by a running task. Stop sets a flag that Run reads only when the queue
 * is empty, and does not wait for the thread.
 */
#include "core/TaskThread.h"

#include <cxxabi.h>

#include <memory>

#include "base/Logger.h"

namespace pyr {
namespace {

// Releases a raw pthread mutex on every path out of a scope.
class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~MutexGuard() { pthread_mutex_unlock(&mutex_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    pthread_mutex_t& mutex_;
};

}  // namespace

// Joinable and without a target, so Start runs this object's own Run.
TaskThread::TaskThread() : Thread(true, nullptr, 0), stop_(0), queue_(new std::deque<Runnable*>()) {}

// Deletes tasks that never ran. Nothing here or in the base joins, so Run must have ended before.
TaskThread::~TaskThread() {
    MutexGuard guard(mutex_);
    for (Runnable* task : *queue_) {
        delete task;
    }
    delete queue_;
    queue_ = nullptr;
}

void TaskThread::AddTask(Runnable* task) {
    void* self = this;
    if (task == nullptr) {
        PYR_LOG(2).subcomp("agg-service").tag("errorCode:QEN10044").put("TaskThread [%p] got null task\n", self);
        return;
    }
    bool accepted = false;
    {
        MutexGuard guard(mutex_);
        if (stop_ == 0) {
            try {
                queue_->push_back(task);
            } catch (...) {
                // The caller gave the task away with the call, so it is freed here before the
                // failure goes on.
                delete task;
                throw;
            }
            accepted = true;
            Signal();
            PYR_LOG(5).subcomp("agg-service").put("TaskThread [%p] got task [%p]\n", self, static_cast<void*>(task));
        } else {
            PYR_LOG(5).subcomp("agg-service").put("TaskThread already stopped and it should not accept task anymore\n");
        }
    }
    if (!accepted) {
        // Deleted after the mutex is released, so the task's destructor does not run under it.
        delete task;
    }
}

void TaskThread::Stop() {
    MutexGuard guard(mutex_);
    stop_ = 1;
    Signal();
    PYR_LOG(5).subcomp("agg-service").put("TaskThread [%p] is requested to stop\n", static_cast<void*>(this));
}

int TaskThread::Run() {
    void* self = this;
    PYR_LOG(5).subcomp("agg-service").put("TaskThread [%p] starts processing tasks\n", self);
    // Two deques take turns, one filled by AddTask and one drained here, so an exchange under the
    // mutex allocates no new deque object.
    std::unique_ptr<std::deque<Runnable*>> spare(new std::deque<Runnable*>());

    // The mutex is taken and released by hand: when Wait throws, the mutex stays held and Cleanup (run by the
    // start routine) releases it, exactly once.
    for (;;) {
        pthread_mutex_lock(&mutex_);
        SetRunHoldsMutex(true);
        while (queue_->empty()) {
            if (stop_ != 0) {
                SetRunHoldsMutex(false);
                pthread_mutex_unlock(&mutex_);
                spare.reset();
                PYR_LOG(5).subcomp("agg-service").put("TaskThread [%p] stopped processing tasks\n", self);
                return 0;
            }
            // Waits without a deadline and gives up the mutex meanwhile. The loop tests the queue
            // again, as a wake-up may come without a task.
            Wait(0);
        }
        // Tasks added while a batch of three runs go into the other deque and form the next batch,
        // which keeps the order.
        std::unique_ptr<std::deque<Runnable*>> taken(queue_);
        queue_ = spare.release();
        SetRunHoldsMutex(false);
        pthread_mutex_unlock(&mutex_);

        while (!taken->empty()) {
            Runnable* task = taken->front();
            taken->pop_front();
            void* taskAddress = task;
            PYR_LOG(5).subcomp("agg-service").put("TaskThread [%p] is going to run task [%p]\n", self, taskAddress);
            try {
                // A thread cancellation passes through here as a forced unwind and must be
                // rethrown, or the C library aborts the process. Other exceptions cost only this
                // task.
                task->Run();
            } catch (abi::__forced_unwind&) {
                delete task;
                throw;
            } catch (...) {
                PYR_LOG(2)
                    .subcomp("agg-service")
                    .tag("errorCode:QEN10070")
                    .put("TaskThread [%p] : task [%p] threw exception\n", self, taskAddress);
            }
            PYR_LOG(5).subcomp("agg-service").put("TaskThread [%p] is deleting task [%p]\n", self, taskAddress);
            delete task;
        }
        spare = std::move(taken);
    }
}

}  // namespace pyr
