#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>

#include "core/Exception.h"

namespace pyr {

// A unit of work run by a thread.
class Runnable {
public:
    virtual int Run() = 0;
    // Called on the running thread when Run is left by cancellation or an exception.
    virtual void Cleanup() {}
    virtual ~Runnable() = default;
};

// A POSIX thread that runs one Runnable: its target, or its own Run when it has none. Every thread started here
// blocks SIGINT, SIGTERM and SIGABRT, so that process-directed stop signals reach the main thread.
class Thread : public Runnable {
public:
    // Stack sizes up to 131072 bytes keep the system default.
    Thread(bool joinable, Runnable* target, size_t stackSize);
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    int Run() override;
    // Releases the thread's mutex when the running loop holds it (see RunHoldsMutex).
    void Cleanup() override;
    // Frees the handle and the target; never joins or cancels.
    ~Thread() override;
    // The low 32 bits of the pthread_t, or all bits set before Start.
    virtual unsigned int GetId();
    virtual void Join();
    // With the thread's mutex held: 0 when `seconds` (non-zero) passed without a signal, else 1.
    virtual int Wait(int seconds);
    virtual void Signal();
    virtual void Start();
    virtual void Cancel();

protected:
    // The run loop of a subclass raises this while it holds mutex_, so that Cleanup releases it exactly once.
    void SetRunHoldsMutex(bool held) { runHoldsMutex_ = held; }

    Runnable* target_;
    pthread_t* handle_;
    pthread_attr_t attributes_;
    pthread_cond_t condition_;
    pthread_mutex_t mutex_;

private:
    bool runHoldsMutex_ = false;
};

}  // namespace pyr
