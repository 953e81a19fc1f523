#include "base/Logger.h"

#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/DeferredSignals.h"
#include "base/HostPath.h"
#include "base/LogQueue.h"

namespace pyr {
namespace {

using StructuredDataTable = std::unordered_map<std::string, std::unordered_set<std::string>>;

// Written only by the logging start-up; records read them without a lock. Neither is freed at exit, so records
// emitted from other units' static destructors stay safe. A node-type line holds at most 255 characters.
char g_component[256] = "pyr-hyv";
const StructuredDataTable* g_structuredData = nullptr;
std::atomic<LogSink*> g_testSink{nullptr};

// Held shared while a record is in a test sink, so that replacing the sink waits for the records in flight: a
// test's capture may end while a thread it did not start still logs. Never freed, as above.
std::shared_mutex& TestSinkMutex() {
    static auto* mutex = new std::shared_mutex();
    return *mutex;
}
std::once_flag g_loggingStarted;

constexpr const char* kNodeTypePath = "/etc/pyr_issue";
constexpr const char* kStructuredDataPath = "/opt/quorin/pyr-common/logging/structured-data.txt";
constexpr const char* kWhitespace = " \t\n\v\f\r";
constexpr size_t kFirstTextBuffer = 2048;
constexpr size_t kLastTextBuffer = 2097152;
// What the queue holds while the sink stalls: a few megabytes at most. The byte bound holds the longest line (2 MiB
// of text and its structured data) on its own.
constexpr size_t kQueuedRecords = 4096;
constexpr size_t kQueuedBytes = 4 * 1024 * 1024;
constexpr std::chrono::seconds kStopDrainBound{2};

void SysLogLine(int priority, const std::string& line) { ::syslog(priority, "%s", line.c_str()); }

bool ReportDroppedRecords(unsigned long long dropped, int& priority, std::string& line);

// Made with the first line that a second thread could see, and never freed: records of static destructors and of
// threads still running at the exit find it.
LogQueue& Queue() {
    static LogQueue* queue = [] {
        auto* made = new LogQueue(&SysLogLine, &ReportDroppedRecords, {kQueuedRecords, kQueuedBytes});
        // exit() and main's return; the daemon's own exit path stops the writer itself, as it skips these.
        std::atexit([] { StopLogWriter(); });
        return made;
    }();
    return *queue;
}

void WriteLine(int priority, std::string line) {
    if (g_testSink.load() != nullptr) {
        std::shared_lock<std::shared_mutex> lock(TestSinkMutex());
        if (LogSink* sink = g_testSink.load()) {
            sink->Write(priority, line);
            return;
        }
    }
    // A process that never had a second thread has no other caller for a stalled sink to hold up, and starting the
    // writer here would end that: a static initialiser may still have to enter namespaces, which takes a process of
    // one thread.
    if (__libc_single_threaded) {
        SysLogLine(priority, line);
        return;
    }
    Queue().Write(priority, std::move(line));
}

// The logging unit's own notes, which go to syslog(3) with its default facility rather than as records.
void SysLog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void SysLog(int priority, const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    WriteLine(priority, buffer);
}

bool LevelInfo(unsigned level, const char*& name, int& priority) {
    static constexpr struct {
        const char* name;
        int severity;
    } kLevels[] = {{"FATAL", LOG_CRIT}, {"ERROR", LOG_ERR},   {"WARNING", LOG_WARNING},
                   {"INFO", LOG_INFO},  {"DEBUG", LOG_DEBUG}, {"TRACE", LOG_DEBUG}};
    if (level < 1 || level > 6) {
        return false;
    }
    name = kLevels[level - 1].name;
    priority = LOG_LOCAL6 | kLevels[level - 1].severity;
    return true;
}

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(kWhitespace);
    if (begin == std::string::npos) {
        return std::string();
    }
    size_t end = text.find_last_not_of(kWhitespace);
    return text.substr(begin, end - begin + 1);
}

// Splits at every separator and keeps empty pieces, so "a:b:" has three parts.
std::vector<std::string> SplitAll(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

bool ParseInt(const std::string& text, int& value) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX ||
        std::isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

// Structured-data values are escaped as RFC 5424 requires, so a value holding '"', '\' or ']' cannot end the
// element early; ordinary values come out unchanged.
void AppendParam(std::string& line, const char* name, size_t nameLength, const char* value) {
    line.push_back(' ');
    line.append(name, nameLength);
    line.append("=\"");
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\' || *p == ']') {
            line.push_back('\\');
        }
        line.push_back(*p);
    }
    line.push_back('"');
}

void AppendParam(std::string& line, const char* name, const char* value) {
    AppendParam(line, name, std::strlen(name), value);
}

void StartLoggingOnce() { std::call_once(g_loggingStarted, InitLogging); }

// Runs the start-up during static initialisation of this unit; records made earlier run it themselves.
[[maybe_unused]] const bool g_startedAtLoad = (StartLoggingOnce(), true);

