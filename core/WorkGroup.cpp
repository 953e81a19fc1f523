/*
 * Runs queued work items on a fixed set of threads and measures them. Enqueue appends an item
 * under the mutex and wakes a worker; WorkerLoop takes items from the front, runs them with the
 * mutex released and sleeps on the condition while the queue is empty. The same mutex guards the
 * running flag, which Start raises and Stop clears to let the workers leave.
 */
#include "core/WorkGroup.h"

#include <chrono>
#include <exception>

#include "base/Logger.h"
#include "platform/rpc/AsioPyrProvider.h"

namespace pyr {

pyr::intrusive_ptr<WorkGroup> frameworkWorkGroup;

namespace {
uint64_t SteadyNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
}  // namespace

WorkGroup::WorkGroup(const std::string& name, metrics::MetricRegistry* registry)
    : name_(name),
      queueLength_(*registry, "work_group/queue/length"),
      enqueueFreq_(*registry, "work_group/queue/enqueue_freq"),
      dequeueFreq_(*registry, "work_group/queue/dequeue_freq"),
      queuedTime_(*registry, "work_group/item/queued_time"),
      processingTime_(*registry, "work_group/item/processing_time"),
      idleCount_(*registry, "work_group/thread/idle_count") {}

WorkGroup::~WorkGroup() { Stop(); }

void WorkGroup::Start(uint32_t count) {
    {
        // The flag goes up before the threads are created: a worker that found it 0 with an empty
        // queue would return at once.
        boost::mutex::scoped_lock lock(mutex_);
        threadCount_ = count;
        running_ = 1;
    }
    for (uint32_t i = 0; i < count; ++i) threads_.create_thread([this]() { WorkerLoop(); });
}

void WorkGroup::Stop() {
    {
        boost::mutex::scoped_lock lock(mutex_);
        running_ = 0;
        condition_.notify_all();
    }
    // A thread cannot join itself, so a Stop called from an item's Run leaves after clearing the
    // flag and waking the others.
    if (threads_.is_this_thread_in()) {
        PYR_LOG(2)
            .tag("errorCode:PYR1051")
            .put("WorkGroup %s: Stop from one of its own workers; not joining", name_.c_str());
        return;
    }
    threads_.join_all();
}

uint32_t WorkGroup::running() const {
    boost::mutex::scoped_lock lock(mutex_);
    return running_;
}

size_t WorkGroup::queued() const {
    boost::mutex::scoped_lock lock(mutex_);
    return queue_.size();
}

void WorkGroup::Enqueue(const boost::shared_ptr<WorkItem>& item) {
    if (!item) return;
    item->enqueueTimeNs = SteadyNs();
    boost::mutex::scoped_lock lock(mutex_);
    queue_.push_back(item);
    ++*queueLength_;
    enqueueFreq_->Increment();
    condition_.notify_one();
}

void WorkGroup::WorkerLoop() {
    boost::mutex::scoped_lock lock(mutex_);
    for (;;) {
        while (!queue_.empty()) {
            boost::shared_ptr<WorkItem> item = queue_.front();
            queue_.pop_front();
            uint64_t start = SteadyNs();
            queueLength_->Decrement();
            dequeueFreq_->Increment();
            // Nanoseconds to microseconds: an item queued at 1,000,000 and taken at 3,500,000
            // gives a sample of 2,500.
            queuedTime_->AddSample((start - item->enqueueTimeNs) / 1000);
            // With the mutex released, several workers run items side by side, and Run may itself
            // call Enqueue.
            lock.unlock();
            // An exception leaving the thread function would end the process, so it is logged here
            // and the worker goes on.
            try {
                item->Run();
            } catch (const std::exception& e) {
                PYR_LOG(2).tag("errorCode:PYR1050").put("WorkGroup %s: work item failed: %s", name_.c_str(), e.what());
            } catch (...) {
                PYR_LOG(2).tag("errorCode:PYR1050").put("WorkGroup %s: work item failed", name_.c_str());
            }
            processingTime_->AddSample((SteadyNs() - start) / 1000);
            lock.lock();
            item.reset();
        }
        // Tested only once the queue is empty, so items queued before Stop still run.
        if (running_ == 0) return;
        ++idleWorkers_;
        ++*idleCount_;
        // A spurious wakeup does no harm: the loop looks at the queue and the flag again before
        // the next wait.
        condition_.wait(lock);
        --idleWorkers_;
        idleCount_->Decrement();
    }
}

void InitFrameworkWorkGroup(AsioPyrProvider* provider) {
    pyr::intrusive_ptr<WorkGroup> group(new WorkGroup("framework", &provider->metrics()));
    frameworkWorkGroup = group;  // the previous group, if any, is released (stopped and joined) here
    group->Start(10);
}

}  // namespace pyr
