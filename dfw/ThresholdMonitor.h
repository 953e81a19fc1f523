#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"

namespace pyr::dfw {

class CTarnThresholdsConfig;
class ITarnThresholds;

// Kinds of sampled figure.
enum ThresholdMonitorType : uint32_t {
    kMonitorDfwCpu = 1,
    kMonitorHeap = 2,
    kMonitorSession = 3,
    kMonitorProcessMemory = 4,
};

// One sampled percentage: raises its threshold event after `tolerance` consecutive samples above the threshold
// and clears it after as many at or below it; keeps the peak of each 5-minute window for about a day and the
// peak ever. Changed only under the manager's mutex.
class ThresholdMonitor {
public:
    static constexpr uint32_t kWindowSamples = 30;
    static constexpr size_t kMaxWindowPeaks = 287;
    static constexpr time_t kWindowSeconds = 300;

    ThresholdMonitor(std::string name, uint32_t type, uint32_t threshold, uint32_t tolerance);
    ThresholdMonitor(const ThresholdMonitor&) = default;
    ThresholdMonitor& operator=(const ThresholdMonitor&) = default;
    ~ThresholdMonitor();

    bool Init(const ThresholdMonitor& prototype);
    void AddSample(uint32_t value);
    bool Update(uint32_t value);
    void SetRaised(bool raised);
    bool SetThreshold(uint32_t threshold);
    void MarkStale(bool stale);
    bool IsStale() const { return staleCount >= 2; }
    void GetPeakEver(uint32_t& value, time_t& time) const;
    // The highest held window peak and the estimated end of its window.
    void GetSamples(uint32_t& value, time_t& time) const;

    std::string name;
    uint32_t type = 0;
    uint32_t threshold = 0;
    uint32_t currentValue = 0;
    uint32_t tolerance = 0;
    uint32_t windowCount = 0;
    uint32_t windowMax = 0;
    std::deque<uint32_t> windowPeaks;  // oldest first
    uint32_t peakEver = 0;
    time_t peakEverTime = 0;
    uint32_t customValue1 = 0;
    uint32_t customValue2 = 0;
    uint8_t staleCount = 0;
    bool raised = false;
    time_t eventTime = 0;
    uint32_t overCount = 0;
    uint32_t belowCount = 0;
    bool shuttingDown = false;
    uint32_t over90Count = 0;  // process-memory monitors only
};

// The monitors by name. Every operation runs under the manager's mutex; other threads read monitors only as
// copies (GetMonitorSnapshots) or through GetMonitors' shared monitors on the threshold thread.
class ThresholdManager {
public:
    using MonitorMap = std::map<std::string, std::shared_ptr<ThresholdMonitor>>;

    // The process-wide threshold set-up, never destroyed: the profile client, the source (owned) and the
    // manager the source also holds.
    struct Instance {
        std::shared_ptr<CTarnThresholdsConfig> config;
        std::unique_ptr<ITarnThresholds> source;
        std::shared_ptr<ThresholdManager> manager;
    };
    // A set-up of its own: manager, source on it with the default thresholds, profile client of that source
    // (not registered with the profile manager).
    static std::unique_ptr<Instance> MakeInstance();

    ThresholdManager() = default;
    ~ThresholdManager();
    ThresholdManager(const ThresholdManager&) = delete;
    ThresholdManager& operator=(const ThresholdManager&) = delete;

    static Instance& GetInstance();
    // One monitoring cycle of the instance; nothing before the first full sync of the threshold profiles.
    static void MonitorThresholds();
    static void MonitorThresholds(Instance& instance);

    bool CreateMonitor(const ThresholdMonitor& prototype);
    bool UpdateMonitor(const std::string& name, uint32_t value, uint32_t custom1, uint32_t custom2);
    bool HasMonitor(const std::string& name);
    bool SetTypeThreshold(uint8_t type, uint32_t threshold);
    void GetMonitors(MonitorMap& out);
    // Name to a copy of each monitor, taken under the mutex: what other threads read.
    std::map<std::string, ThresholdMonitor> GetMonitorSnapshots();
    bool GetTopMonitor(uint8_t type, uint32_t& value, uint32_t& custom2, std::string& name);
    bool MarkAllStale();
    bool DeleteStaleMonitors();
    // Runs fn on the named monitor under the mutex; false when it does not exist.
    template <typename Fn>
    bool WithMonitor(const std::string& name, Fn&& fn) {
        Locks::ScopedLock lock(mutex_);
        auto it = monitors_.find(name);
        if (it == monitors_.end()) return false;
        fn(*it->second);
        return true;
    }

private:
    Locks::Mutex mutex_;
    MonitorMap monitors_;
};

// The own-memory restart rule for a process-memory monitor above 90 % (a copy taken under the manager's mutex):
// after more than 20 such cycles in a row the monitor "pyr-exporter" ends the process.
void CheckProcAction(const ThresholdMonitor& monitor);

// One entry of the threshold snapshot.
struct DfwThresholdInfo {
    std::string name;
    uint64_t customValue1 = 0;
    uint64_t customValue2 = 0;
    uint32_t peakEver = 0;
    std::string timeSincePeak;
};

// Appends one entry per monitor of the instance, in name order.
void GetDfwThresholdInfo(std::vector<DfwThresholdInfo>& out);
// The same over a given manager.
void GetDfwThresholdInfo(ThresholdManager& manager, std::vector<DfwThresholdInfo>& out);
// "1d 01:01:01", "00:00:59", "--:--:--": the age of a peak reached at peakTime.
std::string FormatPeakAge(time_t now, time_t peakTime);

}  // namespace pyr::dfw
