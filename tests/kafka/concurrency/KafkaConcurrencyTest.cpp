#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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

// The host's certificate and two broker CA certificates, the first for the producer that drains.
class KafkaDrainTest : public KafkaClientTest {
protected:
    void SetUp() override {
        KafkaClientTest::SetUp();
        MakeCertificate("/etc/quorin/pyr/host-cert.pem", "/etc/quorin/pyr/host-privkey.pem", "host");
        MakeCertificate("/ca1.pem", "/ca1.key", "broker-ca-1");
        MakeCertificate("/ca2.pem", "/ca2.key", "broker-ca-2");
    }
    void NewCertificate() {
        EXPECT_TRUE(client_->ApplyCommonAgentConfig(CommonAgent({cluster_->Bootstrap()}, HostFile("/ca2.pem"))));
    }
};

// A producer that goes while it holds a message it cannot deliver (its broker down, or out of reach of a TLS
// producer) is drained with the client lock released: while the drain still waits, the statistics answer, still
// counting the held message, and the send thread drops a new batch as it does with no producer; the held message
// is purged and logged, and only then are the counters zeroed.
TEST_F(KafkaDrainTest, StatisticsAndSendsGoOnWhileAProducerDrains) {
    constexpr const char* kPurged = "pyrlorix:Kafka message delivery failed, error: Local: Purged in ";
    struct Case {
        const char* name;
        bool tls;  // else the broker is down
        std::function<void()> rebuild;
        bool producing;  // a new producer and topic follow the drain
    };
    const Case cases[] = {
        {"export disabled", false, [&] { client_->ApplyLumoConfig(Lumo(false)); }, false},
        {"new certificate", true, [&] { NewCertificate(); }, true},
        {"stop", false, [&] { client_->Stop(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.Clear();
        ASSERT_NO_FATAL_FAILURE(HoldOneMessage(c.tls ? HostFile("/ca1.pem") : "", !c.tls));
        // A drain long enough for a loaded machine to look at the client while it waits.
        client_->SetDrainForTest(5000);

        std::atomic<bool> returned{false};
        std::thread rebuild([&] {
            c.rebuild();
            returned = true;
        });
        // The topic leaves the statistics as the drain begins.
        const bool draining = Eventually([&] { return client_->GetTopicStats(0).handle == nullptr; });
        client_->QueueFlows(Flows(2));
        const bool dropped =
            Eventually([&] { return capture_.Contains("pyrlorix:Topic object (type 0) does not exist."); });
        const KafkaTopicStats meanwhile = client_->GetTopicStats(0);
        const size_t purgedMeanwhile = capture_.Count(kPurged);
        const bool returnedMeanwhile = returned;
        rebuild.join();

        EXPECT_TRUE(draining);
        EXPECT_TRUE(dropped);
        EXPECT_EQ(purgedMeanwhile, 0u) << "answered only once the drain was over";
        EXPECT_FALSE(returnedMeanwhile);
        // Read before the purge's record, which comes before the zeroing.
        if (purgedMeanwhile == 0) {
            EXPECT_EQ(meanwhile.msgs_sent, 1u) << "the drain still counts the held message";
            EXPECT_EQ(meanwhile.items_sent, 3u);
        }
        EXPECT_EQ(capture_.Count(kPurged), 1u);
        const KafkaTopicStats stats = client_->GetTopicStats(0);
        EXPECT_EQ(stats.handle != nullptr, c.producing);
        EXPECT_EQ(stats.msgs_sent, 0u) << "the dropped batch reached no producer";
        EXPECT_EQ(stats.items_sent, 0u);
        EXPECT_EQ(stats.msgs_not_sent, 0u) << "logged, then zeroed with the producer";
        client_.reset();
        cluster_.reset();
    }
}

// What follows a drain does not undo an enabling configuration that came meanwhile and built a new producer: the
// new producer keeps the CA file it wrote and its broker port's firewall rule.
TEST_F(KafkaDrainTest, ExportEnabledDuringADrainStands) {
    constexpr const char* kCaPath = "/etc/quorin/pyr/kafka-broker-cert-dezeradivur.pem";
    struct Case {
        const char* name;
        bool tls;  // else the broker is down
        std::function<void()> rebuild;
    };
    const Case cases[] = {
        {"new certificate", true, [&] { NewCertificate(); }},
        {"export disabled", false, [&] { client_->ApplyLumoConfig(Lumo(false)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.Clear();
        ASSERT_NO_FATAL_FAILURE(HoldOneMessage(c.tls ? HostFile("/ca1.pem") : "", !c.tls));
        // A drain long enough for a loaded machine to look at the client while it waits.
        client_->SetDrainForTest(5000);
        SettleFirewallRule();
        std::thread rebuild(c.rebuild);
        const bool draining = Eventually([&] { return client_->GetTopicStats(0).handle == nullptr; });
        EXPECT_TRUE(client_->ApplyLumoConfig(Lumo(true, {{kFlowTopic, 1}, {kMetricsTopic, 3}})));
        rebuild.join();
        ASSERT_TRUE(draining);

        EXPECT_NE(client_->GetBrokerInfo().producer, nullptr);
        const KafkaTopicStats stats = client_->GetTopicStats(0);
        EXPECT_NE(stats.handle, nullptr);
        EXPECT_EQ(stats.msgs_not_sent, 0u) << "the new topic counts its own messages only";
        EXPECT_EQ(capture_.Count("pyrlorix:Kafka message delivery failed, error: Local: Purged in "), 1u);
        SettleFirewallRule();
        EXPECT_TRUE(HostFileExists("/etc/quorin/firewall/pyrLorixRuleset.xml"));
        if (c.tls) {
            EXPECT_EQ(HostFile(kCaPath), HostFile("/ca2.pem"));
        }
        client_.reset();
        cluster_.reset();
    }
}

}  // namespace
}  // namespace pyr::lumo::test
