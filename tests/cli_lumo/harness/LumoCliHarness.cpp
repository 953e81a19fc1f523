// The command socket with flow analytics behind it, for operators' tools: registers the command table, starts a
// mock Kafka cluster (its bootstrap address written to <root>/kafka-bootstrap), initialises flow analytics as the
// firewall side's start-up does, marks the firewall side started, serves the socket below the host root that
// PYR_HOST_ROOT names, and ends with status 0 on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "FakeDfwStartup.h"
#include "cli/CliServer.h"
#include "cli/CommonCliServer.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "kafka/KafkaMockCluster.h"

int main() {
    const char* root = std::getenv("PYR_HOST_ROOT");
    if (root == nullptr) {
        std::fprintf(stderr, "PYR_HOST_ROOT is not set\n");
        return 1;
    }
    // Blocked before any thread starts, so that sigwait alone takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    pyr::cli::CliServer::GetInstance()->RegisterCommands();
    pyr::test::KafkaMockCluster cluster(2);
    cluster.CreateTopic("raw_flow");
    cluster.CreateTopic("raw_metrics");
    std::ofstream(std::string(root) + "/kafka-bootstrap") << cluster.Bootstrap();

    pyr::lumo::CDFWLumoManager::GetInstance()->Init(false);
    pyr::cli::test::FakeDfwStartup::dfwStarted = true;

    pthread_t thread;
    if (pthread_create(&thread, nullptr, &pyr::cli::ExporterCommonCliThread, nullptr) != 0) {
        return 1;
    }
    pthread_detach(thread);

    int received = 0;
    sigwait(&stop, &received);
    pyr::lumo::CDFWLumoManager::GetInstance()->Deinit();
    std::fflush(nullptr);
    _exit(0);
}
