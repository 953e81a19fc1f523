// pyr-keeldb-server: the configuration-database server of the simulated host.
//   pyr-keeldb-server [--listen tcp://127.0.0.1:2480] [--tables FILE] [--version TEXT]
// Prints "listening on <endpoint>" once it serves, and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/keeldb/KeelDbServer.h"

int main(int argc, char** argv) {
    pyr::sim::KeelDbServer::Options options;
    options.listen = "tcp://127.0.0.1:2480";
    std::string tables;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 < argc && arg == "--listen") {
            options.listen = argv[++i];
        } else if (i + 1 < argc && arg == "--tables") {
            tables = argv[++i];
        } else if (i + 1 < argc && arg == "--version") {
            options.schemaVersion = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--listen ENDPOINT] [--tables FILE] [--version TEXT]\n", argv[0]);
            return 2;
        }
    }
    // Blocked before any thread starts, so that only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    pyr::sim::KeelDbServer server(options);
    if (!tables.empty()) {
        std::string error;
        if (!server.LoadTables(tables, &error)) {
            std::fprintf(stderr, "pyr-keeldb-server: cannot load %s: %s\n", tables.c_str(), error.c_str());
            return 1;
        }
    }
    if (!server.Start()) {
        std::fprintf(stderr, "pyr-keeldb-server: cannot listen on %s\n", options.listen.c_str());
        return 1;
    }
    std::printf("listening on %s\n", server.Endpoint().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    server.Stop();
    return 0;
}
