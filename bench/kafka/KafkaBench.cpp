// Flow records through CDFWKafkaClient::QueueFlows until every delivery report is back from librdkafka's mock
// cluster, against the floor of building and serialising the same envelopes and producing them with
// rd_kafka_produce to the same cluster, polling for their reports on the calling thread. CPU is the whole
// process's: librdkafka's threads do most of the work.
//
// Every wait has a bound: a broker out of reach or a message reported failed ends the benchmark with an error and
// the program with status 1. What the program makes (its host root below /tmp, a loopback address) is removed
// however it ends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PrivateNetwork.h"
#include "core/HostFirewallQueue.h"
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
// How long one iteration's messages may take to be reported (the daemon's pacing takes 3 s a round).
constexpr std::chrono::seconds kReportWait(60);
// How long the first message may take to show the broker within reach.
constexpr std::chrono::seconds kProbeWait(30);

// The program's status: set by a benchmark that fails.
bool g_failed = false;

void Fail(benchmark::State& state, const std::string& message) {
    g_failed = true;
    state.SkipWithError(message.c_str());
}

// Takes steps until the condition holds; false once the bound has passed.
template <typename Condition, typename Step>
bool Within(std::chrono::steady_clock::duration bound, Condition condition, Step step) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        step();
    }
    return true;
}

std::string Unreported(const char* side, uint64_t delivered, uint64_t failed, uint64_t expected) {
    return std::string(side) + ": " + std::to_string(delivered) + " of " + std::to_string(expected) +
           " messages delivered and " + std::to_string(failed) + " failed within " +
           std::to_string(kReportWait.count()) + " s";
}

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

// The host root (PYR_HOST_ROOT) with a firewall refresh that does nothing. A process of its own outlives the
// program only to remove the root, and the loopback address while one is added, however the program ends (a
// time-out's SIGKILL too): it reads its pipe until the pipe's other end goes with the program. SIGTERM, SIGINT and
// SIGHUP remove the root before they end the program, as a pid namespace that ends with the program takes the
// cleaner along.
class HostRoot {
public:
    HostRoot() = default;
    HostRoot(const HostRoot&) = delete;
    HostRoot& operator=(const HostRoot&) = delete;
    ~HostRoot() {
        Remove(path_);
        if (cleaner_ >= 0) {
            close(cleaner_);
        }
    }

    // Before any thread starts; false, with the reason on standard error, when the root or its cleaner could not
    // be made.
    bool Make() {
        char dir[] = "/tmp/pyr-kafka-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            std::perror("kafka_bench: mkdtemp");
            return false;
        }
        path_ = dir;
        if (!StartCleaner()) {
            std::perror("kafka_bench: the cleaner");
            return false;
        }
        CatchStopSignals();
        setenv("PYR_HOST_ROOT", path_.c_str(), 1);
        std::error_code error;
        std::filesystem::create_directories(path_ + "/etc/quorin/firewall", error);
        std::filesystem::create_directories(path_ + "/bin", error);
        const std::string command =
            "printf '#!/bin/sh\\n' > '" + path_ + "/bin/hyvcli' && chmod 755 '" + path_ + "/bin/hyvcli'";
        if (error || std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "kafka_bench: cannot make the host root %s\n", path_.c_str());
            return false;
        }
        return true;
    }

    void LoopbackAddress(bool added) {
        const char* line = added ? "address added\n" : "address removed\n";
        (void)!write(cleaner_, line, std::char_traits<char>::length(line));
    }

