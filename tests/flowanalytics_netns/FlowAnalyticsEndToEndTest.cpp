// Flow analytics end to end inside a network namespace of its own: the manager follows the sim
// configuration-database server through the real client (module 6, vdb 1, on the server's fixed port), and the
// records it exports reach librdkafka's mock cluster, where kcat reads them from another process and protoc
// decodes them.
#include <boost/make_shared.hpp>
#include <cstdio>
#include <set>
#include <thread>

#include "LumoTestHost.h"
#include "PrivateNetwork.h"
#include "ShellCommand.h"
#include "core/NodeIdentity.h"
#include "flowanalytics/CDFWCommonAgentProfile.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "keeldb/KeelDbClientExporter.h"
#include "platform/vig/VigPmClientControl.h"
#include "proto/keeldb.pb.h"
#include "sim/keeldb/KeelDbServer.h"

namespace pyr::lumo::test {
namespace {

// The mock brokers resolve in the "v4" family through a second loopback address.
const bool inPrivateNetwork = pyr::test::EnterPrivateNetwork() && pyr::test::AddLoopbackAddress();

using quorin::pyr::keeldb::GLOBAL_CONFIG;
using quorin::pyr::keeldb::TRANSPORT_NODE_CONFIG;

constexpr uint64_t kNodeHigh = 0x0b7f3c1e5a2d4c6bULL;
constexpr uint64_t kNodeLow = 0x9e8f1a2b3c4d5e6fULL;

std::string NodeValue(int type) {
    quorin::pyr::keeldb::TransportNodeConfigMsg node;
    node.mutable_node_id()->set_hi(kNodeHigh);
    node.mutable_node_id()->set_lo(kNodeLow);
    if (type != 0) {
        node.set_transport_node_type(type);
    }
    return node.SerializeAsString();
}

std::string GlobalValue(bool withTsdb, bool enabled) {
    quorin::pyr::keeldb::GlobalConfigMsg config;
    if (withTsdb) {
        config.mutable_tsdb_config()->set_enabled(enabled);
    }
    return config.SerializeAsString();
}

// The manager watching the server through a client of its own, run on its own event-loop thread.
class LumoKeelDbTest : public LumoHostTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(inPrivateNetwork) << "could not enter a network namespace of its own";
        LumoHostTest::SetUp();
        manager->SetHostUuid("");
        manager->SetHostType(LUMO_HOST_NONE, "");
        pyr::vig::ResetVigStandIn();
        sim::KeelDbServer::Options options;
        options.listen = "tcp://127.0.0.1:2480";
        server_ = std::make_unique<sim::KeelDbServer>(options);
        ASSERT_TRUE(server_->Start());
    }
    void Connect() {
        holder_ = boost::make_shared<keeldb::KeelDbClientExporter>(false, true);
        manager->SetKeeldbClient(holder_);
        io_ = std::thread([this] { holder_->RunIoThread(); });
        holder_->client_->Start();
    }
    void TearDown() override {
        if (holder_) {
            holder_->provider_->StopAndWait(true);
            io_.join();
        }
        server_->Stop();
        LumoHostTest::TearDown();
        manager->ResetForTest();
        pyr::vig::ResetVigStandIn();
    }
    void Delete(quorin::pyr::keeldb::ObjectType type, const std::string& id) {
        quorin::pyr::keeldb::ModifyRequestMsg request;
        auto* remove = request.add_modifies()->mutable_delete_();
        remove->mutable_object()->set_object_type(type);
        remove->mutable_object()->set_id(id);
        ASSERT_EQ(server_->ApplyModify({request}), 0);
    }

    CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
    std::unique_ptr<sim::KeelDbServer> server_;
    boost::shared_ptr<keeldb::KeelDbClientExporter> holder_;
    std::thread io_;
};

