// The daemon's end after its run loop, in a binary of its own: RunDaemon keeps what it makes for the process, so it
// runs once per process.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "LogCapture.h"
#include "StartupSteps.h"
#include "app/Startup.h"
#include "core/HostFirewallQueue.h"
#include "dfw/DfwStartup.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "kafka/KafkaMockCluster.h"
#include "proto/keeldb.pb.h"
#include "proto/lumo.pb.h"

namespace pyr::app::test {
namespace {

using pyr::test::Eventually;

// The main wait loop, ended by SIGTERM.
int RunUntilSigterm(const std::string&) { return 0; }

class RunLoopEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = EnterHostRoot();
        ASSERT_FALSE(root_.empty());
        manager_->SetHostUuid("0b7f3c1e-5a2d-4c6b-9e8f-1a2b3c4d5e6f");
        manager_->SetHostType(lumo::LUMO_HOST_HYV, "pyr-hyv");
    }
    void TearDown() override {
        SetStartupFunctionsForTest({});
        manager_->SetKafkaClient(nullptr);
        manager_->SetHostType(lumo::LUMO_HOST_NONE, "");
        manager_->SetHostUuid("");
        pyr::dfw::ResetDfwStartForTest();
        // A broker ruleset change still queued would write below the root.
        HostFirewallQueue().WaitUntilIdleForTest();
        LeaveHostRoot(root_);
    }

    std::string root_;
    lumo::CDFWLumoManager* manager_ = lumo::CDFWLumoManager::GetInstance();
    pyr::test::LogCapture capture_;
};

// SIGTERM or SIGINT ends the run loop with a message the stalled broker holds in the Kafka producer: before
// RunDaemon returns to the process exit, the firewall side stops as the command socket's stop stops it, the
// message is logged as a failed delivery and the manager holds no client.
TEST_F(RunLoopEndTest, TheKafkaProducerIsDrainedBeforeTheExit) {
    pyr::test::KafkaMockCluster cluster;
    cluster.CreateTopic("raw_flow");
    auto kafka = std::make_shared<lumo::CDFWKafkaClient>();
    // Delivery reports wait: only a drain serves them.
    kafka->SetReportPollingForTest(1, 3600000);
    quorin::pyr::keeldb::CommonAgentHostConfigMsg common;
    common.add_brokers(cluster.Bootstrap());
    ASSERT_TRUE(kafka->ApplyCommonAgentConfig(common));
    quorin::pyr::keeldb::LumoHostConfigMsg lumo;
    lumo.set_enabled(true);
    auto* topic = lumo.add_topics();
    topic->set_name("raw_flow");
    topic->set_type(1);
    ASSERT_TRUE(kafka->ApplyLumoConfig(lumo));
    cluster.StallBroker(1);
    auto flows = std::make_shared<std::vector<std::shared_ptr<quorin::pyr::lumo::FlowRecordMsg>>>();
    flows->push_back(std::make_shared<quorin::pyr::lumo::FlowRecordMsg>());
    kafka->QueueFlows(flows);
    ASSERT_TRUE(Eventually([&] { return kafka->GetTopicStats(0).msgs_sent == 1; }, 60000));
    // `kafka` stays held, as by an export in progress: the drain does not wait for the last reference.
    manager_->SetKafkaClient(kafka);

    StartupFunctions functions = RecordingStartup();
    functions.runManager = &RunUntilSigterm;
    functions.statsStop = nullptr;  // the real one
    SetStartupFunctionsForTest(functions);
    char argv0[] = "pyr-exporter";
    char* argv[] = {argv0, nullptr};
    EXPECT_EQ(RunDaemon(1, argv), 0);
    EXPECT_EQ(capture_.Count("pyrlorix:Kafka message delivery failed, error: Local: Purged in "), 1u);
    EXPECT_EQ(kafka->GetBrokerInfo().producer, nullptr);
    EXPECT_FALSE(manager_->GetKafkaClient());
}

}  // namespace
}  // namespace pyr::app::test
