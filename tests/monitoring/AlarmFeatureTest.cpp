/*
 * Checks how a Feature turns reports into raised or cleared alarms at the simulated event source.
 * A feature is built from a table of event types and thresholds, gets its instances registered,
 * and must be run before it accepts a report. UpdateStatus has two forms: one compares a value
 * with the threshold, the other takes the caller's raise flag along with a host and a broker list.
 * The tests follow each report through its return value, the feature's recorded state, the
 * service's raised instances, the log and the sample lines read with jq.
 */
#include <gtest/gtest.h>

#include <memory>

#include "AlarmTestSupport.h"
#include "monitoring/AlarmManager.h"
#include "monitoring/Feature.h"
#include "platform/eventsource/EventSourceControl.h"

namespace pyr {
namespace {

using test::kNodeUuid;
using test::MakeConfig;
using test::SourceName;

// Builds the features that most tests start from. The capture, the sample lines and the node UUID
// come from the base fixture.
class FeatureTest : public test::AlarmTest {
protected:
    // Feature 31 as the firewall sets it up: CPU (1, 75), heap (3, 75), sessions (5, 80).
    std::unique_ptr<Feature> MakeFirewallFeature(bool run = true) {
        // The order of registration fixes the low bits of the instance ids: dfw-cpu gets 0, heap-a
        // 1 and dfw-session 2. Expected ids such as 1f10 and 1f52 depend on it.
        auto feature = std::make_unique<Feature>(MakeConfig(31, {{1, 75}, {3, 75}, {5, 80}}));
        EXPECT_EQ(feature->RegisterInstance(1, "dfw-cpu"), 0);
        EXPECT_EQ(feature->RegisterInstance(3, "heap-a"), 0);
        EXPECT_EQ(feature->RegisterInstance(5, "dfw-session"), 0);
        if (run) {
            feature->Run();
            EXPECT_TRUE(feature->IsRunning());
        }
        return feature;
    }
    // Feature 41 with the flow-analytics broker instance under event type 17.
    std::unique_ptr<Feature> MakeBrokerFeature() {
        // The threshold of 0 plays no part in the broker form, where the caller passes the raise
        // decision itself.
        auto feature = std::make_unique<Feature>(MakeConfig(41, {{17, 0}}));
        EXPECT_EQ(feature->RegisterInstance(17, "tn_flow_exporter_disconnected"), 0);
        feature->Run();
        return feature;
    }
    // Asks the service and not the feature, so a test can tell what was delivered from what the
    // feature merely recorded.
    std::vector<eventsource::RaisedInstance> Raised(uint16_t featureId) {
        return eventsource::RaisedInstances(SourceName(featureId));
    }
};

TEST_F(FeatureTest, InstanceIdsFollowRegistrationAndDuplicatesKeepTheFirst) {
    Feature feature(MakeConfig(31, {{1, 75}, {17, 75}}));
    EXPECT_EQ(feature.RegisterInstance(1, "dfw-cpu"), 0);
    EXPECT_EQ(feature.RegisterInstance(17, "dpu-cpu"), 0);
    // Names are unique across event types: dfw-cpu is already taken under type 1, so this returns
    // 1 and changes nothing.
    EXPECT_EQ(feature.RegisterInstance(17, "dfw-cpu"), 1);
    // Type need not be configured.
    EXPECT_EQ(feature.RegisterInstance(9, "other"), 0);

    FeatureState state = feature.GetState();
    EXPECT_EQ(state.featureId, 31);
    EXPECT_EQ(state.instanceCount, 3);
    ASSERT_EQ(state.instances.size(), 3u);
    // The id is the feature id shifted by 8, the type shifted by 4 and the counter, combined with
    // OR: 0x1f00 | 0x10 | 0 = 0x1f10 = 7952.
    EXPECT_EQ(state.instances["dfw-cpu"].instanceId, 7952u);
    EXPECT_EQ(state.instances["dfw-cpu"].eventTypeId, 1);
    EXPECT_FALSE(state.instances["dfw-cpu"].isRaised);
    // 17 << 4 overlaps the feature id's bits: 0x1f00 | 0x110 | 1.
    EXPECT_EQ(state.instances["dpu-cpu"].instanceId, 0x1f11u);
    // The counter part is 2 and not 3, because the refused duplicate did not use up a number:
    // 0x1f00 | 0x90 | 2.
    EXPECT_EQ(state.instances["other"].instanceId, 0x1f92u);
    EXPECT_TRUE(capture_.Contains("Alarm: Feature registered instance with name dfw-cpu"));
    EXPECT_TRUE(capture_.Contains("Alarm: alarm: Feature:Creating Feature with Id: 31"));
}

TEST_F(FeatureTest, CounterWrapsIntoTheLowByte) {
    Feature feature(MakeConfig(7, {{1, 1}}));
    // One registration more than a byte can count, so the last one has counter 256.
    for (int i = 0; i < 257; ++i) {
        ASSERT_EQ(feature.RegisterInstance(1, "i" + std::to_string(i)), 0);
    }
    FeatureState state = feature.GetState();
    EXPECT_EQ(state.instanceCount, 257);
    EXPECT_EQ(state.instances["i255"].instanceId, 0x7ffu);  // 0x700 | 0x10 | 0xff
    // Only the low byte of the counter enters the id: 256 becomes 0, and both ids are 0x700 | 0x10
    // = 0x710. The instance count itself goes on to 257.
    EXPECT_EQ(state.instances["i256"].instanceId, state.instances["i0"].instanceId);
}

// A value equal to the threshold raises and one below it clears, so the comparison is "greater or
// equal".
TEST_F(FeatureTest, ThresholdBoundaryRaisesAndClears) {
    auto feature = MakeFirewallFeature();
    EXPECT_TRUE(feature->UpdateStatus(1, "dfw-cpu", "\"system_resource_usage\":\"75\"", 75));
    // The caller's extra text comes first, then the threshold, the instance id in hexadecimal and
    // the node. The feature adds the comma after the extra text.
    std::string raisedSample = std::string("{\"system_resource_usage\":\"75\",\"system_usage_threshold\":\"75\",") +
                               "\"entity_id\":\"1f10\",\"transport_node_name\":\"" + kNodeUuid + "\"}";
    auto raised = Raised(31);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].eventTypeId, 1);
    EXPECT_EQ(raised[0].keyFirst, 7952u);
    EXPECT_EQ(raised[0].keySecond, 0u);
    EXPECT_EQ(raised[0].sample, raisedSample);
    EXPECT_TRUE(feature->GetState().instances["dfw-cpu"].isRaised);
    EXPECT_TRUE(
        capture_.Contains("Alarm: UpdateStatus(1, dfw-cpu, \"system_resource_usage\":\"75\", 75), isRaise(1) "
                          "Threshold set 75"));
    EXPECT_TRUE(capture_.Contains("Alarm: EventSource_SetEventInstanceSample Success, status: 0"));

