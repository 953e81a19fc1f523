// librdkafka runs its threads and locks through glibc's C11 threads, which call the pthread implementation
// internally where ThreadSanitizer's interceptors do not see it: its threads would run without the sanitizer's
// state (and crash in its allocator) and its locks would order nothing. Under ThreadSanitizer the test programs
// that link librdkafka define these functions over the public pthread calls, which the sanitizer intercepts;
// the dynamic linker binds librdkafka's references to them. Reports with librdkafka's code in a stack are
// suppressed: its atomics are not instrumented, so the sanitizer cannot see how it hands memory between its
// threads. Our code's accesses among our own threads stay checked (the callbacks, which run inside the
// library's poll, are guarded by the client lock by construction).
#if defined(__SANITIZE_THREAD__)
#define PYR_C11_THREADS_FOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PYR_C11_THREADS_FOR_TSAN 1
#endif
#endif

#ifdef PYR_C11_THREADS_FOR_TSAN

#include <pthread.h>
#include <threads.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace {

static_assert(sizeof(mtx_t) >= sizeof(pthread_mutex_t), "mtx_t holds a pthread mutex");
static_assert(sizeof(cnd_t) >= sizeof(pthread_cond_t), "cnd_t holds a pthread condition");
static_assert(sizeof(once_flag) >= sizeof(pthread_once_t), "once_flag holds a pthread once");

int Result(int rc) {
    switch (rc) {
        case 0:
            return thrd_success;
        case ENOMEM:
            return thrd_nomem;
        case EBUSY:
            return thrd_busy;
        case ETIMEDOUT:
            return thrd_timedout;
        default:
            return thrd_error;
    }
}

struct Start {
    thrd_start_t function;
    void* argument;
};

void* Run(void* start) {
    const Start copy = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    return reinterpret_cast<void*>(static_cast<intptr_t>(copy.function(copy.argument)));
}

pthread_mutex_t* Mutex(mtx_t* mutex) { return reinterpret_cast<pthread_mutex_t*>(mutex); }
pthread_cond_t* Condition(cnd_t* condition) { return reinterpret_cast<pthread_cond_t*>(condition); }

}  // namespace

extern "C" {

int thrd_create(thrd_t* thread, thrd_start_t function, void* argument) {
    Start* start = new (std::nothrow) Start{function, argument};
    if (start == nullptr) {
        return thrd_nomem;
    }
    const int rc = pthread_create(thread, nullptr, &Run, start);
    if (rc != 0) {
        delete start;
    }
    return Result(rc);
}

int thrd_join(thrd_t thread, int* result) {
    void* value = nullptr;
    const int rc = pthread_join(thread, &value);
    if (rc == 0 && result != nullptr) {
        *result = static_cast<int>(reinterpret_cast<intptr_t>(value));
    }
    return Result(rc);
}

int mtx_init(mtx_t* mutex, int type) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    if ((type & mtx_recursive) != 0) {
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    }
    const int rc = pthread_mutex_init(Mutex(mutex), &attributes);
    pthread_mutexattr_destroy(&attributes);
    return Result(rc);
}

int mtx_lock(mtx_t* mutex) { return Result(pthread_mutex_lock(Mutex(mutex))); }
int mtx_trylock(mtx_t* mutex) { return Result(pthread_mutex_trylock(Mutex(mutex))); }
int mtx_timedlock(mtx_t* mutex, const struct timespec* deadline) {
    return Result(pthread_mutex_timedlock(Mutex(mutex), deadline));
}
int mtx_unlock(mtx_t* mutex) { return Result(pthread_mutex_unlock(Mutex(mutex))); }
void mtx_destroy(mtx_t* mutex) { pthread_mutex_destroy(Mutex(mutex)); }

int cnd_init(cnd_t* condition) { return Result(pthread_cond_init(Condition(condition), nullptr)); }
int cnd_signal(cnd_t* condition) { return Result(pthread_cond_signal(Condition(condition))); }
int cnd_broadcast(cnd_t* condition) { return Result(pthread_cond_broadcast(Condition(condition))); }
int cnd_wait(cnd_t* condition, mtx_t* mutex) { return Result(pthread_cond_wait(Condition(condition), Mutex(mutex))); }
int cnd_timedwait(cnd_t* condition, mtx_t* mutex, const struct timespec* deadline) {
    return Result(pthread_cond_timedwait(Condition(condition), Mutex(mutex), deadline));
}
void cnd_destroy(cnd_t* condition) { pthread_cond_destroy(Condition(condition)); }

void call_once(once_flag* flag, void (*function)(void)) {
    pthread_once(reinterpret_cast<pthread_once_t*>(flag), function);
}

const char* __tsan_default_suppressions() { return "race:librdkafka.so.1\n"; }

}  // extern "C"

#endif
