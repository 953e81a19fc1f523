// A delta summation pull through AggServiceClient::ProcessReceivedMessage (parse, delta worker, the vertical
// filling ten counters per target over ten collections, delta encoding, serialisation, queueing, and the
// dispatcher thread handing the reply to a sender that counts and drops it, waited for inside the timing) against
// its floor: the same vertical filling a plain store through the same store interface, which matches every
// target id and counter name with those of the last pull in hash maps kept from pull to pull, then encodes the
// positive deltas into the same message, on an arena sized as the client's, and serialises it. Both run in wall
// time at 1k, 100k and 1M counters.
// Before timing, the two replies of the same pull are compared byte for byte, once put in one order (the order
// of the maps is each store's own) and given one time stamp.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "aggsvc/AggServiceClient.h"
#include "aggsvc/QenMessageSender.h"
#include "aggsvc/VerticalAdapter.h"
#include "base/Logger.h"
#include "proto/agg_stats.pb.h"

namespace {

namespace msg = quorin::pyr::agg_service::messaging;

constexpr int kCountersPerTarget = 10;
constexpr int kCollections = 10;
constexpr int kMaxTargets = 100000;

struct Target {
    std::string id;
    std::string type;
};

const std::vector<Target>& Targets() {
    static const std::vector<Target> targets = [] {
        std::vector<Target> t;
        t.reserve(kMaxTargets);
        for (int i = 0; i < kMaxTargets; ++i) {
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

// What the vertical does on each poll of its first `targets` targets: every counter grows with the poll number.
void Fill(IStatsStoreFactory& store, int targets, int64_t poll) {
    const auto& names = Names();
    for (int t = 0; t < targets; ++t) {
        const Target& target = Targets()[t];
        auto stats = store.GetTargetStatsStore(target.id, target.type, "segment", "LogicalSwitch");
        for (int c = 0; c < kCountersPerTarget; ++c) {
            stats->AddStat(names[c], 1000 + static_cast<int64_t>(t) * 10 + c + poll * (c + 1), false);
        }
    }
}

class BenchVertical : public Vertical {
public:
    explicit BenchVertical(int targets) : Vertical("AggSvc-L2-Switching", true), targets(targets) {}
    const char* GetName() override { return name.c_str(); }
    void Register(const boost::shared_ptr<AggServiceClient>& client) override {
        client->RegisterStatsHandler(
            [this](PollStatType, AggServiceClient::StorePtr store) { Fill(*store, targets, ++polls); });
    }
    const int targets;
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (repliesSent == before) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// The floor's store of one target: each counter by name, with its value at the last pull and now.
class FloorTarget : public ITargetStatsStore {
public:
    struct Counter {
        int64_t previous = 0;
        int64_t current = 0;
        bool fresh = true;  // first seen at this pull: only the baseline of the next
    };
    int AddStat(const std::string& name, int64_t value, bool) override {
        counters[name].current = value;
        return 0;
    }
    int AddStats(const std::vector<int64_t>&, bool) override { return -3008; }
    int AddError(int) override { return 0; }
    void ClearErrors() override {}
    uint64_t ErrorCount() const override { return 0; }

    std::unordered_map<std::string, Counter> counters;
};

struct FloorCollection {
    std::string parentType;
    std::string parentId;
    std::string targetType;
    std::unordered_map<std::string, boost::shared_ptr<FloorTarget>> targets;
};

// The floor's store: collections by their key text, targets by id, both kept from pull to pull.
class FloorStore : public IStatsStoreFactory {
public:
    boost::shared_ptr<ITargetStatsStore> GetTargetStatsStore(const std::string& targetId, const std::string& targetType,
                                                             const std::string& parentId,
                                                             const std::string& parentType) override {
        key_.assign(parentType).append(1, ':').append(parentId).append(1, ':').append(targetType);
        auto coll = collections_.find(key_);
        if (coll == collections_.end()) {
            coll = collections_.emplace(key_, FloorCollection{parentType, parentId, targetType, {}}).first;
        }
        auto& target = coll->second.targets[targetId];
        if (!target) {
            target = boost::make_shared<FloorTarget>();
        }
        return target;
    }
    boost::shared_ptr<ITargetStatsStore> GetTargetStatsStore(int, const std::string&, const std::string&) override {
        return {};
    }
    boost::shared_ptr<IErrorStore> GetErrorStore() override { return {}; }

    // One delta reply: the grown counters of each target, the targets with any, the collections with any; every
    // value becomes the baseline of the next pull. The reply takes its messages from an arena, as the client's
    // does, so that the library's share of the work is the same on both sides.
    std::string Reply(uint64_t seq) {
        google::protobuf::ArenaOptions options;
        options.start_block_size = 4096;
        options.max_block_size = 1 << 20;
        google::protobuf::Arena arena(options);
        auto& response = *google::protobuf::Arena::CreateMessage<msg::SummationStatsResponseMsg>(&arena);
        auto* stats = response.mutable_stats();
        for (auto& [key, coll] : collections_) {
            auto* entry = stats->add_target_type_stats();
            entry->mutable_target_stats()->Reserve(static_cast<int>(coll.targets.size()));
            for (auto& [id, store] : coll.targets) {
                auto* target = entry->add_target_stats();
                target->mutable_counters()->Reserve(static_cast<int>(store->counters.size()));
                for (auto& [name, counter] : store->counters) {
                    const int64_t d = counter.current - counter.previous;
                    if (!counter.fresh && d > 0) {
                        auto* value = target->add_counters();
                        value->set_name(name);
                        value->set_value(static_cast<double>(d));
                    }
                    counter.previous = counter.current;
                    counter.fresh = false;
                }
                if (target->counters_size() > 0) {
                    target->mutable_target_id()->set_string_id(id);
                } else {
                    entry->mutable_target_stats()->RemoveLast();
                }
            }
            if (entry->target_stats_size() == 0) {
                stats->mutable_target_type_stats()->RemoveLast();
                continue;
            }
            entry->set_parent_type(coll.parentType);
            entry->mutable_parent_id()->set_string_id(coll.parentId);
            entry->set_target_type(coll.targetType);
        }
        stats->set_timestamp_ms(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        response.set_seq_num(seq);
        std::string bytes;
        response.SerializeToString(&bytes);
        return bytes;
    }

private:
    std::string key_;
    std::unordered_map<std::string, FloorCollection> collections_;
};

// A reply in an order of its own (collections by type, targets by id, counters by name) with the time stamp 0;
// empty when the bytes do not parse.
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
    response.mutable_stats()->set_timestamp_ms(0);
    return response.SerializeAsString();
}

// The client's reply to its first delta pull after the full sync, and the floor's to its second pull, of the
// same size: equal once in one order, and not empty.
bool CompareReplies(int targets) {
    auto vertical = boost::make_shared<BenchVertical>(targets);
    auto client = boost::make_shared<CountingClient>(vertical, nullptr);
    vertical->Register(client);
    client->SetupAggServiceClient(nullptr, nullptr);
    keepReply = true;
    const bool pulled = Pull(*client, 1, 0) && Pull(*client, 2, 1);
    keepReply = false;
    client->Stop();
    FloorStore store;
    Fill(store, targets, 1);
    store.Reply(1);
    Fill(store, targets, 2);
    const std::string floor = Canonical(store.Reply(2));
    msg::SummationStatsResponseMsg parsed;
    std::lock_guard<std::mutex> lock(replyMutex);
    return pulled && parsed.ParseFromString(floor) &&
           parsed.stats().target_type_stats_size() == std::min(targets, kCollections) && Canonical(lastReply) == floor;
}

// Checked once for each size, for every repetition.
bool SameReplies(int targets) {
    static std::map<int, bool> checked;
    auto found = checked.find(targets);
    if (found == checked.end()) {
        found = checked.emplace(targets, CompareReplies(targets)).first;
    }
    return found->second;
}

void Report(benchmark::State& state, int counters) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * counters);
    state.counters["per_counter"] =
        benchmark::Counter(counters, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SummationPullThroughClient(benchmark::State& state) {
    const int counters = static_cast<int>(state.range(0));
    const int targets = counters / kCountersPerTarget;
    if (!SameReplies(targets)) {
        state.SkipWithError("the floor's reply differs from the client's");
        return;
    }
    auto vertical = boost::make_shared<BenchVertical>(targets);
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
    Report(state, counters);
}

// The floor: the fill through the store interface, the deltas encoded and serialised.
void BM_SummationDeltaFloor(benchmark::State& state) {
    const int counters = static_cast<int>(state.range(0));
    const int targets = counters / kCountersPerTarget;
    if (!SameReplies(targets)) {
        state.SkipWithError("the floor's reply differs from the client's");
        return;
    }
    FloorStore store;
    int64_t poll = 1;
    Fill(store, targets, poll);
    store.Reply(static_cast<uint64_t>(poll));
    for (auto _ : state) {
        Fill(store, targets, ++poll);
        std::string bytes = store.Reply(static_cast<uint64_t>(poll));
        benchmark::DoNotOptimize(bytes);
    }
    Report(state, counters);
}

// The daemon's records at its default level are formatted as usual but go nowhere, not to the machine's syslog.
class DiscardingSink : public pyr::LogSink {
public:
    void Write(int, const std::string&) override {}
};

}  // namespace

// On a shared machine the minimum of the repetitions is the steadiest figure; the median is reported too.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
BENCHMARK(BM_SummationDeltaFloor)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ComputeStatistics("min", Min)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_SummationPullThroughClient)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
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
