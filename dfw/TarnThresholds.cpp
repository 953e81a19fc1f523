/*
 * Turns raw readings from the firewall device and a heap script into usage percentages, and passes
 * each to a named monitor in a shared ThresholdManager. MonitorThresholds drives one cycle, and
 * its order matters. The first cycle creates the monitors and collects the heap names, then
 * registers the alarms from them; alarm reports can flow only from the second cycle on. Device
 * replies are untyped bytes read at fixed offsets, and script output is text parsed line by line.
 * A failed or implausible sample is logged or dropped, so the monitor keeps its earlier value.
 */
#include "dfw/TarnThresholds.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/HostPath.h"
#include "base/JsonEscape.h"
#include "core/CommandRunner.h"
#include "core/NodeIdentity.h"
#include "core/ProcessExit.h"
#include "dfw/CDFWCollector.h"
#include "dfw/DfwLog.h"
#include "dfw/DfwPollThread.h"
#include "dfw/TarnRecords.h"
#include "dfw/ThresholdMonitor.h"
#include "monitoring/AlarmManager.h"

namespace pyr::dfw {
namespace {

constexpr uint32_t kDefaultCpu = 90;
constexpr uint32_t kDefaultMem = 90;
constexpr uint32_t kDefaultSession = 80;
// The tolerances are handed to each monitor when it is created, while the default percentages
// above go through SetThresholds and can be replaced at run time.
constexpr uint32_t kCpuTolerance = 10;
constexpr uint32_t kHeapTolerance = 10;
constexpr uint32_t kSessionTolerance = 3;
// Used for PROC lines of the heap script. SetThresholds does not touch this monitor type, so the
// value stays fixed, and CheckProcessMemory applies its own limit of 90.
constexpr uint32_t kProcessThreshold = 100;
constexpr const char* kCpuMonitor = "dfw-cpu";
constexpr const char* kSessionMonitor = "dfw-session";
constexpr uint16_t kSessionEventType = 5;

// Session reply layout.
constexpr size_t kHeapCountOffset = 12;
// Slots follow a 16-byte header back to back: 16 + 12 * 5056 = 60688, exactly
// kSessionBufferLength. Changing the slot size or count means changing the buffer length too.
constexpr size_t kHeapSlotsOffset = 16;
constexpr size_t kHeapNameOffset = 8;
constexpr size_t kHeapNameWidth = 36;  // up to the pool count at 44
constexpr size_t kPoolCountOffset = 44;
constexpr size_t kPoolsOffset = 48;
constexpr size_t kPoolNameOffset = 4;
constexpr size_t kPoolNameWidth = 36;  // up to the maximum at 40
constexpr size_t kPoolMaxOffset = 40;
constexpr size_t kPoolCurrentOffset = 48;
// Offsets within a heap slot, all past its pool array, which ends at 48 + 44 * 80 = 3568. The
// request stores the value 8 at each of them.
constexpr size_t kSlotEightOffsets[] = {3636, 3652, 3828, 4004, 4180, 4356, 4532, 4708, 4884};
constexpr uint32_t kSessionStatusPreset = 0x0BAD0001;

// The event type depends on the mode at run time, so reporting and registration both call these
// functions and so agree on the number. The session event type is the same in both modes.
uint16_t CpuEventType() { return pyr::IsDpuMode() ? 17 : 1; }
uint16_t HeapEventType() { return pyr::IsDpuMode() ? 19 : 3; }

template <typename T>
T Load(const uint8_t* at) {
    return LoadUnaligned<T>(at);
}

// Copies bytes instead of writing through a cast pointer, so the target offset in the byte buffer
// needs no particular alignment.
template <typename T>
void Store(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

bool NameIs(const uint8_t* field, size_t width, const char* name) { return FieldText(field, width) == name; }

// A JSON member with its value as a string.
std::string Member(const char* name, const std::string& value) {
    // Only the value is escaped, so the name must be a plain literal. The result has no braces;
    // callers join several members with commas.
    return std::string("\"") + name + "\":\"" + JsonEscape(value) + "\"";
}

std::string WithDpuId(std::string extra) {
    if (pyr::IsDpuMode()) extra += "," + Member("dpu_id", pyr::GetNodeUuid());
    return extra;
}

// "%[^...]" : at least one character up to the stop character or the end.
bool ScanSet(const std::string& text, size_t& at, char stop, std::string& out) {
    // The stop character itself is not consumed, so the caller must step over it with Literal.
    // Without a stop character the rest of the text is taken: "abc" scanned for ':' yields "abc"
    // and leaves the position at the end.
    size_t end = text.find(stop, at);
    if (end == std::string::npos) end = text.size();
    if (end == at) return false;
    out.assign(text, at, end - at);
    at = end;
    return true;
}

// "%lu": optional white space, an optional sign, at least one decimal digit; too large a number saturates.
bool ScanUnsigned(const std::string& text, size_t& at, uint64_t& out) {
    size_t i = at;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Marks where digits must begin, after any sign, so that a lone "+" or "-" is refused. The
    // position moves only on success.
    size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits) return false;
    std::string token(text, start, i - start);
    // strtoull does not clear errno when it succeeds, so an old ERANGE would otherwise turn a good
    // number into UINT64_MAX.
    errno = 0;
    unsigned long long value = std::strtoull(token.c_str(), nullptr, 10);
    out = errno == ERANGE ? UINT64_MAX : static_cast<uint64_t>(value);
    at = i;
    return true;
}

bool Literal(const std::string& text, size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

}  // namespace

std::vector<std::string> HeapStatsLines(const std::string& output) {
    std::vector<std::string> lines;
    // Going through c_str() cuts the text at its first NUL. checkMemory relies on this when it
    // overwrites the last output byte.
    const std::string text = output.c_str();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Fields are gathered in a local and moved out only when all four are present, so a partial line
// leaves the caller's struct untouched. "pf:HEAP,25,100" returns 4 with free 25 and total 100;
// "pf:HEAP,25" returns 3. Text after the fourth field is ignored.
int ParseHeapStatsLine(const std::string& line, HeapStatsLine& out) {
    size_t at = 0;
    HeapStatsLine parsed;
    if (!ScanSet(line, at, ':', parsed.name)) return 0;
    if (!Literal(line, at, ':') || !ScanSet(line, at, ',', parsed.kind)) return 1;
    if (!Literal(line, at, ',') || !ScanUnsigned(line, at, parsed.free)) return 2;
    if (!Literal(line, at, ',') || !ScanUnsigned(line, at, parsed.total)) return 3;
    out = std::move(parsed);
    return 4;
}

SessionLookup FindSessionPool(const uint8_t* reply, size_t length, int32_t& maximum, uint64_t& current) {
    if (length < kHeapSlotsOffset) return SessionLookup::kNotFound;
    uint32_t heaps = Load<uint32_t>(reply + kHeapCountOffset);
    // Counts only whole slots that fit in the bytes given, so a reply count larger than the data
    // cannot lead past its end. A length of 10128 gives (10128 - 16) / 5056 = 2 slots.
    size_t heapsInReply = (length - kHeapSlotsOffset) / CTarnThresholdsHYV::kHeapSlotBytes;
    heaps = static_cast<uint32_t>(std::min<size_t>({heaps, CTarnThresholdsHYV::kHeapSlots, heapsInReply}));
    for (uint32_t h = 0; h < heaps; ++h) {
        const uint8_t* slot = reply + kHeapSlotsOffset + static_cast<size_t>(h) * CTarnThresholdsHYV::kHeapSlotBytes;
        if (!NameIs(slot + kHeapNameOffset, kHeapNameWidth, "tarn-state")) continue;
        uint32_t pools = std::min(Load<uint32_t>(slot + kPoolCountOffset), CTarnThresholdsHYV::kPoolSlots);
        for (uint32_t p = 0; p < pools; ++p) {
            const uint8_t* pool = slot + kPoolsOffset + static_cast<size_t>(p) * CTarnThresholdsHYV::kPoolBytes;
            if (!NameIs(pool + kPoolNameOffset, kPoolNameWidth, "pfstatepl")) continue;
            maximum = Load<int32_t>(pool + kPoolMaxOffset);
            current = Load<uint64_t>(pool + kPoolCurrentOffset);
            // A zero maximum gets its own result because the caller divides by it. Both output
            // values are written in this case as well, but stay untouched for kNotFound.
            return maximum == 0 ? SessionLookup::kZeroMax : SessionLookup::kFound;
        }
        // The first heap with the matching name decides the result; later heaps are not searched.
        return SessionLookup::kNotFound;
    }
    return SessionLookup::kNotFound;
}

void RestartExporterAfterStop() {
    CDFWCollector::GetInstance()->SetStopping();
    DfwSleep(5);
    pyr::ExitProcess(0);
}

// The manager must not be null, since SetThresholds uses it at once. Monitors are created later,
// by the first check that needs each one.
CTarnThresholdsHYV::CTarnThresholdsHYV(std::shared_ptr<ThresholdManager> manager) : manager_(std::move(manager)) {
    TarnThresholds defaults;
    defaults.cpu = kDefaultCpu;
    defaults.mem = kDefaultMem;
    defaults.session = kDefaultSession;
    if (SetThresholds(defaults) != 0) {
        DFW_LOG(dfw_log::kWarning).put("Failed to set default thresholds");
    }
}

CTarnThresholdsHYV::~CTarnThresholdsHYV() = default;

int32_t CTarnThresholdsHYV::SetThresholds(const TarnThresholds& thresholds) {
    {
        Locks::ScopedLock lock(thresholdsMutex_);
        thresholds_ = thresholds;
    }
    DFW_LOG(dfw_log::kInfo).put("Threshold for CPU is set to %u.", thresholds.cpu);
    manager_->SetTypeThreshold(kMonitorDfwCpu, thresholds.cpu);
    DFW_LOG(dfw_log::kInfo).put("Threshold for MEM is set to %u.", thresholds.mem);
    manager_->SetTypeThreshold(kMonitorHeap, thresholds.mem);
    DFW_LOG(dfw_log::kInfo).put("Threshold for SESSION is set to %u.", thresholds.session);
    manager_->SetTypeThreshold(kMonitorSession, thresholds.session);
    return 0;
}

int32_t CTarnThresholdsHYV::GetThresholds(TarnThresholds& thresholds) {
    Locks::ScopedLock lock(thresholdsMutex_);
    thresholds = thresholds_;
    return 0;
}

int32_t CTarnThresholdsHYV::MonitorThresholds() {
    CheckCpu();
    checkMemory();
    CheckSessions();
    // Runs after checkMemory so that the heap names are known, and after all three samples so that
    // none of this cycle's figures is reported.
    if (alarmsPending_) RegisterAlarms();
    CheckProcessMemory();
    // Cleared whether or not registration worked, so it is tried once only. After a failure
    // feature_ stays null and Report does nothing, while the monitors are still updated.
    alarmsPending_ = false;
    return 0;
}

void CTarnThresholdsHYV::Report(uint16_t eventType, const std::string& instance, const std::string& extra,
                                uint32_t value) {
    if (alarmsPending_ || !feature_) return;
    feature_->UpdateStatus(eventType, instance, extra, static_cast<uint16_t>(value));
}

void CTarnThresholdsHYV::CheckCpu() {
    uint8_t reply[8] = {};
    {
        // The device lock covers only opening and the command; it is released before any call to
        // the manager.
        Locks::ScopedLock lock(mutex_);
        if (!EnsureOpen()) return;
        uint32_t status = 0;
        if (Command(kCpuCommand, reply, sizeof reply, &status) < 0) {
            DFW_LOG_ERROR("QEN11012").put("Failed to read CPU thresholds\n");
            return;
        }
    }
    if (!manager_->HasMonitor(kCpuMonitor)) {
        TarnThresholds thresholds;
        GetThresholds(thresholds);
        if (!manager_->CreateMonitor(ThresholdMonitor(kCpuMonitor, kMonitorDfwCpu, thresholds.cpu, kCpuTolerance))) {
            DFW_LOG(dfw_log::kWarning).put("Failed to create threshold monitor for %s", kCpuMonitor);
        }
    }
    uint32_t value = reply[2];
    DFW_LOG(dfw_log::kVerbose).put("CPU monitor current value: %u", value);
    // The reading is a single byte and can be as high as 255. Anything above 100 reaches neither
    // the alarm nor the monitor.
    if (value > 100) {
        DFW_LOG(dfw_log::kWarning).put("Invalid threshold monitor value (%u) for %s. Ignored.", value, kCpuMonitor);
        return;
    }
    Report(CpuEventType(), kCpuMonitor, WithDpuId(Member("system_resource_usage", std::to_string(value))), value);
    if (!manager_->UpdateMonitor(kCpuMonitor, value, 0, 0)) {
        DFW_LOG(dfw_log::kWarning).put("Failed to update threshold monitor for %s", kCpuMonitor);
    }
}

void CTarnThresholdsHYV::CheckSessions() {
    std::vector<uint8_t> reply(kSessionBufferLength, 0);
    {
        Locks::ScopedLock lock(mutex_);
        if (!EnsureOpen()) {
            DFW_LOG(dfw_log::kWarning).put("Failed to open DFW ioctl device for checking sessions\n");
            return;
        }
        uint8_t* data = reply.data();
        // The request is built in the same buffer that receives the reply. The counts written here
        // state the room available, 12 heaps of 44 pools, and FindSessionPool later reads the same
        // offsets as the numbers filled.
        Store<uint32_t>(data + 0, 2);
        Store<uint32_t>(data + 4, kSessionBufferLength);
        Store<uint32_t>(data + 8, 0);
        Store<uint32_t>(data + kHeapCountOffset, kHeapSlots);
        for (uint32_t h = 0; h < kHeapSlots; ++h) {
            uint8_t* slot = data + kHeapSlotsOffset + static_cast<size_t>(h) * kHeapSlotBytes;
            Store<uint32_t>(slot + kPoolCountOffset, kPoolSlots);
            for (size_t offset : kSlotEightOffsets) Store<uint32_t>(slot + offset, 8);
        }
        uint32_t status = kSessionStatusPreset;
        if (Command(kSessionCommand, data, kSessionBufferLength, &status, kSessionStatusPreset) < 0) {
            DFW_LOG_ERROR("QEN11012").put("Failed to read session counts\n");
            return;
        }
    }
    if (!manager_->HasMonitor(kSessionMonitor)) {
        TarnThresholds thresholds;
        GetThresholds(thresholds);
        if (!manager_->CreateMonitor(
                ThresholdMonitor(kSessionMonitor, kMonitorSession, thresholds.session, kSessionTolerance))) {
            DFW_LOG(dfw_log::kWarning).put("Failed to create threshold monitor for %s", kSessionMonitor);
        }
    }
    int32_t maximum = 0;
    uint64_t current = 0;
    switch (FindSessionPool(reply.data(), reply.size(), maximum, current)) {
        case SessionLookup::kNotFound:
            DFW_LOG_ERROR("QEN11012").put("Failed to find heap or pool to collect session counts");
            return;
        case SessionLookup::kZeroMax:
            DFW_LOG_ERROR("QEN11012").put("Invalid max session count: 0");
            return;
        case SessionLookup::kFound:
            break;
    }
    // Integer division rounds down: 799 of 1000 sessions gives 79. Unlike the CPU and memory
    // checks, a result above 100 is not dropped.
    uint64_t usage = current * 100 / static_cast<uint64_t>(static_cast<int64_t>(maximum));
    uint32_t value = static_cast<uint32_t>(usage);
    Report(kSessionEventType, kSessionMonitor, Member("system_resource_usage", std::to_string(usage)), value);
    if (!manager_->UpdateMonitor(kSessionMonitor, value, 0, 0)) {
        DFW_LOG(dfw_log::kWarning).put("Failed to update threshold monitor for %s", kSessionMonitor);
    }
}

void CTarnThresholdsHYV::checkMemory() {
    TarnThresholds thresholds;
    GetThresholds(thresholds);
    const std::string script = HostPath(kHeapScript);
    char output[1025] = {};
    // One less than the buffer size, which leaves the last byte zero as a terminator when the
    // output fills the limit.
    int length = 1024;
    char* argv[] = {const_cast<char*>(script.c_str()), nullptr};
    int result = pyr::RunCommandWithTimeoutPYR(script.c_str(), argv, output, &length, nullptr, nullptr, nullptr, 0, 30);
    // For this command runner a result of 0 means failure, the reverse of an exit status.
    if (result == 0 || length < 0) {
        DFW_LOG(dfw_log::kVerbose)
            .put("Failed to run %s (rc=%d, buf=%s, len=%d)\n", kHeapScript, result, output, length);
        if (length > 0 && std::strcmp(output, "OOM") == 0) {
            ++oomCount_;
            // True from the 200th OOM run on. Other failures leave the count as it is, and only a
            // successful run resets it, so the OOM runs need not be adjacent.
            if (oomCount_ > kOomExitRuns - 1) {
                DFW_LOG(dfw_log::kWarning)
                    .put("%s: Detected persistent OOM condition (%u times); stopping and restarting exporter",
                         "checkMemory", oomCount_);
                RestartExporterAfterStop();
            }
        }
        return;
    }
    oomCount_ = 0;
    // Drops the final byte, whatever it is, which for line-based output is the closing newline.
    if (length > 0) output[length - 1] = '\0';
    for (const std::string& line : HeapStatsLines(std::string(output, static_cast<size_t>(length > 0 ? length : 0)))) {
        HeapStatsLine stats;
        if (ParseHeapStatsLine(line, stats) < 4) {
            DFW_LOG(dfw_log::kWarning).put("Invalid mem stats output : %s\n", line.c_str());
            continue;
        }
        bool heap = stats.kind == "HEAP";
        uint32_t type;
        uint32_t threshold;
        if (heap) {
            // A memory threshold of 0 turns heap monitoring off: the line gets no monitor, update
            // or report. PROC lines are unaffected.
            if (thresholds.mem == 0) continue;
            type = kMonitorHeap;
            threshold = thresholds.mem;
        } else if (stats.kind == "PROC") {
            type = kMonitorProcessMemory;
            threshold = kProcessThreshold;
        } else {
            DFW_LOG(dfw_log::kWarning).put("Unrecognized memory type: %s. Ignored", stats.kind.c_str());
            continue;
        }
        if (!manager_->HasMonitor(stats.name)) {
            heapNames_.push_back(stats.name);
            if (!manager_->CreateMonitor(ThresholdMonitor(stats.name, type, threshold, kHeapTolerance))) {
                DFW_LOG(dfw_log::kWarning).put("Failed to create threshold monitor for %s", stats.name.c_str());
            }
        }
        // Guards the division below. The monitor already exists by now, so its name is known for
        // alarm registration even without a usable figure.
        if (stats.total == 0) {
            DFW_LOG(dfw_log::kVerbose).put("Failed to get mem stats for %s.", stats.name.c_str());
            continue;
        }
        uint64_t used = stats.total - stats.free;
        // With free 25 and total 100, used is 75 and usage is 75 percent.
        uint16_t usage = static_cast<uint16_t>(used * 100 / stats.total);
        if (usage > 100) {
            DFW_LOG(dfw_log::kVerbose)
                .put("Invalid threshold monitor value (%d) for %s. Ignored.", usage, stats.name.c_str());
            continue;
        }
        uint32_t total32 = static_cast<uint32_t>(stats.total);
        uint32_t used32 = static_cast<uint32_t>(used);
        // Heap sizes are divided by 1048576 and process sizes by 1024 before they go to the
        // monitor, so a heap figure of 3145728 becomes 3. The percentage is taken from the
        // unscaled values.
        unsigned shift = heap ? 20 : 10;
        uint32_t first = used32 >> shift;
        uint32_t second = total32 >> shift;
        if (heap) {
            Report(HeapEventType(), stats.name,
                   WithDpuId(Member("heap_type", stats.name) + "," +
                             Member("system_resource_usage", std::to_string(usage))),
                   usage);
        }
        if (!manager_->UpdateMonitor(stats.name, usage, first, second)) {
            DFW_LOG(dfw_log::kWarning).put("Failed to update threshold monitor for %s", stats.name.c_str());
        }
    }
}

void CTarnThresholdsHYV::CheckProcessMemory() {
    ThresholdManager::MonitorMap monitors;
    manager_->GetMonitors(monitors);
    for (const auto& entry : monitors) {
        if (entry.second->type != kMonitorProcessMemory) continue;
        // Stays false if the callback below does not run for this name, so no action is taken
        // then.
        bool over = false;
        ThresholdMonitor copy(std::string(), 0, 0, 0);
        // The count changes under the manager's mutex; the rule (which may sleep and exit) runs outside it.
        manager_->WithMonitor(entry.first, [&](ThresholdMonitor& monitor) {
            // Counts cycles in a row above 90: readings of 95, 96 and 80 give 1, 2 and 0. The flag
            // set below goes on the copy only, so the managed monitor keeps its own.
            over = monitor.currentValue > 90;
            monitor.over90Count = over ? monitor.over90Count + 1 : 0;
            copy = monitor;
            copy.shuttingDown = true;
        });
        if (over) CheckProcAction(copy);
    }
}

void CTarnThresholdsHYV::RegisterAlarms() {
    AlarmManager* alarms = AlarmManager::GetInstance();
    if (alarms == nullptr) return;
    AlarmFeatureConfig config;
    config.featureId = kAlarmFeature;
    config.configCallback = &DfwAlarmConfigCallback;
    // These alarm limits are separate from the configured thresholds, and SetThresholds does not
    // change them; DfwAlarmConfigCallback passes on later changes.
    const std::pair<uint16_t, uint16_t> types[] = {
        {CpuEventType(), 75}, {HeapEventType(), 75}, {kSessionEventType, 80}};
    for (const auto& type : types) {
        AlarmEventTypeConfig event;
        event.param1 = 1;
        event.param2 = 1;
        event.param3 = 60;
        event.param4 = 100;
        event.eventTypeId = type.first;
        event.isDisabled = false;
        event.threshold = type.second;
        config.eventTypes[type.first] = event;
    }
    feature_ = alarms->RegisterFeature(config);
    if (!feature_) return;
    // Instances are registered under the same names that Report uses, and before Run is called.
    feature_->RegisterInstance(CpuEventType(), kCpuMonitor);
    for (const std::string& name : heapNames_) feature_->RegisterInstance(HeapEventType(), name);
    feature_->RegisterInstance(kSessionEventType, kSessionMonitor);
    feature_->Run();
}

int DfwAlarmConfigCallback(const EventSourceConfigEntry* records, uint32_t count) {
    DFW_LOG(dfw_log::kVerbose).put("DFWAlarmCfg: Received config cb with %d configs", static_cast<int>(count));
    AlarmManager* alarms = AlarmManager::GetInstance();
    // A null record array is treated as empty, whatever the count says. Without an alarm manager
    // the records are only logged, and the result is still 0.
    for (uint32_t i = 0; records != nullptr && i < count; ++i) {
        const EventSourceConfigEntry& record = records[i];
        DFW_LOG(dfw_log::kVerbose).put("DFWAlarmCfg: Event type: %u", static_cast<unsigned>(record.eventTypeId));
        DFW_LOG(dfw_log::kVerbose).put("DFWAlarmCfg: isDisabled: %u", static_cast<unsigned>(record.isDisabled));
        DFW_LOG(dfw_log::kVerbose).put("DFWAlarmCfg: thresholdValue: %u", record.threshold);
        if (alarms != nullptr) {
            alarms->UpdateEventConfig(CTarnThresholdsHYV::kAlarmFeature, record.eventTypeId, record.isDisabled,
                                      record.threshold);
        }
    }
    return 0;
}

}  // namespace pyr::dfw
