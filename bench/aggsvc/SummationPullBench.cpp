// A delta summation pull through AggServiceClient::ProcessReceivedMessage (parse, delta worker, the vertical
// filling 100,000 counters over 10,000 targets, delta encoding, serialisation, queueing to a sender that drops
// the reply) against its floor: the same store filled, encoded and serialised directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "aggsvc/AggServiceClient.h"
#include "aggsvc/DiffStoreFactoryImpl.h"
#include "aggsvc/VerticalAdapter.h"
#include "core/Logger.h"
#include "proto/agg_stats.pb.h"
#include "tests/support/DroppingSender.h"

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

int Pull(AggServiceClient& client, uint64_t seq, uint64_t ack) {
    msg::PullSummationStatsRequestMsg request;
    request.set_seq_num(seq);
    request.set_last_ack(ack);
    std::string bytes = request.SerializeAsString();
    MsgMetadata meta("com.quorin.pyr.management.agg.messaging.PullSummationStatsRequestMsg", "corr", "reply-to");
    return client.ProcessReceivedMessage(bytes.data(), static_cast<int>(bytes.size()), &meta);
}

void BM_SummationPullThroughClient(benchmark::State& state) {
    auto vertical = boost::make_shared<BenchVertical>();
    auto client = boost::make_shared<pyr::test::DroppingClient>(vertical, nullptr);
    vertical->Register(client);
    client->SetupAggServiceClient(nullptr, nullptr);
    uint64_t seq = 1;
    Pull(*client, seq, 0);  // the full sync that starts the baseline
    for (auto _ : state) {
        ++seq;
        if (Pull(*client, seq, seq - 1) != 0 || client->GetLastSummationStatus() != DELTA_ACKNOWLEDGED_RESPONSE) {
            state.SkipWithError("pull refused");
            break;
        }
    }
    client->Stop();
    state.counters["counters"] = kTargets * kCountersPerTarget;
}

// The floor: the delta store's own round (previous <- current, fill, encode) and the serialisation.
void BM_SummationDeltaDirect(benchmark::State& state) {
    DiffStoreFactoryImpl store(true);
    int64_t poll = 1;
    Fill(store, poll);
    for (auto _ : state) {
        store.UpdatePreviousStats();
        Fill(store, ++poll);
        msg::SummationStatsResponseMsg response;
        if (!store.EncodeResponse(response.mutable_stats())) {
            state.SkipWithError("encoding failed");
            break;
        }
        response.set_seq_num(static_cast<uint64_t>(poll));
        std::string bytes;
        response.SerializeToString(&bytes);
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
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SummationPullThroughClient)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ComputeStatistics("min", Min)
    ->ReportAggregatesOnly(true);
int main(int argc, char** argv) {
    DiscardingSink sink;
    pyr::Logger::SetTestSink(&sink);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    pyr::Logger::SetTestSink(nullptr);
    return 0;
}
