/*
 * Detects a replaced certificate and key by comparing modification times with the last accepted
 * pair. Run takes the first pair and schedules Check, which calls the handler when both times
 * differ. A change to one file leaves the stored pair alone, so later ticks still see it when the
 * other file follows.
 */
#include "monitoring/CertKeyMonitor.h"

#include <boost/filesystem.hpp>
#include <exception>
#include <utility>

#include "base/HostPath.h"
#include "base/Logger.h"

namespace pyr {
namespace {

constexpr const char* kSubcomp = "cert-monitor";

}  // namespace

CertKeyMonitor::CertKeyMonitor(TimerFactory* timers, uint32_t periodMs, std::function<void()> handler,
                               std::string certPath, std::string keyPath)
    : timers_(timers),
      periodMs_(periodMs),
      handler_(std::move(handler)),
      certPath_(std::move(certPath)),
      keyPath_(std::move(keyPath)) {
    PYR_LOG(4).subcomp(kSubcomp).put("CertKeyMonitor::CertKeyMonitor() %p", static_cast<void*>(this));
}

void CertKeyMonitor::Run() {
    if (running_) {
        PYR_LOG(4).subcomp(kSubcomp).put("CertKeyMonitor Service Already Running");
        return;
    }
    try {
        // Read before the timer exists: against the initial zeros, the first tick would report
        // unchanged files as new.
        certTime_ = boost::filesystem::last_write_time(HostPath(certPath_));
        keyTime_ = boost::filesystem::last_write_time(HostPath(keyPath_));
    } catch (const boost::filesystem::filesystem_error&) {
        PYR_LOG(3).subcomp(kSubcomp).put(
            "Cannot get last modified time for cert and key. Not starting cert change monitoring.");
        return;
    }
    if (timers_ == nullptr) {
        return;
    }
    // The period is widened to 64 bits before it is scaled: 5000 ms become 5,000,000,000, too
    // large for 32 bits. The callback captures this, so the monitor must outlive the timer.
    timer_ = timers_->ScheduleRepeated(
        static_cast<int64_t>(static_cast<uint64_t>(periodMs_) * 1000000ULL), [this] { Check(); },
        TimerOptions::Default);
    // Without a timer running_ stays false, and a later Run may try again.
    if (timer_) {
        running_ = true;
        PYR_LOG(4).subcomp(kSubcomp).put("CertKeyMonitor::Run started");
    }
}

void CertKeyMonitor::Check() {
    try {
        const std::string cert = HostPath(certPath_);
        const std::string key = HostPath(keyPath_);
        // A file being replaced may be missing for a moment: wait for the next tick without a word.
        if (!boost::filesystem::exists(boost::filesystem::status(cert)) ||
            !boost::filesystem::exists(boost::filesystem::status(key))) {
            return;
        }
        const std::time_t certTime = boost::filesystem::last_write_time(cert);
        const std::time_t keyTime = boost::filesystem::last_write_time(key);
        // Tests for different, not newer, so restoring older files counts too. From stored times
        // 100 and 100, a certificate at 200 alone does nothing; once the key reads 205, the
        // handler runs.
        if (certTime != certTime_ && keyTime != keyTime_) {
            // Stored before the handler runs, so if it throws, the error is logged and the same
            // pair of times does not trigger it again.
            certTime_ = certTime;
            keyTime_ = keyTime;
            PYR_LOG(4).subcomp(kSubcomp).put("Cert change detected. Processing new cert and key %p",
                                             static_cast<void*>(this));
            handler_();
        }
    } catch (const std::exception& e) {
        PYR_LOG(3).subcomp(kSubcomp).put("Error processing modified cert and key. %s", e.what());
    }
}

}  // namespace pyr
