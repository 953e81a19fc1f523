#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "platform/rpc/Timers.h"

namespace pyr {

// Watches a certificate file and its key file and calls the handler once both have been rewritten (a new
// certificate without its key, or the reverse, is half a change). It has no thread of its own: the check runs
// on the timer factory's thread every period. Made once and kept until the process ends.
class CertKeyMonitor {
public:
    // The paths are absolute host paths (read below the host root).
    CertKeyMonitor(TimerFactory* timers, uint32_t periodMs, std::function<void()> handler, std::string certPath,
                   std::string keyPath);
    CertKeyMonitor(const CertKeyMonitor&) = delete;
    CertKeyMonitor& operator=(const CertKeyMonitor&) = delete;

    // Records both files' times and starts the repeated check; a file that cannot be read leaves the monitor
    // idle for good. A second call only logs.
    void Run();
    // The timer's callback.
    void Check();

    bool IsRunning() const { return running_; }

private:
    TimerFactory* timers_;
    uint32_t periodMs_;
    std::function<void()> handler_;
    std::string certPath_;
    std::string keyPath_;
    TimerPtr timer_;
    // Touched only by Run (before the timer exists) and Check (on the timer thread): no lock.
    std::time_t certTime_ = 0;
    std::time_t keyTime_ = 0;
    bool running_ = false;
};

}  // namespace pyr
