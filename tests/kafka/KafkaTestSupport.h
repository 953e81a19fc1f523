#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AlarmTestSupport.h"
#include "ExitRecorder.h"
#include "HostCommands.h"
#include "core/ProcessExit.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "kafka/KafkaMockCluster.h"
#include "proto/keeldb.pb.h"
#include "proto/lumo.pb.h"

namespace pyr::lumo::test {

using quorin::pyr::keeldb::CommonAgentHostConfigMsg;
using quorin::pyr::keeldb::LumoHostConfigMsg;
using quorin::pyr::lumo::FlowMetricsRecordMsg;
using quorin::pyr::lumo::FlowRecordLumoMsg;
using quorin::pyr::lumo::FlowRecordMsg;

constexpr const char* kHostUuid = "0b7f3c1e-5a2d-4c6b-9e8f-1a2b3c4d5e6f";
constexpr uint64_t kSiteHigh = 0x1234;
constexpr uint64_t kSiteLow = 0x4321;
constexpr const char* kFlowTopic = "raw_flow";
constexpr const char* kMetricsTopic = "raw_metrics";

using pyr::test::ExitRecorder;

CommonAgentHostConfigMsg CommonAgent(const std::vector<std::string>& brokers, const std::string& certificate = "");
LumoHostConfigMsg Lumo(bool enabled, const std::vector<std::pair<std::string, int>>& topics = {},
                       const std::vector<std::string>& brokers = {});
FlowRecordBatch Flows(size_t count);
FlowMetricsBatch Metrics(size_t count);

// Polls the condition every 10 ms; false when it did not hold within the time-out.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A host root with the "/bin/hyvcli" recorder, the alarm manager, the host identity a transport-node
// configuration would give the manager, verbose logging captured and the process exit recorded. Every alarm
// sample written must parse as JSON (checked on tear-down).
class KafkaClientTest : public pyr::test::AlarmTest {
protected:
    void SetUp() override;
    void TearDown() override;

    void MakeClient(bool standalone = false);
    // A mock cluster with the two topics, the client told its brokers and both topics, export enabled.
    void StartProducing(const std::string& certificate = "");
    // A new client producing whose delivery-report thread polls once and then pauses until the stop, so that its
    // reports wait for a rebuild, with one message of three flow records produced and held: the broker stalled, or a
    // TLS producer (certificate given), which never reaches the plain-text mock broker.
    void HoldOneMessage(const std::string& certificate, bool brokerDown);
    // Both topics' delivery reports add up to the counts.
    bool WaitAcked(uint64_t flowMessages, uint64_t metricsMessages = 0);
    std::string HostFile(const std::string& path) const;
    bool HostFileExists(const std::string& path) const;
    // An openssl-made self-signed certificate (PEM) and its key at the given host paths.
    void MakeCertificate(const std::string& certPath, const std::string& keyPath, const std::string& name);

    // Waits until the ruleset changes asked so far are carried out (they run on the host-firewall command queue).
    void SettleFirewallRule() { ASSERT_TRUE(client_->WaitForFirewallRuleForTest(std::chrono::seconds(60))); }
    // The firewall refreshes the sample host's recording "/bin/hyvcli" saw.
    std::vector<std::string> HyvcliCalls() const { return pyr::test::HyvcliCalls(root_); }
    std::unique_ptr<pyr::test::KafkaMockCluster> cluster_;
    std::unique_ptr<CDFWKafkaClient> client_;

private:
    ExitFunction previousExit_ = nullptr;
};

}  // namespace pyr::lumo::test
