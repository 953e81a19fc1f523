/*
 * Runs functions on an io_context, timed by asio's steady timer or by a clock moved by hand.
 * TimerFactory builds a TimerState, lists it weakly for CancelAll, arms it and returns the Timer
 * that owns it. When the delay has passed, Fire runs the function and re-arms a repeating timer. A
 * manual clock needs both an Advance to reach the due time and a running io_context to execute
 * what Advance posted.
 */
#include "platform/rpc/Timers.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <vector>

#include "base/Logger.h"
#include "platform/rpc/LibraryLog.h"

namespace pyr {

void Dispatcher::Post(const boost::function<void()>& function) { boost::asio::post(io_, function); }

namespace detail {

// The shared part of a timer: the pending function, guarded by its own mutex. The asio wait and the manual
// clock hold it weakly, so dropping the handle (which owns the only strong reference) cancels the timer.
class TimerState : public std::enable_shared_from_this<TimerState> {
public:
    TimerState(boost::asio::io_context& io, std::shared_ptr<ManualClock> clock, int64_t period,
               const boost::function<void()>& function)
        : io_(io), clock_(std::move(clock)), period_(period), function_(function) {
        if (!clock_) timer_.emplace(io);
    }

    // Sets the next expiry, delay nanoseconds from now. With a manual clock even a delay of 0
    // waits for the next Advance, since nothing else looks for due entries. The state must already
    // be owned by a shared_ptr, so the constructor can't call this.
    void Arm(int64_t delay) {
        std::weak_ptr<TimerState> weak = shared_from_this();
        if (clock_) {
            clock_->Add(clock_->Now() + delay, shared_from_this());
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_ || !timer_) return;
        timer_->expires_after(std::chrono::nanoseconds(delay));
        timer_->async_wait([weak](const boost::system::error_code& error) {
            if (error) return;
            if (std::shared_ptr<TimerState> self = weak.lock()) self->Fire();
        });
    }

    // Posted by the manual clock when due.
    void PostFire() {
        std::weak_ptr<TimerState> weak = shared_from_this();
        boost::asio::post(io_, [weak]() {
            if (std::shared_ptr<TimerState> self = weak.lock()) self->Fire();
        });
    }

    // Runs the function without holding mutex_, so it may cancel its own timer or drop the handle;
    // the caller's strong reference keeps the state alive meanwhile. The period counts from the
    // end of the run: on the steady clock, a period of 10 ms and a run of 3 ms put the starts
    // about 13 ms apart.
    void Fire() {
        boost::function<void()> function;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (cancelled_ || !function_) return;
            if (period_ > 0) {
                function = function_;
            } else {
                function.swap(function_);
                // Set before the run, so HasFired is already true inside a one-shot function; a
                // repeating timer never sets it.
                fired_ = true;
            }
        }
        // An exception leaving here would come out of io_context::run. Once caught, it doesn't
        // stop a repeating timer either.
        try {
            function();
        } catch (const std::exception& e) {
            PYR_RPC_LOG(2).tag("errorCode:RPC102").put("Exception in timer function: %s", e.what());
        } catch (...) {
            PYR_RPC_LOG(2).tag("errorCode:RPC102").put("Exception in timer function");
        }
        // The function is destroyed here, outside the lock, for a one-shot timer.
        if (period_ > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (cancelled_) return;
        } else {
            return;
        }
        Arm(period_);
    }

    // Prevents later runs but doesn't wait for one in progress. The function is swapped out and
    // destroyed after the lock is released, as destroying what it captured may call back into this
    // timer.
    void Cancel() {
        boost::function<void()> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (cancelled_) return;
            cancelled_ = true;
            dropped.swap(function_);
            // Dropped now, not with the state: a handle may outlive the provider's io_context.
            timer_.reset();
        }
        if (clock_) clock_->Remove(this);
    }

    bool cancelled() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return cancelled_;
    }
    // Can be true together with cancelled(): a one-shot cancelled after its run reports both.
    bool fired() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fired_;
    }

