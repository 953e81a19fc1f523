// pyr-exporter entry point. Until the full start-up is wired in, it brings up logging and the platform layer,
// says it started with its node identity and waits for SIGINT or SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "core/Logger.h"
#include "core/NodeIdentity.h"
#include "platform/host/SNUtil.h"

namespace {

int Run() {
    if (!pyr::InstallSigUser1Handler()) {
        PYR_LOG(3).subcomp("agg-service").put("[Core][%s] Cannot register handler to change log level", "main");
    }

    // Blocked before any further thread starts, so every thread inherits the mask and sigwait alone takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        PYR_LOG(1).subcomp("agg-service").put("[Core][%s] Cannot block the stop signals", "main");
        return EXIT_FAILURE;
    }

    SNUtil::Init();
    PYR_LOG(4)
        .subcomp("agg-service")
        .put("[Core][%s] pyr-exporter started: persona %d, node uuid %s, entity uuid %s", "main",
             SNUtil::GetNodePersona(), pyr::GetNodeUuid().c_str(), pyr::LoadNodeUuid().c_str());

    int received = 0;
    if (sigwait(&stopSignals, &received) != 0) {
        PYR_LOG(1).subcomp("agg-service").put("[Core][%s] Waiting for the stop signals failed", "main");
        return EXIT_FAILURE;
    }
    PYR_LOG(4).subcomp("agg-service").put("[Core][%s] Received signal %d, stopping", "main", received);
    return EXIT_SUCCESS;
}

}  // namespace

int main(int, char**) {
    // A start-up step that fails for good ends the process with status 1 instead of an unhandled exception.
    try {
        return Run();
    } catch (const std::exception& e) {
        PYR_LOG(1).subcomp("agg-service").put("[Core][%s] Start-up failed: %s", "main", e.what());
    } catch (...) {
        PYR_LOG(1).subcomp("agg-service").put("[Core][%s] Start-up failed: unknown error", "main");
    }
    return EXIT_FAILURE;
}