// The line of a record (the record's level test included); false when it sends nothing.
bool BuildLine(unsigned level, const std::string& subcomp, const char* s2comp, const std::string& entityId,
               const std::vector<std::string>& tags, const std::string& text, int& priority, std::string& line) {
    const char* levelName = nullptr;
    if (!LevelInfo(level, levelName, priority)) {
        SysLog(LOG_ERR, "Invalid log level %d", static_cast<int>(level));
        return false;
    }
    StartLoggingOnce();

    line.clear();
    line.reserve(160 + text.size());
    line.append("PYR ");
    line.append(std::to_string(::getpid()));
    line.append(" - [pyr@32473");
    AppendParam(line, "comp", g_component);
    AppendParam(line, "subcomp", subcomp.empty() ? "pyr-fabric-exporter" : subcomp.c_str());
    if (s2comp != nullptr) {
        AppendParam(line, "s2comp", s2comp);
    }
    if (!entityId.empty()) {
        AppendParam(line, "entId", entityId.c_str());
    }
    AppendParam(line, "tid", std::to_string(static_cast<long>(::syscall(SYS_gettid))).c_str());
    AppendParam(line, "level", levelName);

    const StructuredDataTable* table = g_structuredData;
    bool refused = false;
    for (const std::string& tag : tags) {
        size_t colon = tag.find(':');
        std::string key = colon == std::string::npos ? std::string() : tag.substr(0, colon);
        const char* value = colon == std::string::npos ? tag.c_str() : tag.c_str() + colon + 1;
        if (key.empty()) {
            if (*value == '\0') {
                continue;
            }
            key = "tag";
        }
        if (table != nullptr && !table->empty()) {
            auto entry = table->find(key);
            if (entry == table->end() || (!entry->second.empty() && entry->second.count(value) == 0)) {
                refused = true;
                continue;
            }
        }
        AppendParam(line, key.data(), key.size(), value);
    }
    if (refused) {
        AppendParam(line, "invalid", "true");
    }
    line.append("] ");

    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') {
            line.push_back(text[i]);
            continue;
        }
        line.push_back(' ');
        while (i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
        }
    }

    return static_cast<int>(level) <= Logger::logLevel;
}

// Run by the log writer once the sink has taken every queued line.
bool ReportDroppedRecords(unsigned long long dropped, int& priority, std::string& line) {
    char text[128];
    std::snprintf(text, sizeof(text), "[Core][%s] %llu log records dropped while the log sink was stalled",
                  "ReportDroppedRecords", dropped);
    return BuildLine(3, "agg-service", nullptr, std::string(), {}, text, priority, line);
}

}  // namespace

Logger::Logger(LibraryLogLevel level) : level_(static_cast<unsigned>(level)) {}

Logger::~Logger() {
    try {
        Emit();
    } catch (const std::exception& e) {
        SysLog(LOG_ERR, "Failed to log message: %s", e.what());
    } catch (...) {
        SysLog(LOG_ERR, "Failed to log message: unknown error");
    }
}

Logger& Logger::subcomp(const char* text) {
    subcomp_ = text;
    return *this;
}

Logger& Logger::s2comp(const char* text) {
    s2comp_ = text;
    return *this;
}

Logger& Logger::entid(const char* text) {
    if (text != nullptr && *text != '\0') {
        entityId_ = text;
    }
    return *this;
}

Logger& Logger::tag(const char* text) {
    if (text != nullptr && *text != '\0') {
        tags_.emplace_back(text);
    }
    return *this;
}

Logger& Logger::put(const char* format, ...) {
    if (format == nullptr || *format == '\0') {
        return *this;
    }
    char first[kFirstTextBuffer];
    std::unique_ptr<char[]> heap;
    for (size_t size = kFirstTextBuffer; size <= kLastTextBuffer; size *= 2) {
        char* buffer = first;
        if (size > kFirstTextBuffer) {
            // Out of memory for a larger buffer: the record keeps its earlier text, as for any text too long.
            heap.reset(new (std::nothrow) char[size]);
            if (!heap) {
                return *this;
            }
            buffer = heap.get();
        }
        va_list args;
        va_start(args, format);
        int written = std::vsnprintf(buffer, size, format, args);
        va_end(args);
        if (written < 0) {
            return *this;
        }
        if (static_cast<size_t>(written) < size) {
            text_.append(buffer);
            return *this;
        }
    }
    return *this;
}

void Logger::SetTestSink(LogSink* sink) {
    std::unique_lock<std::shared_mutex> lock(TestSinkMutex());
    g_testSink.store(sink);
}

void Logger::Emit() {
    int priority = 0;
    std::string line;
    if (!BuildLine(level_, subcomp_, s2comp_, entityId_, tags_, text_, priority, line)) {
        return;
    }
    WriteLine(priority, std::move(line));
}

bool StopLogWriter() {
    // Nothing was ever queued in a process that never had a second thread.
    if (__libc_single_threaded) {
        return true;
    }
    return Queue().Stop(kStopDrainBound);
}

const char* LogComponent() { return g_component; }

