// Flow records through CDFWKafkaClient::QueueFlows until every delivery report is back from librdkafka's mock
// cluster, against the floor of building and serialising the same envelopes and producing them with
// rd_kafka_produce to the same cluster, polling for their reports on the calling thread. CPU is the whole
// process's: librdkafka's threads do most of the work.
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Logger.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "proto/keeldb.pb.h"
#include "proto/lumo.pb.h"

namespace {

using pyr::lumo::CDFWKafkaClient;
using quorin::pyr::lumo::FlowRecordLumoMsg;
using quorin::pyr::lumo::FlowRecordMsg;

constexpr size_t kRecords = 10000;  // per iteration
constexpr size_t kBatch = 1000;     // records per QueueFlows call, as one export hands them over
constexpr size_t kMessages = kRecords / 10;
constexpr const char* kHostUuid = "0b7f3c1e-5a2d-4c6b-9e8f-1a2b3c4d5e6f";

std::shared_ptr<FlowRecordMsg> Record(size_t i) {
    auto record = std::make_shared<FlowRecordMsg>();
    record->set_rec_type(2);
    record->set_vm_uuid("4210a1b2-9c3d-4e5f-8a7b-6c5d4e3f2a1b");
    record->set_vnic_index(static_cast<uint32_t>(i % 8));
    record->mutable_src_ip()->set_ipv4(0x0A000000u + static_cast<uint32_t>(i));
    record->mutable_dest_ip()->set_ipv4(0xC0A80001u);
    record->set_dest_port(443);
    record->set_vif_id("vif-" + std::to_string(i % 8));
    record->set_start_time(1766700000 + i);
    record->set_stop_time(1766700060 + i);
    record->set_protocol(6);
    record->set_af(2);
    record->set_in_packets(10 + i);
    record->set_out_packets(12 + i);
    record->set_in_bytes(1500 * (10 + i));
    record->set_out_bytes(1400 * (12 + i));
    record->set_rule_id(1001);
    record->set_direction(1);
    record->set_total_duration(60);
    record->mutable_lsp_uuid()->set_hi(0x1122334455667788ULL);
    record->mutable_lsp_uuid()->set_lo(i);
    return record;
}

std::vector<pyr::lumo::FlowRecordBatch> Batches() {
    std::vector<pyr::lumo::FlowRecordBatch> batches;
    for (size_t b = 0; b < kRecords / kBatch; ++b) {
        auto batch = std::make_shared<std::vector<std::shared_ptr<FlowRecordMsg>>>();
        for (size_t i = 0; i < kBatch; ++i) {
            batch->push_back(Record(b * kBatch + i));
        }
        batches.push_back(batch);
    }
    return batches;
}

// One mock cluster and host root for the whole program.
struct World {
    World() {
        char dir[] = "/tmp/pyr-kafka-bench-XXXXXX";
        root = mkdtemp(dir);
        setenv("PYR_HOST_ROOT", root.c_str(), 1);
        std::filesystem::create_directories(root + "/etc/quorin/firewall");
        std::filesystem::create_directories(root + "/bin");
        std::system(
            ("printf '#!/bin/sh\\n' > '" + root + "/bin/hyvcli' && chmod 755 '" + root + "/bin/hyvcli'").c_str());
        pyr::Logger::logLevel = 2;
        char errstr[512];
        rd_kafka_conf_t* conf = rd_kafka_conf_new();
        rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof(errstr));
        owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
        cluster = rd_kafka_mock_cluster_new(owner, 1);
        bootstrap = rd_kafka_mock_cluster_bootstraps(cluster);
        rd_kafka_mock_topic_create(cluster, "bench_client", 1, 1);
        rd_kafka_mock_topic_create(cluster, "bench_floor", 1, 1);
        pyr::lumo::CDFWLumoManager::GetInstance()->SetHostUuid(kHostUuid);
        pyr::lumo::CDFWLumoManager::GetInstance()->SetHostType(pyr::lumo::LUMO_HOST_HYV, "pyr-hyv");
    }
    ~World() {
        rd_kafka_mock_cluster_destroy(cluster);
        rd_kafka_destroy(owner);
        std::filesystem::remove_all(root);
    }
    std::string root;
    rd_kafka_t* owner = nullptr;
    rd_kafka_mock_cluster_t* cluster = nullptr;
    std::string bootstrap;
};