private:
    static void Remove(const std::string& path) {
        if (!path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }

    // Blocked before any other thread starts, so that every thread leaves them to the one that waits for them.
    void CatchStopSignals() {
        sigset_t stops;
        sigemptyset(&stops);
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
            sigaddset(&stops, signal);
        }
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        // The path copied: the thread waits on past the end of main.
        std::thread([path = path_, stops] {
            int signal = 0;
            if (sigwait(&stops, &signal) != 0) {
                return;
            }
            Remove(path);
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            sigaction(signal, &action, nullptr);
            pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
            raise(signal);
        }).detach();
    }

    bool StartCleaner() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(fds[1]);
            // The child ends at once: the cleaner, its child, is then none of the program's, which a killer that
            // ends the program's children as well would end too.
            if (fork() == 0) {
                Clean(fds[0]);
            }
            _exit(0);
        }
        close(fds[0]);
        if (child < 0) {
            close(fds[1]);
            return false;
        }
        waitpid(child, nullptr, 0);
        cleaner_ = fds[1];
        return true;
    }

    [[noreturn]] void Clean(int input) {
        // Out of the program's session and its output: a terminal's signals and a reader of that output do not
        // wait for it.
        setsid();
        const int null = open("/dev/null", O_RDWR);
        for (int fd : {0, 1, 2}) {
            dup2(null, fd);
        }
        bool address = false;
        std::string line;
        char c;
        while (read(input, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            address = line == "address added";
            line.clear();
        }
        Remove(path_);
        if (address) {
            pyr::test::RemoveLoopbackAddress();
        }
        _exit(0);
    }

    std::string path_;
    int cleaner_ = -1;
};

HostRoot* g_host = nullptr;

// The delivery reports of a producer made here, by outcome.
struct Reports {
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> failed{0};
    uint64_t Total() const { return delivered.load() + failed.load(); }
};

void Report(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque) {
    auto* reports = static_cast<Reports*>(opaque);
    (message->err == RD_KAFKA_RESP_ERR_NO_ERROR ? reports->delivered : reports->failed).fetch_add(1);
}

// A producer that reaches the brokers as the client's does (the "v4" family, no idempotence), its reports counted
// into `reports`; null when librdkafka made none.
rd_kafka_t* NewProducer(const std::string& bootstrap, Reports& reports) {
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), errstr, sizeof(errstr));
    rd_kafka_conf_set(conf, "broker.address.family", "v4", errstr, sizeof(errstr));
    rd_kafka_conf_set(conf, "enable.idempotence", "false", errstr, sizeof(errstr));
    rd_kafka_conf_set_dr_msg_cb(conf, &Report);
    rd_kafka_conf_set_opaque(conf, &reports);
    rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    if (producer == nullptr) {
        rd_kafka_conf_destroy(conf);
    }
    return producer;
}

// Ends a producer made here without waiting for what it still holds.
void DestroyProducer(rd_kafka_t* producer, rd_kafka_topic_t* topic) {
    rd_kafka_topic_destroy(topic);
    rd_kafka_purge(producer, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_destroy(producer);
}

// librdkafka resolves brokers with these hints: for the "v4" family no host resolves in a network whose only IPv4
// address is 127.0.0.1 (a namespace of its own with only its loopback up).
bool ResolvesInV4(const std::string& host) {
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return false;
    }
    freeaddrinfo(found);
    return true;
}

