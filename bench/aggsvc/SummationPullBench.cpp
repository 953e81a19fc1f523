// A delta summation pull through AggServiceClient::ProcessReceivedMessage (parse, delta worker, the vertical
// filling 100,000 counters over 10,000 targets, delta encoding, serialisation, queueing, and the dispatcher
// thread handing the reply to a sender that counts and drops it, waited for inside the timing) against its floor:
// the same counters kept in two plain arrays (previous and current), the deltas encoded into the same message
// and serialised. Both run in wall time. Before timing, the two replies are checked to hold the same collections,
// targets and counters (the store's maps are unordered, so their order is not compared, nor the time stamp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aggsvc/AggServiceClient.h"
#include "aggsvc/QenMessageSender.h"
#include "aggsvc/VerticalAdapter.h"
#include "core/Logger.h"
#include "proto/agg_stats.pb.h"

namespace {

namespace msg = quorin::pyr::agg_service::messaging;

constexpr int kTargets = 10000;
constexpr int kCountersPerTarget = 10;
constexpr int kCollections = 10;

struct Target {
    std::string id;
    std::string type;
};

const std::vector<Target>& Targets() {
    static const std::vector<Target> targets = [] {
        std::vector<Target> t;
        for (int i = 0; i < kTargets; ++i) {
            t.push_back({"3f1c2a70-5b1e-4c1a-9d7e-" + std::to_string(100000000000LL + i),
                         "LogicalPort" + std::to_string(i % kCollections)});
        }
        return t;
    }();
    return targets;
}

const std::vector<std::string>& Names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (int i = 0; i < kCountersPerTarget; ++i) {
            n.push_back("counter_" + std::to_string(i));
        }
        return n;
    }();
    return names;
}

// What the vertical does on each poll: every counter grows with the poll number.
void Fill(IStatsStoreFactory& store, int64_t poll) {
    const auto& names = Names();
    for (size_t t = 0; t < Targets().size(); ++t) {
        const Target& target = Targets()[t];
        auto stats = store.GetTargetStatsStore(target.id, target.type, "segment", "LogicalSwitch");
        for (int c = 0; c < kCountersPerTarget; ++c) {
            stats->AddStat(names[c], 1000 + static_cast<int64_t>(t) * 10 + c + poll * (c + 1), false);
        }
    }
}

class BenchVertical : public Vertical {
public:
    BenchVertical() : Vertical("AggSvc-L2-Switching", true) {}
    const char* GetName() override { return name.c_str(); }
    void Register(const boost::shared_ptr<AggServiceClient>& client) override {
        client->RegisterStatsHandler([this](PollStatType, AggServiceClient::StorePtr store) { Fill(*store, ++polls); });
    }
    int64_t polls = 0;
};

// The replies the dispatcher hands over: counted, and the last one kept when asked.
std::atomic<uint64_t> repliesSent{0};
std::atomic<bool> keepReply{false};
std::mutex replyMutex;
std::string lastReply;

class CountingSender : public QenMessageSender {
public:
    bool SendMsgToQenWrapper(const std::string& payload, const std::string&, const std::string&,
                             const std::string&) override {
        if (keepReply) {
            std::lock_guard<std::mutex> lock(replyMutex);
            lastReply = payload;
        }
        ++repliesSent;
        return true;
    }
    void SetAggServiceClient(const boost::shared_ptr<AggServiceClient>&) override {}
    bool SendMsg(const char* payload, int length, const std::string& type, const std::string& correlation,
                 const std::string& replyTo) override {
        return SendMsgToQenWrapper(std::string(payload, length), type, correlation, replyTo);
    }
    bool Open() override { return true; }
    void Close() override {}
    int ForwardRecord(rmqClientMessage*) override { return 0; }
    bool SendToPYRWrapper(rmqClientMessage*) override { return true; }
};

class CountingClient : public AggServiceClient {
public:
    using AggServiceClient::AggServiceClient;
    boost::shared_ptr<QenMessageSender> RegisterVertical(pyr::AsioPyrProvider*, pyr::AsioPyrProvider*) override {
        return boost::make_shared<CountingSender>();
    }
};

