#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KafkaTestSupport.h"

namespace pyr::lumo::test {
namespace {

using KafkaConcurrencyTest = KafkaClientTest;

// Configurations change on one thread while the export queues batches, the send and delivery-report threads
// work the producer and the command socket's accessors read; ThreadSanitizer reports any unguarded access.
TEST_F(KafkaConcurrencyTest, ConfigurationsChangeWhileSendingAndReading) {
    StartProducing();
    const std::string bootstrap = cluster_->Bootstrap();
    std::atomic<bool> done{false};

    std::thread configurations([&] {
        for (int round = 0; round < 30; ++round) {
            client_->ApplyLumoConfig(Lumo(round % 3 != 2, {{kFlowTopic, 1}, {kMetricsTopic, 3}}));
            client_->ApplyCommonAgentConfig(CommonAgent({bootstrap}));
            CDFWLumoManager::GetInstance()->SetHostType(round % 4 == 3 ? LUMO_HOST_NONE : LUMO_HOST_HYV, "pyr-hyv");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        client_->ApplyLumoConfig(Lumo(true, {{kFlowTopic, 1}, {kMetricsTopic, 3}}));
        CDFWLumoManager::GetInstance()->SetHostType(LUMO_HOST_HYV, "pyr-hyv");
        done = true;
    });
    std::thread exporter([&] {
        while (!done) {
            client_->QueueFlows(Flows(15));
            client_->QueueMetrics(Metrics(2));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
        while (!done) {
            const LorixBrokerInfo info = client_->GetBrokerInfo();
            const KafkaTopicStats flows = client_->GetTopicStats(0);
            const KafkaTopicStats metrics = client_->GetTopicStats(1);
            const auto config = client_->GetProducerConfig();
            const std::string statistics = client_->GetLastStatistics();
            const std::string cluster = client_->GetClusterId();
            const auto site = client_->GetSiteId();
            const bool alarm = client_->IsAlarmSet();
            reads += info.brokers.size() + flows.topic.size() + metrics.msgs_sent + config.size() + statistics.size() +
                     cluster.size() + site.first + (alarm ? 1 : 0);
            if (reads % 7 == 0) {
                client_->ResetStats();
            }
        }
    });
    configurations.join();
    exporter.join();
    reader.join();
    EXPECT_GT(reads.load(), 0u);

    // Still producing after all that.
    client_->ResetStats();
    client_->QueueFlows(Flows(3));
    EXPECT_TRUE(WaitAcked(1));
    EXPECT_FALSE(cluster_->Consume(kFlowTopic, 1).empty());
}

}  // namespace
}  // namespace pyr::lumo::test
