/*
 * Stands in for the host's event-source service inside the process: sources are created, given a
 * configuration callback, started, and then raise or clear instances. Each accepted sample is
 * appended as a JSON line to a file and mirrored in the source's map of raised instances, which
 * the control functions at the end read back. Those functions can also fire a callback or make a
 * chosen operation fail. All entry points share one mutex, and the two that invoke a callback copy
 * it under the lock and call it after release.
 */
#include "platform/eventsource/EventSource.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/HostPath.h"
#include "base/JsonEscape.h"
#include "platform/eventsource/EventSourceControl.h"
#include "platform/sim/SimHost.h"

// The object behind the handle callers hold: allocated by EventSource_CreateEx, listed in
// g_sources, and freed by EventSource_Destroy. Its fields are read and written under g_mutex.
struct EventSource {
    std::string name;
    uint16_t featureId = 0;
    EventSourceConfigCallback callback = nullptr;
    bool started = false;
    // (event type id, key first, key second) -> sample of the raise.
    std::map<std::tuple<uint16_t, uint64_t, uint64_t>, std::string> raised;
};

namespace {

using pyr::eventsource::Operation;

// Guards the source list, the failures and the samples file. Never held while a callback runs, so that a
// callback may call back into the service.
std::mutex g_mutex;
// Oldest first; the control queries take the newest source of a name.
std::vector<EventSource*> g_sources;
std::map<Operation, int> g_failures;

// Compares addresses without dereferencing the argument, so null or an already destroyed handle
// simply yields false. The caller holds g_mutex.
bool IsLive(const EventSource* source) {
    for (const EventSource* s : g_sources) {
        if (s == source) {
            return true;
        }
    }
    return false;
}

EventSource* FindByName(const std::string& name) {
    for (auto it = g_sources.rbegin(); it != g_sources.rend(); ++it) {
        if ((*it)->name == name) {
            return *it;
        }
    }
    return nullptr;
}

// Null means no failure is set, which keeps a set status of 0 distinct from none. With 0 set for
// Start, EventSource_Start returns 0 yet leaves the source unstarted. The pointer refers into the
// map, so it's read before g_mutex is released.
const int* Failure(Operation operation) {
    auto it = g_failures.find(operation);
    return it == g_failures.end() ? nullptr : &it->second;
}

std::string Hex64(uint64_t value) {
    // Sixteen digits and the terminator; 255 gives "00000000000000ff".
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016" PRIx64, value);
    return buf;
}

bool AppendSample(const EventSource& source, uint16_t eventTypeId, const EventSourceInstanceKey& key, bool raise,
                  const char* sample) {
    namespace fs = std::filesystem;
    fs::path path(pyr::eventsource::SamplesPath());
    std::error_code ec;
    // The error_code overload keeps a failure from throwing; ec itself goes unread because a
    // missing directory shows up as a failed open just below.
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::app);
    if (!out) {
        return false;
    }
    out << "{\"source\":\"" << pyr::JsonEscape(source.name) << "\",\"featureId\":" << source.featureId
        << ",\"eventTypeId\":" << eventTypeId << ",\"key\":[\"" << Hex64(key.first) << "\",\"" << Hex64(key.second)
        << "\"],\"raise\":" << (raise ? "true" : "false") << ",\"sample\":\"" << pyr::JsonEscape(sample) << "\"}\n";
    // Flushing before the stream state is tested lets a write error that buffering would hide
    // reach the return value.
    out.flush();
    return static_cast<bool>(out);
}

