#pragma once

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <mutex>

namespace pyr {
namespace policy::threading {

// The generator is used under its owner's lock.
struct Lockless {
    struct Guard {
        explicit Guard(Lockless&) {}
    };
};

// The generator takes its own lock.
struct Locked {
    std::mutex mutex;
    struct Guard {
        explicit Guard(Locked& policy) : lock(policy.mutex) {}
        std::lock_guard<std::mutex> lock;
    };
};

}  // namespace policy::threading

namespace uuids {

// Random (version 4) UUIDs.
template <class ThreadingPolicy>
class UuidGenerator {
public:
    boost::uuids::uuid operator()() {
        typename ThreadingPolicy::Guard guard(policy_);
        return generator_();
    }

private:
    ThreadingPolicy policy_;
    boost::uuids::random_generator generator_;
};

}  // namespace uuids
}  // namespace pyr
