#pragma once

#include <cstdint>
#include <deque>

#include "core/Thread.h"

namespace pyr {

// A joinable thread that runs queued tasks one after another, in the order added. It owns every task it is given
// and deletes each once it ran (or, after Stop, without running it).
class TaskThread : public Thread {
public:
    TaskThread();
    ~TaskThread() override;

    // The task loop: runs until Stop was called and the queue has drained.
    int Run() override;
    // Stands in for Cancel: the loop ends by itself once the tasks queued so far have run.
    void Cancel() override { Stop(); }
    virtual void Stop();
    void AddTask(Runnable* task);

private:
    uint32_t stop_;
    std::deque<Runnable*>* queue_;
};

}  // namespace pyr