    EXPECT_TRUE(feature->UpdateStatus(1, "dfw-cpu", "\"system_resource_usage\":\"74\"", 74));
    EXPECT_TRUE(Raised(31).empty());
    EXPECT_FALSE(feature->GetState().instances["dfw-cpu"].isRaised);
    // The same decision is sent again.
    EXPECT_TRUE(feature->UpdateStatus(1, "dfw-cpu", "\"system_resource_usage\":\"10\"", 10));

    // The sample is itself JSON held in a string, so it is parsed with fromjson before a field can
    // be read.
    auto lines = RunJq("[.source, .eventTypeId, .key[0], .raise, (.sample | fromjson | .system_resource_usage)]");
    ASSERT_EQ(lines.exitStatus, 0);
    EXPECT_EQ(lines.lines, (std::vector<std::string>{"[\"PYR_EXPORTER_31\",1,\"0000000000001f10\",true,\"75\"]",
                                                     "[\"PYR_EXPORTER_31\",1,\"0000000000001f10\",false,\"74\"]",
                                                     "[\"PYR_EXPORTER_31\",1,\"0000000000001f10\",false,\"10\"]"}));
}

TEST_F(FeatureTest, EmptyExtraGivesAValidSample) {
    auto feature = MakeFirewallFeature();
    EXPECT_TRUE(feature->UpdateStatus(5, "dfw-session", "", 80));
    auto raised = Raised(31);
    ASSERT_EQ(raised.size(), 1u);
    // Without extra text no comma may precede the threshold. The entity id is 0x1f00 | 0x50 | 2,
    // as dfw-session was registered third.
    EXPECT_EQ(raised[0].sample, std::string("{\"system_usage_threshold\":\"80\",\"entity_id\":\"1f52\",") +
                                    "\"transport_node_name\":\"" + kNodeUuid + "\"}");
}

