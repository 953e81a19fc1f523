#pragma once

#include <atomic>
#include <boost/property_tree/ptree_fwd.hpp>
#include <string>
#include <vector>

namespace pyr {

// 1 FATAL, 2 ERROR, 3 WARNING, 4 INFO, 5 DEBUG, 6 TRACE.
using LibraryLogLevel = int;

// Receives the lines the logging unit would hand to syslog(3). Tests install one to assert whole lines.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void Write(int priority, const std::string& line) = 0;
};

// One log statement: filled through chained calls and emitted as one structured syslog line by its destructor.
// Call sites test `Logger::logLevel >= L` first so that a disabled statement builds nothing (see PYR_LOG).
//
// The destructor builds the line on the calling thread and queues it for the one log writer thread, which hands
// the lines to syslog(3) in order: a stalled sink (syslog(3) blocks in its send to /dev/log, holding its lock)
// holds up only the writer. While it stalls the queue keeps up to 4,096 lines and 4 MiB, drops the rest and,
// once the sink has taken everything queued, writes one WARNING record "[Core][ReportDroppedRecords] %llu log
// records dropped while the log sink was stalled". A process that never had a second thread writes its lines at
// once and starts no writer (static initialisers may still enter namespaces then). A test sink takes the lines
// at once, in place of both.
class Logger {
public:
    // Constant-initialised, so that other units' static initialisers may log.
    static inline std::atomic<int> logLevel{4};

    explicit Logger(LibraryLogLevel level);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    virtual ~Logger();

    Logger& subcomp(const char* text);
    // Stores the pointer itself: the text must outlive the record (callers pass literals).
    Logger& s2comp(const char* text);
    Logger& entid(const char* text);
    Logger& tag(const char* text);
    Logger& tag(const std::string& text) { return tag(text.c_str()); }
    Logger& put() { return *this; }
    Logger& put(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Test hook: lines go to the sink in place of syslog(3) while one is installed (nullptr restores syslog).
    // Returns once no other thread is still handing a line to the sink it replaces.
    static void SetTestSink(LogSink* sink);

private:
    void Emit();

    unsigned level_;
    std::string entityId_;
    std::vector<std::string> tags_;
    std::string text_;
    std::string subcomp_;
    const char* s2comp_ = nullptr;
};

// The exit paths' flush: gives the writer up to 2 s to hand every queued line to syslog(3), then stops it; true
// when it did. Lines written later go to syslog(3) at once when it did (a stop record of an exit handler), and are
// dropped when it did not, as the sink still stalls. Runs by itself at exit() and at main's return; an exit that
// skips those (ExitProcess) calls it.
bool StopLogWriter();

// The logging start-up: the structured-data table, PYR_LOG_LEVEL, the node type and PYR_SYSLOG_METHOD.
// It runs once by itself before the first record; tests call it (and its steps) again after changing the host.
void InitLogging();
void LoadNodeTypeComponent();
void LoadStructuredData();
const char* LogComponent();

// The program's own log level from "/etc/quorin/<component>/config.json", or -1.
int GetLogLevelFromConfig(const std::string& component);
bool BuildComponentConfigPath(std::string& path, const std::string& component);
bool ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree);
bool GetJsonConfigValue(const std::string& path, const std::string& key, std::string& value);

// SIGUSR1: only records the request (async-signal-safe); the signal worker thread then runs HandleSigUser1.
void SigUser1Handler(int signal);
void HandleSigUser1();
// Installs SigUser1Handler for SIGUSR1 and makes sure its work is performed; false when it could not be installed.
bool InstallSigUser1Handler();

}  // namespace pyr

#define PYR_LOG(level)                       \
    if (::pyr::Logger::logLevel < (level)) { \
    } else                                   \
        ::pyr::Logger(level)

// For the client libraries whose records are built only when their own level reaches the record's as well.
#define PYR_LIB_LOG(libraryLevel, level)                                 \
    if ((libraryLevel) < (level) || ::pyr::Logger::logLevel < (level)) { \
    } else                                                               \
        ::pyr::Logger(level)