TEST_F(LumoKeelDbTest, TransportNodeAndGlobalConfiguration) {
    server_->PutObject(1, TRANSPORT_NODE_CONFIG, "tn", NodeValue(6));
    Connect();
    const std::string uuid = UuidToString(kNodeHigh, kNodeLow);
    ASSERT_TRUE(Eventually([&] { return manager->GetHostType() == LUMO_HOST_BMS; }));
    EXPECT_EQ(manager->GetHostTypeName(), "pyr-bms");
    EXPECT_EQ(manager->GetHostUuid(), uuid);
    EXPECT_TRUE(log_.Contains("pyrlorix:Updating host uuid from <> to <" + uuid + ">"));
    EXPECT_TRUE(log_.Contains("pyrlorix:Node type: pyr-bms(2)"));

    // Statements for module 6 on vdb 1: the transport node, then the global configuration, each replayed.
    // The client opens its monitor with the statements it was given before it connected: the transport node and
    // the global configuration, each replayed, on vdb 1.
    auto requests = server_->MonitorRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].vdb_id(), 1u);
    std::set<int> types;
    for (const auto& statement : requests[0].statements()) {
        types.insert(statement.statement().object_type());
        EXPECT_TRUE(statement.initial());
    }
    EXPECT_EQ(types, (std::set<int>{TRANSPORT_NODE_CONFIG, GLOBAL_CONFIG}));

    // An unknown type keeps the name and clears the host type.
    server_->PutObject(1, TRANSPORT_NODE_CONFIG, "tn", NodeValue(3));
    ASSERT_TRUE(Eventually([&] { return log_.Contains("pyrlorix:monitorCallback: unexpected TN type 3"); }));
    EXPECT_EQ(manager->GetHostType(), LUMO_HOST_NONE);
    EXPECT_EQ(manager->GetHostTypeName(), "pyr-bms");
    EXPECT_TRUE(log_.Contains("pyrlorix:Node type: pyr-bms(0)"));

    // A delete carries no value and clears the identity.
    server_->PutObject(1, TRANSPORT_NODE_CONFIG, "tn", NodeValue(7));
    ASSERT_TRUE(Eventually([&] { return manager->GetHostType() == LUMO_HOST_HYV; }));
    Delete(TRANSPORT_NODE_CONFIG, "tn");
    ASSERT_TRUE(Eventually([&] { return log_.Contains("pyrlorix:Clearing host uuid and host type"); }));
    EXPECT_EQ(manager->GetHostUuid(), "");
    EXPECT_EQ(manager->GetHostType(), LUMO_HOST_NONE);
    EXPECT_EQ(manager->GetHostTypeName(), "");
    EXPECT_FALSE(log_.Contains("without a value"));

    // Metrics mode follows the TSDB flag; the same update twice changes it once.
    server_->PutObject(1, GLOBAL_CONFIG, "g", GlobalValue(true, true));
    // The mode changes before the record of the update is written.
    ASSERT_TRUE(Eventually([&] {
        return manager->GetMetricsMode() && log_.Contains("pyrlorix:Received GLOBAL_CONFIG message with TSDB: enabled");
    }));
    server_->PutObject(1, GLOBAL_CONFIG, "g", GlobalValue(false, false));
    ASSERT_TRUE(Eventually([&] { return !manager->GetMetricsMode(); }));
    server_->PutObject(1, GLOBAL_CONFIG, "g", GlobalValue(false, false));
    ASSERT_TRUE(
        Eventually([&] { return log_.Count("pyrlorix:Received GLOBAL_CONFIG message with TSDB: disabled") == 2; }));
    EXPECT_EQ(log_.Count("pyrlorix:Stats mode changed to: 0."), 1u);
    EXPECT_EQ(log_.Count("pyrlorix:Stats mode changed to: 1."), 1u);
}

std::string Run(const std::string& command) {
    pyr::test::ShellResult result = pyr::test::RunShell(command);
    if (result.status != 0) {
        return "failed: " + command + "\n" + result.out;
    }
    return result.out;
}

// The message at `offset` of the topic, read by kcat and decoded by protoc as `type`.
std::string Decoded(const std::string& bootstrap, const std::string& topic, int offset, const std::string& type,
                    const std::string& dir) {
    const std::string file = dir + "/" + topic + "-" + std::to_string(offset) + ".bin";
    const std::string kcat = "kcat -q -b " + bootstrap + " -C -t " + topic + " -o " + std::to_string(offset) +
                             " -c 1 -e -f '%s' > '" + file + "'";
    if (pyr::test::RunShell(kcat).status != 0) {
        return "failed: " + kcat;
    }
    return Run("protoc --decode=" + type + " -I " PYR_SOURCE_DIR " " PYR_SOURCE_DIR "/proto/lumo.proto < '" + file +
               "'");
}

