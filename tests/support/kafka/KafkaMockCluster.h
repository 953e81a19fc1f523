#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pyr::test {

// librdkafka's built-in mock cluster on loopback (ephemeral ports, plain text), with topics, injected faults and
// a consumer that reads a topic from its beginning. Other processes (kcat) reach it at Bootstrap() for as long
// as the object lives.
class KafkaMockCluster {
public:
    explicit KafkaMockCluster(int brokers = 1);
    ~KafkaMockCluster();
    KafkaMockCluster(const KafkaMockCluster&) = delete;
    KafkaMockCluster& operator=(const KafkaMockCluster&) = delete;

    // "127.0.0.1:<port>,..." of every mock broker.
    const std::string& Bootstrap() const { return bootstrap_; }
    rd_kafka_mock_cluster_t* Handle() { return cluster_; }

    void CreateTopic(const std::string& name, int partitions = 1);
    // The next produce requests (to any broker) fail with these errors, one each, in order.
    void PushProduceErrors(const std::vector<rd_kafka_resp_err_t>& errors);
    void SetBrokerDown(int32_t brokerId);
    void SetBrokerUp(int32_t brokerId);
    // The broker keeps its connections but answers no request for an hour: what is sent to it stays in flight.
    // Unlike SetBrokerDown, which must bind its port anew, it cannot fail when other processes take ports.
    void StallBroker(int32_t brokerId);

    // The payloads of the topic's first `count` messages (every partition, from its beginning); fewer when they
    // do not arrive within the time-out.
    std::vector<std::string> Consume(const std::string& topic, size_t count,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    rd_kafka_t* owner_ = nullptr;
    rd_kafka_mock_cluster_t* cluster_ = nullptr;
    std::string bootstrap_;
    int partitions_ = 1;
};

}  // namespace pyr::test
