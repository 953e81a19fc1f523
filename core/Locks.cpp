/*
 * Wraps a pthread mutex so that a failed initialisation or lock throws with its error number,
 * while the end of a scope releases it and only reports a failure.
 */
#include "core/Locks.h"

#include <cstdio>
#include <cstring>

namespace Locks {

LockException::LockException(int code) : code(code), message(std::string("LockException: ") + std::strerror(code)) {}

LockException::~LockException() = default;

const char* LockException::what() const noexcept { return message.c_str(); }

Mutex::Mutex() {
    // The pthread calls return the error number instead of setting errno, so rc goes straight into
    // the exception.
    int rc = pthread_mutex_init(&mutex_, nullptr);
    if (rc != 0) {
        throw LockException(rc);
    }
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

void Mutex::Lock() {
    int rc = pthread_mutex_lock(&mutex_);
    if (rc != 0) {
        throw LockException(rc);
    }
}

ScopedLock::ScopedLock(Mutex& mutex) : mutex_(&mutex) { mutex_->Lock(); }

ScopedLock::~ScopedLock() {
    int rc = pthread_mutex_unlock(&mutex_->mutex_);
    if (rc == 0) {
        return;
    }
    try {
        LockException error(rc);
        std::fprintf(stderr, "failed to mutex unlock: %s\n", error.what());
    } catch (...) {
        // Building the text may allocate; a destructor must not throw.
    }
}

}  // namespace Locks
