/*
 * Gives the flow-analytics tests a host of their own: a temporary directory that stands for the
 * root, a producer wired to a mock cluster on request, and helpers that read files below that
 * root. SetUp and TearDown mirror each other around the shared manager and the environment
 * variable PYR_HOST_ROOT. Consume needs a cluster, so a test calls StartProducing or creates one
 * first.
 */
#include "LumoTestHost.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "HostCommands.h"
#include "ShellCommand.h"
#include "core/HostFirewallQueue.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "proto/keeldb.pb.h"

namespace pyr::lumo::test {

void LumoHostTest::SetUp() {
    char dir[] = "/tmp/pyr-lumo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    // Set before the aggregator fixture starts, so that host paths resolved from then on lie below
    // the temporary directory.
    setenv("PYR_HOST_ROOT", root_.c_str(), 1);
    ASSERT_TRUE(pyr::test::InstallHyvcli(root_));
    for (const char* folder : {"/etc/quorin/pyr", "/etc/quorin/firewall", "/tmp"}) {
        std::filesystem::create_directories(root_ + folder);
    }
    AggregatorTest::SetUp();
    // The mask's first change exports; here, with nothing enabled, it sends nothing.
    aggregator->SetAggregationConfig(CDFWFlowAggregator::kDefaultAggregationMask);
    CDFWLumoManager::GetInstance()->SetHostUuid(kHostUuid);
    CDFWLumoManager::GetInstance()->SetHostType(LUMO_HOST_HYV, "pyr-hyv");
    Logger::logLevel = 5;
}

void LumoHostTest::TearDown() {
    Logger::logLevel = 4;
    AggregatorTest::TearDown();  // the Kafka client goes before its cluster
    cluster_.reset();
    CDFWLumoManager::GetInstance()->SetHostUuid("");
    CDFWLumoManager::GetInstance()->SetHostType(LUMO_HOST_NONE, "");
    // A broker ruleset change still queued would write below the root.
    HostFirewallQueue().WaitUntilIdleForTest();
    std::filesystem::remove_all(root_);
    unsetenv("PYR_HOST_ROOT");
}

void LumoHostTest::StartProducing() {
    cluster_ = std::make_unique<pyr::test::KafkaMockCluster>();
    cluster_->CreateTopic("raw_flow");
    cluster_->CreateTopic("raw_metrics");
    auto client = CDFWLumoManager::GetInstance()->GetKafkaClient();
    ASSERT_TRUE(client);
    client->SetReportPollingForTest(50, 5);
    // Brokers and topics arrive through two separate configurations, so the producer is checked
    // once both are in.
    quorin::pyr::keeldb::CommonAgentHostConfigMsg brokers;
    brokers.add_brokers(cluster_->Bootstrap());
    ASSERT_TRUE(client->ApplyCommonAgentConfig(brokers));
    quorin::pyr::keeldb::LumoHostConfigMsg topics;
    topics.set_enabled(true);
    auto* flows = topics.add_topics();
    flows->set_name("raw_flow");
    flows->set_type(1);
    auto* metrics = topics.add_topics();
    metrics->set_name("raw_metrics");
    metrics->set_type(3);
    ASSERT_TRUE(client->ApplyLumoConfig(topics));
    ASSERT_NE(client->GetBrokerInfo().producer, nullptr);
}

std::vector<std::string> LumoHostTest::Consume(const std::string& topic, size_t count) {
    return cluster_->Consume(topic, count);
}

// A file that cannot be opened reads as an empty string, the same as an empty file; HostFileExists
// tells them apart.
std::string LumoHostTest::HostFile(const std::string& path) const {
    std::ifstream in(root_ + path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool LumoHostTest::HostFileExists(const std::string& path) const {
    // symlink_status does not follow links, so a dangling link counts as present.
    return std::filesystem::exists(std::filesystem::symlink_status(root_ + path));
}

std::string LumoHostTest::Jq(const std::string& path, const std::string& filter) const {
    // Sorted keys and compact output make the result comparable with a literal. The filter sits in
    // single quotes, so it must not contain one itself.
    pyr::test::ShellResult result = pyr::test::RunShell("jq -cS '" + filter + "' '" + root_ + path + "' 2>/dev/null");
    if (result.status != 0) {
        return "";
    }
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

}  // namespace pyr::lumo::test