// One mock cluster for the whole program, and whether its broker can be reached: `error` says why not.
struct Brokers {
    Brokers() {
        char errstr[512];
        rd_kafka_conf_t* conf = rd_kafka_conf_new();
        rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof(errstr));
        owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
        cluster = owner != nullptr ? rd_kafka_mock_cluster_new(owner, 1) : nullptr;
        if (cluster == nullptr) {
            error = "no mock cluster";
            return;
        }
        bootstrap = rd_kafka_mock_cluster_bootstraps(cluster);
        for (const char* topic : {"bench_client", "bench_floor", "bench_probe"}) {
            rd_kafka_mock_topic_create(cluster, topic, 1, 1);
        }
        const std::string host = bootstrap.substr(0, bootstrap.find(':'));
        if (!ResolvesInV4(host)) {
            addedAddress = pyr::test::AddLoopbackAddress();
            if (addedAddress) {
                g_host->LoopbackAddress(true);
                std::fprintf(stderr,
                             "kafka_bench: the only IPv4 address here is 127.0.0.1, which librdkafka's v4 "
                             "resolution passes over: 127.0.0.2 is on lo for the run\n");
            }
        }
        error = Probe();
        if (!error.empty() && !addedAddress && !ResolvesInV4(host)) {
            error += " (no IPv4 address but 127.0.0.1 here, which librdkafka's v4 resolution passes over)";
        }
    }
    ~Brokers() {
        if (cluster != nullptr) {
            rd_kafka_mock_cluster_destroy(cluster);
        }
        if (owner != nullptr) {
            rd_kafka_destroy(owner);
        }
        if (addedAddress && pyr::test::RemoveLoopbackAddress()) {
            g_host->LoopbackAddress(false);
        }
    }
    Brokers(const Brokers&) = delete;
    Brokers& operator=(const Brokers&) = delete;

    // One message through a producer like the floor's: empty when it was delivered in time.
    std::string Probe() const {
        Reports reports;
        rd_kafka_t* producer = NewProducer(bootstrap, reports);
        if (producer == nullptr) {
            return "no producer";
        }
        rd_kafka_topic_t* topic = rd_kafka_topic_new(producer, "bench_probe", nullptr);
        char payload[] = "probe";
        rd_kafka_produce(topic, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY, payload, sizeof(payload) - 1, nullptr, 0,
                         nullptr);
        const bool reported = Within(
            kProbeWait, [&] { return reports.Total() > 0; }, [&] { rd_kafka_poll(producer, 10); });
        DestroyProducer(producer, topic);
        if (!reported || reports.failed.load() > 0) {
            return "no broker delivered a message at " + bootstrap + " within " + std::to_string(kProbeWait.count()) +
                   " s";
        }
        return std::string();
    }

    rd_kafka_t* owner = nullptr;
    rd_kafka_mock_cluster_t* cluster = nullptr;
    std::string bootstrap;
    bool addedAddress = false;
    std::string error;
};

std::unique_ptr<Brokers> g_brokers;

// The cluster, made at the first call; null, with the benchmark failed, when no broker can be reached.
const Brokers* TheBrokers(benchmark::State& state) {
    if (!g_brokers) {
        g_brokers = std::make_unique<Brokers>();
    }
    if (!g_brokers->error.empty()) {
        Fail(state, g_brokers->error);
        return nullptr;
    }
    return g_brokers.get();
}

