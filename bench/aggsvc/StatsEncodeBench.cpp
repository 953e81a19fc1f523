// Encoding a store of 100,000 counters over 10,000 targets, absolute and as deltas, against the floor of
// building the same StatsResponseMsg directly and serialising it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "aggsvc/AggSvcUtils.h"
#include "aggsvc/DiffStoreFactoryImpl.h"
#include "aggsvc/ProtoStoreFactoryImpl.h"

namespace {

using quorin::pyr::agg_service::messaging::CounterValueMsg;
using quorin::pyr::agg_service::messaging::StatsResponseMsg;
using quorin::pyr::agg_service::messaging::TargetStatsMsg;
using quorin::pyr::agg_service::messaging::TargetTypeStatsMsg;

constexpr int kTargets = 10000;
constexpr int kCountersPerTarget = 10;
// Must stay even: the first ten slots go to the named form and the last ten to the indexed one,
// and the slot arithmetic in Layout and BuildDirect splits at kCollections / 2.
constexpr int kCollections = 20;  // half keyed by target type (named counters), half by statistics type (indexed)

// What a vertical holds before it fills a store: half of the targets with named counters, half indexed.
struct Target {
    std::string id;
    int collection;
    bool indexed;
    // Empty for an indexed target; otherwise names[c] belongs to values[c], and Fill relies on the
    // two having equal length.
    std::vector<std::string> names;
    // For an indexed target the position in this vector is itself the counter's index.
    std::vector<int64_t> values;
};

// Built once, on the first call; the reference stays valid for the rest of the run.
const std::vector<std::string>& CounterNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (int i = 0; i < kCountersPerTarget; ++i) {
            n.push_back("counter_" + std::to_string(i));
        }
        return n;
    }();
    return names;
}

// Ids, order and collections do not depend on `offset`, so two results can be paired by position,
// as BuildDirect does with its baseline. Only the values differ: counter c moves by offset * (c +
// 1), so offsets 0 and 5 give deltas of 5 to 50.
std::vector<Target> MakeTargets(int64_t offset) {
    std::vector<Target> targets;
    targets.reserve(kTargets);
    for (int t = 0; t < kTargets; ++t) {
        Target target;
        // The base keeps the last group at 12 digits for every t, so all ids have the same length
        // and each target costs the same number of id bytes.
        target.id = "3f1c2a70-5b1e-4c1a-9d7e-" + std::to_string(100000000000LL + t);
        target.collection = t % (kCollections / 2);
        target.indexed = t % 2 == 1;
        if (!target.indexed) {
            target.names = CounterNames();
        }
        for (int c = 0; c < kCountersPerTarget; ++c) {
            // For t = 3 and c = 2 this gives 1000 + 30 + 2 = 1032 at offset 0 and 1047 at offset
            // 5, a delta of 15.
            target.values.push_back(1000 + t * 10 + c + offset * (c + 1));
        }
        targets.push_back(std::move(target));
    }
    return targets;
}

std::string TargetType(int collection) { return "LogicalPort" + std::to_string(collection); }

// An indexed target hands over its values in one call, a named one makes a call per counter. The
// parent and type texts must match those in BuildDirect, or the floor would no longer build the
// same response.
void Fill(IStatsStoreFactory& store, const std::vector<Target>& targets) {
    for (const Target& t : targets) {
        if (t.indexed) {
            store.GetTargetStatsStore(t.collection, t.id, "D")->AddStats(t.values, false);
        } else {
            auto target = store.GetTargetStatsStore(t.id, TargetType(t.collection), "segment", "LogicalSwitch");
            for (size_t c = 0; c < t.names.size(); ++c) {
                target->AddStat(t.names[c], t.values[c], false);
            }
        }
    }
}

// The floor: the response built straight from the vertical's data (minus a baseline for deltas), one
// collection after another with every repeated field reserved, as a hand-written encoder would.
struct Layout {
    // Positions in the target vector, not copies, so a Layout fits any vector in the same order.
    // Named collections take slots 0 to 9 and indexed ones 10 to 19: target 13 is indexed with
    // collection 3 and lands in slot 13.
    std::vector<std::vector<size_t>> bySlot = std::vector<std::vector<size_t>>(kCollections);
    explicit Layout(const std::vector<Target>& targets) {
        for (size_t i = 0; i < targets.size(); ++i) {
            bySlot[targets[i].collection + (targets[i].indexed ? kCollections / 2 : 0)].push_back(i);
        }
    }
};

