// A SmartNIC proxy on loopback for the demo and the end-to-end tests: serves the information stream (default
// tcp://127.0.0.1:5001) and the forwarding gateway (default tcp://127.0.0.1:4999) until SIGINT or SIGTERM;
// SIGHUP re-reads the report file. With --no-info it is a bare gateway (the transport-node proxy's port, say),
// which needs no report. Prints "peer <id>" once for each id a gateway peer announces.
//
//   pyr-sim-snproxy [--info ENDPOINT | --no-info] [--forwarding ENDPOINT] [REPORT.json]

#include <csignal>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>

#include "sim/snproxy/SNProxySim.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t reloadRequested = 0;
void OnStop(int) { stopRequested = 1; }
void OnReload(int) { reloadRequested = 1; }

int Usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--info ENDPOINT | --no-info] [--forwarding ENDPOINT] [REPORT.json]\n", program);
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    std::string info = "tcp://127.0.0.1:5001";
    std::string forwarding = "tcp://127.0.0.1:4999";
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--info" && i + 1 < argc) {
            info = argv[++i];
        } else if (arg == "--no-info") {
            info.clear();
        } else if (arg == "--forwarding" && i + 1 < argc) {
            forwarding = argv[++i];
        } else if (arg.rfind("--", 0) != 0 && path.empty()) {
            path = arg;
        } else {
            return Usage(argv[0]);
        }
    }
    // Subscribers of the information stream need a report; a bare gateway has none to give.
    if (!info.empty() && path.empty()) return Usage(argv[0]);

    pyr::sim::SNProxyReport report;
    std::string error;
    if (!path.empty() && !pyr::sim::LoadSNProxyReport(path, &report, &error)) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    std::signal(SIGHUP, OnReload);
    pyr::sim::SNProxySim proxy(info, forwarding);
    if (!proxy.Start()) {
        std::fprintf(stderr, "cannot listen on %s%s%s\n", info.c_str(), info.empty() ? "" : " and ",
                     forwarding.c_str());
        return 1;
    }
    proxy.SetReport(report);
    std::printf("ready\n");
    std::fflush(stdout);
    std::set<std::string> announced;
    while (!stopRequested) {
        if (reloadRequested && !path.empty()) {
            reloadRequested = 0;
            if (pyr::sim::LoadSNProxyReport(path, &report, &error)) {
                proxy.SetReport(report);
            } else {
                std::fprintf(stderr, "%s: %s (report kept)\n", path.c_str(), error.c_str());
            }
        }
        for (const std::string& id : proxy.PeerIds()) {
            if (announced.insert(id).second) {
                std::printf("peer %s\n", id.c_str());
                std::fflush(stdout);
            }
        }
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    proxy.Stop();
    return 0;
}
