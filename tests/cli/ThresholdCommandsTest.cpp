// The threshold, alarm and IP-reputation commands.
#include <memory>

#include "AlarmTestSupport.h"
#include "CliFixture.h"
#include "base/Logger.h"
#include "dfw/CTarnIpReputationTable.h"
#include "dfw/DfwClock.h"
#include "dfw/ThresholdMonitor.h"
#include "monitoring/AlarmManager.h"
#include "platform/eventsource/EventSourceControl.h"

namespace pyr::cli::test {
namespace {

using namespace pyr::dfw;

constexpr time_t kNow = 1800000000;

class ThresholdCommandsTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        SetDfwClockForTest([] { return kNow; });
        EmptyMonitors();
    }
    void TearDown() override {
        EmptyMonitors();
        SetDfwClockForTest(nullptr);
        CliTest::TearDown();
    }
    static ThresholdManager& Manager() { return *ThresholdManager::GetInstance().manager; }
    static void EmptyMonitors() {
        // Two cycles without an update remove every monitor.
        for (int i = 0; i < 2; ++i) {
            Manager().MarkAllStale();
            Manager().DeleteStaleMonitors();
        }
    }
};

TEST_F(ThresholdCommandsTest, FormatTimeLapsed) {
    const struct {
        time_t time;
        const char* text;
    } cases[] = {
        {0, "--:--:--"},
        {kNow, "--:--:--"},
        {kNow + 90, "--:--:--"},
        {kNow + 2 * 86400, "--:--:--"},
        {kNow - 1, "00:00:01"},
        {kNow - 90, "00:01:30"},
        {kNow - 3600, "01:00:00"},
        {kNow - 86399, "23:59:59"},
        {kNow - 86400, "1d 00:00:00"},
        {kNow - (2 * 86400 + 3 * 3600 + 4 * 60 + 5), "2d 03:04:05"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatTimeLapsed(c.time), c.text) << kNow - c.time;
    }
}

TEST_F(ThresholdCommandsTest, NoMonitor) {
    EXPECT_EQ(CallJson(&CliServer::GetThresholds), "{\"monitors\":[\"none\"]}");
    EXPECT_TRUE(log.Contains("CliServer: getting dfw threshold information"));
}

TEST_F(ThresholdCommandsTest, MonitorsInNameOrderWithTheirPeaks) {
    ASSERT_TRUE(Manager().CreateMonitor(ThresholdMonitor("heap-b", kMonitorHeap, 75, 3)));
    ASSERT_TRUE(Manager().CreateMonitor(ThresholdMonitor("dfw-cpu", kMonitorDfwCpu, 90, 2)));
    ASSERT_TRUE(Manager().UpdateMonitor("heap-b", 40, 7, 512));
    ASSERT_TRUE(Manager().WithMonitor("heap-b", [](ThresholdMonitor& m) {
        m.windowPeaks = {20, 60, 60, 30};
        m.peakEver = 95;
        m.peakEverTime = kNow - 90;
        m.raised = true;
        m.eventTime = kNow - 10;
    }));
    // dfw-cpu: no window sample, never a peak, and an event time that a cleared monitor does not show.
    ASSERT_TRUE(Manager().WithMonitor("dfw-cpu", [](ThresholdMonitor& m) {
        m.windowPeaks.clear();
        m.peakEver = 0;
        m.peakEverTime = 0;
        m.raised = false;
        m.eventTime = kNow - 5;
    }));
    // heap-b's highest window is the second of four, so it ended three windows (900 s) ago.
    EXPECT_EQ(CallJson(&CliServer::GetThresholds),
              "{\"monitors\":["
              "{\"monName\":\"dfw-cpu\",\"monitor\":{\"currentVal\":0,\"customVal1\":0,\"customVal2\":0,"
              "\"eventTime\":0,\"peakEverTimeLapsed\":\"--:--:--\",\"peakEverVal\":0,\"peakWindowTimeLapsed\":\"--:--:"
              "--\",\"peakWindowVal\":0,\"raised\":false,\"thresholdVal\":90,\"tolerance\":2}},"
              "{\"monName\":\"heap-b\",\"monitor\":{\"currentVal\":40,\"customVal1\":7,\"customVal2\":512,"
              "\"eventTime\":" +
                  std::to_string(kNow - 10) +
                  ",\"peakEverTimeLapsed\":\"00:01:30\",\"peakEverVal\":95,\"peakWindowTimeLapsed\":\"00:15:00\","
                  "\"peakWindowVal\":60,\"raised\":true,\"thresholdVal\":75,\"tolerance\":3}}]}");
}

