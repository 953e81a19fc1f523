#include "cli/CliSleep.h"

#include <unistd.h>

#include <mutex>

namespace pyr::cli {
namespace {

std::mutex g_sleepMutex;
std::function<void(unsigned)> g_sleep;

}  // namespace

void CliSleep(unsigned seconds) {
    std::function<void(unsigned)> sleep;
    {
        std::lock_guard<std::mutex> lock(g_sleepMutex);
        sleep = g_sleep;
    }
    if (sleep) {
        sleep(seconds);
        return;
    }
    // sleep(3) may end early on a signal; the wait is for the whole time.
    unsigned left = seconds;
    while (left > 0) left = ::sleep(left);
}

void SetCliSleepForTest(std::function<void(unsigned)> sleep) {
    std::lock_guard<std::mutex> lock(g_sleepMutex);
    g_sleep = std::move(sleep);
}

}  // namespace pyr::cli
