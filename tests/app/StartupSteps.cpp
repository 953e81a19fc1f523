/*
 * Recorders replace the daemon's outside steps: each appends a line to one process-wide list and
 * returns a fixed result, so a test can compare the whole order at once. RecordingStartup hands
 * them out as function pointers, and the host root functions set and clear the environment the run
 * depends on. Nothing here clears the list, so a second recorded run in the same process would
 * append to the first.
 */
#include "StartupSteps.h"

#include <stdlib.h>

#include <boost/shared_ptr.hpp>
#include <filesystem>

#include "cli/CommonCliServer.h"
#include "core/ovs/OvsLibrary.h"
#include "platform/sim/SimHost.h"

namespace pyr::app::test {
namespace {

void* Return(void*) { return nullptr; }

bool libraryBeforeThreads = false;

// The entry is only compared, never run: the new thread gets Return and ends at once. The result
// is pthread_create's own, so a real failure still reaches the starter.
int RecordThread(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*), void*) {
    // Sampled only while no step is recorded. A step recorded ahead of the first thread would
    // leave the flag false.
    if (Steps().empty()) libraryBeforeThreads = ovs_get_program_name() != nullptr;
    Steps().push_back(entry == &KeeldbClientMonitorThread           ? "keeldb client thread"
                      : entry == &pyr::cli::ExporterCommonCliThread ? "command socket thread"
                      : entry == &IpReputationDataThread            ? "IP reputation thread"
                                                                    : "another thread");
    return pthread_create(thread, attributes, &Return, nullptr);
}
int RecordStatsInit(const KeelDbHolder&) {
    Steps().push_back("dfwStatsInit");
    return 0;
}
int RecordStatsStart(bool) {
    Steps().push_back("dfwStatsStart");
    return 0;
}
void RecordCreateManager(const std::vector<boost::shared_ptr<Vertical>>& verticals, bool) {
    Steps().push_back("CreateInstance of " + std::to_string(verticals.size()) + " verticals");
}
void RecordKeelDbStart(const KeelDbHolder& holder) {
    Steps().push_back(holder && holder == GetKeelDbHolder() ? "Start of the holder's client" : "Start of another");
}
int RecordRun(const std::string& programName) {
    Steps().push_back("Run " + programName);
    // Unlike the 0 of the other recorders, so a caller can tell whose result RunDaemon returned.
    return 7;
}
int RecordStatsStop() {
    Steps().push_back("dfwStatsStop");
    return 0;
}

}  // namespace

std::vector<std::string>& Steps() {
    static std::vector<std::string> steps;
    return steps;
}

bool OvsLibrarySetUpBeforeThreads() { return libraryBeforeThreads; }

StartupFunctions RecordingStartup() {
    StartupFunctions functions;
    functions.threadCreate = &RecordThread;
    functions.statsInit = &RecordStatsInit;
    functions.statsStart = &RecordStatsStart;
    functions.createManager = &RecordCreateManager;
    functions.startKeelDbClient = &RecordKeelDbStart;
    functions.runManager = &RecordRun;
    functions.statsStop = &RecordStatsStop;
    return functions;
}

std::string EnterHostRoot() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[] = "/tmp/pyr-app-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return std::string();
    }
    setenv("PYR_HOST_ROOT", dir, 1);
    sim::SmartNicState state;
    state.persona = 2;
    sim::SimHost::Instance().SetSmartNic(state);
    return dir;
}

void LeaveHostRoot(const std::string& root) {
    unsetenv("PYR_HOST_ROOT");
    // With an error code remove_all reports a failure here instead of throwing out of a test's
    // TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace pyr::app::test