// The sample host's configuration of the source's event types; none when the host file names none (or fails to
// load: the host's loader reports that itself).
std::vector<EventSourceConfigEntry> HostConfiguration(const std::string& name) {
    std::string error;
    pyr::sim::SimHost& host = pyr::sim::SimHost::Instance();
    host.LoadDefaultOnce(error);
    pyr::sim::EventSourceServiceState service = host.EventSources();
    std::vector<EventSourceConfigEntry> entries;
    auto found = service.sources.find(name);
    if (found == service.sources.end()) {
        return entries;
    }
    for (const pyr::sim::SimEventTypeConfig& type : found->second) {
        // Value-initialised, so a field not assigned below is zero.
        EventSourceConfigEntry entry{};
        entry.eventTypeId = type.eventTypeId;
        entry.isDisabled = type.disabled ? 1 : 0;
        entry.threshold = type.threshold;
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace

extern "C" {

// A name already in use is accepted: both sources live on, and lookups by name find the newer one.
// A failure set for Create gives null whatever its status, as there is no way to return the
// number.
EventSource* EventSource_CreateEx(const EventSourceCreateParams* params) {
    if (params == nullptr || params->name == nullptr || params->name[0] == '\0') {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Failure(Operation::Create) != nullptr) {
        return nullptr;
    }
    auto* source = new EventSource;
    source->name = params->name;
    source->featureId = params->featureId;
    g_sources.push_back(source);
    return source;
}

int EventSource_SetConfigCallback(EventSource* source, EventSourceConfigCallback callback) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!IsLive(source)) {
        return pyr::eventsource::kStatusBadArgument;
    }
    if (const int* status = Failure(Operation::SetConfigCallback)) {
        return *status;
    }
    source->callback = callback;
    return 0;
}

// The work is split in two: state changes under the lock, then the configuration is loaded and
// delivered without it. Because started is set first, the callback may already raise samples on
// this source. Its result is ignored, and starting the same source again delivers the
// configuration again.
int EventSource_Start(EventSource* source) {
    std::string name;
    EventSourceConfigCallback callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!IsLive(source)) {
            return pyr::eventsource::kStatusBadArgument;
        }
        if (const int* status = Failure(Operation::Start)) {
            return *status;
        }
        source->started = true;
        name = source->name;
        callback = source->callback;
    }
    // As the host's service does, a started source is handed the configuration it holds for its event types.
    std::vector<EventSourceConfigEntry> entries = HostConfiguration(name);
    // With no configured event types the callback isn't called at all, rather than called with a
    // count of zero.
    if (callback != nullptr && !entries.empty()) {
        callback(entries.data(), static_cast<uint32_t>(entries.size()));
    }
    return 0;
}

int EventSource_SetEventInstanceSample(EventSource* source, uint16_t eventTypeId, EventSourceInstanceKey key,
                                       bool raise, const char* sample) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!IsLive(source) || sample == nullptr) {
        return pyr::eventsource::kStatusBadArgument;
    }
    if (!source->started) {
        return pyr::eventsource::kStatusNotStarted;
    }
    if (const int* status = Failure(Operation::SetSample)) {
        return *status;
    }
    // The file is written before the map changes, so a sample that couldn't be recorded leaves the
    // raised instances as they were.
    if (!AppendSample(*source, eventTypeId, key, raise, sample)) {
        return pyr::eventsource::kStatusNotRecorded;
    }
    // Type and both key halves identify an instance. Raising (7, 1, 2) twice keeps one entry with
    // the later sample, though the file gains two lines; clearing an instance that isn't raised
    // adds a line and leaves the map alone.
    auto id = std::make_tuple(eventTypeId, key.first, key.second);
    if (raise) {
        source->raised[id] = sample;
    } else {
        source->raised.erase(id);
    }
    return 0;
}

// Null or an unlisted handle is ignored, so a second destroy does nothing. Instances still raised
// vanish with the source, and no clearing line is written for them.
void EventSource_Destroy(EventSource* source) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_sources.begin(); it != g_sources.end(); ++it) {
        if (*it == source) {
            g_sources.erase(it);
            delete source;
            return;
        }
    }
}

}  // extern "C"

namespace pyr::eventsource {

std::string SamplesPath() { return HostPath(kSamplesFile); }

bool SourceExists(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return FindByName(name) != nullptr;
}

bool SourceStarted(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const EventSource* source = FindByName(name);
    return source != nullptr && source->started;
}

// Returns copies that stay valid after the source is gone, ordered by event type id, then by the
// key halves. An unknown name gives an empty list, as does a source with nothing raised.
std::vector<RaisedInstance> RaisedInstances(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<RaisedInstance> result;
    if (const EventSource* source = FindByName(name)) {
        for (const auto& [id, sample] : source->raised) {
            result.push_back({std::get<0>(id), std::get<1>(id), std::get<2>(id), sample});
        }
    }
    return result;
}

// Delivers entries on demand and passes back the callback's own result. Unlike the delivery at
// start, it doesn't require a started source and also passes an empty list on. An unknown name and
// a source without a callback give the same bad-argument status.
int FireConfigCallback(const std::string& name, const std::vector<EventSourceConfigEntry>& entries) {
    EventSourceConfigCallback callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (const EventSource* source = FindByName(name)) {
            callback = source->callback;
        }
    }
    if (callback == nullptr) {
        return kStatusBadArgument;
    }
    return callback(entries.data(), static_cast<uint32_t>(entries.size()));
}

// The status holds for every later call of that operation, on any source, until it is replaced or
// ClearFailures runs. Argument checks come first, so a bad handle still reports a bad argument.
void SetFailure(Operation operation, int status) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failures[operation] = status;
}

void ClearFailures() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failures.clear();
}

}  // namespace pyr::eventsource
