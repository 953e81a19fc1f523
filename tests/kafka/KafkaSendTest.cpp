/*
 * Queues flow and metrics batches on a client connected to a mock Kafka cluster and checks what
 * reaches the topics and how the counters follow. Flow records travel in envelopes and metrics
 * records one by one. Topic index 0 stands for flows and 1 for metrics. Sending and acknowledging
 * go on in the client's own threads, so the tests wait with WaitAcked or Eventually before they
 * read payloads, statistics or log lines. Data that cannot be sent is dropped, and the tests tell
 * apart the cases that count as failures from those that do not.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>

#include "KafkaTestSupport.h"
#include "ShellCommand.h"

namespace pyr::lumo::test {
namespace {

using KafkaSendTest = KafkaClientTest;

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. A payload that
// does not parse is reported here, and the caller carries on with whatever was read.
FlowRecordLumoMsg ParseEnvelope(const std::string& payload) {
    FlowRecordLumoMsg message;
    EXPECT_TRUE(message.ParseFromString(payload));
    return message;
}

TEST_F(KafkaSendTest, FlowRecordsTravelInEnvelopesOfAtMostTen) {
    struct Case {
        size_t records;
        std::vector<int> perMessage;
    };
    // 25 records split into 10, 10 and 5. An exact multiple such as 20 gives two full envelopes
    // and no empty third, yet an empty batch still sends one envelope without records.
    const Case cases[] = {{25, {10, 10, 5}}, {20, {10, 10}}, {0, {0}}, {1, {1}}};
    StartProducing();
    // The topic and its counters keep growing over the cases, so the expected totals do too. After
    // the four cases 3, 5, 6 and 7 messages were sent, with 25, 45, 45 and 46 records.
    size_t consumed = 0;
    uint64_t itemsSent = 0;
    uint64_t msgsSent = 0;
    uint64_t bytesSent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        FlowRecordBatch batch = Flows(c.records);
        EXPECT_TRUE(client_->QueueFlows(batch));
        msgsSent += c.perMessage.size();
        ASSERT_TRUE(WaitAcked(msgsSent));

        // Consume gives the topic's messages from its beginning, so it is asked for the old ones
        // as well, and this case's messages start at index consumed.
        const std::vector<std::string> payloads = cluster_->Consume(kFlowTopic, consumed + c.perMessage.size());
        ASSERT_EQ(payloads.size(), consumed + c.perMessage.size());
        size_t next = 0;
        for (size_t m = 0; m < c.perMessage.size(); ++m) {
            const std::string& payload = payloads[consumed + m];
            bytesSent += payload.size();
            const FlowRecordLumoMsg message = ParseEnvelope(payload);
            EXPECT_EQ(message.host_uuid(), kHostUuid);
            EXPECT_EQ(message.host_type(), quorin::pyr::lumo::LUMO_HOST_HYV);
            EXPECT_EQ(message.site_uuid().hi(), kSiteHigh);
            EXPECT_EQ(message.site_uuid().lo(), kSiteLow);
            // This one is an ASSERT because the loop below uses the message's records to step
            // through the batch, and a surplus record would index past its end.
            ASSERT_EQ(message.records_size(), c.perMessage[m]);
            for (const FlowRecordMsg& record : message.records()) {
                EXPECT_EQ(record.SerializeAsString(), (*batch)[next++]->SerializeAsString());
            }
        }
        EXPECT_EQ(next, c.records) << "every record once, in order";
        consumed = payloads.size();
        itemsSent += c.records;

        const KafkaTopicStats stats = client_->GetTopicStats(0);
        EXPECT_EQ(stats.topic, kFlowTopic);
        EXPECT_EQ(stats.items_sent, itemsSent);
        EXPECT_EQ(stats.msgs_sent, msgsSent);
        EXPECT_EQ(stats.bytes_sent, bytesSent);
        EXPECT_EQ(stats.total_acked, msgsSent);
        EXPECT_EQ(stats.last_sent, c.perMessage.size()) << "last_* count this item only";
        EXPECT_EQ(stats.last_acked, c.perMessage.size());
        EXPECT_EQ(stats.msgs_not_sent, 0u);
        EXPECT_NE(stats.last_sent_time, 0);
        EXPECT_NE(stats.last_ack_time, 0);
    }
    EXPECT_EQ(client_->GetTopicStats(1).msgs_sent, 0u);

    EXPECT_TRUE(client_->ResetStats());
    // A reset clears the counters and times but keeps the topic's name and handle, so that sending
    // can go on without a new configuration.
    const KafkaTopicStats reset = client_->GetTopicStats(0);
    EXPECT_EQ(reset.topic, kFlowTopic);
    EXPECT_NE(reset.handle, nullptr);
    EXPECT_EQ(reset.items_sent + reset.msgs_sent + reset.bytes_sent + reset.total_acked, 0u);
    EXPECT_EQ(reset.last_sent_time, 0);
}

TEST_F(KafkaSendTest, MetricsGoOneRecordPerMessageWithoutEnvelope) {
    StartProducing();
    FlowMetricsBatch batch = Metrics(3);
    client_->QueueMetrics(batch);
    // The arguments are the acknowledgements to wait for, flows first and then metrics.
    ASSERT_TRUE(WaitAcked(0, 3));
    const std::vector<std::string> payloads = cluster_->Consume(kMetricsTopic, 3);
    ASSERT_EQ(payloads.size(), 3u);
    for (size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(payloads[i], (*batch)[i]->SerializeAsString());
    }
    const KafkaTopicStats stats = client_->GetTopicStats(1);
    EXPECT_EQ(stats.items_sent, 3u);
    EXPECT_EQ(stats.msgs_sent, 3u);
    EXPECT_EQ(client_->GetTopicStats(0).msgs_sent, 0u);
    // The summary line is written by the sending side and may come after the last acknowledgement,
    // hence the polling.
    EXPECT_TRUE(Eventually([&] { return capture_.Contains("pyrlorix:Sent 3 metrics records."); }));
}

TEST_F(KafkaSendTest, NothingLeavesWithoutAHostType) {
    StartProducing();
    // The host type is taken away after the producer is up, so the missing type is the only reason
    // left for the sends to fail.
    CDFWLumoManager::GetInstance()->SetHostType(LUMO_HOST_NONE, "");
    client_->QueueFlows(Flows(3));
    client_->QueueMetrics(Metrics(2));
    ASSERT_TRUE(Eventually([&] {
        return capture_.Contains("pyrlorix:Send failed for flows.") &&
               capture_.Contains("pyrlorix:Send failed for metrics.");
    }));
    // The message appears once per queued item, not once per record: one flows item and one
    // metrics item make 2.
    EXPECT_EQ(capture_.Count("pyrlorix:Host type is not set. Unable to send."), 2u);
    EXPECT_EQ(client_->GetTopicStats(0).msgs_sent + client_->GetTopicStats(1).msgs_sent, 0u);
    EXPECT_EQ(client_->GetTopicStats(0).items_sent, 0u);
}

TEST_F(KafkaSendTest, NoTopicHandleDropsTheDataAsSuccess) {
    cluster_ = std::make_unique<pyr::test::KafkaMockCluster>();
    MakeClient();
    client_->ApplyCommonAgentConfig(CommonAgent({cluster_->Bootstrap()}));
    // This configuration names no topics, so there is a producer but no topic handle.
    ASSERT_TRUE(client_->ApplyLumoConfig(Lumo(true)));
    ASSERT_NE(client_->GetBrokerInfo().producer, nullptr);
    client_->QueueFlows(Flows(12));
    client_->QueueMetrics(Metrics(2));
    // Items are taken in order: the last line of the metrics item comes after the flows item is done.
    ASSERT_TRUE(
        Eventually([&] { return capture_.Count("pyrlorix:Topic object (type 1) does not exist. Data (size=") == 2; }));
    // Twelve records make two envelopes, of 10 and 2, and each is dropped with its own line. The
    // two metrics records are dropped one by one, which gives 2 for type 1 as well.
    EXPECT_EQ(capture_.Count("pyrlorix:Topic object (type 0) does not exist. Data (size="), 2u);
    EXPECT_FALSE(capture_.Contains("pyrlorix:Send failed for"));
    for (int type : {0, 1}) {
        const KafkaTopicStats stats = client_->GetTopicStats(type);
        EXPECT_EQ(stats.msgs_sent + stats.bytes_sent + stats.last_sent + stats.msgs_not_sent, 0u) << type;
        EXPECT_EQ(stats.items_sent, 0u) << "nothing was produced, so nothing is counted";
    }
}

TEST_F(KafkaSendTest, RefusedProduceIsCountedAsNotSentAndLosesTheItem) {
    StartProducing();
    // Ten records of 200 kB each: an envelope above librdkafka's 1 MB message limit, refused at produce time.
    FlowRecordBatch batch = Flows(10);
    // Ten times 200000 bytes is about 2 MB in a single envelope, twice the limit.
    for (auto& record : *batch) {
        record->set_vm_uuid(std::string(200000, 'v'));
    }
    client_->QueueFlows(batch);
    client_->QueueFlows(Flows(3));
    // Only the second item can be acknowledged. Items are handled in order, so by then the first
    // one has been refused and counted.
    ASSERT_TRUE(WaitAcked(1));
    EXPECT_EQ(capture_.Count("pyrlorix:Failed to send message to kafka topic raw_flow: error "), 1u);
    EXPECT_EQ(capture_.Count("pyrlorix:Send failed for flows."), 1u);
    const KafkaTopicStats stats = client_->GetTopicStats(0);
    EXPECT_EQ(stats.msgs_not_sent, 1u);
    EXPECT_EQ(stats.msgs_sent, 1u);
    EXPECT_EQ(stats.items_sent, 3u) << "the refused item counts no record";
}

TEST_F(KafkaSendTest, StopDuringTheQueueWaitEndsBothThreads) {
    StartProducing();
    // Waiting for the thread's first line makes sure that the stop meets a running thread and not
    // one still starting.
    ASSERT_TRUE(Eventually([&] { return capture_.Contains("pyrlorix:Starting sendThread."); }));
    EXPECT_TRUE(client_->Stop());
    // A second stop must succeed and do nothing more. The counts of 1 below cover both calls and
    // the destructor.
    EXPECT_TRUE(client_->Stop());
    EXPECT_EQ(client_->GetBrokerInfo().producer, nullptr);
    EXPECT_EQ(client_->GetTopicStats(0).handle, nullptr);
    EXPECT_EQ(client_->GetTopicStats(1).handle, nullptr);
    client_.reset();
    // The destructor joined both threads: their last words are in.
    EXPECT_EQ(capture_.Count("pyrlorix:Thread stopping due to interruption"), 1u);
    EXPECT_EQ(capture_.Count("pyrlorix:Exiting sendThread."), 1u);
    EXPECT_EQ(capture_.Count("pyrlorix:Exiting deliverReportThread."), 1u);
}

// Reads the topic with tools that share no code with the client, so a mistake made alike in
// writing and reading cannot hide.
TEST_F(KafkaSendTest, KcatReadsTheFlowTopicAndProtocDecodesIt) {
    StartProducing();
    client_->QueueFlows(Flows(12));
    ASSERT_TRUE(WaitAcked(2));

    const std::string message = root_ + "/message.bin";
    // Takes only the first message from the start of the topic. The format '%s' writes the bare
    // payload with no separator, because protoc reads its whole input as one message.
    const std::string kcat = "kcat -q -b " + cluster_->Bootstrap() + " -C -t " + kFlowTopic +
                             " -o beginning -c 1 -e -f '%s' > '" + message + "'";
    ASSERT_EQ(pyr::test::RunShell(kcat).status, 0) << kcat;
    const std::string decode = "protoc --decode=quorin.pyr.lumo.FlowRecordLumoMsg -I " PYR_SOURCE_DIR " " PYR_SOURCE_DIR
                               "/proto/lumo.proto < '" +
                               message + "'";
    pyr::test::ShellResult decoded = pyr::test::RunShell(decode);
    const std::string& text = decoded.out;
    ASSERT_EQ(decoded.status, 0) << text;
    EXPECT_NE(text.find("host_uuid: \"" + std::string(kHostUuid) + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("host_type: LUMO_HOST_HYV"), std::string::npos) << text;
    size_t records = 0;
    for (size_t at = text.find("records {"); at != std::string::npos; at = text.find("records {", at + 1)) {
        ++records;
    }
    // The first of the two messages holds 10 of the 12 records. The other two are in the message
    // that was not read.
    EXPECT_EQ(records, 10u) << text;
    EXPECT_NE(text.find("vnic_index: 9"), std::string::npos) << text;
    EXPECT_NE(text.find("ipv6: \"2001:db8::1\""), std::string::npos) << text;
}

// A message the producer still holds when it goes (export disabled, disabled and enabled again, a new broker
// certificate) is delivered before it goes or logged as a failed delivery, before the producer's end; then every
// counter and time of the topic starts again from zero, and a new topic counts only its own messages.
TEST_F(KafkaSendTest, AProducerThatGoesLogsWhatItHeldAndItsCountersStartAgain) {
    MakeCertificate("/etc/quorin/pyr/host-cert.pem", "/etc/quorin/pyr/host-privkey.pem", "host");
    MakeCertificate("/ca1.pem", "/ca1.key", "broker-ca-1");
    MakeCertificate("/ca2.pem", "/ca2.key", "broker-ca-2");
    enum Change { kDisable, kDisableAndEnable, kNewCertificate };
    struct Case {
        const char* name;
        bool tls;  // the mock broker speaks plain text: a TLS producer never reaches it
        bool brokerDown;
        Change change;
        bool delivered;
    };
    const Case cases[] = {
        {"disabled, broker up: delivered", false, false, kDisable, true},
        {"disabled and enabled, broker up: delivered", false, false, kDisableAndEnable, true},
        {"disabled and enabled, broker down: failed", false, true, kDisableAndEnable, false},
        {"new certificate, broker out of reach: failed", true, false, kNewCertificate, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.Clear();
        // A fatal failure inside a helper leaves only the helper. The macro passes it on, so the
        // case does not continue without a held message.
        ASSERT_NO_FATAL_FAILURE(HoldOneMessage(c.tls ? HostFile("/ca1.pem") : "", c.brokerDown));

        if (c.change == kNewCertificate) {
            EXPECT_TRUE(client_->ApplyCommonAgentConfig(CommonAgent({cluster_->Bootstrap()}, HostFile("/ca2.pem"))));
        } else {
            EXPECT_TRUE(client_->ApplyLumoConfig(Lumo(false)));
            if (c.change == kDisableAndEnable) {
                EXPECT_TRUE(client_->ApplyLumoConfig(Lumo(true, {{kFlowTopic, 1}, {kMetricsTopic, 3}})));
            }
        }
        const KafkaTopicStats stats = client_->GetTopicStats(0);
        EXPECT_EQ(stats.topic, kFlowTopic);
        EXPECT_EQ(stats.handle != nullptr, c.change != kDisable);
        // The nine values are compared as one list, so a failure shows every counter and time that
        // did not go back to zero.
        EXPECT_EQ(std::vector<uint64_t>({stats.items_sent, stats.msgs_sent, stats.bytes_sent, stats.total_acked,
                                         stats.last_sent, stats.last_acked, stats.msgs_not_sent,
                                         static_cast<uint64_t>(stats.last_sent_time),
                                         static_cast<uint64_t>(stats.last_ack_time)}),
                  std::vector<uint64_t>(9, 0));

        // The held message's record comes before the producer's end.
        const std::vector<std::string> texts = capture_.Texts();
        // Gives the index of the first log line that starts with the prefix, or the number of
        // lines if there is none.
        auto first = [&](const std::string& prefix) {
            return std::find_if(texts.begin(), texts.end(),
                                [&](const std::string& text) { return text.rfind(prefix, 0) == 0; }) -
                   texts.begin();
        };
        // librdkafka words a purge differently for messages still queued and messages in flight.
        // The prefix stops before that word, so either one matches.
        const auto report = first(c.delivered ? "pyrlorix:Kafka message delivered (topic "
                                              : "pyrlorix:Kafka message delivery failed, error: Local: Purged in ");
        const auto end = first("pyrlorix:Destroyed kafka broker object");
        // The two comparisons also prove that both lines exist. A missing report would have the
        // index texts.size(), which cannot be below end, and a missing end fails the second check.
        EXPECT_LT(report, end);
        EXPECT_LT(end, static_cast<std::ptrdiff_t>(texts.size()));
        EXPECT_EQ(capture_.Count("pyrlorix:Kafka message delivery failed, error: "), c.delivered ? 0u : 1u);

        if (c.change != kDisable) {
            client_->QueueFlows(Flows(2));
            // Two records in one message must be the whole count of the new topic. The test waits
            // for sent and not for acknowledged messages, because in some cases the broker cannot
            // be reached.
            EXPECT_TRUE(Eventually([&] {
                const KafkaTopicStats sent = client_->GetTopicStats(0);
                return sent.msgs_sent == 1 && sent.items_sent == 2;
            }));
        }
        client_.reset();
        cluster_.reset();
    }
}

}  // namespace
}  // namespace pyr::lumo::test
