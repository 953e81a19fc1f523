/*
 * Runs a mock Kafka cluster inside the test process and reads back what was produced to it. The
 * cluster hangs on an owner handle that is created first and destroyed last. Tests create a topic,
 * inject errors or stop brokers through the cluster handle, then call Consume, which opens a
 * short-lived consumer of its own against the bootstrap address.
 */
#include "kafka/KafkaMockCluster.h"

#include <cstdio>
#include <stdexcept>

namespace pyr::test {
namespace {

constexpr int16_t kProduceApiKey = 0;

rd_kafka_conf_t* BaseConf() {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char errstr[256];
    // The owner handle only carries the cluster: keep it quiet.
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof(errstr));
    return conf;
}

}  // namespace

KafkaMockCluster::KafkaMockCluster(int brokers) {
    char errstr[512];
    owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, BaseConf(), errstr, sizeof(errstr));
    if (owner_ == nullptr) {
        throw std::runtime_error(std::string("mock cluster owner: ") + errstr);
    }
    cluster_ = rd_kafka_mock_cluster_new(owner_, brokers);
    if (cluster_ == nullptr) {
        // A constructor that throws gets no destructor call, so the owner has to be released here.
        rd_kafka_destroy(owner_);
        throw std::runtime_error("rd_kafka_mock_cluster_new failed");
    }
    bootstrap_ = rd_kafka_mock_cluster_bootstraps(cluster_);
    std::fprintf(stderr, "mock Kafka cluster at %s\n", bootstrap_.c_str());
}

KafkaMockCluster::~KafkaMockCluster() {
    // The cluster was created on the owner handle, so it must go first.
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(owner_);
}

void KafkaMockCluster::CreateTopic(const std::string& name, int partitions) {
    // Consume assigns this many partitions whatever topic it is given, so it fits the topic
    // created last.
    partitions_ = partitions;
    if (rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) {
        throw std::runtime_error("rd_kafka_mock_topic_create failed for " + name);
    }
}

void KafkaMockCluster::PushProduceErrors(const std::vector<rd_kafka_resp_err_t>& errors) {
    rd_kafka_mock_push_request_errors_array(cluster_, kProduceApiKey, errors.size(), errors.data());
}

void KafkaMockCluster::SetBrokerDown(int32_t brokerId) { rd_kafka_mock_broker_set_down(cluster_, brokerId); }

void KafkaMockCluster::SetBrokerUp(int32_t brokerId) { rd_kafka_mock_broker_set_up(cluster_, brokerId); }

// The round-trip time is in milliseconds: 3600 * 1000 is one hour.
void KafkaMockCluster::StallBroker(int32_t brokerId) { rd_kafka_mock_broker_set_rtt(cluster_, brokerId, 3600 * 1000); }

// A count of 0 returns at once with nothing. Payloads come in order of arrival, so order holds
// only within a partition.
std::vector<std::string> KafkaMockCluster::Consume(const std::string& topic, size_t count,
                                                   std::chrono::milliseconds timeout) {
    char errstr[512];
    rd_kafka_conf_t* conf = BaseConf();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap_.c_str(), errstr, sizeof(errstr));
    rd_kafka_conf_set(conf, "group.id", "pyr-test-reader", errstr, sizeof(errstr));
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", errstr, sizeof(errstr));
    rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof(errstr));
    if (consumer == nullptr) {
        throw std::runtime_error(std::string("mock cluster consumer: ") + errstr);
    }
    rd_kafka_topic_partition_list_t* partitions = rd_kafka_topic_partition_list_new(partitions_);
    for (int p = 0; p < partitions_; ++p) {
        // Explicit offsets together with disabled commits make each call read from the start
        // again, even though the group id is the same.
        rd_kafka_topic_partition_list_add(partitions, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
    }
    rd_kafka_assign(consumer, partitions);
    rd_kafka_topic_partition_list_destroy(partitions);

    std::vector<std::string> payloads;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (payloads.size() < count && std::chrono::steady_clock::now() < deadline) {
        // The short wait lets the loop check the deadline about every 100 ms while nothing
        // arrives.
        rd_kafka_message_t* message = rd_kafka_consumer_poll(consumer, 100);
        if (message == nullptr) {
            continue;
        }
        // A message can carry an error or event instead of data; it is not counted, but must still
        // be destroyed.
        if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
            payloads.emplace_back(static_cast<const char*>(message->payload), message->len);
        }
        rd_kafka_message_destroy(message);
    }
    rd_kafka_consumer_close(consumer);
    rd_kafka_destroy(consumer);
    return payloads;
}

}  // namespace pyr::test
