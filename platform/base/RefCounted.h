#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <cstdint>

namespace pyr {

// Intrusive reference count shared by call handles, stream writers, calls, metric values and work groups.
class IRefCountable {
public:
    virtual ~IRefCountable() = default;
    virtual void AddRef() const = 0;
    virtual void Release() const = 0;
};

template <class T, class I>
class RefCounted : public I {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) : I() {}
    RefCounted& operator=(const RefCounted&) { return *this; }

    void AddRef() const override { count_.fetch_add(1, std::memory_order_relaxed); }
    void Release() const override {
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer does not model fences; acq_rel on the decrement orders the same accesses.
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
#else
        if (count_.fetch_sub(1, std::memory_order_release) == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            delete this;
        }
#endif
    }
    uint32_t RefCount() const { return count_.load(std::memory_order_relaxed); }

private:
    mutable std::atomic<uint32_t> count_{0};
};

inline void intrusive_ptr_add_ref(const IRefCountable* p) { p->AddRef(); }
inline void intrusive_ptr_release(const IRefCountable* p) { p->Release(); }

template <class T>
using intrusive_ptr = boost::intrusive_ptr<T>;

}  // namespace pyr