// The pull, and the wait until its reply has left the dispatcher.
bool Pull(AggServiceClient& client, uint64_t seq, uint64_t ack) {
    msg::PullSummationStatsRequestMsg request;
    request.set_seq_num(seq);
    request.set_last_ack(ack);
    std::string bytes = request.SerializeAsString();
    MsgMetadata meta("com.quorin.pyr.management.agg.messaging.PullSummationStatsRequestMsg", "corr", "reply-to");
    const uint64_t before = repliesSent;
    if (client.ProcessReceivedMessage(bytes.data(), static_cast<int>(bytes.size()), &meta) != 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (repliesSent == before) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// The floor's store: the targets' counters of the previous and the current poll, side by side.
struct FloorStore {
    std::vector<int64_t> previous = std::vector<int64_t>(kTargets * kCountersPerTarget);
    std::vector<int64_t> current = std::vector<int64_t>(kTargets * kCountersPerTarget);
};

void FloorFill(FloorStore& store, int64_t poll) {
    for (int t = 0; t < kTargets; ++t) {
        for (int c = 0; c < kCountersPerTarget; ++c) {
            store.current[t * kCountersPerTarget + c] = 1000 + static_cast<int64_t>(t) * 10 + c + poll * (c + 1);
        }
    }
}

// One delta reply: each collection with its parents, each target's grown counters by name.
std::string FloorReply(const FloorStore& store, uint64_t seq) {
    msg::SummationStatsResponseMsg response;
    auto* stats = response.mutable_stats();
    const auto& names = Names();
    for (int k = 0; k < kCollections; ++k) {
        auto* entry = stats->add_target_type_stats();
        entry->mutable_target_stats()->Reserve(kTargets / kCollections);
        for (int t = k; t < kTargets; t += kCollections) {
            auto* target = entry->add_target_stats();
            target->mutable_counters()->Reserve(kCountersPerTarget);
            for (int c = 0; c < kCountersPerTarget; ++c) {
                const int64_t d =
                    store.current[t * kCountersPerTarget + c] - store.previous[t * kCountersPerTarget + c];
                if (d > 0) {
                    auto* counter = target->add_counters();
                    counter->set_name(names[c]);
                    counter->set_value(static_cast<double>(d));
                }
            }
            target->mutable_target_id()->set_string_id(Targets()[t].id);
        }
        entry->set_parent_type("LogicalSwitch");
        entry->mutable_parent_id()->set_string_id("segment");
        entry->set_target_type(Targets()[k].type);
    }
    stats->set_timestamp_ms(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    response.set_seq_num(seq);
    std::string bytes;
    response.SerializeToString(&bytes);
    return bytes;
}

// A reply in an order of its own: collections by type, targets by id, counters by name, no time stamp.
std::string Canonical(const std::string& bytes) {
    msg::SummationStatsResponseMsg response;
    if (!response.ParseFromString(bytes)) {
        return {};
    }
    auto* types = response.mutable_stats()->mutable_target_type_stats();
    for (auto& type : *types) {
        for (auto& target : *type.mutable_target_stats()) {
            std::sort(target.mutable_counters()->begin(), target.mutable_counters()->end(),
                      [](const auto& a, const auto& b) { return a.name() < b.name(); });
        }
        std::sort(type.mutable_target_stats()->begin(), type.mutable_target_stats()->end(),
                  [](const auto& a, const auto& b) { return a.target_id().string_id() < b.target_id().string_id(); });
    }
    std::sort(types->begin(), types->end(),
              [](const auto& a, const auto& b) { return a.target_type() < b.target_type(); });
    response.mutable_stats()->clear_timestamp_ms();
    return response.SerializeAsString();
}

// The client after its full sync and one delta pull, whose reply the floor's second poll must match.
bool CompareReplies() {
    auto vertical = boost::make_shared<BenchVertical>();
    auto client = boost::make_shared<CountingClient>(vertical, nullptr);
    vertical->Register(client);
    client->SetupAggServiceClient(nullptr, nullptr);
    keepReply = true;
    const bool pulled = Pull(*client, 1, 0) && Pull(*client, 2, 1);
    keepReply = false;
    client->Stop();
    FloorStore store;
    FloorFill(store, 1);
    store.previous.swap(store.current);
    FloorFill(store, 2);
    std::lock_guard<std::mutex> lock(replyMutex);
    return pulled && !lastReply.empty() && Canonical(lastReply) == Canonical(FloorReply(store, 2));
}

// Checked once for every repetition.
bool SameReplies() {
    static const bool same = CompareReplies();
    return same;
}

void BM_SummationPullThroughClient(benchmark::State& state) {
    if (!SameReplies()) {
        state.SkipWithError("the floor's reply differs from the client's");
        return;
    }
    auto vertical = boost::make_shared<BenchVertical>();
    auto client = boost::make_shared<CountingClient>(vertical, nullptr);
    vertical->Register(client);
    client->SetupAggServiceClient(nullptr, nullptr);
    uint64_t seq = 1;
    Pull(*client, seq, 0);  // the full sync that starts the baseline
    for (auto _ : state) {
        ++seq;
        if (!Pull(*client, seq, seq - 1) || client->GetLastSummationStatus() != DELTA_ACKNOWLEDGED_RESPONSE) {
            state.SkipWithError("pull refused");
            break;
        }
    }
    client->Stop();
    state.counters["counters"] = kTargets * kCountersPerTarget;
}

// The floor: previous <- current, the fill, the deltas encoded and serialised.
void BM_SummationDeltaDirect(benchmark::State& state) {
    if (!SameReplies()) {
        state.SkipWithError("the floor's reply differs from the client's");
        return;
    }
    FloorStore store;
    int64_t poll = 1;
    FloorFill(store, poll);
    for (auto _ : state) {
        store.previous.swap(store.current);
        FloorFill(store, ++poll);
        std::string bytes = FloorReply(store, static_cast<uint64_t>(poll));
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["counters"] = kTargets * kCountersPerTarget;
}

// The daemon's records at its default level are formatted as usual but go nowhere, not to the machine's syslog.
class DiscardingSink : public pyr::LogSink {
public:
    void Write(int, const std::string&) override {}
};

}  // namespace

// On a shared machine the minimum of the repetitions is the steadiest figure; the median is reported too.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
BENCHMARK(BM_SummationDeltaDirect)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ComputeStatistics("min", Min)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_SummationPullThroughClient)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ComputeStatistics("min", Min)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
int main(int argc, char** argv) {
    DiscardingSink sink;
    pyr::Logger::SetTestSink(&sink);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    pyr::Logger::SetTestSink(nullptr);
    return 0;
}
