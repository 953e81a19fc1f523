#pragma once

#include <librdkafka/rdkafka.h>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Locks.h"
#include "platform/eventsource/EventSource.h"

namespace quorin::pyr::keeldb {
class CommonAgentHostConfigMsg;
class LumoHostConfigMsg;
}  // namespace quorin::pyr::keeldb
namespace quorin::pyr::lumo {
class FlowRecordMsg;
class FlowMetricsRecordMsg;
}  // namespace quorin::pyr::lumo

namespace pyr {
class Feature;
}

namespace pyr::lumo {

// The broker settings, copied whole by the readers.
struct LorixBrokerInfo {
    bool enabled = false;
    // Entries of "host:port" joined with ",".
    std::string brokers;
    // Broker CA certificate (PEM); empty: the producer talks plain text.
    std::string certificate;
    // The certificate store directory the configuration names; shown, not used for any path.
    std::string store;
    rd_kafka_t* producer = nullptr;
};

// Delivery statistics of one topic (0 flow records, 1 flow metrics).
struct KafkaTopicStats {
    std::string topic;
    rd_kafka_topic_t* handle = nullptr;
    uint64_t items_sent = 0;
    uint64_t msgs_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t total_acked = 0;
    uint64_t last_sent = 0;
    uint64_t last_acked = 0;
    // Messages that did not reach the broker: produce calls librdkafka refused (its queue full, an unknown
    // topic, ...) and failed delivery reports, the messages purged with a producer that goes among them.
    uint64_t msgs_not_sent = 0;
    std::time_t last_sent_time = 0;
    std::time_t last_ack_time = 0;
};

using FlowRecordBatch = std::shared_ptr<std::vector<std::shared_ptr<quorin::pyr::lumo::FlowRecordMsg>>>;
using FlowMetricsBatch = std::shared_ptr<std::vector<std::shared_ptr<quorin::pyr::lumo::FlowMetricsRecordMsg>>>;

// One entry of the export queue: a batch shared with the exporter that built it, never copied.
struct KafkaExportItem {
    uint32_t type = 0;
    FlowRecordBatch flows;
    FlowMetricsBatch metrics;
};

// The port of the first broker of a "host:port,..." list, read as strtol reads it (0 for text that is no
// number, cut to 32 bits); `previous` when the first broker has no ":".
uint32_t ParseBrokerPortNumber(const std::string& brokers, uint32_t previous);

// How long a producer that goes may take to deliver what it holds before the rest is purged.
constexpr int kDrainFlushMs = 1000;

// The flow-analytics producer: turns the Common Agent and the Lumo configurations into one librdkafka producer
// with up to two topics, feeds it from the export queue on its send thread and polls it on its delivery-report
// thread, keeps the broker CA file and the host firewall rule of the broker port, and raises the
// broker-disconnection alarm (feature 41) when deliveries time out.
//
// Lock order: the client lock, then the queue mutex (Stop), or the firewall rule's mutex (a leaf). The send
// thread never holds both. librdkafka's delivery-report, error and statistics callbacks run inside the
// delivery-report thread's poll, which holds the client lock, so there they and what they call never take it; a
// producer that goes is first taken out of the client's state and drained with no lock held, and the callbacks its
// flush serves take the client lock themselves. The ruleset file and the host-firewall refresh are the jobs of the
// host-firewall command queue: no lock is held across the refresh, which may hang.
//
// Counters and times belong to a topic handle: creating or destroying a handle, destroying the producer, Stop and
// ResetStats zero them. A producer that goes logs each message it still held as delivered or as a failed delivery
// (those it could not report in one record, "... Kafka messages dropped with the producer.") before they are zeroed.
class CDFWKafkaClient {
public:
    static constexpr int kFlowTopic = 0;
    static constexpr int kMetricsTopic = 1;
    static constexpr uint16_t kAlarmFeatureId = 41;
    static constexpr const char* kAlarmInstance = "tn_flow_exporter_disconnected";
    static constexpr const char* kCaFileName = "kafka-broker-cert-dezeradivur.pem";
    static constexpr const char* kRulesetFileName = "pyrLorixRuleset.xml";
    static constexpr const char* kHostCertPath = "/etc/quorin/pyr/host-cert.pem";
    static constexpr const char* kHostKeyPath = "/etc/quorin/pyr/host-privkey.pem";