World& TheWorld() {
    static World world;
    return world;
}

// The client with its delivery-report thread polling as the daemon does (1000 ms with the lock held, then a
// 2000 ms pause) or without waiting (poll 0 ms, pause 1 ms), which leaves the client's own data path.
void BM_QueueFlows(benchmark::State& state) {
    World& world = TheWorld();
    const bool daemonPacing = state.range(0) != 0;
    auto client = std::make_unique<CDFWKafkaClient>();
    if (!daemonPacing) {
        client->SetReportPollingForTest(0, 1);
    }
    quorin::pyr::keeldb::CommonAgentHostConfigMsg common;
    common.add_brokers(world.bootstrap);
    common.mutable_site_uuid()->set_hi(0x1234);
    common.mutable_site_uuid()->set_lo(0x4321);
    client->ApplyCommonAgentConfig(common);
    quorin::pyr::keeldb::LumoHostConfigMsg lumo;
    lumo.set_enabled(true);
    auto* topic = lumo.add_topics();
    topic->set_name("bench_client");
    topic->set_type(1);
    if (!client->ApplyLumoConfig(lumo)) {
        state.SkipWithError("no producer");
        return;
    }
    const std::vector<pyr::lumo::FlowRecordBatch> batches = Batches();
    uint64_t expected = 0;
    for (auto _ : state) {
        for (const auto& batch : batches) {
            client->QueueFlows(batch);
        }
        expected += kMessages;
        while (client->GetTopicStats(0).total_acked < expected) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(expected * 10), benchmark::Counter::kIsRate);
    client.reset();
}

void Delivered(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque) {
    if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        static_cast<std::atomic<uint64_t>*>(opaque)->fetch_add(1, std::memory_order_relaxed);
    }
}

void BM_Floor_RdKafkaProduce(benchmark::State& state) {
    World& world = TheWorld();
    std::atomic<uint64_t> delivered{0};
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", world.bootstrap.c_str(), errstr, sizeof(errstr));
    rd_kafka_conf_set(conf, "enable.idempotence", "false", errstr, sizeof(errstr));
    rd_kafka_conf_set_dr_msg_cb(conf, &Delivered);
    rd_kafka_conf_set_opaque(conf, &delivered);
    rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    rd_kafka_topic_t* topic = rd_kafka_topic_new(producer, "bench_floor", nullptr);

    // The same envelopes the client sends, built and serialised in the loop as the client builds them.
    const std::vector<pyr::lumo::FlowRecordBatch> batches = Batches();
    FlowRecordLumoMsg envelope;
    std::string payload;
    uint64_t expected = 0;
    for (auto _ : state) {
        uint64_t produced = 0;
        for (const auto& batch : batches) {
            for (const auto& record : *batch) {
                if (envelope.records_size() == 0) {
                    envelope.set_host_uuid(kHostUuid);
                    envelope.set_host_type(quorin::pyr::lumo::LUMO_HOST_HYV);
                    envelope.mutable_site_uuid()->set_hi(0x1234);
                    envelope.mutable_site_uuid()->set_lo(0x4321);
                }
                *envelope.add_records() = *record;
                if (envelope.records_size() == 10) {
                    envelope.SerializeToString(&payload);
                    envelope.Clear();
                    while (rd_kafka_produce(topic, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY,
                                            const_cast<char*>(payload.data()), payload.size(), nullptr, 0,
                                            nullptr) == -1) {
                        rd_kafka_poll(producer, 1);
                    }
                    ++produced;
                }
            }
        }
        expected += produced;
        while (delivered.load(std::memory_order_relaxed) < expected) {
            rd_kafka_poll(producer, 1);
        }
    }
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(expected * 10), benchmark::Counter::kIsRate);
    rd_kafka_topic_destroy(topic);
    rd_kafka_destroy(producer);
}

}  // namespace

BENCHMARK(BM_Floor_RdKafkaProduce)
    ->Iterations(30)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueFlows)->Arg(0)->Iterations(30)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueFlows)->Arg(1)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