// Appends to `msg`, so the caller passes an empty one. A null `baseline` gives absolute values;
// otherwise it must hold the same targets in the same order, since entry i is subtracted from
// entry i.
void BuildDirect(const std::vector<Target>& targets, const Layout& layout, const std::vector<Target>* baseline,
                 StatsResponseMsg* msg) {
    msg->mutable_target_type_stats()->Reserve(kCollections);
    for (int slot = 0; slot < kCollections; ++slot) {
        const std::vector<size_t>& members = layout.bySlot[slot];
        // A slot without targets adds no message. That happens with these constants: collection
        // and form both follow from t, so even collections are only named and odd ones only
        // indexed, which fills ten slots with 1,000 targets each.
        if (members.empty()) {
            continue;
        }
        TargetTypeStatsMsg* coll = msg->add_target_type_stats();
        // Undoes Layout's numbering: slot 13 is indexed, collection 3.
        const bool indexed = slot >= kCollections / 2;
        const int collection = slot % (kCollections / 2);
        if (indexed) {
            coll->mutable_parent_id()->set_string_id("D");
            coll->set_stat_type(collection);
        } else {
            coll->set_parent_type("LogicalSwitch");
            coll->mutable_parent_id()->set_string_id("segment");
            coll->set_target_type(TargetType(collection));
        }
        coll->mutable_target_stats()->Reserve(static_cast<int>(members.size()));
        for (size_t i : members) {
            const Target& t = targets[i];
            TargetStatsMsg* target = coll->add_target_stats();
            target->mutable_target_id()->set_string_id(t.id);
            target->mutable_counters()->Reserve(static_cast<int>(t.values.size()));
            for (size_t c = 0; c < t.values.size(); ++c) {
                int64_t value = t.values[c] - (baseline ? (*baseline)[i].values[c] : 0);
                CounterValueMsg* counter = target->add_counters();
                if (indexed) {
                    counter->set_int_value(value);
                    counter->set_index(static_cast<int32_t>(c));
                } else {
                    counter->set_name(t.names[c]);
                    // The conversion is exact, as the values stay near 100,000, far below the 2^53
                    // limit of a double.
                    counter->set_value(static_cast<double>(value));
                }
            }
        }
    }
    msg->set_timestamp_ms(static_cast<int64_t>(GetCurrentTimeMs()));
}

// `bytes` is the size of the last response. The item count is in counters, 100,000 per iteration,
// so the rate reads as counters per second.
void Report(benchmark::State& state, size_t bytes) {
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * kTargets * kCountersPerTarget);
}

void BM_AbsoluteEncode(benchmark::State& state) {
    auto store = boost::make_shared<ProtoStoreFactoryImpl>();
    Fill(*store, MakeTargets(0));
    // Kept outside the loop so that its buffer is reused, while the message is built and destroyed
    // in each timed iteration.
    std::string out;
    for (auto _ : state) {
        StatsResponseMsg msg;
        store->EncodeResponse(&msg);
        msg.SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, out.size());
}

void BM_AbsoluteFloor(benchmark::State& state) {
    std::vector<Target> targets = MakeTargets(0);
    // Grouping the targets is done before timing, so the floor pays only for building and
    // serialising.
    Layout layout(targets);
    std::string out;
    for (auto _ : state) {
        StatsResponseMsg msg;
        BuildDirect(targets, layout, nullptr, &msg);
        msg.SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, out.size());
}

// Every counter rose since the previous pull, so the delta response is as large as the absolute one.
// Encoding the same pair again gives the same response, so the loop measures the encoder alone.
void BM_DeltaEncode(benchmark::State& state) {
    auto full = boost::make_shared<ProtoStoreFactoryImpl>();
    Fill(*full, MakeTargets(0));
    auto diff = boost::make_shared<DiffStoreFactoryImpl>(full->GetTypeStatsColl(), full->GetTypeStatsCollNew(), true);
    full.reset();
    // Has to come before the second fill: it makes the offset 0 values the previous ones, against
    // which the offset 5 values are then encoded.
    diff->UpdatePreviousStats();
    Fill(*diff, MakeTargets(5));
    std::string out;
    for (auto _ : state) {
        StatsResponseMsg msg;
        diff->EncodeResponse(&msg);
        msg.SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, out.size());
}

void BM_DeltaFloor(benchmark::State& state) {
    std::vector<Target> previous = MakeTargets(0);
    std::vector<Target> current = MakeTargets(5);
    // Made from `current` but valid for `previous` too, as both have the same order.
    Layout layout(current);
    std::string out;
    for (auto _ : state) {
        StatsResponseMsg msg;
        BuildDirect(current, layout, &previous, &msg);
        msg.SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, out.size());
}

// A whole summation pull as the client runs it: move current to previous, the vertical fills, encode.
void BM_DeltaPullWithFill(benchmark::State& state) {
    std::vector<Target> targets = MakeTargets(0);
    auto diff = boost::make_shared<DiffStoreFactoryImpl>(true);
    // The first fill is untimed and serves as the baseline of the first timed pull.
    diff->UpdatePreviousStats();
    Fill(*diff, targets);
    std::string out;
    for (auto _ : state) {
        // Raising the values stands in for the vertical's own counting and is kept out of the
        // figure. Each counter goes up by one, so every delta is 1.
        state.PauseTiming();
        for (Target& t : targets) {  // every counter rises
            for (int64_t& v : t.values) {
                ++v;
            }
        }
        state.ResumeTiming();
        // Runs before the fill in every pull; after it, the new values would themselves become the
        // previous ones.
        diff->UpdatePreviousStats();
        Fill(*diff, targets);
        StatsResponseMsg msg;
        diff->EncodeResponse(&msg);
        msg.SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, out.size());
}

}  // namespace

// On a shared machine the fastest repetition is the steadiest figure; run with --benchmark_repetitions.
#define STATS_BENCH(fn)                                                                                       \
    BENCHMARK(fn)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", [](const std::vector<double>& v) { \
        return *std::min_element(v.begin(), v.end());                                                         \
    })

// Each encoder is registered next to its floor so the two are reported together; the pull with its
// fill has no floor of its own here.
STATS_BENCH(BM_AbsoluteEncode);
STATS_BENCH(BM_AbsoluteFloor);
STATS_BENCH(BM_DeltaEncode);
STATS_BENCH(BM_DeltaFloor);
STATS_BENCH(BM_DeltaPullWithFill);

BENCHMARK_MAIN();