    CDFWKafkaClient();
    ~CDFWKafkaClient();
    CDFWKafkaClient(const CDFWKafkaClient&) = delete;
    CDFWKafkaClient& operator=(const CDFWKafkaClient&) = delete;

    void SetStandalone(bool standalone);

    bool ApplyCommonAgentConfig(const quorin::pyr::keeldb::CommonAgentHostConfigMsg& config);
    bool ApplyLumoConfig(const quorin::pyr::keeldb::LumoHostConfigMsg& config);
    // Tears producer, topics, threads' work and the firewall rule down for good (the CA file stays). Waits for
    // the rule's removal a bounded time only.
    bool Stop();

    bool QueueFlows(const FlowRecordBatch& flows);
    bool QueueMetrics(const FlowMetricsBatch& metrics);

    // Accessors for the command socket: copies taken under the client lock.
    LorixBrokerInfo GetBrokerInfo();
    std::string GetClusterId();
    std::pair<uint64_t, uint64_t> GetSiteId();
    std::map<std::string, std::string> GetProducerConfig();
    KafkaTopicStats GetTopicStats(int type);
    bool ResetStats();
    std::string GetLastStatistics();
    bool IsAlarmSet();

    // librdkafka's callbacks (the opaque is the client) and the event-source configuration callback of
    // feature 41.
    static void DeliveryReportCallback(rd_kafka_t* producer, const rd_kafka_message_t* message, void* opaque);
    static void ErrorCallback(rd_kafka_t* producer, int error, const char* reason, void* opaque);
    static void LogCallback(const rd_kafka_t* producer, int level, const char* facility, const char* message);
    static int StatsCallback(rd_kafka_t* producer, char* json, size_t length, void* opaque);
    static int AlarmConfigCallback(const EventSourceConfigEntry* entries, uint32_t count);

    // The delivery-report thread's poll time-out and its pause between polls (1000 and 2000 ms), shortened by
    // tests and benchmarks that wait for reports.
    void SetReportPollingForTest(int pollMs, int pauseMs);
    // How long a producer that goes may take to deliver what it holds (1000 ms), lengthened by tests that look at
    // the client while a drain waits.
    void SetDrainForTest(int flushMs);
    // True once every ruleset change asked so far has been carried out (or failed), within the time-out.
    bool WaitForFirewallRuleForTest(std::chrono::milliseconds timeout);

private:
    // How an item's produce calls went: the last call's result, whether it reached librdkafka, whether any was
    // made.
    struct ItemProgress {
        bool result = true;
        bool produced = false;
        bool sent = false;
    };

    struct FirewallRule;

    // A producer and its topics taken out of the client's state: no other thread produces to or polls them, so
    // they are drained and destroyed with no client lock held.
    struct RetiredProducer {
        rd_kafka_t* producer = nullptr;
        rd_kafka_topic_t* topics[2] = {nullptr, nullptr};
        int flushMs = kDrainFlushMs;  // how long it may take to deliver what it holds
    };

    // The part after the client's settings are stored, under the client lock: the old producer, taken out by the
    // caller, is already gone.
    bool ApplyCommonAgentConfigLocked(const quorin::pyr::keeldb::CommonAgentHostConfigMsg& config, bool rebuild,
                                      const RetiredProducer& retired);
    // A disabling configuration takes the producer out into `retired`; the caller drains it and then ends the
    // export with EndExportLocked.
    bool ApplyLumoConfigLocked(const quorin::pyr::keeldb::LumoHostConfigMsg& config, bool& restart,
                               RetiredProducer& retired);
    // After the drained producer: the CA file removed and, unless export was enabled meanwhile, the ruleset's
    // removal asked; the ticket of the removal (0: none).
    uint64_t EndExportLocked(const RetiredProducer& retired);
    // Stop's part under the client lock after the producer's drain; the ticket of the ruleset's removal.
    uint64_t StopLocked(const RetiredProducer& retired);
    // Waits, without any lock, a bounded time for the firewall rule job of the ticket (0: none).
    void WaitForFirewallRule(uint64_t ticket);

