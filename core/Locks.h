#pragma once

#include <pthread.h>

#include <exception>
#include <string>

namespace Locks {

// A failed pthread mutex call, with the error number it returned.
class LockException : public std::exception {
public:
    explicit LockException(int code);
    ~LockException() override;
    const char* what() const noexcept override;

    int code;
    std::string message;
};

// A process-private, non-recursive mutex. Many are globals built by static initialisers, so it stays trivial.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock();
    // The underlying mutex, for tests that need to provoke a failing unlock.
    pthread_mutex_t* NativeHandle() { return &mutex_; }

private:
    friend class ScopedLock;
    pthread_mutex_t mutex_;
};

// Holds a Mutex for its scope. The release never throws: a failure is reported on standard error.
class ScopedLock {
public:
    explicit ScopedLock(Mutex& mutex);
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Mutex* mutex_;
};

}  // namespace Locks