TEST_F(ThresholdCommandsTest, IpReputationRecordCount) {
    CTarnIpReputationTable::GetInstance()->ResetForTest();
    EXPECT_EQ(Call(&CliServer::GetIpReputationStats, {}), "{\"IpReputationRecords\":0}");
}

// The alarm commands over the alarm manager and the simulated event-source service, whose samples must all be
// JSON (checked on tear-down).
class AlarmCommandsTest : public pyr::test::AlarmTest, public CliCalls {
protected:
    void SetUp() override {
        AlarmTest::SetUp();
        AlarmManager::CreateInstance();
    }
    // Feature 31 as the firewall sets it up, a heap whose name holds a quote, and feature 41's broker instance,
    // whose threshold 1 tells the value 0 (cleared) from 3 (raised).
    static void RegisterFeatures() {
        std::shared_ptr<Feature> firewall =
            AlarmManager::GetInstance()->RegisterFeature(pyr::test::MakeConfig(31, {{1, 75}, {3, 75}}));
        firewall->RegisterInstance(1, "dfw-cpu");
        firewall->RegisterInstance(3, "heap\"a");
        firewall->Run();
        std::shared_ptr<Feature> broker =
            AlarmManager::GetInstance()->RegisterFeature(pyr::test::MakeConfig(41, {{17, 1}}));
        broker->RegisterInstance(17, "tn_flow_exporter_disconnected");
        broker->Run();
    }
    std::string SetAlarm(const std::vector<std::string>& args) { return Call(&CliServer::SetAlarm, args, "set/alarm"); }
    // The last sample the service took, through jq.
    std::string LastSample(const std::string& filter) {
        Jq jq = RunJq("select(.featureId==" + filter);
        return jq.lines.empty() ? std::string() : jq.lines.back();
    }
};

TEST(AlarmConfigBeforeTheManager, IsAnEmptyList) {
    if (AlarmManager::GetInstance() != nullptr) {
        GTEST_SKIP() << "another test of this process created the alarm manager";
    }
    CliCalls cli;
    EXPECT_EQ(cli.Call(&CliServer::GetAllAlarmConfig, {}), "{\"config\":[]}");
}

TEST_F(AlarmCommandsTest, ConfigOfEveryFeatureWithItsTables) {
    RegisterFeatures();
    const std::string reply = Call(&CliServer::GetAllAlarmConfig, {});
    const std::string firewall = JqText(
        "{\"featureId\":31,\"configMap\":[{\"eventTypeId\":1,\"isDisabled\":false,\"threshold\":75},"
        "{\"eventTypeId\":3,\"isDisabled\":false,\"threshold\":75}],\"instanceCount\":2,\"instances\":["
        "{\"instanceName\":\"dfw-cpu\",\"instanceId\":" +
            std::to_string(AlarmManager::MakeInstanceId(31, 1, 0)) +
            ",\"eventTypeId\":1,\"isRaised\":false},{\"instanceName\":\"heap\\\"a\",\"instanceId\":" +
            std::to_string(AlarmManager::MakeInstanceId(31, 3, 1)) + ",\"eventTypeId\":3,\"isRaised\":false}]}",
        ".");
    // Hash tables: the rows compared sorted.
    EXPECT_EQ(JqText(reply,
                     ".config[] | select(.featureId==31) | .configMap |= sort_by(.eventTypeId) | "
                     ".instances |= sort_by(.instanceName)"),
              firewall);
    EXPECT_EQ(JqText(reply, "[.config[].featureId] | sort"), "[31,41]");
}

