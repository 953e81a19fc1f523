#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <deque>
#include <string>

#include "core/MetricCounters.h"
#include "platform/base/RefCounted.h"

namespace pyr {

class AsioPyrProvider;

// One unit of work and the steady-clock time it was queued at.
class WorkItem {
public:
    virtual ~WorkItem() = default;
    virtual void Run() = 0;
    uint64_t enqueueTimeNs = 0;
};

// A named pool of workers taking items from one queue, with six metrics in a registry.
class WorkGroup : public RefCounted<WorkGroup, IRefCountable> {
public:
    WorkGroup(const std::string& name, metrics::MetricRegistry* registry);
    ~WorkGroup() override;

    void Start(uint32_t count);
    // Runs what is still queued, then joins the workers. From one of its own workers it only stops them.
    void Stop();
    // Stamps the item, queues it and wakes one worker.
    void Enqueue(const boost::shared_ptr<WorkItem>& item);

    const std::string& name() const { return name_; }
    uint32_t threadCount() const { return threadCount_; }
    uint32_t running() const;
    uint32_t idleWorkers() const { return idleWorkers_.load(); }
    size_t queued() const;

private:
    void WorkerLoop();

    std::string name_;
    uint32_t threadCount_ = 0;
    uint32_t running_ = 0;
    std::atomic<uint32_t> idleWorkers_{0};
    std::deque<boost::shared_ptr<WorkItem>> queue_;
    mutable boost::mutex mutex_;
    boost::condition_variable_any condition_;
    boost::thread_group threads_;
    metrics::Metric<metrics::UnitCounter> queueLength_;
    metrics::Metric<metrics::FrequencyCounter> enqueueFreq_;
    metrics::Metric<metrics::FrequencyCounter> dequeueFreq_;
    metrics::Metric<metrics::LatencyCounter> queuedTime_;
    metrics::Metric<metrics::LatencyCounter> processingTime_;
    metrics::Metric<metrics::UnitCounter> idleCount_;
};

// The process-wide "framework" group.
extern pyr::intrusive_ptr<WorkGroup> frameworkWorkGroup;
// Creates "framework" on the provider's registry with 10 workers, replacing (and so stopping) a previous one.
void InitFrameworkWorkGroup(AsioPyrProvider* provider);

}  // namespace pyr
