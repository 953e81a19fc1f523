/*
 * Builds the configuration messages and record batches that the Kafka client tests feed in, and
 * runs the fixture that puts a client in front of a mock cluster. SetUp prepares the host root and
 * the process-wide singletons; MakeClient, StartProducing and HoldOneMessage then go step by step
 * from a bare client to one with a message in flight, and TearDown undoes it. Sending and delivery
 * reports run on the client's own threads, so their effects are awaited by polling the topic
 * statistics through Eventually.
 */
#include "KafkaTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ShellCommand.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "monitoring/AlarmManager.h"

namespace pyr::lumo::test {

CommonAgentHostConfigMsg CommonAgent(const std::vector<std::string>& brokers, const std::string& certificate) {
    CommonAgentHostConfigMsg config;
    for (const std::string& broker : brokers) {
        config.add_brokers(broker);
    }
    // Without a certificate the setter is not called at all, which is how a test asks for a
    // producer without TLS.
    if (!certificate.empty()) {
        config.set_broker_ca_cert(certificate);
    }
    config.set_cluster_id("test-cluster-id");
    config.mutable_site_uuid()->set_hi(kSiteHigh);
    config.mutable_site_uuid()->set_lo(kSiteLow);
    return config;
}

LumoHostConfigMsg Lumo(bool enabled, const std::vector<std::pair<std::string, int>>& topics,
                       const std::vector<std::string>& brokers) {
    LumoHostConfigMsg config;
    config.set_enabled(enabled);
    for (const auto& [name, type] : topics) {
        auto* topic = config.add_topics();
        topic->set_name(name);
        topic->set_type(type);
    }
    for (const std::string& broker : brokers) {
        config.add_brokers(broker);
    }
    return config;
}

FlowRecordBatch Flows(size_t count) {
    auto batch = std::make_shared<std::vector<std::shared_ptr<FlowRecordMsg>>>();
    for (size_t i = 0; i < count; ++i) {
        auto record = std::make_shared<FlowRecordMsg>();
        record->set_rec_type(1);
        // The index and the byte count tell the records apart: Flows(3) gives indexes 0, 1, 2 with
        // 1000, 1001 and 1002 bytes. A count of 0 gives an empty batch, not a null one.
        record->set_vnic_index(static_cast<uint32_t>(i));
        record->set_dest_port(443);
        record->mutable_src_ip()->set_ipv4(0xC0000201u);
        record->mutable_dest_ip()->set_ipv6("2001:db8::1");
        record->set_in_bytes(1000 + i);
        batch->push_back(record);
    }
    return batch;
}

FlowMetricsBatch Metrics(size_t count) {
    auto batch = std::make_shared<std::vector<std::shared_ptr<FlowMetricsRecordMsg>>>();
    for (size_t i = 0; i < count; ++i) {
        auto record = std::make_shared<FlowMetricsRecordMsg>();
        // The first record stands for the host itself, with type 2; the others are "lsp-1",
        // "lsp-2" and so on with type 1. Metrics(2) thus holds one of each kind.
        record->set_obj_id(i == 0 ? kHostUuid : "lsp-" + std::to_string(i));
        record->set_obj_type(i == 0 ? 2 : 1);
        record->set_terminated_internal_flows(static_cast<uint32_t>(i));
        record->set_terminated_external_flows(1);
        record->set_terminated_internal_overflow_drop(2);
        record->set_terminated_external_overflow_drop(3);
        record->set_active_flows(4);
        record->set_active_overflow_drop(5);
        batch->push_back(record);
    }
    return batch;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // The deadline is looked at only after a failed check, so the condition runs at least once
        // even with a zero time-out.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void KafkaClientTest::SetUp() {
    AlarmTest::SetUp();
    AlarmManager::CreateInstance();
    ASSERT_TRUE(pyr::test::InstallHyvcli(root_));
    std::filesystem::create_directories(root_ + "/etc/quorin/pyr");
    std::filesystem::create_directories(root_ + "/etc/quorin/firewall");
    std::filesystem::create_directories(root_ + "/tmp");
    CDFWLumoManager::GetInstance()->SetHostUuid(kHostUuid);
    CDFWLumoManager::GetInstance()->SetHostType(LUMO_HOST_HYV, "pyr-hyv");
    // The recorder's fields are static and would carry over from an earlier test; -1 keeps "no
    // exit yet" apart from an exit with status 0.
    ExitRecorder::calls = 0;
    ExitRecorder::status = -1;
    previousExit_ = SetExitFunction(&ExitRecorder::Record);
}

void KafkaClientTest::TearDown() {
    // The client goes first, while its broker and the exit recorder are still in place.
    client_.reset();
    cluster_.reset();
    SetExitFunction(previousExit_);
    CDFWLumoManager::GetInstance()->SetHostUuid("");
    CDFWLumoManager::GetInstance()->SetHostType(LUMO_HOST_NONE, "");
    AlarmTest::TearDown();
}

void KafkaClientTest::MakeClient(bool standalone) {
    client_ = std::make_unique<CDFWKafkaClient>();
    client_->SetStandalone(standalone);
    // Reports surface within milliseconds instead of seconds; the threads' work is the same.
    client_->SetReportPollingForTest(50, 5);
}

void KafkaClientTest::StartProducing(const std::string& certificate) {
    cluster_ = std::make_unique<pyr::test::KafkaMockCluster>();
    cluster_->CreateTopic(kFlowTopic);
    cluster_->CreateTopic(kMetricsTopic);
    // A client made beforehand is kept, with the settings the test gave it; HoldOneMessage relies
    // on this for its polling values.
    if (!client_) {
        MakeClient();
    }
    ASSERT_TRUE(client_->ApplyCommonAgentConfig(CommonAgent({cluster_->Bootstrap()}, certificate)));
    // No brokers are passed here, so the producer uses those of the common agent configuration.
    // The configured types 1 and 3 are read back as statistics indexes 0 and 1.
    ASSERT_TRUE(client_->ApplyLumoConfig(Lumo(true, {{kFlowTopic, 1}, {kMetricsTopic, 3}})));
    ASSERT_NE(client_->GetBrokerInfo().producer, nullptr);
}

void KafkaClientTest::HoldOneMessage(const std::string& certificate, bool brokerDown) {
    MakeClient();
    // Replaces the quick polling MakeClient has just set, before any producer exists to report.
    client_->SetReportPollingForTest(1, 3600000);
    StartProducing(certificate);
    // Only possible now, as StartProducing creates the cluster.
    if (brokerDown) {
        cluster_->StallBroker(1);
    }
    client_->QueueFlows(Flows(3));
    // The records are counted just after their message, under a lock of their own taking.
    ASSERT_TRUE(Eventually([&] {
        const KafkaTopicStats sent = client_->GetTopicStats(0);
        return sent.msgs_sent == 1 && sent.items_sent == 3;
    }));
}

bool KafkaClientTest::WaitAcked(uint64_t flowMessages, uint64_t metricsMessages) {
    return Eventually([&] {
        // The counts are lower bounds, so extra acknowledgements do no harm, and the default of 0
        // metrics messages holds at once.
        return client_->GetTopicStats(0).total_acked >= flowMessages &&
               client_->GetTopicStats(1).total_acked >= metricsMessages;
    });
}

std::string KafkaClientTest::HostFile(const std::string& path) const {
    std::ifstream in(root_ + path, std::ios::binary);
    std::ostringstream out;
    // A missing file reads as an empty string, just like an empty file; HostFileExists tells the
    // two apart.
    out << in.rdbuf();
    return out.str();
}

bool KafkaClientTest::HostFileExists(const std::string& path) const {
    // The link itself is examined, not its target, so a dangling symbolic link counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(root_ + path));
}

void KafkaClientTest::MakeCertificate(const std::string& certPath, const std::string& keyPath,
                                      const std::string& name) {
    // The key is left unencrypted so that it loads without a passphrase. The output is discarded,
    // which leaves the exit status as the only sign of failure; the directories must exist
    // already.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=" +
        name + " -keyout '" + root_ + keyPath + "' -out '" + root_ + certPath + "' >/dev/null 2>&1";
    ASSERT_EQ(pyr::test::RunShell(command).status, 0) << command;
}

}  // namespace pyr::lumo::test
