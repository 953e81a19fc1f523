#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "dfw/TarnIoctl.h"
#include "platform/eventsource/EventSource.h"

namespace pyr {
class Feature;
}

namespace pyr::dfw {

class ThresholdManager;

// The three configured thresholds, in percent.
struct TarnThresholds {
    uint32_t cpu = 0;
    uint32_t mem = 0;
    uint32_t session = 0;
};

// A source of the sampled firewall figures and holder of their thresholds.
class ITarnThresholds {
public:
    virtual int32_t SetThresholds(const TarnThresholds& thresholds) = 0;
    virtual int32_t GetThresholds(TarnThresholds& thresholds) = 0;
    // One monitoring cycle: samples every figure and updates its monitor.
    virtual int32_t MonitorThresholds() = 0;
    virtual ~ITarnThresholds() = default;
};

// One line of the heap script, as "%[^:]:%[^,],%lu,%lu" reads it.
struct HeapStatsLine {
    std::string name;
    std::string kind;
    uint64_t free = 0;
    uint64_t total = 0;
};
// The script's output as its lines: it ends at its first NUL byte, and empty lines vanish.
std::vector<std::string> HeapStatsLines(const std::string& output);
// The number of fields the format would convert (0 to 4); only a result of 4 fills every member.
int ParseHeapStatsLine(const std::string& line, HeapStatsLine& out);

// The session counts of the firewall's connection-state pool within a command-37 reply of `length` bytes:
// the heap slots and pools the reply says are filled, clamped to what the request held.
enum class SessionLookup { kFound, kNotFound, kZeroMax };
SessionLookup FindSessionPool(const uint8_t* reply, size_t length, int32_t& maximum, uint64_t& current);

// The hypervisor's source: DFW CPU and sessions from the firewall device, the heaps and the program's own memory
// from the heap script; reports CPU, heap and session figures to alarm feature 31. All checks run on the
// threshold-monitor thread; SetThresholds also on the profile delivery thread.
class CTarnThresholdsHYV : public ITarnThresholds, public CTarnIoctlHYV {
public:
    static constexpr uint16_t kAlarmFeature = 31;
    static constexpr uint32_t kCpuCommand = 29;
    static constexpr uint32_t kSessionCommand = 37;
    static constexpr uint32_t kSessionBufferLength = 60688;
    static constexpr uint32_t kHeapSlots = 12;
    static constexpr uint32_t kHeapSlotBytes = 5056;
    static constexpr uint32_t kPoolSlots = 44;
    static constexpr uint32_t kPoolBytes = 80;
    static constexpr uint32_t kOomExitRuns = 200;
    static constexpr const char* kHeapScript = "/bin/tarn_heap_stats.sh";

    explicit CTarnThresholdsHYV(std::shared_ptr<ThresholdManager> manager);
    ~CTarnThresholdsHYV() override;

    int32_t SetThresholds(const TarnThresholds& thresholds) override;
    int32_t GetThresholds(TarnThresholds& thresholds) override;
    int32_t MonitorThresholds() override;

    void CheckCpu();
    void checkMemory();
    void CheckSessions();
    void RegisterAlarms();
    void CheckProcessMemory();

    // Names of the monitors made from the heap script, in creation order.
    std::vector<std::string> HeapNames() const { return heapNames_; }
    uint32_t OomCount() const { return oomCount_; }
    bool AlarmsPending() const { return alarmsPending_; }

private:
    // Reports a figure to the alarm feature once the alarms are registered.
    void Report(uint16_t eventType, const std::string& instance, const std::string& extra, uint32_t value);

    Locks::Mutex thresholdsMutex_;  // guards thresholds_ only; never held while calling the manager
    TarnThresholds thresholds_;
    std::shared_ptr<ThresholdManager> manager_;
    std::shared_ptr<Feature> feature_;
    bool alarmsPending_ = true;
    std::vector<std::string> heapNames_;
    uint32_t oomCount_ = 0;
};

// The configuration callback of feature 31: applies each delivered event type's configuration.
int DfwAlarmConfigCallback(const EventSourceConfigEntry* records, uint32_t count);

// Ends the process for a restart from outside: the collector stops first, then 5 seconds, then status 0.
void RestartExporterAfterStop();

}  // namespace pyr::dfw
