// pyr-lumo-demo: flow analytics on the sample host, until the daemon's start-up runs it. Inside a network
// namespace of its own it serves the sample configuration database (with a transport-node configuration added)
// at "tcp://127.0.0.1:2480" and a librdkafka mock cluster, brings the flow-analytics manager up as the firewall
// start-up does, applies the built-in configurations with the mock cluster as broker ("set/lorixcfg default"),
// runs 30 firewall poll cycles over the sample host's flows (one export), and prints what reached the two topics,
// the health-agent metrics and the export's JSON dump.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/HostPath.h"
#include "dfw/CDFWCollector.h"
#include "flowanalytics/CDFWCommonAgentProfile.h"
#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "flowanalytics/CDFWLumoConfigProfile.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "flowanalytics/LumoFlowAnalyticsPeer.h"
#include "keeldb/KeelDbClientExporter.h"
#include "platform/sim/SimHost.h"
#include "platform/vig/VigPmClientControl.h"
#include "proto/keeldb.pb.h"
#include "proto/lumo.pb.h"
#include "sim/keeldb/KeelDbServer.h"

namespace {

using pyr::lumo::CDFWLumoManager;

// The condition is checked before the first sleep, so one that already holds costs no wait. A
// thousand tries 10 ms apart give up after roughly ten seconds. This thread only sleeps in
// between, so another thread has to make the condition true.
bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The payloads of a topic's partition 0 from its beginning, read by a consumer of the mock cluster.
std::vector<std::string> Consume(const std::string& bootstrap, const std::string& topic, size_t count) {
    std::vector<std::string> payloads;
    char error[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), error, sizeof error);
    rd_kafka_conf_set(conf, "group.id", "pyr-lumo-demo", error, sizeof error);
    rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, error, sizeof error);
    if (consumer == nullptr) {
        return payloads;
    }
    rd_kafka_topic_partition_list_t* partitions = rd_kafka_topic_partition_list_new(1);
    // Assigning the partition by hand involves no group rebalance, and the explicit start offset
    // lets the consumer read messages that were produced before it existed.
    rd_kafka_topic_partition_list_add(partitions, topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_assign(consumer, partitions);
    rd_kafka_topic_partition_list_destroy(partitions);
    // The deadline bounds the whole read, not one poll: a topic with fewer than `count` messages
    // costs the full 20 seconds and yields the shorter list.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (payloads.size() < count && std::chrono::steady_clock::now() < deadline) {
        rd_kafka_message_t* message = rd_kafka_consumer_poll(consumer, 200);
        if (message == nullptr) {
            continue;
        }
        // A polled message can carry an error or event instead of data. It does not count towards
        // `count`, but still has to be destroyed below.
        if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
            // Copied by length, since serialised protobuf may contain zero bytes, and copied now,
            // since the payload's memory goes away with the message.
            payloads.emplace_back(static_cast<const char*>(message->payload), message->len);
        }
        rd_kafka_message_destroy(message);
    }
    rd_kafka_consumer_close(consumer);
    rd_kafka_destroy(consumer);
    return payloads;
}

}  // namespace