void LoadNodeTypeComponent() {
    std::ifstream in(HostPath(kNodeTypePath));
    if (!in.is_open()) {
        return;
    }
    char buffer[256];
    while (in.good()) {
        // A line of 256 or more characters fails the read and so ends the reading.
        if (!in.getline(buffer, sizeof(buffer))) {
            break;
        }
        if (buffer[0] == '#') {
            continue;
        }
        std::vector<std::string> parts = SplitAll(buffer, ':');
        if (parts.size() != 2 || parts[0] != "node-type") {
            continue;
        }
        std::string value = Trim(parts[1]);
        size_t end = value.find(' ');
        std::string word = Trim(value.substr(0, end));
        std::snprintf(g_component, sizeof(g_component), "%s", word.c_str());
    }
}

void LoadStructuredData() {
    auto* table = new StructuredDataTable();
    std::ifstream in(HostPath(kStructuredDataPath));
    char buffer[512];
    while (in.is_open() && in.good()) {
        in.getline(buffer, sizeof(buffer));
        // getline stores the first 511 characters of a longer line and fails: that line is the last one read.
        bool cut = in.fail() && !in.eof() && in.gcount() == static_cast<std::streamsize>(sizeof(buffer) - 1);
        if (in.fail() && !cut) {
            break;
        }
        if (buffer[0] != '#') {
            std::vector<std::string> parts = SplitAll(buffer, ':');
            if (parts.size() == 2) {
                std::unordered_set<std::string> allowed;
                std::string values = Trim(parts[1]);
                if (!values.empty()) {
                    for (std::string& v : SplitAll(values, ',')) {
                        allowed.insert(std::move(v));
                    }
                }
                (*table)[parts[0]] = std::move(allowed);
            }
        }
        if (cut) {
            break;
        }
    }
    // Only the start-up (and tests, between records) replace the table.
    delete g_structuredData;
    g_structuredData = table;
}

void InitLogging() {
    LoadStructuredData();

    if (const char* env = std::getenv("PYR_LOG_LEVEL")) {
        static constexpr const char* kNames[] = {"PANIC", "ERROR", "WARNING", "INFO", "VERBOSE", "TRIVIA"};
        std::string value = std::string(env).substr(0, 9);
        int level = 0;
        for (int i = 0; i < 6; ++i) {
            if (value == kNames[i]) {
                level = i + 1;
            }
        }
        if (level == 0) {
            SysLog(LOG_ERR, "Invalid log level %s, ignore", value.c_str());
            level = 4;
            value = "INFO";
        }
        Logger::logLevel = level;
        SysLog(LOG_INFO, "Set log level to %s", value.c_str());
    }

    LoadNodeTypeComponent();

    if (const char* method = std::getenv("PYR_SYSLOG_METHOD")) {
        int port = 0;
        if (std::strcmp(method, "DEVLOG") != 0 && !ParseInt(method, port)) {
            SysLog(LOG_ERR,
                   "Invalid UDP port provided in PYR_SYSLOG_METHOD environment variable: %s. Using default syslog "
                   "UDP port",
                   method);
        }
    }
    SysLog(LOG_INFO, "Use default syslog");
}

bool BuildComponentConfigPath(std::string& path, const std::string& component) {
    if (component.empty()) {
        SysLog(LOG_ERR, "Failed to get %s config file", component.c_str());
        return false;
    }
    path = HostPath("/etc/quorin/" + component + "/config.json");
    return true;
}

bool ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return false;
    }
    try {
        boost::property_tree::read_json(path, tree);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool GetJsonConfigValue(const std::string& path, const std::string& key, std::string& value) {
    boost::property_tree::ptree tree;
    if (!ReadJsonFile(path, tree)) {
        return false;
    }
    value = tree.get<std::string>(boost::property_tree::ptree::path_type(key, '\0'), std::string());
    return true;
}

int GetLogLevelFromConfig(const std::string& component) {
    try {
        std::string path;
        if (!BuildComponentConfigPath(path, component)) {
            return -1;
        }
        std::string value;
        if (!GetJsonConfigValue(path, "logLevel", value)) {
            SysLog(LOG_ERR, "Failed to get %s config file logLevel value", component.c_str());
            return -1;
        }
        int level = -1;
        return ParseInt(value, level) ? level : -1;
    } catch (...) {
        return -1;
    }
}

void SigUser1Handler(int signal) {
    if (signal == SIGUSR1) {
        DeferredSignals::Notify(signal);
    }
}

void HandleSigUser1() {
    int level = Logger::logLevel;
    if (level == 4) {
        PYR_LOG(4).subcomp("agg-service").put("[Core][%s] Changing log level to LVL_VERBOSE", "SigUser1Handler");
    } else if (level >= 5) {
        PYR_LOG(4).subcomp("agg-service").put("[Core][%s] Changing log level to LVL_INFO", "SigUser1Handler");
    }
    Logger::logLevel = level == 4 ? 5 : 4;
}

bool InstallSigUser1Handler() {
    DeferredSignals::Register(SIGUSR1, HandleSigUser1);
    return std::signal(SIGUSR1, SigUser1Handler) != SIG_ERR;
}

}  // namespace pyr
