// The flow-analytics brokers for the demo and the end-to-end tests: librdkafka's mock cluster (plain text only)
// with the topics "raw_flow" and "raw_metrics", until SIGINT or SIGTERM. Prints "bootstrap <host:port,...>"
// once the topics exist; consumers such as kcat read the topics through that address.
//
//   pyr-sim-kafka [--brokers N]

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void OnStop(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
    int brokers = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--brokers") == 0 && i + 1 < argc) {
            brokers = std::atoi(argv[++i]);
        } else {
            brokers = 0;
            break;
        }
    }
    if (brokers < 1 || brokers > 8) {
        std::fprintf(stderr, "usage: %s [--brokers 1-8]\n", argv[0]);
        return 2;
    }
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);

    char text[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    // The owner only carries the cluster: it produces nothing and must stay quiet.
    rd_kafka_conf_set(conf, "log_level", "0", text, sizeof text);
    rd_kafka_t* owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, text, sizeof text);
    if (owner == nullptr) {
        std::fprintf(stderr, "cannot create the cluster's owner: %s\n", text);
        return 1;
    }
    rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(owner, brokers);
    if (cluster == nullptr) {
        std::fprintf(stderr, "cannot create the mock cluster\n");
        rd_kafka_destroy(owner);
        return 1;
    }
    for (const char* topic : {"raw_flow", "raw_metrics"}) {
        rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster, topic, 1, 1);
        if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
            std::fprintf(stderr, "cannot create topic %s: %s\n", topic, rd_kafka_err2str(err));
            rd_kafka_mock_cluster_destroy(cluster);
            rd_kafka_destroy(owner);
            return 1;
        }
    }
    std::printf("bootstrap %s\n", rd_kafka_mock_cluster_bootstraps(cluster));
    std::fflush(stdout);
    while (!stopRequested) {
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(owner);
    return 0;
}
