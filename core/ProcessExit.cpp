#include "core/ProcessExit.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/Logger.h"
#include "core/CommandRunner.h"
#include "core/RegularFile.h"

namespace pyr {
namespace {

void RealExit(int status) {
    // A file half-written by a thread that is ending with the process is not left beside the one it replaces.
    DiscardFilesBeingWritten();
    // After every stop record: a command still running would otherwise outlive the daemon.
    EndRunningCommands();
    // A writer still inside a stalled sink holds syslog(3)'s lock, which closelog would wait for.
    bool logDrained = StopLogWriter();
    std::fflush(nullptr);
    if (logDrained) {
        closelog();
    }
    _exit(status);
}

std::atomic<ExitFunction> g_exitFunction{&RealExit};

}  // namespace

ExitFunction SetExitFunction(ExitFunction function) {
    return g_exitFunction.exchange(function != nullptr ? function : &RealExit);
}

void ExitProcess(int status) { g_exitFunction.load()(status); }

}  // namespace pyr
