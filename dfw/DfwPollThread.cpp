/*
 * Runs the firewall statistics loop and supplies the stop flag and the sleep that the DFW threads
 * share. dfwStatsPollThread configures flow collection once, then repeats a cycle, a sleep and a
 * check of the flag. A stop therefore interrupts neither a running cycle nor the sleep after it,
 * and takes effect only at the next check.
 */
#include "dfw/DfwPollThread.h"

#include <unistd.h>

#include <exception>
#include <mutex>

#include "core/Locks.h"
#include "dfw/CDFWCollector.h"
#include "dfw/DfwLog.h"
#include "dfw/DfwPeers.h"
#include "platform/tarnfw/TarnFWException.h"

namespace pyr::dfw {
namespace {

constexpr unsigned kPollSeconds = 10;

// Never destroyed: the detached DFW threads read the flag while the process exits.
Locks::Mutex& stopFlagMutex = *new Locks::Mutex();
uint8_t dfwStopFlag = 0;

std::mutex sleepMutex;
std::function<void(unsigned)>& SleepOverride() {
    static auto* sleep = new std::function<void(unsigned)>();
    return *sleep;
}

}  // namespace

void SetDfwStopFlag(uint8_t value) {
    Locks::ScopedLock lock(stopFlagMutex);
    dfwStopFlag = value;
}

uint8_t GetDfwStopFlag() {
    Locks::ScopedLock lock(stopFlagMutex);
    return dfwStopFlag;
}

void SetDfwSleepForTest(std::function<void(unsigned)> sleep) {
    std::lock_guard<std::mutex> lock(sleepMutex);
    SleepOverride() = std::move(sleep);
}

void DfwSleep(unsigned seconds) {
    std::function<void(unsigned)> sleep;
    {
        std::lock_guard<std::mutex> lock(sleepMutex);
        // Copied so that a replacement which blocks does not hold sleepMutex.
        sleep = SleepOverride();
    }
    // The local variable hides the C function, hence the :: on the real call.
    if (sleep) {
        sleep(seconds);
    } else {
        ::sleep(seconds);
    }
}

void RunDfwPollCycle() {
    CDFWCollector* collector = CDFWCollector::GetInstance();
    DfwPeers::FlowAnalytics()->StartExportCycle();
    // A false result is only logged, and the steps below still run. An exception instead leaves
    // the cycle at once and skips them, ExportCycle included.
    if (!collector->CollectFlows()) {
        DFW_LOG(dfw_log::kWarning).put("CollectFlows() failed.\n");
    } else {
        DFW_LOG(dfw_log::kVerbose).put("CollectFlow() ok.\n");
    }
    collector->UpdateKifStats();
    DfwPeers::FlowAnalytics()->ExportCycle();
}

void* dfwStatsPollThread(void*) {
    try {
        // Tried once: on failure the thread logs and ends without running a cycle.
        if (!CDFWCollector::GetInstance()->ConfigFlow()) {
            DFW_LOG_ERROR("QEN11006").put("ConfigFlow() failed.\n");
        } else {
            for (;;) {
                try {
                    RunDfwPollCycle();
                } catch (const TarnFirewall::CTarnFWException&) {
                    // Passes the exception to the outer handler, which ends the thread. Without
                    // this clause a handler below would swallow it and the loop would go on.
                    throw;
                } catch (const std::exception& e) {
                    DFW_LOG(dfw_log::kWarning).put("Caught std exception %s", e.what());
                } catch (...) {
                    DFW_LOG(dfw_log::kWarning).put("Caught unknown exception");
                }
                DfwSleep(kPollSeconds);
                if (GetDfwStopFlag()) {
                    break;
                }
            }
        }
    } catch (const TarnFirewall::CTarnFWException& e) {
        DFW_LOG_ERROR("QEN11006").put("Exception: %s\n. Exiting thread.", e.what());
    }
    DFW_LOG(dfw_log::kWarning).put("Exiting %s", "dfwStatsPollThread");
    return nullptr;
}

}  // namespace pyr::dfw
