/*
 * Keeps named monitors of sampled percentages, raises and clears their threshold events, and
 * reports their peaks. A cycle in MonitorThresholds first ages every monitor, then runs the
 * source, then deletes monitors that went two cycles without an UpdateMonitor call, so these three
 * steps must keep their order. UpdateMonitor passes each value through Update, which records it in
 * the peak history before judging it against the threshold. The manager's mutex guards the map and
 * the monitors, and reports work on copies so that formatting runs outside the lock.
 */
#include "dfw/ThresholdMonitor.h"

#include <cstdio>

#include "core/NodeIdentity.h"
#include "dfw/DFWKPRService.h"
#include "dfw/DfwClock.h"
#include "dfw/DfwLog.h"
#include "dfw/TarnThresholds.h"
#include "dfw/TarnThresholdsConfig.h"
#include "monitoring/AlarmManager.h"

namespace pyr::dfw {
namespace {

constexpr uint16_t kDfwAlarmFeature = 31;

// The event type a CPU or heap monitor's alarm instance was registered under.
uint16_t AlarmEventType(uint32_t monitorType) {
    bool dpu = pyr::IsDpuMode();
    // Everything except kMonitorDfwCpu gets the heap number, so the caller has to filter the type
    // first, as DeleteStaleMonitors does.
    return monitorType == kMonitorDfwCpu ? (dpu ? 17 : 1) : (dpu ? 19 : 3);
}

}  // namespace

ThresholdMonitor::ThresholdMonitor(std::string monitorName, uint32_t monitorType, uint32_t monitorThreshold,
                                   uint32_t monitorTolerance)
    : name(std::move(monitorName)), type(monitorType), threshold(monitorThreshold), tolerance(monitorTolerance) {}

// A monitor that goes away while raised logs the end of its event. The zero sample comes first so
// that the logged current value is 0; shuttingDown silences this for snapshot copies and for the
// manager's own teardown.
ThresholdMonitor::~ThresholdMonitor() {
    if (raised && !shuttingDown) {
        AddSample(0);
        SetRaised(false);
    }
}

// Takes over the four settings only; counters, peaks and event state stay as they are.
bool ThresholdMonitor::Init(const ThresholdMonitor& prototype) {
    name = prototype.name;
    type = prototype.type;
    threshold = prototype.threshold;
    tolerance = prototype.tolerance;
    return true;
}

void ThresholdMonitor::AddSample(uint32_t value) {
    currentValue = value;
    ++windowCount;
    if (value > windowMax) windowMax = value;
    // The strict comparison keeps the time at which the peak was first reached. Samples of 0 never
    // set it, so peakEverTime stays 0 until a non-zero value arrives.
    if (value > peakEver) {
        peakEver = value;
        peakEverTime = DfwNow();
    }
    if (windowCount < kWindowSamples) return;
    // Leading all-zero windows are dropped, but once a peak is held, zero windows are stored too:
    // GetSamples derives a peak's age from its position, so a gap would shift the times.
    if (windowMax != 0 || !windowPeaks.empty()) {
        windowPeaks.push_back(windowMax);
        // 287 windows of 300 seconds cover 86100 seconds, or 23 hours 55 minutes.
        if (windowPeaks.size() > kMaxWindowPeaks) windowPeaks.pop_front();
    }
    windowCount = 0;
    windowMax = 0;
}

// Either counter restarts when a sample falls on the other side, so only unbroken runs count. With
// threshold 90 and tolerance 3, the samples 91, 95, 90, 92, 93, 94 raise the event at 94, because
// 90 is not above the threshold and resets overCount. A tolerance of 0 or 1 reacts to the first
// sample.
bool ThresholdMonitor::Update(uint32_t value) {
    AddSample(value);
    if (value <= threshold) {
        overCount = 0;
        if (raised && ++belowCount >= tolerance) SetRaised(false);
    } else {
        belowCount = 0;
        if (!raised && ++overCount >= tolerance) SetRaised(true);
    }
    return true;
}

void ThresholdMonitor::SetRaised(bool raise) {
    raised = raise;
    if (raise) {
        eventTime = DfwNow();
        DFW_LOG_ERROR("QEN11015")
            .put("%s threshold event is raised. Threshold value is %u; current value is %u.\n", name.c_str(), threshold,
                 currentValue);
    } else {
        eventTime = 0;
        DFW_LOG(dfw_log::kInfo)
            .put("%s threshold event is cleared. Threshold value is %u; current value is %u.\n", name.c_str(),
                 threshold, currentValue);
    }
}

// A higher threshold ends a raised event at once and restarts both counters, even if the current
// value is still above it; the event then needs a full run of samples again. A lower threshold
// leaves event and counters alone, and the next samples decide.
bool ThresholdMonitor::SetThreshold(uint32_t newThreshold) {
    if (newThreshold == threshold) return true;
    DFW_LOG(dfw_log::kInfo)
        .put("Threshold for monitor(%s) changed from %u to %u.", name.c_str(), threshold, newThreshold);
    bool raisedUp = newThreshold > threshold;
    threshold = newThreshold;
    if (raisedUp) {
        overCount = 0;
        belowCount = 0;
        if (raised) SetRaised(false);
    }
    return true;
}

// Each cycle adds one and UpdateMonitor resets to 0. A monitor missed once stands at 1 and
// survives; missed again it reaches 2, which IsStale reports as stale.
void ThresholdMonitor::MarkStale(bool stale) { staleCount = stale ? static_cast<uint8_t>(staleCount + 1) : 0; }

void ThresholdMonitor::GetPeakEver(uint32_t& value, time_t& time) const {
    value = peakEver;
    time = peakEverTime;
}

// Considers finished windows only; with none held it returns 0 and the present time. For held
// peaks 40, 70, 70 the strict comparison picks the earlier 70 at index 1, so the time is now minus
// (3 - 1) * 300 = 600 seconds.
void ThresholdMonitor::GetSamples(uint32_t& value, time_t& time) const {
    time_t now = DfwNow();
    value = 0;
    time = now;
    size_t n = windowPeaks.size();
    if (n == 0) return;
    size_t top = 0;
    for (size_t i = 1; i < n; ++i) {
        if (windowPeaks[i] > windowPeaks[top]) top = i;
    }
    value = windowPeaks[top];
    time = now - static_cast<time_t>(n - top) * kWindowSeconds;
}

ThresholdManager::~ThresholdManager() {
    // Flagged before the map is cleared, so that no raised monitor logs a clearing, not even one
    // that a GetMonitors caller releases later.
    for (auto& entry : monitors_) entry.second->shuttingDown = true;
    monitors_.clear();
}

std::unique_ptr<ThresholdManager::Instance> ThresholdManager::MakeInstance() {
    auto created = std::make_unique<Instance>();
    created->manager = std::make_shared<ThresholdManager>();
    created->source = std::make_unique<CTarnThresholdsHYV>(created->manager);
    // The client holds a bare pointer to the source, so the instance must stay alive as long as
    // callbacks can arrive.
    created->config = std::make_shared<CTarnThresholdsConfig>(created->source.get());
    return created;
}

ThresholdManager::Instance& ThresholdManager::GetInstance() {
    // Never destroyed: readers on other threads (the metrics store's) may still come while the process exits.
    static Locks::Mutex* creationMutex = new Locks::Mutex();
    static Instance* instance = nullptr;
    Locks::ScopedLock lock(*creationMutex);
    if (instance == nullptr) {
        instance = MakeInstance().release();
        // Runs once, under the creation lock. A failure is only logged and later calls do not
        // retry it, since the instance is already set.
        if (!CDFWKPRService::GetInstance()->RegisterProfile(CTarnThresholdsConfig::kProfileType, instance->config)) {
            DFW_LOG(dfw_log::kWarning).put("Failed to register thresholds KPR service client.");
        }
    }
    return *instance;
}

void ThresholdManager::MonitorThresholds() { MonitorThresholds(GetInstance()); }

void ThresholdManager::MonitorThresholds(Instance& instance) {
    if (!instance.config->FullSyncDone()) {
        DFW_LOG(dfw_log::kVerbose).put("%s: skipped while waiting for full-sync to be completed.", "MonitorThresholds");
        return;
    }
    instance.manager->MarkAllStale();
    if (int32_t rc = instance.source->MonitorThresholds()) {
        DFW_LOG(dfw_log::kWarning).put("%s failed. rc = %d.", "MonitorThresholds", rc);
    }
    // Runs even after the source failed; the limit of two missed cycles lets monitors outlive a
    // single failed one.
    instance.manager->DeleteStaleMonitors();
}

void CheckProcAction(const ThresholdMonitor& monitor) {
    constexpr uint32_t kLimitCycles = 20;
    if (monitor.over90Count <= kLimitCycles || monitor.name != "pyr-exporter") return;
    DFW_LOG(dfw_log::kInfo)
        .put("%s Memory Threshold has exceeded %d percent for %u times, current value is %u.\n", monitor.name.c_str(),
             90, monitor.over90Count, monitor.currentValue);
    DFW_LOG(dfw_log::kWarning)
        .put("Detected OOM condition doing exiting and restarting exporter %s", "CheckProcAction");
    RestartExporterAfterStop();
}

bool ThresholdManager::CreateMonitor(const ThresholdMonitor& prototype) {
    Locks::ScopedLock lock(mutex_);
    try {
        if (monitors_.count(prototype.name) != 0) {
            DFW_LOG(dfw_log::kWarning).put("Create monitor: %s already existed", prototype.name.c_str());
            return false;
        }
        // Built blank and then filled through Init, so no counters or raised event of the
        // prototype leak into the new monitor.
        auto monitor = std::make_shared<ThresholdMonitor>(std::string(), 0, 0, 0);
        monitor->Init(prototype);
        monitors_[monitor->name] = monitor;
        DFW_LOG(dfw_log::kInfo)
            .put("Created monitor: N(%s), V(%u), T(%u)", monitor->name.c_str(), monitor->threshold, monitor->tolerance);
        return true;
    } catch (const std::exception& e) {
        DFW_LOG(dfw_log::kWarning).put("Create monitor: caught exception %s", e.what());
        return false;
    }
}

bool ThresholdManager::UpdateMonitor(const std::string& name, uint32_t value, uint32_t custom1, uint32_t custom2) {
    Locks::ScopedLock lock(mutex_);
    auto it = monitors_.find(name);
    if (it == monitors_.end()) {
        DFW_LOG(dfw_log::kWarning).put("Update monitor: %s does not exist", name.c_str());
        return false;
    }
    ThresholdMonitor& monitor = *it->second;
    monitor.Update(value);
    monitor.customValue1 = custom1;
    monitor.customValue2 = custom2;
    monitor.MarkStale(false);
    return true;
}

bool ThresholdManager::HasMonitor(const std::string& name) {
    Locks::ScopedLock lock(mutex_);
    return monitors_.count(name) != 0;
}

bool ThresholdManager::SetTypeThreshold(uint8_t type, uint32_t threshold) {
    Locks::ScopedLock lock(mutex_);
    for (auto& entry : monitors_) {
        if (entry.second->type == type) entry.second->SetThreshold(threshold);
    }
    return true;
}

// Copies the pointers, not the monitors: later updates show through, and a deleted monitor lives
// on until the caller drops its map.
void ThresholdManager::GetMonitors(MonitorMap& out) {
    Locks::ScopedLock lock(mutex_);
    out = monitors_;
}

std::map<std::string, ThresholdMonitor> ThresholdManager::GetMonitorSnapshots() {
    std::map<std::string, ThresholdMonitor> copies;
    Locks::ScopedLock lock(mutex_);
    for (const auto& entry : monitors_) {
        // The copy is built directly in its map node. A temporary of a raised monitor would be
        // destroyed with shuttingDown still unset and log a false clearing.
        ThresholdMonitor& copy = copies.emplace(entry.first, *entry.second).first->second;
        // A copy going away must not log the clearing of the live monitor's event.
        copy.shuttingDown = true;
    }
    return copies;
}

bool ThresholdManager::GetTopMonitor(uint8_t type, uint32_t& value, uint32_t& custom2, std::string& name) {
    value = 0;
    custom2 = 0;
    name.clear();
    bool found = false;
    Locks::ScopedLock lock(mutex_);
    for (const auto& entry : monitors_) {
        const ThresholdMonitor& monitor = *entry.second;
        if (monitor.type != type) continue;
        found = true;
        // With >= a monitor at 0 still supplies its name, and on a tie the last one in name order
        // wins.
        if (monitor.currentValue >= value) {
            value = monitor.currentValue;
            custom2 = monitor.customValue2;
            name = monitor.name;
        }
    }
    return found;
}

bool ThresholdManager::MarkAllStale() {
    Locks::ScopedLock lock(mutex_);
    for (auto& entry : monitors_) entry.second->MarkStale(true);
    return true;
}

bool ThresholdManager::DeleteStaleMonitors() {
    Locks::ScopedLock lock(mutex_);
    for (auto it = monitors_.begin(); it != monitors_.end();) {
        const ThresholdMonitor& monitor = *it->second;
        if (!monitor.IsStale()) {
            ++it;
            continue;
        }
        DFW_LOG(dfw_log::kInfo).put("Deleting staled monitor: %s", monitor.name.c_str());
        if (monitor.type == kMonitorDfwCpu || monitor.type == kMonitorHeap) {
            AlarmManager* alarms = AlarmManager::GetInstance();
            std::shared_ptr<Feature> feature = alarms ? alarms->GetFeature(kDfwAlarmFeature) : nullptr;
            // Must come before the erase, which may destroy the monitor whose type and name are
            // read here.
            if (feature) feature->UpdateStatus(AlarmEventType(monitor.type), monitor.name, std::string(), 0);
        }
        it = monitors_.erase(it);
    }
    return true;
}

std::string FormatPeakAge(time_t now, time_t peakTime) {
    if (peakTime == 0) return "--:--:--";
    long long e = static_cast<long long>(now - peakTime);
    int d = static_cast<int>(e / 86400);
    int h = static_cast<int>((e - 86400LL * d) / 3600);
    // Whole days and hours drop out of the remainder. An age of 90061 seconds gives 1 day, 1 hour,
    // 90061 % 3600 = 61 seconds and so 1 minute, and 1 second.
    int m = static_cast<int>((e % 3600) / 60);
    int s = static_cast<int>(e % 60);
    char text[24];
    if (d > 0) {
        snprintf(text, sizeof(text), "%dd %02d:%02d:%02d", d, h, m, s);
    } else if (h > 0) {
        snprintf(text, sizeof(text), "%02d:%02d:%02d", h, m, s);
    } else if (m < 1 && s < 1) {
        return "--:--:--";
    } else {
        snprintf(text, sizeof(text), "%02d:%02d:%02d", 0, m, s);
    }
    return text;
}

void GetDfwThresholdInfo(ThresholdManager& manager, std::vector<DfwThresholdInfo>& out) {
    std::map<std::string, ThresholdMonitor> monitors = manager.GetMonitorSnapshots();
    if (monitors.empty()) return;
    time_t now = DfwNow();
    for (const auto& entry : monitors) {
        const ThresholdMonitor& monitor = entry.second;
        DfwThresholdInfo info;
        info.name = monitor.name;
        info.customValue1 = monitor.customValue1;
        info.customValue2 = monitor.customValue2;
        info.peakEver = monitor.peakEver;
        info.timeSincePeak = FormatPeakAge(now, monitor.peakEverTime);
        out.push_back(std::move(info));
    }
}

// The first call may also create the process-wide instance and register its profile client.
void GetDfwThresholdInfo(std::vector<DfwThresholdInfo>& out) {
    GetDfwThresholdInfo(*ThresholdManager::GetInstance().manager, out);
}

}  // namespace pyr::dfw