    // Called with the client lock held.
    bool InitBroker();
    bool DestroyBroker();
    bool InitTopic(int type, const std::string& name);
    bool DestroyTopic(int type);
    bool SaveBrokerCertificate();
    void RemoveBrokerCertificate();
    RetiredProducer TakeProducer();
    // What follows a destroyed producer: the alarm cleared, and with removeCaFile the CA file removed unless a
    // producer was built meanwhile (it uses the same file).
    void EndProducer(const RetiredProducer& retired, bool removeCaFile);
    void ParseBrokerPort(const std::string& brokers);
    // Queue the ruleset's installation or removal; the ticket of the job, 0 when nothing was queued.
    uint64_t InstallBrokerFirewallRule();
    uint64_t RemoveBrokerFirewallRule();
    uint64_t RequestFirewallRule(bool install);
    // While a producer exists, asks again for a ruleset whose writing or refresh failed: each send does, as the
    // IPFIX collectors' sends do.
    void RetryBrokerFirewallRule();
    void ZeroTopicStats();
    // Raises or clears the broker-disconnection alarm; withNode false sends no "dpu_id" and an empty entity.
    void UpdateAlarm(bool raise, bool withNode = true);
    void CountDelivered(const rd_kafka_topic_t* topic);
    void CountNotDelivered(const rd_kafka_topic_t* topic);
    // The statistics of the topic a report names: one of the drained producer on its draining thread (until its
    // topic is made anew), else one of the client's; null for none.
    KafkaTopicStats* StatsOf(const rd_kafka_topic_t* topic);
    std::string CaFilePath() const;
    std::string RulesetDirectory() const;

    // Appends the item and wakes the send thread; the queue has no bound.
    bool Enqueue(KafkaExportItem item);
    void sendThread();
    void deliverReportThread();
    bool SendFlows(const std::vector<std::shared_ptr<quorin::pyr::lumo::FlowRecordMsg>>& flows);
    bool SendMetrics(const std::vector<std::shared_ptr<quorin::pyr::lumo::FlowMetricsRecordMsg>>& metrics);
    // produced: set when librdkafka accepted the payload (not when it was dropped for a missing topic).
    bool Send(int type, const std::string& payload, bool* produced = nullptr);
    // False, with the warning, for host type 0 (not known yet).
    static bool HasHostType(uint32_t hostType);
    // One payload of an item (nothing for an empty one).
    void SendPart(int type, const std::string& payload, ItemProgress& progress);
    // The item's result; counts its records when its last produce call was accepted.
    bool FinishItem(int type, size_t records, const ItemProgress& progress);

    // No client lock held: delivers what the producer still holds within a bound (the rest is purged and reported
    // as failed), then destroys its topics and itself.
    static void DrainAndDestroy(const RetiredProducer& retired);
    // The producer being drained on this thread, whose callbacks take the client lock themselves.
    static thread_local const RetiredProducer* draining_;

    // Guards every member below except the queue members and the threads' own state.
    Locks::Mutex lock_;
    bool stop_ = false;
    uint32_t brokerPort_ = 0;
    // Shared with the queued jobs, which may outlive the client.
    std::shared_ptr<FirewallRule> firewallRule_;
    // What was last asked of the queue: the ruleset installed (true) or removed.
    bool firewallRuleWanted_ = false;
    std::string clusterId_;
    LorixBrokerInfo brokerInfo_;
    KafkaTopicStats topics_[2];
    bool certificateChanged_ = false;
    bool exportInitialisedOnce_ = false;
    std::string lastAppliedCertificate_;
    std::unique_ptr<boost::thread> deliveryReportThread_;
    std::unique_ptr<boost::thread> sendThread_;
    // Guards exportQueue_; taken after lock_ when both are held.
    boost::mutex queueMutex_;
    boost::condition_variable queueCondition_;
    std::deque<KafkaExportItem> exportQueue_;
    std::string lastStatistics_;
    bool alarmRaised_ = false;
    std::string storePath_;
    std::map<std::string, std::string> producerConfig_;
    std::shared_ptr<Feature> alarmFeature_;
    uint64_t siteUuidHigh_ = 0;
    uint64_t siteUuidLow_ = 0;
    bool standalone_ = false;
    uint16_t alarmEventType_ = 13;
    int pollMs_ = 1000;
    int flushMs_ = kDrainFlushMs;
    int pauseMs_ = 2000;
};

}  // namespace pyr::lumo
