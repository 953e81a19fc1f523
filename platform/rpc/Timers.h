#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace pyr {

class ManualClock;

namespace detail {
class TimerState;
}

// Runs functions later, on the threads that run the provider, in the order they were posted.
class Dispatcher {
public:
    explicit Dispatcher(boost::asio::io_context& io) : io_(io) {}
    void Post(const boost::function<void()>& function);
    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context& io_;
};

enum class TimerOptions { Default = 0 };

// The handle of a scheduled function. Dropping the last reference cancels it, as Cancel does.
class Timer {
public:
    explicit Timer(std::shared_ptr<detail::TimerState> state);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void Cancel();
    bool IsCancelled() const;
    // A one-shot timer that ran; a repeating one never fires out.
    bool HasFired() const;

private:
    std::shared_ptr<detail::TimerState> state_;
};
using TimerPtr = boost::shared_ptr<Timer>;

// Timers of one provider: the function runs later on a provider thread, never inside Schedule. A one-shot
// timer drops its function once it ran; a cancelled timer drops it at once.
class TimerFactory {
public:
    // clock: null for the steady clock; a manual clock makes time move only when a test advances it.
    TimerFactory(boost::asio::io_context& io, std::shared_ptr<ManualClock> clock);

    TimerPtr Schedule(int64_t nanoseconds, const boost::function<void()>& function);
    TimerPtr Schedule(std::chrono::nanoseconds delay, const boost::function<void()>& function) {
        return Schedule(static_cast<int64_t>(delay.count()), function);
    }
    TimerPtr ScheduleRepeated(int64_t nanoseconds, const boost::function<void()>& function,
                              TimerOptions options = TimerOptions::Default);
    TimerPtr ScheduleRepeated(std::chrono::nanoseconds period, const boost::function<void()>& function,
                              TimerOptions options = TimerOptions::Default) {
        return ScheduleRepeated(static_cast<int64_t>(period.count()), function, options);
    }

    // Nanoseconds on this factory's clock (steady or manual).
    int64_t Now() const;
    const std::shared_ptr<ManualClock>& manualClock() const { return clock_; }
    // Cancels every timer of this factory (the provider's shutdown): pending functions are dropped unrun.
    void CancelAll();

private:
    TimerPtr Start(int64_t nanoseconds, int64_t period, const boost::function<void()>& function);

    boost::asio::io_context& io_;
    std::shared_ptr<ManualClock> clock_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<detail::TimerState>> states_;
    size_t pruneAt_ = 64;
};

// A clock that only moves when told to. Due timers are posted to their provider (never run inside Advance);
// several providers may share one clock.
class ManualClock {
public:
    ManualClock() = default;
    int64_t Now() const;
    void Advance(int64_t nanoseconds);
    void Advance(std::chrono::nanoseconds delta) { Advance(static_cast<int64_t>(delta.count())); }
    // Pending (not yet due, not cancelled) timers.
    size_t PendingCount() const;

private:
    friend class TimerFactory;
    friend class detail::TimerState;
    void Add(int64_t due, const std::shared_ptr<detail::TimerState>& state);
    void Remove(detail::TimerState* state);

    mutable std::mutex mutex_;
    int64_t now_ = 0;
    std::multimap<int64_t, std::weak_ptr<detail::TimerState>> timers_;
};

}  // namespace pyr
