/*
 * Checks when the Kafka client raises and clears its alarm, and what its librdkafka callbacks log.
 * Several tests call the static callbacks directly with made-up messages and the client as the
 * opaque pointer; others provoke the same reports through a test cluster. A time-out report raises
 * the alarm and a successful delivery clears it, and each change writes one line to the samples
 * file, which is read back with jq. The client has to be configured before its callbacks are
 * fired, because the samples carry its broker list.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "KafkaTestSupport.h"
#include "monitoring/AlarmManager.h"
#include "platform/eventsource/EventSourceControl.h"

namespace pyr::lumo::test {
namespace {

using KafkaAlarmTest = KafkaClientTest;

constexpr uint16_t kEventType = 17;  // on a data-processing unit

// Only the error and the length are set; everything else is zero, so the callback must manage
// without topic or payload. Taking an int lets the tables hold codes as plain numbers.
rd_kafka_message_t Report(int error) {
    rd_kafka_message_t message{};
    message.err = static_cast<rd_kafka_resp_err_t>(error);
    message.len = 42;
    return message;
}

// The sample text expected for a broker list. It is compared as a whole string, so key order and
// the absence of spaces count. Without the node, "dpu_id" is left out altogether, while
// "entity_id" stays with an empty value.
std::string Sample(const std::string& brokers, bool withNode = true) {
    const std::string node = pyr::test::kNodeUuid;
    return std::string("{") + (withNode ? "\"dpu_id\":\"" + node + "\"," : "") + "\"entity_id\":\"" +
           (withNode ? node : "") + "\",\"messaging_broker_info\":\"" + brokers + "\"}";
}

TEST_F(KafkaAlarmTest, TimeOutsRaiseOnceAndADeliveryClearsOnce) {
    MakeClient();
    client_->ApplyCommonAgentConfig(CommonAgent({"b1:9092", "b2:9093"}));
    struct Step {
        int error;
        bool raised;
        int samples;  // written so far
    };
    // Follows the alarm through two full cycles. A transport error or an oversized message changes
    // nothing in either state, a second time-out does not raise again, and a delivery without an
    // alarm writes nothing. The sample count thus moves only at the changes: 1 at the first
    // time-out, 2 at the delivery, 3 and 4 in the second cycle.
    const Step steps[] = {
        {RD_KAFKA_RESP_ERR__TRANSPORT, false, 0},        {RD_KAFKA_RESP_ERR_NO_ERROR, false, 0},
        {RD_KAFKA_RESP_ERR__MSG_TIMED_OUT, true, 1},     {RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT, true, 1},
        {RD_KAFKA_RESP_ERR__TIMED_OUT, true, 1},         {RD_KAFKA_RESP_ERR__TRANSPORT, true, 1},
        {RD_KAFKA_RESP_ERR_NO_ERROR, false, 2},          {RD_KAFKA_RESP_ERR_NO_ERROR, false, 2},
        {RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT, true, 3},  {RD_KAFKA_RESP_ERR__TIMED_OUT, true, 3},
        {RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE, true, 3}, {RD_KAFKA_RESP_ERR_NO_ERROR, false, 4},
    };
    size_t failures = 0;
    for (const Step& step : steps) {
        rd_kafka_message_t message = Report(step.error);
        CDFWKafkaClient::DeliveryReportCallback(nullptr, &message, client_.get());
        // Every failed delivery is logged, whether or not it touches the alarm: eight of the
        // twelve steps fail, yet only two of them raise.
        failures += step.error != 0 ? 1 : 0;
        EXPECT_EQ(client_->IsAlarmSet(), step.raised) << step.error;
        EXPECT_EQ(SampleLines(), static_cast<size_t>(step.samples)) << step.error;
    }
    EXPECT_EQ(CountAt("pyrlorix:Kafka message delivery failed, error: ", "ERROR"), failures);
    EXPECT_EQ(capture_.Count("errorCode=\"QEN11014\""), failures);
    EXPECT_EQ(capture_.Count("pyrlorix:Set alarm kafka"), 2u);
    EXPECT_EQ(capture_.Count("pyrlorix:Clear alarm kafka"), 2u);

    const Jq raises = RunJq(".raise");
    EXPECT_EQ(raises.lines, std::vector<std::string>({"true", "false", "true", "false"}));
    // The sample is a string that itself contains JSON, so it is parsed a second time.
    const Jq samples = RunJq(".sample | fromjson");
    ASSERT_EQ(samples.lines.size(), 4u);
    for (const std::string& line : samples.lines) {
        EXPECT_EQ(line, Sample("b1:9092,b2:9093"));
    }
    // keys_unsorted keeps the order in which the keys were written, whereas keys would sort them
    // and hide a change.
    const Jq first = RunJq(".sample | fromjson | keys_unsorted[0]");
    EXPECT_EQ(first.lines, std::vector<std::string>(4, "\"dpu_id\""));

    // Without a client the callback can only log; the sample count stays at 4.
    rd_kafka_message_t lost = Report(RD_KAFKA_RESP_ERR__MSG_TIMED_OUT);
    CDFWKafkaClient::DeliveryReportCallback(nullptr, &lost, nullptr);
    EXPECT_TRUE(capture_.Contains("pyrlorix:Kafka message delivery cb with NULL client"));
    EXPECT_EQ(SampleLines(), 4u);
}

TEST_F(KafkaAlarmTest, DestroyingTheProducerClearsTheInstanceAndKeepsTheFlag) {
    for (bool standalone : {false, true}) {
        SCOPED_TRACE(standalone ? "standalone" : "daemon");
        // Both rounds write to the same file, and the counts below are per round.
        std::filesystem::remove(eventsource::SamplesPath());
        MakeClient(standalone);
        StartProducing();
        rd_kafka_message_t timedOut = Report(RD_KAFKA_RESP_ERR__MSG_TIMED_OUT);
        CDFWKafkaClient::DeliveryReportCallback(nullptr, &timedOut, client_.get());
        ASSERT_TRUE(client_->IsAlarmSet());

        // This configuration takes the producer away. The clear is sent for the alarm instance,
        // but the client's own flag is not reset, so the raise and the clear below come from one
        // time-out and one teardown.
        EXPECT_TRUE(client_->ApplyLumoConfig(Lumo(false)));
        EXPECT_EQ(client_->GetBrokerInfo().producer, nullptr);
        EXPECT_TRUE(client_->IsAlarmSet()) << "the flag stays: the next delivery clears again";
        const Jq raises = RunJq(".raise");
        EXPECT_EQ(raises.lines, std::vector<std::string>({"true", "false"}));
        const Jq samples = RunJq(".sample | fromjson");
        ASSERT_EQ(samples.lines.size(), 2u);
        EXPECT_EQ(samples.lines[0], Sample(cluster_->Bootstrap()));
        // The clear at teardown names the node in daemon mode only; in standalone mode it goes out
        // without one, although the raise before it had it.
        EXPECT_EQ(samples.lines[1], Sample(cluster_->Bootstrap(), !standalone));
        // Destroying the client stops it once more, now without a producer, so the count must stay
        // at two.
        client_.reset();
        EXPECT_EQ(SampleLines(), 2u) << "Stop without a producer sends nothing";
        cluster_.reset();
    }
}

TEST_F(KafkaAlarmTest, ExhaustedProduceRetriesRaiseAndTheNextDeliveryClears) {
    StartProducing();
    // The first attempt and its five retries all time out.
    cluster_->PushProduceErrors(std::vector<rd_kafka_resp_err_t>(6, RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT));
    // Six errors are queued, as many as there are attempts, so this message uses them all up and
    // the next one meets a healthy broker.
    client_->QueueFlows(Flows(1));
    ASSERT_TRUE(Eventually([&] { return client_->IsAlarmSet(); }));
    EXPECT_TRUE(capture_.Contains("pyrlorix:Kafka message delivery failed, error: Broker: Request timed out"));
    EXPECT_EQ(client_->GetTopicStats(0).total_acked, 0u);

    client_->QueueFlows(Flows(1));
    ASSERT_TRUE(WaitAcked(1));
    EXPECT_TRUE(Eventually([&] { return !client_->IsAlarmSet(); }));
    EXPECT_EQ(RunJq(".raise").lines, std::vector<std::string>({"true", "false"}));
    // Two messages were queued by the test, one lost and one delivered. The retries happen inside
    // librdkafka and do not count as further messages.
    EXPECT_EQ(client_->GetTopicStats(0).msgs_sent, 2u);
}

TEST_F(KafkaAlarmTest, BrokerDownIsLoggedAsAllBrokersDown) {
    StartProducing();
    client_->QueueFlows(Flows(1));
    // A delivery first proves that the connection stood, so the error logged afterwards comes from
    // the broker going down and not from a failed start.
    ASSERT_TRUE(WaitAcked(1));
    cluster_->SetBrokerDown(1);
    ASSERT_TRUE(Eventually([&] { return CountAt("pyrlorix:Kafka broker(s) are down.", "ERROR") > 0; }));
    EXPECT_TRUE(capture_.Contains("errorCode=\"QEN11016\""));
    EXPECT_FALSE(client_->IsAlarmSet()) << "the error callback leaves the alarm alone";
}

TEST_F(KafkaAlarmTest, ErrorCallbackTable) {
    struct Row {
        int error;
        const char* level;
        const char* text;
    };
    // One row per error the callback distinguishes. The last row has no text of its own and falls
    // to the generic message, which prints the code as a number. Only the loss of all brokers is
    // logged as an error; the rest stay at debug level.
    const Row rows[] = {
        {RD_KAFKA_RESP_ERR__AUTHENTICATION, "DEBUG", "pyrlorix:Kafka Authentication failure."},
        {RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, "DEBUG", "pyrlorix:Kafka topic error."},
        {RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION, "DEBUG", "pyrlorix:Kafka topic error."},
        {RD_KAFKA_RESP_ERR_UNACCEPTABLE_CREDENTIAL, "DEBUG", "pyrlorix:Kafka unacceptable credential."},
        {RD_KAFKA_RESP_ERR_BROKER_NOT_AVAILABLE, "DEBUG", "pyrlorix:Kafka broker not available."},
        {RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN, "ERROR", "pyrlorix:Kafka broker(s) are down."},
        {RD_KAFKA_RESP_ERR__SSL, "DEBUG", "pyrlorix:Kafka broker SSL failure."},
        {RD_KAFKA_RESP_ERR__TRANSPORT, "DEBUG", "pyrlorix:Kafka transport failure."},
        {RD_KAFKA_RESP_ERR_OFFSET_OUT_OF_RANGE, "DEBUG", "pyrlorix:Kafka generic error with  error code 1."},
    };
    // Only compared against null, never used.
    auto* producer = reinterpret_cast<rd_kafka_t*>(0x1);
    for (const Row& row : rows) {
        // Cleared for each row, so that exactly one entry can be demanded and no earlier row can
        // satisfy the check.
        capture_.Clear();
        CDFWKafkaClient::ErrorCallback(producer, row.error, "the reason is not logged", nullptr);
        ASSERT_EQ(capture_.Entries().size(), 1u) << row.error;
        EXPECT_EQ(CountAt(row.text, row.level), 1u) << row.error;
        EXPECT_FALSE(capture_.Contains("the reason is not logged"));
        EXPECT_EQ(capture_.Contains("errorCode=\"QEN11016\""), row.error == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN);
    }
    capture_.Clear();
    // A missing handle is noticed before the error code is looked at: the transport text is
    // replaced by a warning.
    CDFWKafkaClient::ErrorCallback(nullptr, RD_KAFKA_RESP_ERR__TRANSPORT, "", nullptr);
    EXPECT_EQ(CountAt("pyrlorix:empty kafka handle", "WARNING"), 1u);
}

TEST_F(KafkaAlarmTest, StatisticsCallbackKeepsTheLastNonEmptyText) {
    MakeClient();
    std::string json = "{\"name\":\"rdkafka#producer-1\",\"msg_cnt\":3}";
    // The length librdkafka passes may count the terminating NUL.
    EXPECT_EQ(CDFWKafkaClient::StatsCallback(nullptr, json.data(), json.size() + 1, client_.get()), 0);
    // The call above passed one more than the text's length, and the stored text still equals the
    // original, so the terminating NUL is not kept.
    EXPECT_EQ(client_->GetLastStatistics(), json);
    std::string empty;
    // Neither a zero length nor a missing client disturbs the stored text. The return value 0
    // tells librdkafka that it may free the buffer itself.
    EXPECT_EQ(CDFWKafkaClient::StatsCallback(nullptr, empty.data(), 0, client_.get()), 0);
    std::string other = "{}";
    EXPECT_EQ(CDFWKafkaClient::StatsCallback(nullptr, other.data(), other.size(), nullptr), 0);
    EXPECT_EQ(client_->GetLastStatistics(), json);
}

TEST_F(KafkaAlarmTest, EventSourceConfigurationReachesFeature41) {
    MakeClient();
    // Asks the singleton afresh at each use, so every check sees the state after the latest
    // configuration callback.
    auto state = [] { return AlarmManager::GetInstance()->GetFeature(CDFWKafkaClient::kAlarmFeatureId)->GetState(); };
    ASSERT_EQ(state().eventTypes.count(kEventType), 1u);
    ASSERT_EQ(state().instances.count(CDFWKafkaClient::kAlarmInstance), 1u);
    EXPECT_EQ(state().instances.at(CDFWKafkaClient::kAlarmInstance).eventTypeId, kEventType);
    // A copy, so it keeps the values of the registration while the callbacks below change the
    // event type.
    const AlarmEventTypeConfig registered = state().eventTypes.at(kEventType);
    EXPECT_EQ(registered.param1, 3u);
    EXPECT_EQ(registered.param2, 5u);
    EXPECT_EQ(registered.param3, 60u);
    EXPECT_EQ(registered.param4, 100u);

    const std::string source = pyr::test::SourceName(CDFWKafkaClient::kAlarmFeatureId);
    // The first entry disables the client's event type and sets its threshold to 7. Type 99 was
    // never registered: it is logged like the other but must not be added.
    EXPECT_EQ(eventsource::FireConfigCallback(
                  source, {pyr::test::ConfigEntry(kEventType, 1, 7), pyr::test::ConfigEntry(99, 0, 3)}),
              0);
    EXPECT_TRUE(capture_.Contains("LorixAlarmCfg: Received config cb with 2 configs"));
    EXPECT_TRUE(capture_.Contains("LorixAlarmCfg: Event type: 99"));
    EXPECT_TRUE(capture_.Contains("LorixAlarmCfg: thresholdValue: 7"));
    EXPECT_TRUE(state().eventTypes.at(kEventType).isDisabled);
    EXPECT_EQ(state().eventTypes.at(kEventType).threshold, 7);
    EXPECT_EQ(state().eventTypes.count(99), 0u);

    // Disabled: a time-out sends nothing.
    rd_kafka_message_t timedOut = Report(RD_KAFKA_RESP_ERR__MSG_TIMED_OUT);
    CDFWKafkaClient::DeliveryReportCallback(nullptr, &timedOut, client_.get());
    // The client handles the time-out as usual; the disabled event type is what keeps the sample
    // from being written.
    EXPECT_EQ(SampleLines(), 0u);

    // A second callback with the flag at 0 enables the type again, so disabling is not final.
    EXPECT_EQ(eventsource::FireConfigCallback(source, {pyr::test::ConfigEntry(kEventType, 0, 0)}), 0);
    EXPECT_FALSE(state().eventTypes.at(kEventType).isDisabled);
}

}  // namespace
}  // namespace pyr::lumo::test