TEST_F(FeatureTest, ValuesAreEscapedInSamples) {
    // The quote, backslash and newline would break the sample's JSON if they were copied in
    // unescaped.
    SetNodeUuid("odd\"node\\\n");
    auto feature = MakeFirewallFeature();
    EXPECT_TRUE(feature->UpdateStatus(1, "dfw-cpu", "", 90));
    auto node = RunJq(".sample | fromjson | .transport_node_name");
    ASSERT_EQ(node.exitStatus, 0);
    EXPECT_EQ(node.lines, std::vector<std::string>{R"("odd\"node\\\n")"});

    auto broker = MakeBrokerFeature();
    EXPECT_TRUE(broker->UpdateStatus(17, "tn_flow_exporter_disconnected", "", "", "b\"1\\:9092\t\x01", true));
    // Feature 31's report is among the recorded lines too, so the filter picks out the broker
    // feature's line.
    auto info = RunJq("select(.featureId == 41) | .sample | fromjson | .messaging_broker_info");
    ASSERT_EQ(info.exitStatus, 0);
    EXPECT_EQ(info.lines, std::vector<std::string>{R"("b\"1\\:9092\t\u0001")"});
}

TEST_F(FeatureTest, RefusedReportsSendNothing) {
    auto feature = MakeFirewallFeature();
    // Registration accepts a type that the table lacks; the refusal comes only when a report is
    // made for it.
    ASSERT_EQ(feature->RegisterInstance(9, "unconfigured"), 0);
    // Leaves dfw-cpu raised and sets the baseline: the refusals below must change neither that
    // state nor the number of lines sent.
    ASSERT_TRUE(feature->UpdateStatus(1, "dfw-cpu", "", 100));
    size_t sent = SampleLines();
    capture_.Clear();

    // Not registered.
    EXPECT_FALSE(feature->UpdateStatus(1, "nope", "\"a\":\"1\"", 80));
    EXPECT_EQ(CountAt("Alarm: UpdateStatus(1, nope, \"a\":\"1\", 80) event type not found", "WARNING"), 1u);
    capture_.Clear();

    // Registered under another event type: no record at all.
    EXPECT_FALSE(feature->UpdateStatus(3, "dfw-cpu", "", 80));
    EXPECT_EQ(capture_.Count("Alarm:"), 0u);

    // Event type not in the table.
    EXPECT_FALSE(feature->UpdateStatus(9, "unconfigured", "", 80));
    EXPECT_EQ(CountAt("Alarm: EventSource_SetEventInstanceSample failed, status: 4", "DEBUG"), 1u);
    // A missing type and a disabled one both fail with status 4; only the disabled one is also
    // logged as such.
    EXPECT_FALSE(capture_.Contains("is disabled"));
    capture_.Clear();

    // Disabled: the raised state stays as it was.
    feature->UpdateEventConfig(1, 1, 75);
    // A value of 0 would clear the alarm if the report were accepted, so the state still being
    // raised shows that it was dropped.
    EXPECT_FALSE(feature->UpdateStatus(1, "dfw-cpu", "", 0));
    EXPECT_EQ(CountAt("Alarm: event type id (1) is disabled.", "DEBUG"), 1u);
    EXPECT_TRUE(capture_.Contains("Alarm: EventSource_SetEventInstanceSample failed, status: 4"));
    EXPECT_TRUE(feature->GetState().instances["dfw-cpu"].isRaised);
    EXPECT_EQ(Raised(31).size(), 1u);

    // Enabled again with a new threshold: the next report uses it.
    feature->UpdateEventConfig(1, 0, 95);
    // 94 would raise under the old threshold of 75 but clears under 95, which proves that the new
    // one is in use.
    EXPECT_TRUE(feature->UpdateStatus(1, "dfw-cpu", "", 94));
    EXPECT_TRUE(Raised(31).empty());
    // Of all the reports since the baseline, this last one alone reached the service.
    EXPECT_EQ(SampleLines(), sent + 1);
    EXPECT_EQ(RunJq(".sample | fromjson | .system_usage_threshold").lines.back(), "\"95\"");
}

TEST_F(FeatureTest, StoppedFeatureRefusesBothForms) {
    auto feature = MakeFirewallFeature(false);
    ASSERT_EQ(feature->RegisterInstance(17, "tn_flow_exporter_disconnected"), 0);
    EXPECT_FALSE(feature->UpdateStatus(1, "dfw-cpu", "", 100));
    EXPECT_TRUE(capture_.Contains("Alarm: EventSource_SetEventInstanceSample failed, status: 4"));
    capture_.Clear();
    EXPECT_FALSE(feature->UpdateStatus(17, "tn_flow_exporter_disconnected", "", "", "b:9092", true));
    // The broker form logs its failure as a warning, while the threshold form logs the same text
    // at debug level.
    EXPECT_EQ(CountAt("Alarm: EventSource_SetEventInstanceSample failed, status: 4", "WARNING"), 1u);
    EXPECT_EQ(SampleLines(), 0u);
    // The source is created by Run, so a feature that was not run has none at the service.
    EXPECT_FALSE(eventsource::SourceExists(SourceName(31)));
}

TEST_F(FeatureTest, ServiceRefusalRecordsTheDecisionAndFails) {
    auto feature = MakeFirewallFeature();
    auto broker = MakeBrokerFeature();
    // Set after both features have run, so starting them is unaffected. The failure stays in force
    // for both reports below.
    eventsource::SetFailure(eventsource::Operation::SetSample, 7);
    EXPECT_FALSE(feature->UpdateStatus(1, "dfw-cpu", "", 80));
    // The decision is recorded even though the service refused the sample, so here the feature
    // says raised while no line was sent.
    EXPECT_TRUE(feature->GetState().instances["dfw-cpu"].isRaised);
    EXPECT_FALSE(broker->UpdateStatus(17, "tn_flow_exporter_disconnected", "", "", "b:9092", true));
    EXPECT_TRUE(broker->GetState().instances["tn_flow_exporter_disconnected"].isRaised);
    EXPECT_EQ(CountAt("Alarm: EventSource_SetEventInstanceSample failed, status: 7", "DEBUG"), 1u);
    EXPECT_EQ(CountAt("Alarm: EventSource_SetEventInstanceSample failed, status: 7", "WARNING"), 1u);
    EXPECT_EQ(SampleLines(), 0u);
}

TEST_F(FeatureTest, BrokerFormKeysAndSamples) {
    auto feature = MakeBrokerFeature();
    const std::string name = "tn_flow_exporter_disconnected";
    const std::string brokers = "10.0.0.1:9092,10.0.0.2:9092";

    // Empty host: the instance's own id.
    EXPECT_TRUE(feature->UpdateStatus(17, name, "", "", brokers, true));
    auto raised = Raised(41);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].keyFirst, AlarmManager::MakeInstanceId(41, 17, 0));
    EXPECT_EQ(raised[0].keySecond, 0u);
    // The entity id in this form is the host text, empty here, and not the instance id that the
    // threshold form writes.
    EXPECT_EQ(raised[0].sample, "{\"entity_id\":\"\",\"messaging_broker_info\":\"10.0.0.1:9092,10.0.0.2:9092\"}");
    EXPECT_TRUE(
        capture_.Contains("Alarm: UpdateStatus(17, tn_flow_exporter_disconnected, , host=, messaging "
                          "broker=10.0.0.1:9092,10.0.0.2:9092 raise=1)"));
    // The same empty host gives the same key, so this clears the alarm raised above.
    EXPECT_TRUE(feature->UpdateStatus(17, name, "", "", brokers, false));
    EXPECT_TRUE(Raised(41).empty());

    // UUID host: its two halves, the text unchanged in the sample (either case is accepted).
    const std::string host = "01234567-89AB-cdef-0011-223344556677";
    // Here the caller's text must bring its own trailing comma, unlike in the threshold form.
    const std::string extra = std::string("\"dpu_id\":\"") + kNodeUuid + "\",";
    EXPECT_TRUE(feature->UpdateStatus(17, name, extra, host, brokers, true));
    raised = Raised(41);
    ASSERT_EQ(raised.size(), 1u);
    // The first 16 hexadecimal digits form the first key and the last 16 the second, with the
    // dashes left out.
    EXPECT_EQ(raised[0].keyFirst, 0x0123456789abcdefu);
    EXPECT_EQ(raised[0].keySecond, 0x0011223344556677u);
    EXPECT_EQ(raised[0].sample,
              "{" + extra + "\"entity_id\":\"" + host + "\",\"messaging_broker_info\":\"" + brokers + "\"}");
    auto keys = RunJq(".key | join(\":\")");
    EXPECT_EQ(keys.lines.back(), "\"0123456789abcdef:0011223344556677\"");

    // A host that is not a UUID: a warning, nothing sent, no exception.
    size_t sent = SampleLines();
    capture_.Clear();
    // Starts as true so that the check below fails unless the call really returned false.
    bool result = true;
    EXPECT_NO_THROW(result = feature->UpdateStatus(17, name, "", "not-a-uuid", brokers, false));
    EXPECT_FALSE(result);
    EXPECT_EQ(CountAt("host=not-a-uuid) host is not a UUID", "WARNING"), 1u);
    EXPECT_EQ(SampleLines(), sent);
    EXPECT_EQ(Raised(41).size(), 1u);
    // The refused report asked to clear, yet the instance stays raised: a bad host is turned away
    // before any decision is recorded.
    EXPECT_TRUE(feature->GetState().instances[name].isRaised);
}