TEST_F(AlarmCommandsTest, SetAlarmPaths) {
    RegisterFeatures();
    EXPECT_EQ(SetAlarm({"99", "1", "dfw-cpu", "85"}), "{\"status\":\"failed\"}") << "no such feature";
    EXPECT_EQ(SetAlarm({"31", "3", "dfw-cpu", "85"}), "{\"status\":\"failed\"}") << "the instance has type 1";

    EXPECT_EQ(SetAlarm({"31", "1", "dfw-cpu", "85"}), "{\"status\":\"success\"}");
    EXPECT_EQ(LastSample("31) | .raise"), "true");
    EXPECT_EQ(LastSample("31) | .sample | fromjson | .system_resource_usage"), "\"85\"");
    EXPECT_TRUE(capture_.Contains(" alarmgr FeatCtxt \"system_resource_usage\":\"85\""));

    // 0 (and 65536, whose low 16 bits are 0) report the value 1 with no context: below 75, cleared.
    for (const char* zero : {"0", "65536"}) {
        ASSERT_EQ(SetAlarm({"31", "1", "dfw-cpu", zero}), "{\"status\":\"success\"}") << zero;
        EXPECT_EQ(LastSample("31) | .raise"), "false") << zero;
        EXPECT_EQ(LastSample("31) | .sample | fromjson | has(\"system_resource_usage\")"), "false") << zero;
    }

    // Any other name is a heap's; its quote stays inside the member.
    EXPECT_EQ(SetAlarm({"31", "3", "heap\"a", "80"}), "{\"status\":\"success\"}");
    EXPECT_EQ(LastSample("31) | .sample | fromjson | [.heap_type, .system_resource_usage]"), "[\"heap\\\"a\",\"80\"]");

    // The broker instance: event type 17 whatever was asked, 3 counts as 0, and the node as dpu_id.
    EXPECT_EQ(SetAlarm({"41", "5", "tn_flow_exporter_disconnected", "2"}), "{\"status\":\"success\"}");
    EXPECT_EQ(LastSample("41) | [.eventTypeId, .raise]"), "[17,true]") << "2 is at or above the threshold";
    EXPECT_EQ(SetAlarm({"41", "5", "tn_flow_exporter_disconnected", "3"}), "{\"status\":\"success\"}");
    EXPECT_EQ(LastSample("41) | [.eventTypeId, .raise]"), "[17,false]") << "3 counts as 0, below the threshold";
    EXPECT_EQ(LastSample("41) | .sample | fromjson | .dpu_id"), std::string("\"") + pyr::test::kNodeUuid + "\"");
}

TEST_F(AlarmCommandsTest, NumbersAreReadAsStrtolReadsThem) {
    RegisterFeatures();
    // " 31x" is 31, "+1" is 1; "85%" is 85.
    EXPECT_EQ(SetAlarm({" 31x", "+1", "dfw-cpu", "85%"}), "{\"status\":\"success\"}");
    EXPECT_EQ(LastSample("31) | .sample | fromjson | .system_resource_usage"), "\"85\"");
    // -1 keeps its low 16 bits: 65535.
    EXPECT_EQ(SetAlarm({"31", "1", "dfw-cpu", "-1"}), "{\"status\":\"success\"}");
    EXPECT_EQ(LastSample("31) | .sample | fromjson | .system_resource_usage"), "\"65535\"");
    // No digits: feature 0, which is not registered.
    EXPECT_EQ(SetAlarm({"firewall", "1", "dfw-cpu", "85"}), "{\"status\":\"failed\"}");
}

}  // namespace
}  // namespace pyr::cli::test
