// A SmartNIC proxy on loopback for the demo and the end-to-end tests: serves the information stream on 5001
// and the forwarding gateway on 4999 until SIGINT or SIGTERM; SIGHUP re-reads the report file.

#include <csignal>
#include <cstdio>
#include <string>

#include "sim/snproxy/SNProxySim.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t reloadRequested = 0;
void OnStop(int) { stopRequested = 1; }
void OnReload(int) { reloadRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <report.json>\n", argv[0]);
        return 2;
    }
    std::string path = argv[1];
    pyr::sim::SNProxyReport report;
    std::string error;
    if (!pyr::sim::LoadSNProxyReport(path, &report, &error)) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    std::signal(SIGHUP, OnReload);
    pyr::sim::SNProxySim proxy;
    if (!proxy.Start()) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:5001 and 127.0.0.1:4999\n");
        return 1;
    }
    proxy.SetReport(report);
    std::printf("ready\n");
    std::fflush(stdout);
    while (!stopRequested) {
        if (reloadRequested) {
            reloadRequested = 0;
            if (pyr::sim::LoadSNProxyReport(path, &report, &error)) {
                proxy.SetReport(report);
            } else {
                std::fprintf(stderr, "%s: %s (report kept)\n", path.c_str(), error.c_str());
            }
        }
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    proxy.Stop();
    return 0;
}
