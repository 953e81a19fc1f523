// pyr-exporter entry point. Until the full start-up is wired in, it brings up logging and the platform layer,
// says it started and waits for SIGINT or SIGTERM.
#include <signal.h>

#include <cstdlib>

#include "core/Logger.h"

int main(int, char**) {
    pyr::InstallSigUser1Handler();

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    PYR_LOG(4).subcomp("agg-service").put("[Core][%s] pyr-exporter started", "main");

    int received = 0;
    sigwait(&stopSignals, &received);
    PYR_LOG(4).subcomp("agg-service").put("[Core][%s] Received signal %d, stopping", "main", received);
    return EXIT_SUCCESS;
}