TEST_F(LumoKeelDbTest, RecordsTravelFromAddRecordsToBothTopics) {
    ASSERT_TRUE(manager->Init(false));
    aggregator = manager->GetAggregator();
    server_->PutObject(1, TRANSPORT_NODE_CONFIG, "tn", NodeValue(7));
    Connect();
    ASSERT_TRUE(Eventually([&] { return manager->GetHostType() == LUMO_HOST_HYV; }));

    cluster_ = std::make_unique<pyr::test::KafkaMockCluster>();
    cluster_->CreateTopic("raw_flow");
    cluster_->CreateTopic("raw_metrics");
    manager->GetKafkaClient()->SetReportPollingForTest(50, 5);
    manager->GetCommonAgentProfile()->ApplyDefaultConfig(true, cluster_->Bootstrap());
    manager->GetLumoProfile()->ApplyDefaultConfig(true, "", 0);
    ASSERT_NE(manager->GetKafkaClient()->GetBrokerInfo().producer, nullptr);

    const std::string filterRecord =
        pyr::test::FilterRecord("nic-1", "vif-1", "", "00000000-0000-0000-0000-0000000000a1");
    for (int poll = 1; poll <= 30; ++poll) {
        ASSERT_TRUE(manager->StartExportCycle());
        const std::string record =
            EndedTcp(static_cast<uint64_t>(poll), "10.0.0.1", "10.0.0.2", 40000, static_cast<uint16_t>(1000 + poll))
                .Build();
        aggregator->AddRecords(AsRecord(record), record.size(), 1,
                               *reinterpret_cast<const dfw::TarnFilterRecord*>(filterRecord.data()));
        ASSERT_TRUE(manager->ExportCycle());
    }
    ASSERT_TRUE(log_.Contains("pyrlorix:Exported 30 aggregated flow records."));
    auto client = manager->GetKafkaClient();
    ASSERT_TRUE(Eventually(
        [&] { return client->GetTopicStats(0).total_acked >= 3 && client->GetTopicStats(1).total_acked >= 1; }, 60000));

    // Thirty records in envelopes of at most ten.
    const std::string uuid = UuidToString(kNodeHigh, kNodeLow);
    size_t records = 0;
    for (int offset = 0; offset < 3; ++offset) {
        const std::string text =
            Decoded(cluster_->Bootstrap(), "raw_flow", offset, "quorin.pyr.lumo.FlowRecordLumoMsg", root_);
        ASSERT_EQ(text.find("failed"), std::string::npos) << text;
        EXPECT_NE(text.find("host_uuid: \"" + uuid + "\""), std::string::npos) << text;
        EXPECT_NE(text.find("host_type: LUMO_HOST_HYV"), std::string::npos) << text;
        for (size_t at = text.find("records {"); at != std::string::npos; at = text.find("records {", at + 1)) {
            ++records;
        }
        if (offset == 0) {
            EXPECT_NE(text.find("vif_id: \"vif-1\""), std::string::npos) << text;
            EXPECT_NE(text.find("rule_id: 1001"), std::string::npos) << text;
        }
    }
    EXPECT_EQ(records, 30u);
    const std::string node =
        Decoded(cluster_->Bootstrap(), "raw_metrics", 0, "quorin.pyr.lumo.FlowMetricsRecordMsg", root_);
    ASSERT_EQ(node.find("failed"), std::string::npos) << node;
    EXPECT_NE(node.find("obj_id: \"" + uuid + "\""), std::string::npos) << node;
    EXPECT_NE(node.find("obj_type: 2"), std::string::npos) << node;
    // Outside metrics mode the node record carries zeros.
    EXPECT_NE(node.find("terminated_internal_flows: 0"), std::string::npos) << node;
    aggregator.reset();
    manager->Deinit();
}

}  // namespace
}  // namespace pyr::lumo::test
