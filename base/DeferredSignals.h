#pragma once

#include <functional>

namespace pyr {

// Signal handlers may not allocate, read files or log. They call Notify, which only writes the signal number to
// a pipe; a worker thread of this unit then runs the work registered for that signal.
class DeferredSignals {
public:
    // Async-signal-safe. A signal with no registered work is dropped.
    static void Notify(int signo) noexcept;
    // Registers (or replaces) the work of a signal and starts the worker on first use.
    static void Register(int signo, std::function<void()> work);
};

}  // namespace pyr