private:
    boost::asio::io_context& io_;
    std::shared_ptr<ManualClock> clock_;
    const int64_t period_;
    mutable std::mutex mutex_;
    boost::function<void()> function_;
    boost::optional<boost::asio::steady_timer> timer_;
    bool cancelled_ = false;
    bool fired_ = false;
};

}  // namespace detail

Timer::Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}

Timer::~Timer() { state_->Cancel(); }

void Timer::Cancel() { state_->Cancel(); }

bool Timer::IsCancelled() const { return state_->cancelled(); }

bool Timer::HasFired() const { return state_->fired(); }

TimerFactory::TimerFactory(boost::asio::io_context& io, std::shared_ptr<ManualClock> clock)
    : io_(io), clock_(std::move(clock)) {}

TimerPtr TimerFactory::Schedule(int64_t nanoseconds, const boost::function<void()>& function) {
    return Start(nanoseconds, 0, function);
}

// The interval is also the first delay. A period of 0 would mark a one-shot, so -5 becomes a first
// delay of 0 and a period of 1.
TimerPtr TimerFactory::ScheduleRepeated(int64_t nanoseconds, const boost::function<void()>& function,
                                        TimerOptions /*options*/) {
    // A zero period would spin: it repeats every nanosecond of the clock at the least.
    return Start(nanoseconds, nanoseconds > 0 ? nanoseconds : 1, function);
}

TimerPtr TimerFactory::Start(int64_t nanoseconds, int64_t period, const boost::function<void()>& function) {
    auto state = std::make_shared<detail::TimerState>(io_, clock_, period, function);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Forget expired entries now and then so the list stays as long as the live timers.
        if (states_.size() >= pruneAt_) {
            states_.erase(std::remove_if(states_.begin(), states_.end(),
                                         [](const std::weak_ptr<detail::TimerState>& w) { return w.expired(); }),
                          states_.end());
            // Doubling keeps the scans rare: 100 survivors put the next one at 200 entries, 10
            // survivors at the minimum of 64.
            pruneAt_ = std::max<size_t>(64, states_.size() * 2);
        }
        states_.push_back(state);
    }
    state->Arm(nanoseconds < 0 ? 0 : nanoseconds);
    return boost::make_shared<Timer>(state);
}

// Takes the list under the lock but cancels without it, since destroying a timer's function may
// call back into the factory. Timers started after the swap aren't affected.
void TimerFactory::CancelAll() {
    std::vector<std::weak_ptr<detail::TimerState>> states;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        states.swap(states_);
    }
    for (auto& weak : states)
        if (std::shared_ptr<detail::TimerState> state = weak.lock()) state->Cancel();
}

int64_t TimerFactory::Now() const {
    if (clock_) return clock_->Now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t ManualClock::Now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void ManualClock::Add(int64_t due, const std::shared_ptr<detail::TimerState>& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.emplace(due, state);
}

// Scans every entry, because the key is the due time and not the state.
void ManualClock::Remove(detail::TimerState* state) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end();) {
        std::shared_ptr<detail::TimerState> held = it->second.lock();
        if (!held || held.get() == state)
            it = timers_.erase(it);
        else
            ++it;
    }
}

// Moves time forward, a negative step counting as 0, and posts what came due once the lock is
// released. A timer of period 10 started at 0 runs once after Advance(35) and, if the clock hasn't
// moved again by then, re-arms for 45, not 40.
void ManualClock::Advance(int64_t nanoseconds) {
    std::vector<std::shared_ptr<detail::TimerState>> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += nanoseconds < 0 ? 0 : nanoseconds;
        while (!timers_.empty() && timers_.begin()->first <= now_) {
            if (std::shared_ptr<detail::TimerState> state = timers_.begin()->second.lock())
                due.push_back(std::move(state));
            timers_.erase(timers_.begin());
        }
    }
    // In due order; a repeating timer re-arms from its run, so one Advance fires it at most once.
    for (auto& state : due) state->PostFire();
}

// A repeating timer taken out by Advance isn't counted again until its run has re-armed it.
size_t ManualClock::PendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto& entry : timers_)
        if (!entry.second.expired()) ++count;
    return count;
}

}  // namespace pyr