// The exit status is 1 only when the sample host, the configuration database, the mock cluster or
// the transport-node configuration is not available. From then on a missing message or dump file
// just shortens the printed output, and the status is 0.
int main() {
    std::string error;
    if (!pyr::sim::SimHost::Instance().LoadDefaultOnce(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The sample configuration database, with this host's transport node (a hypervisor host).
    pyr::sim::KeelDbServer::Options options;
    options.listen = "tcp://127.0.0.1:2480";
    pyr::sim::KeelDbServer server(options);
    if (!server.LoadTables(pyr::HostPath("/keeldb/tables.json"), &error) || !server.Start()) {
        std::fprintf(stderr, "configuration database: %s\n", error.c_str());
        return 1;
    }
    quorin::pyr::keeldb::TransportNodeConfigMsg node;
    node.mutable_node_id()->set_hi(0x5a1e0c3d2b1a4f6eULL);
    node.mutable_node_id()->set_lo(0x8d7c6b5a49382716ULL);
    node.set_transport_node_type(7);
    // Stored before the database client is started further down, so the object is already there
    // when that client connects.
    server.PutObject(1, quorin::pyr::keeldb::TRANSPORT_NODE_CONFIG, "tn", node.SerializeAsString());

    // The flow-analytics service's brokers: librdkafka's mock cluster with the two topics.
    char text[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", text, sizeof text);  // the cluster's owner connects to nothing
    rd_kafka_t* owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, text, sizeof text);
    // The mock cluster runs inside the client instance `owner`, which therefore has to exist first
    // and be destroyed last. It has one broker, so the topics below cannot have a replication
    // factor above 1.
    rd_kafka_mock_cluster_t* cluster = owner ? rd_kafka_mock_cluster_new(owner, 1) : nullptr;
    if (cluster == nullptr) {
        std::fprintf(stderr, "no mock cluster: %s\n", text);
        return 1;
    }
    const std::string bootstrap = rd_kafka_mock_cluster_bootstraps(cluster);
    // A single partition per topic, because Consume reads partition 0 and would miss whatever
    // landed in another one.
    rd_kafka_mock_topic_create(cluster, "raw_flow", 1, 1);
    rd_kafka_mock_topic_create(cluster, "raw_metrics", 1, 1);
    std::printf("== the flow-analytics brokers: a mock cluster at %s\n", bootstrap.c_str());

    // The firewall start-up's part: the manager, then the configuration database.
    CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
    manager->Init(false);
    auto holder = boost::make_shared<pyr::keeldb::KeelDbClientExporter>(false, true);
    // The lambda holds its own reference to the exporter, so the object stays alive for as long as
    // the thread runs in it.
    std::thread io([holder] { holder->RunIoThread(); });
    manager->SetKeeldbClient(holder);
    holder->client_->Start();
    // The configuration arrives asynchronously once the client has started. The host type leaving
    // LUMO_HOST_NONE is the sign that it has been applied, and the identity printed below depends
    // on it.
    if (!WaitFor([manager] { return manager->GetHostType() != pyr::lumo::LUMO_HOST_NONE; })) {
        std::printf("== the transport-node configuration did not arrive\n");
        return 1;
    }
    std::printf("== the transport node from the configuration database: %s, %s(%u)\n", manager->GetHostUuid().c_str(),
                manager->GetHostTypeName().c_str(), static_cast<unsigned>(manager->GetHostType()));

    // "set/lorixcfg default <broker>" and metrics mode, as an operator would set them.
    manager->GetLumoProfile()->ApplyDefaultConfig(true, "", 0);
    // The mock cluster picks its own port, so the broker address can only come from `bootstrap`
    // and this step has to follow the cluster's creation.
    manager->GetCommonAgentProfile()->ApplyDefaultConfig(true, bootstrap);
    manager->SetStatsMode(true);
    auto aggregator = manager->GetAggregator();
    const auto settings = aggregator->GetSettings();
    std::printf("== built-in configuration: collection %s, export every %u minutes, limits %u active / %u aggregated\n",
                settings.lorixEnabledFlag ? "on" : "off", settings.exportInterval, settings.maxActiveFlows,
                settings.maxAggregatedFlows);
    // Requested before the cycles run, because the export inside the loop writes the files that
    // are read back at the end.
    aggregator->DumpFlows(false, true, "/tmp/lumo-dump");

    pyr::lumo::RegisterFlowAnalyticsPeer();
    pyr::dfw::CDFWCollector* collector = pyr::dfw::CDFWCollector::GetInstance();
    collector->ConfigFlow();
    std::printf("== 30 poll cycles of 10 seconds over the sample host's flows\n");
    // Each cycle brackets the collection between StartExportCycle and ExportCycle. The loop does
    // not sleep: 30 cycles of 10 seconds stand for 300 seconds, or five minutes of polling, but
    // run back to back.
    for (int poll = 1; poll <= 30; ++poll) {
        manager->StartExportCycle();
        collector->CollectFlows();
        manager->ExportCycle();
    }
    pyr::lumo::NodeFlowMetrics last, cumulative;
    uint64_t time = 0;
    manager->GetExportCounters(last, cumulative, time);
    std::printf("  the 30th was the export: %lu internal and %lu external terminated flows, %lu active flows\n",
                static_cast<unsigned long>(last.terminated_internal_flows),
                static_cast<unsigned long>(last.terminated_external_flows),
                static_cast<unsigned long>(last.active_flows));

    std::printf("== the flow topic \"raw_flow\": the active flows, then the aggregated ones\n");
    // Two messages are expected, one envelope for the active flows and one for the aggregated
    // ones, each holding many records. Consume returns as soon as it has both.
    for (const std::string& payload : Consume(bootstrap, "raw_flow", 2)) {
        quorin::pyr::lumo::FlowRecordLumoMsg envelope;
        envelope.ParseFromString(payload);
        std::printf("  host %s type %s site %lx-%lx: %d records\n", envelope.host_uuid().c_str(),
                    quorin::pyr::lumo::LumoHostType_Name(envelope.host_type()).c_str(),
                    static_cast<unsigned long>(envelope.site_uuid().hi()),
                    static_cast<unsigned long>(envelope.site_uuid().lo()), envelope.records_size());
        for (const auto& record : envelope.records()) {
            std::printf("    %s\n", record.ShortDebugString().c_str());
        }
    }
    std::printf("== the metrics topic \"raw_metrics\"\n");
    for (const std::string& payload : Consume(bootstrap, "raw_metrics", 3)) {
        quorin::pyr::lumo::FlowMetricsRecordMsg record;
        record.ParseFromString(payload);
        std::printf("  %s\n", record.ShortDebugString().c_str());
    }
    std::printf("== the health agent's flow metrics\n");
    for (const auto& call : pyr::vig::RecordedVigCalls("SendMetric")) {
        std::printf("  %s: %s\n", call.argument.c_str(), call.metrics->ShortDebugString().c_str());
    }
    std::printf("== the export's JSON dump (/tmp/lumo-dump-5 below the host root) and its .log\n");
    for (const char* path : {"/tmp/lumo-dump-5", "/tmp/lumo-dump.log"}) {
        // A file that cannot be opened leaves `content` empty, so just a blank line is printed for
        // it.
        std::ifstream in(pyr::HostPath(path));
        std::stringstream content;
        content << in.rdbuf();
        std::printf("%s\n", content.str().c_str());
    }

    // The teardown runs against the start-up order: the manager goes first, while its brokers and
    // database still exist. The provider is stopped before the join, which waits for RunIoThread
    // to return, and the cluster is destroyed before the client instance that hosts it.
    manager->Deinit();
    holder->provider_->StopAndWait(true);
    io.join();
    server.Stop();
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(owner);
    return 0;
}
