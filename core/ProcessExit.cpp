#include "core/ProcessExit.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace pyr {
namespace {

void RealExit(int status) {
    std::fflush(nullptr);
    closelog();
    _exit(status);
}

std::atomic<ExitFunction> g_exitFunction{&RealExit};

}  // namespace

ExitFunction SetExitFunction(ExitFunction function) {
    return g_exitFunction.exchange(function != nullptr ? function : &RealExit);
}

void ExitProcess(int status) { g_exitFunction.load()(status); }

}  // namespace pyr
