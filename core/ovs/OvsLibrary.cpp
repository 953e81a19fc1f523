#include "core/ovs/OvsLibrary.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>

extern "C" {
#include "lib/fatal-signal.h"
}

namespace pyr::ovs {
namespace {

// Those the library's fatal-signal module takes over where their disposition is the default.
constexpr int kTrappedSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGALRM, SIGSEGV};

std::atomic<void (*)()> g_signalWindowHook{nullptr};

// The module installs its own handler wherever a trapped signal's disposition is the default, and keeps a signal
// it catches to itself. The daemon's dispositions are put back at once; a signal that arrives meanwhile stays
// pending, blocked, until they are.
void InitFatalSignals() {
    constexpr size_t kCount = sizeof(kTrappedSignals) / sizeof(kTrappedSignals[0]);
    sigset_t trapped;
    sigset_t previous;
    sigemptyset(&trapped);
    for (int signo : kTrappedSignals) {
        sigaddset(&trapped, signo);
    }
    pthread_sigmask(SIG_BLOCK, &trapped, &previous);
    struct sigaction saved[kCount];
    for (size_t i = 0; i < kCount; ++i) {
        sigaction(kTrappedSignals[i], nullptr, &saved[i]);
    }
    fatal_signal_init();
    if (void (*hook)() = g_signalWindowHook.load()) {
        hook();
    }
    for (size_t i = 0; i < kCount; ++i) {
        sigaction(kTrappedSignals[i], &saved[i], nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void InitOvsLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        vlog_set_levels(nullptr, VLF_ANY_DESTINATION, VLL_OFF);
        ovs_set_program_name(program_invocation_short_name, "");
        InitFatalSignals();
    });
}

void SetSignalWindowHookForTest(void (*hook)()) { g_signalWindowHook.store(hook); }

std::mutex& LibraryMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

}  // namespace pyr::ovs
