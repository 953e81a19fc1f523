// The log-level and stop commands.
#include <string>

#include "base/Logger.h"
#include "cli/CliServer.h"
#include "cli/CliSleep.h"
#include "core/ProcessExit.h"
#include "dfw/DfwStartup.h"
#include "platform/host/SNDemuxUtil.h"

namespace pyr::cli {
namespace {

// The position in this table is the numeric level, so "none" is 0, "warning" is 3 and "trivia" is
// 6. A new name also needs the upper bound of 6 raised in LogLevelName and in the loop of
// SetLogLevel.
constexpr const char* kLogLevelNames[] = {"none", "panic", "error", "warning", "info", "verbose", "trivia"};
constexpr unsigned kStopExitSeconds = 10;

// Gives an empty text for a level outside 0 to 6, which keeps the table access in range.
// GetLogLevel passes that empty text on as its reply value.
std::string LogLevelName(int level) {
    if (level < 0 || level > 6) return std::string();
    return kLogLevelNames[level];
}

}  // namespace

// Turns a level name into its number by searching the name table and stores it in
// Logger::logLevel. The name must match exactly, in lower case; "Info" or "4" leaves the level as
// it was and replies "failed". Needs argv[1] to be present.
void CliServer::SetLogLevel(unixctl_conn* conn, int, const char* argv[], void*) {
    const std::string requested = argv[1];
    PYR_LOG(4)
        .subcomp("agg-service")
        .put("CliServer: setting log level from %s to %s", LogLevelName(Logger::logLevel).c_str(), requested.c_str());
    for (int level = 0; level <= 6; ++level) {
        if (requested == kLogLevelNames[level]) {
            Logger::logLevel = level;
            ReplyMember(conn, "Set log level", "successful");
            return;
        }
    }
    ReplyMember(conn, "Set log level", "failed");
}

void CliServer::GetLogLevel(unixctl_conn* conn, int, const char*[], void*) {
    const std::string name = LogLevelName(Logger::logLevel);
    PYR_LOG(4).subcomp("agg-service").put("CliServer: getting log level %s", name.c_str());
    ReplyMember(conn, "Logging level", name);
}

void CliServer::GetSndemuxLogLevel(unixctl_conn* conn, int, const char*[], void*) {
    const std::string name = SndemuxLevelToName(pyr::smartnic::demux::library_log_level);
    PYR_LOG(4).subcomp("agg-service").put("CliServer: getting SmartNIC demux lib log level %s", name.c_str());
    ReplyText(conn, "Logging level " + name);
}

// Changes the level of the demux library, which is kept apart from Logger::logLevel. The reply is
// one sentence that gains its ending once the outcome is known.
void CliServer::SetSndemuxLogLevel(unixctl_conn* conn, int, const char* argv[], void*) {
    const std::string requested = argv[1];
    // Read before the assignment below, so that the log line and the reply name the level being
    // replaced.
    const std::string current = SndemuxLevelToName(pyr::smartnic::demux::library_log_level);
    PYR_LOG(4)
        .subcomp("agg-service")
        .put("CliServer: setting SmartNIC demux lib log level from %s to %s", current.c_str(), requested.c_str());
    std::string text = "Setting log level from " + current + " to " + requested;
    const int level = SndemuxLevelFromName(requested);
    // -1 marks a name that was not recognised; the library level then stays untouched and the text
    // ends in "failed".
    if (level != -1) {
        pyr::smartnic::demux::library_log_level = level;
        text += " successfully";
    } else {
        text += " failed";
    }
    ReplyText(conn, text);
}

// Shuts the process down in a fixed order. The reply comes first because nothing can be answered
// after the exit, then the statistics work is told to stop, and the exit with status 0 follows the
// wait of kStopExitSeconds.
void CliServer::SetStop(unixctl_conn* conn, int, const char*[], void*) {
    PYR_LOG(4).subcomp("agg-service").put("CliServer: stopping gracefully");
    ReplyMember(conn, "Stopping all threads and exit", "is processing");
    pyr::dfw::dfwStatsStop();
    CliSleep(kStopExitSeconds);
    ExitProcess(0);
}

}  // namespace pyr::cli