// The logging is the reverse of the threshold form's: an unknown name adds no warning here, while
// a registered name under the wrong event type does.
TEST_F(FeatureTest, BrokerFormInstanceMismatches) {
    auto feature = MakeBrokerFeature();
    capture_.Clear();
    EXPECT_FALSE(feature->UpdateStatus(17, "missing", "", "", "b:9092", true));
    EXPECT_EQ(capture_.Count("Alarm:"), 1u);  // only the call's own record
    EXPECT_FALSE(feature->UpdateStatus(13, "tn_flow_exporter_disconnected", "", "", "b:9092", true));
    EXPECT_EQ(CountAt("Alarm: UpdateStatus(13, tn_flow_exporter_disconnected, , 1) event type not found", "WARNING"),
              1u);
    EXPECT_EQ(SampleLines(), 0u);
}

TEST_F(FeatureTest, RunFailuresLeaveItStoppedAndARetryStartsIt) {
    struct Case {
        eventsource::Operation operation;
        const char* record;
        // Whether the source still exists after the failed run: not when its creation failed, but
        // it does when a later step did.
        bool sourceKept;
    };
    const Case cases[] = {
        {eventsource::Operation::Create, "Alarm: EventSource_Create failed", false},
        {eventsource::Operation::SetConfigCallback, "Alarm: Set Config Callback failed for feature 32", true},
        {eventsource::Operation::Start, "Alarm: EventSource_Start failed for feature 32", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        capture_.Clear();
        // The failure lasts until ClearFailures, so the first Run hits it and the retry does not.
        eventsource::SetFailure(c.operation, 9);
        {
            // The inner scope ends the feature's life before the final check that its source is
            // gone.
            Feature feature(MakeConfig(32, {{1, 75}}));
            ASSERT_EQ(feature.RegisterInstance(1, "dfw-cpu"), 0);
            feature.Run();
            EXPECT_FALSE(feature.IsRunning());
            EXPECT_TRUE(capture_.Contains(c.record));
            EXPECT_EQ(eventsource::SourceExists(SourceName(32)), c.sourceKept);
            EXPECT_FALSE(eventsource::SourceStarted(SourceName(32)));
            EXPECT_FALSE(feature.UpdateStatus(1, "dfw-cpu", "", 100));

            eventsource::ClearFailures();
            // In the last two cases the source from the failed attempt still exists, and the retry
            // must start from there.
            feature.Run();
            EXPECT_TRUE(feature.IsRunning());
            EXPECT_TRUE(eventsource::SourceStarted(SourceName(32)));
            EXPECT_TRUE(feature.UpdateStatus(1, "dfw-cpu", "", 100));
        }
        // The destructor destroys the source, the failed attempt's included.
        EXPECT_FALSE(eventsource::SourceExists(SourceName(32)));
    }
}

TEST_F(FeatureTest, RunTwiceStartsOnce) {
    auto feature = MakeFirewallFeature();
    // The helper has already run the feature, so this second call must neither start the source
    // again nor log another start.
    feature->Run();
    EXPECT_EQ(capture_.Count("Alarm: alarm:Run:Event source started for feature 31"), 1u);
    EXPECT_TRUE(eventsource::SourceStarted(SourceName(31)));
}

}  // namespace
}  // namespace pyr
