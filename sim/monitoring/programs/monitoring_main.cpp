// The host's monitoring provider on loopback for the demo: listens on 127.0.0.1:9100 (or the endpoint given),
// prints one line per stream and per message, and answers GetHostData with the id and alias given. With
// --cycle it drives a status source the ordinary way: a full-sync request after its registration, then
// start-periodic-poll after the full-sync answer.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "sim/monitoring/MonitoringProviderSim.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void OnStop(int) { stopRequested = 1; }

void Usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--endpoint tcp://127.0.0.1:<port>] [--host-data <uuid> <alias>] [--cycle]\n",
                 program);
}
}  // namespace

int main(int argc, char** argv) {
    std::string endpoint = "tcp://127.0.0.1:9100";
    std::string uuid;
    std::string alias;
    bool cycle = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--endpoint") == 0 && i + 1 < argc) {
            endpoint = argv[++i];
        } else if (std::strcmp(argv[i], "--host-data") == 0 && i + 2 < argc) {
            uuid = argv[++i];
            alias = argv[++i];
        } else if (std::strcmp(argv[i], "--cycle") == 0) {
            cycle = true;
        } else {
            Usage(argv[0]);
            return 2;
        }
    }
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    pyr::sim::MonitoringProviderSim sim(endpoint);
    if (!uuid.empty()) sim.SetHostData(uuid, alias);
    sim.SetPrinter([&sim, cycle](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        if (!cycle) return;
        if (line.find("type: STATUS_SOURCE_REGISTRATION") != std::string::npos) sim.SendFullSyncRequest();
        if (line.find("type: STATUS_SOURCE_FULLSYNC_RESPONSE") != std::string::npos) sim.SendStartPeriodicPoll();
    });
    if (!sim.Start()) {
        std::fprintf(stderr, "cannot listen on %s\n", endpoint.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (!stopRequested) {
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    sim.Stop();
    return 0;
}
