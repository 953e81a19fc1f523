/*
 * Wraps a pthread with its mutex and condition variable and turns failed create, join, cancel,
 * wait and signal calls into an Exception. Start passes the target, or the object itself, to
 * ThreadStartRoutine, which calls Run, and Cleanup if Run is left by an unwind. handle_ is null
 * until Start succeeds, and the other calls use that to tell whether there is a thread.
 */
#include "core/Thread.h"

#include <cxxabi.h>
#include <sys/time.h>

#include <cerrno>
#include <csignal>

namespace pyr {
namespace {

constexpr size_t kDefaultStackLimit = 131072;

extern "C" void* ThreadStartRoutine(void* argument) {
    auto* runnable = static_cast<Runnable*>(argument);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    // Deferred cancellation acts only at cancellation points such as pthread_cond_wait.
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);

    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGABRT);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    try {
        runnable->Run();
    } catch (abi::__forced_unwind&) {
        runnable->Cleanup();
        throw;
    } catch (...) {
        runnable->Cleanup();
        throw;
    }
    return nullptr;
}

}  // namespace

Thread::Thread(bool joinable, Runnable* target, size_t stackSize) : target_(target), handle_(nullptr) {
    pthread_attr_init(&attributes_);
    pthread_attr_setdetachstate(&attributes_, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    if (stackSize > kDefaultStackLimit) {
        pthread_attr_setstacksize(&attributes_, stackSize);
    }
    pthread_cond_init(&condition_, nullptr);
    pthread_mutex_init(&mutex_, nullptr);
}

Thread::~Thread() {
    delete handle_;
    // The target is owned: it must come from new and be deleted nowhere else.
    delete target_;
    pthread_mutex_destroy(&mutex_);
    pthread_cond_destroy(&condition_);
    pthread_attr_destroy(&attributes_);
}

int Thread::Run() { return 0; }

// A cancelled or failed condition wait holds the mutex again, so the unwinding thread is the one
// to unlock it. Clearing the flag makes a second call harmless.
void Thread::Cleanup() {
    if (runHoldsMutex_) {
        runHoldsMutex_ = false;
        pthread_mutex_unlock(&mutex_);
    }
}

unsigned int Thread::GetId() {
    if (handle_ == nullptr) {
        return 0xFFFFFFFFu;
    }
    // For example 0x7F12A4B6C700 gives 0xA4B6C700.
    return static_cast<unsigned int>(static_cast<unsigned long>(*handle_) & 0xFFFFFFFFul);
}

void Thread::Start() {
    // Join leaves handle_ set, so one object starts one thread at most.
    if (handle_ != nullptr) {
        throw Exception("thread has been started", 0);
    }
    handle_ = new pthread_t();
    // Typed as Runnable* because the start routine casts the void* back to exactly that.
    Runnable* runnable = target_ != nullptr ? target_ : this;
    int rc = pthread_create(handle_, &attributes_, ThreadStartRoutine, runnable);
    if (rc != 0) {
        // No thread exists: a later Start may try again, and Join must not wait on a handle never set.
        delete handle_;
        handle_ = nullptr;
        throw Exception("pthread_create", rc);
    }
}

void Thread::Join() {
    if (handle_ == nullptr) {
        throw Exception("Thread not started yet", 0);
    }
    int rc = pthread_join(*handle_, nullptr);
    if (rc != 0) {
        throw Exception("pthread_join", rc);
    }
}

void Thread::Cancel() {
    if (handle_ == nullptr) {
        throw Exception("Thread not started yet", 0);
    }
    int rc = pthread_cancel(*handle_);
    if (rc != 0) {
        throw Exception("pthread_cancel", rc);
    }
}

int Thread::Wait(int seconds) {
    int rc = 0;
    if (seconds != 0) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        struct timespec deadline;
        // The deadline is absolute: at 100 s and 250000 us, 5 seconds give 105 s and 250000000 ns.
        // The microseconds stay below a million, so no carry is needed.
        deadline.tv_sec = now.tv_sec + seconds;
        deadline.tv_nsec = now.tv_usec * 1000L;
        rc = pthread_cond_timedwait(&condition_, &mutex_, &deadline);
        if (rc == ETIMEDOUT) {
            return 0;
        }
    } else {
        rc = pthread_cond_wait(&condition_, &mutex_);
    }
    if (rc != 0) {
        throw Exception("pthread_cond_wait", rc);
    }
    // Also returned for a spurious wake-up, so callers must test their condition again.
    return 1;
}

// A signal with nobody waiting is lost; the waiter must check shared state under the mutex before
// it waits.
void Thread::Signal() {
    int rc = pthread_cond_signal(&condition_);
    if (rc != 0) {
        throw Exception("pthread_cond_signal", rc);
    }
}

}  // namespace pyr
