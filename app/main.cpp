// pyr-exporter: brings the daemon up and hands the main thread to the aggregation-service manager's run loop.
#include <cstdlib>
#include <exception>

#include "app/Startup.h"
#include "base/Logger.h"
#include "core/ProcessExit.h"

int main(int argc, char** argv) {
    int status = EXIT_FAILURE;
    try {
        status = pyr::app::RunDaemon(argc, argv);
    } catch (const std::exception& e) {
        PYR_LOG(1).subcomp("agg-service").put("[Core][%s] Start-up failed: %s", "main", e.what());
    } catch (...) {
        PYR_LOG(1).subcomp("agg-service").put("[Core][%s] Start-up failed: unknown error", "main");
    }
    // Detached threads run until the very end: no static destructor may run under them.
    pyr::ExitProcess(status);
    return status;
}