// The client with its delivery-report thread polling as the daemon does (1000 ms with the lock held, then a
// 2000 ms pause) or without waiting (poll 0 ms, pause 1 ms), which leaves the client's own data path.
void BM_QueueFlows(benchmark::State& state) {
    const Brokers* brokers = TheBrokers(state);
    if (brokers == nullptr) {
        return;
    }
    const bool daemonPacing = state.range(0) != 0;
    auto client = std::make_unique<CDFWKafkaClient>();
    if (!daemonPacing) {
        client->SetReportPollingForTest(0, 1);
    }
    quorin::pyr::keeldb::CommonAgentHostConfigMsg common;
    common.add_brokers(brokers->bootstrap);
    common.mutable_site_uuid()->set_hi(0x1234);
    common.mutable_site_uuid()->set_lo(0x4321);
    client->ApplyCommonAgentConfig(common);
    quorin::pyr::keeldb::LumoHostConfigMsg lumo;
    lumo.set_enabled(true);
    auto* topic = lumo.add_topics();
    topic->set_name("bench_client");
    topic->set_type(1);
    if (!client->ApplyLumoConfig(lumo)) {
        Fail(state, "no producer");
        return;
    }
    const std::vector<pyr::lumo::FlowRecordBatch> batches = Batches();
    uint64_t expected = 0;
    for (auto _ : state) {
        for (const auto& batch : batches) {
            client->QueueFlows(batch);
        }
        expected += kMessages;
        // Refused produce calls and failed deliveries end the wait as well: they are counted as not sent.
        pyr::lumo::KafkaTopicStats stats;
        const bool reported = Within(
            kReportWait,
            [&] {
                stats = client->GetTopicStats(0);
                return stats.total_acked + stats.msgs_not_sent >= expected;
            },
            [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
        if (!reported || stats.msgs_not_sent > 0) {
            Fail(state, Unreported("the client", stats.total_acked, stats.msgs_not_sent, expected));
            break;
        }
    }
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(expected * 10), benchmark::Counter::kIsRate);
    client.reset();
}

void BM_Floor_RdKafkaProduce(benchmark::State& state) {
    const Brokers* brokers = TheBrokers(state);
    if (brokers == nullptr) {
        return;
    }
    Reports reports;
    rd_kafka_t* producer = NewProducer(brokers->bootstrap, reports);
    if (producer == nullptr) {
        Fail(state, "no producer");
        return;
    }
    rd_kafka_topic_t* topic = rd_kafka_topic_new(producer, "bench_floor", nullptr);

    // The same envelopes the client sends, built and serialised in the loop as the client builds them.
    const std::vector<pyr::lumo::FlowRecordBatch> batches = Batches();
    FlowRecordLumoMsg envelope;
    std::string payload;
    // A produce call librdkafka refuses while its queue is full: its reports make room.
    auto produce = [&] {
        return Within(
            kReportWait,
            [&] {
                return rd_kafka_produce(topic, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY,
                                        const_cast<char*>(payload.data()), payload.size(), nullptr, 0, nullptr) != -1;
            },
            [&] { rd_kafka_poll(producer, 1); });
    };
    uint64_t expected = 0;
    for (auto _ : state) {
        bool accepted = true;
        for (size_t b = 0; b < batches.size() && accepted; ++b) {
            for (size_t r = 0; r < batches[b]->size() && accepted; ++r) {
                if (envelope.records_size() == 0) {
                    envelope.set_host_uuid(kHostUuid);
                    envelope.set_host_type(quorin::pyr::lumo::LUMO_HOST_HYV);
                    envelope.mutable_site_uuid()->set_hi(0x1234);
                    envelope.mutable_site_uuid()->set_lo(0x4321);
                }
                *envelope.add_records() = *(*batches[b])[r];
                if (envelope.records_size() == 10) {
                    envelope.SerializeToString(&payload);
                    envelope.Clear();
                    accepted = produce();
                    expected += accepted ? 1 : 0;
                }
            }
        }
        if (!accepted) {
            Fail(state, "the floor: librdkafka refused a message for " + std::to_string(kReportWait.count()) + " s");
            break;
        }
        const bool reported = Within(
            kReportWait, [&] { return reports.Total() >= expected; }, [&] { rd_kafka_poll(producer, 1); });
        if (!reported || reports.failed.load() > 0) {
            Fail(state, Unreported("the floor", reports.delivered.load(), reports.failed.load(), expected));
            break;
        }
    }
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(expected * 10), benchmark::Counter::kIsRate);
    DestroyProducer(producer, topic);
}

}  // namespace

BENCHMARK(BM_Floor_RdKafkaProduce)
    ->Iterations(30)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueFlows)->Arg(0)->Iterations(30)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueFlows)->Arg(1)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// A benchmark that failed ends the program with status 1.
int main(int argc, char** argv) {
    HostRoot host;
    if (!host.Make()) {
        return 1;
    }
    g_host = &host;
    pyr::Logger::logLevel = 2;
    pyr::lumo::CDFWLumoManager::GetInstance()->SetHostUuid(kHostUuid);
    pyr::lumo::CDFWLumoManager::GetInstance()->SetHostType(pyr::lumo::LUMO_HOST_HYV, "pyr-hyv");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_brokers.reset();
    // A ruleset job still queued would write below the root.
    pyr::HostFirewallQueue().WaitUntilIdleForTest();
    return g_failed ? 1 : 0;
}
