#include "core/ovs/OvsLibrary.h"

#include <signal.h>

#include <mutex>

namespace pyr::ovs {
namespace {

// Those the library's fatal-signal module takes over where their disposition is the default.
constexpr int kTrappedSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGALRM, SIGSEGV};

}  // namespace

void InitOvsLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        vlog_set_levels(nullptr, VLF_ANY_DESTINATION, VLL_OFF);

        struct sigaction saved[sizeof(kTrappedSignals) / sizeof(kTrappedSignals[0])];
        for (size_t i = 0; i < sizeof(kTrappedSignals) / sizeof(kTrappedSignals[0]); ++i) {
            sigaction(kTrappedSignals[i], nullptr, &saved[i]);
        }
        fatal_signal_init();
        for (size_t i = 0; i < sizeof(kTrappedSignals) / sizeof(kTrappedSignals[0]); ++i) {
            sigaction(kTrappedSignals[i], &saved[i], nullptr);
        }
    });
}

std::mutex& LibraryMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

}  // namespace pyr::ovs
