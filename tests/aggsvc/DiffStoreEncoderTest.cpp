/*
 * Checks the deltas a DiffStoreFactoryImpl encodes from one statistics pull to the next. FullSync
 * fills and encodes an absolute store and hands its collections to a delta store; each Pull then
 * turns the current values into the previous ones, fills in new values and encodes the difference.
 * Responses are decoded from their serialised bytes before they are compared. Statistics are fed
 * by name through Named or by position through Indexed, and come back in collections found by
 * target type or by stat type. Encoding fails unless UpdatePreviousStats has run since the store
 * was set up.
 */
#include <boost/make_shared.hpp>
#include <functional>
#include <map>
#include <optional>

#include "AggTestSupport.h"
#include "aggsvc/DiffStoreFactoryImpl.h"
#include "aggsvc/ProtoStoreFactoryImpl.h"
#include "aggsvc/TargetStatsMap.h"

namespace aggtest {
namespace {

using quorin::pyr::agg_service::messaging::StatsResponseMsg;
using Fill = std::function<void(IStatsStoreFactory&)>;
using Values = std::vector<int64_t>;

// The ASSERT macros return only from this helper, so a failed store lookup marks the test as
// failed but the caller carries on.
void Named(IStatsStoreFactory& f, const std::string& target, std::map<std::string, int64_t> stats,
           const std::string& type = "Port") {
    auto store = f.GetTargetStatsStore(target, type, "", "");
    ASSERT_TRUE(store);
    for (const auto& [name, value] : stats) {
        ASSERT_EQ(store->AddStat(name, value, false), 0);
    }
}

// The position in values becomes the counter's index, and -1 at a position means there is no value
// there, as the cases of IndexedCounterAcrossPulls show.
void Indexed(IStatsStoreFactory& f, const std::string& target, const Values& values, int statType = 0) {
    auto store = f.GetTargetStatsStore(statType, target, "D");
    ASSERT_TRUE(store);
    ASSERT_EQ(store->AddStats(values, false), 0);
}

// A missing collection, target or counter all give nullopt; a test that has to tell them apart
// looks at the collections itself.
std::optional<double> NamedDelta(const wire::Response& r, const std::string& target, const std::string& name,
                                 const std::string& type = "Port") {
    const wire::Collection* c = r.ByTargetType(type);
    const wire::Target* t = c ? c->Find(target) : nullptr;
    if (t != nullptr) {
        for (const wire::Counter& counter : t->counters) {
            if (counter.name == name) {
                // A named counter carries a name and a value, an indexed one an index and an
                // intValue; a mix of the two would be a wrongly written counter.
                EXPECT_FALSE(counter.intValue || counter.index);
                return counter.value;
            }
        }
    }
    return std::nullopt;
}

// The reported indexed deltas of a target as (index, delta), in order.
std::vector<std::pair<int32_t, int64_t>> IndexedDeltas(const wire::Response& r, const std::string& target,
                                                       int statType = 0) {
    std::vector<std::pair<int32_t, int64_t>> out;
    const wire::Collection* c = r.ByStatType(statType);
    const wire::Target* t = c ? c->Find(target) : nullptr;
    if (t != nullptr) {
        for (const wire::Counter& counter : t->counters) {
            if (counter.index) {
                EXPECT_FALSE(counter.name || counter.value);
                // An index without a value turns into -999, which no case expects, so it fails the
                // comparison instead of passing as a delta.
                out.emplace_back(*counter.index, counter.intValue.value_or(-999));
            }
        }
    }
    return out;
}

class DiffStoreEncoderTest : public AggTest {
protected:
    // A full sync: an absolute store answers and the delta store takes over its collections; the absolute
    // store itself is gone when this returns.
    boost::shared_ptr<DiffStoreFactoryImpl> FullSync(const Fill& fill, bool skipFirstDelta) {
        auto absolute = boost::make_shared<ProtoStoreFactoryImpl>();
        fill(*absolute);
        // The decoded response is dropped, but Encode still fails the test if the absolute store
        // cannot be encoded or serialised.
        Encode(*absolute);
        return boost::make_shared<DiffStoreFactoryImpl>(absolute->GetTypeStatsColl(), absolute->GetTypeStatsCollNew(),
                                                        skipFirstDelta);
    }

    // One acknowledged summation pull.
    wire::Response Pull(DiffStoreFactoryImpl& diff, const Fill& fill) {
        // Has to come before the fill: done afterwards, the values just reported would move to the
        // previous side and be the baseline instead of the new reading.
        diff.UpdatePreviousStats();
        fill(diff);
        return Encode(diff);
    }
};

// The first pull after a full sync diffs against the values the full sync sent.
TEST_F(DiffStoreEncoderTest, NamedCounterAcrossPulls) {
    // In {100, 90, 95} the first pull gives -10, which is not reported, yet 90 becomes the
    // baseline, so the second pull reports 95 - 90 = 5. Had 100 stayed the baseline, nothing would
    // be reported there either.
    struct Case {
        const char* name;
        Values values;  // the full sync's, then one per pull
        std::vector<std::optional<double>> reported;
    } cases[] = {
        {"rise", {100, 130}, {30.0}},
        {"went down, then rose from the lower value", {100, 90, 95}, {std::nullopt, 5.0}},
        {"unchanged", {100, 100, 100}, {std::nullopt, std::nullopt}},
        {"from zero", {0, 0, 3, 10}, {std::nullopt, 3.0, 7.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto diff = FullSync([&](IStatsStoreFactory& f) { Named(f, "t", {{"rx", c.values[0]}}); }, true);
        for (size_t i = 1; i < c.values.size(); ++i) {
            wire::Response r = Pull(*diff, [&](IStatsStoreFactory& f) { Named(f, "t", {{"rx", c.values[i]}}); });
            EXPECT_TRUE(r.timeMs);
            EXPECT_EQ(NamedDelta(r, "t", "rx"), c.reported[i - 1]) << "pull " << i;
            // When the only target has nothing to report, its collection is left out as well
            // instead of being sent empty.
            if (!c.reported[i - 1]) {
                EXPECT_TRUE(r.collections.empty()) << "pull " << i;
            }
        }
    }
    // Comes from the step from 100 to 90. The capture is not cleared between cases, so the record
    // can still be found after the loop.
    EXPECT_TRUE(HasRecord("INFO", "", "Skipping delta for stat as its delta [-10] is negative[rx] for tid: t"));
}

TEST_F(DiffStoreEncoderTest, IndexedCounterAcrossPulls) {
    // In the first case, {5, 6} then {-1, 9} reports 9 - 6 = 3 at index 1 and keeps 5 for index 0,
    // so the next pull's 8 gives 8 - 5 = 3 there.
    struct Case {
        const char* name;
        // Decides what a value without a baseline yields. For {-1, 4} then {6, 5}, true reports
        // only 5 - 4 = 1 at index 1, while false also reports the full 6 at index 0. Either way 6
        // is stored, and the following 9 gives 3.
        bool skipFirstDelta;
        std::vector<Values> values;
        std::vector<std::vector<std::pair<int32_t, int64_t>>> reported;
    } cases[] = {
        {"missing value keeps the baseline", true, {{5, 6}, {-1, 9}, {8, 9}}, {{{1, 3}}, {{0, 3}}}},
        {"unchanged", true, {{1, 2, 3}, {1, 2, 3}}, {{}}},
        {"one down one up", true, {{10, 20}, {5, 25}, {6, 25}}, {{{1, 5}}, {{0, 1}}}},
        {"no previous value, baseline only", true, {{-1, 4}, {6, 5}, {9, 5}}, {{{1, 1}}, {{0, 3}}}},
        {"no previous value, reported in full", false, {{-1, 4}, {6, 5}, {9, 5}}, {{{0, 6}, {1, 1}}, {{0, 3}}}},
        {"never a value", true, {{-1}, {-1}, {2}}, {{}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto diff = FullSync([&](IStatsStoreFactory& f) { Indexed(f, "t", c.values[0]); }, c.skipFirstDelta);
        for (size_t i = 1; i < c.values.size(); ++i) {
            wire::Response r = Pull(*diff, [&](IStatsStoreFactory& f) { Indexed(f, "t", c.values[i]); });
            EXPECT_EQ(IndexedDeltas(r, "t"), c.reported[i - 1]) << "pull " << i;
            if (c.reported[i - 1].empty()) {
                EXPECT_TRUE(r.collections.empty()) << "pull " << i;
            } else {
                const wire::Collection* coll = r.ByStatType(0);
                ASSERT_TRUE(coll);
                // The third argument that Indexed passes, "D", comes back as the parent id. The
                // collection is identified by its stat type, so no target type is written.
                EXPECT_EQ(coll->parentId, "D");
                EXPECT_FALSE(coll->targetType);
            }
        }
    }
}

TEST_F(DiffStoreEncoderTest, IndexedLengthsDiffer) {
    auto diff = FullSync(
        [](IStatsStoreFactory& f) {
            // Three values here against four in the pull cannot be matched up by index, so the
            // diff of this target fails.
            Indexed(f, "bad", {1, 2, 3});
            Indexed(f, "good", {1, 2});
            // The named counter on the same target would have had a valid delta of 9 - 1 = 8. It
            // shows that a failure in the indexed part costs the target its named part too.
            f.GetTargetStatsStore(0, "bad", "D")->AddStat("rx", 1, false);
        },
        true);
    wire::Response r = Pull(*diff, [](IStatsStoreFactory& f) {
        Indexed(f, "bad", {2, 3, 4, 5});
        Indexed(f, "good", {1, 4});
        f.GetTargetStatsStore(0, "bad", "D")->AddStat("rx", 9, false);
    });
    const wire::Collection* c = r.ByStatType(0);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->targets.size(), 1u);  // the failed target goes with its named delta
    // Index 0 stays at 1 and is left out; index 1 goes from 2 to 4.
    EXPECT_EQ(IndexedDeltas(r, "good"), (std::vector<std::pair<int32_t, int64_t>>{{1, 2}}));
    // One failure leaves two records: the first gives the cause, the second names the target that
    // was dropped.
    EXPECT_TRUE(HasRecord("ERROR", "QEN10040", "Previous Stats size and Current Stats size are not same"));
    EXPECT_TRUE(HasRecord("ERROR", "QEN10039", "Diffing TargetStore of target [bad] failed."));
}

TEST_F(DiffStoreEncoderTest, ErrorCodesGoWithNamedStatistics) {
    auto diff = FullSync(
        [](IStatsStoreFactory& f) {
            Named(f, "t", {{"rx", 1}});
            Indexed(f, "i", {1});
            f.GetTargetStatsStore("e", "Port", "", "")->AddError(-1005);
        },
        true);
    // The same fill serves both pulls. Target "i" goes from 1 to 3 in the first and stays at 3 in
    // the second, so only the first has an indexed delta, while the codes are added afresh each
    // time.
    auto fill = [](IStatsStoreFactory& f) {
        Named(f, "t", {{"rx", 1}});
        f.GetErrorStore()->AddTargetError("t", "Port", "", "", -1002);
        Indexed(f, "i", {3});
        f.GetErrorStore()->AddTargetError(0, "i", "D", -1003);
        f.GetTargetStatsStore("e", "Port", "", "")->AddError(-1005);
    };
    for (int pull = 0; pull < 2; ++pull) {
        SCOPED_TRACE(pull);
        wire::Response r = Pull(*diff, fill);
        const wire::Collection* ports = r.ByTargetType("Port");
        ASSERT_TRUE(ports);
        ASSERT_EQ(ports->targets.size(), 1u);  // "e" has no named statistics on either side
        EXPECT_EQ(ports->targets[0].id, "t");
        // The value of rx stays at 1, so the target is in the response for its error code alone.
        EXPECT_TRUE(ports->targets[0].counters.empty());
        EXPECT_EQ(ports->targets[0].errors, std::vector<int32_t>{-1002});
        const wire::Collection* indexed = r.ByStatType(0);
        if (pull == 0) {
            ASSERT_TRUE(indexed);
            ASSERT_EQ(indexed->targets.size(), 1u);
            EXPECT_EQ(IndexedDeltas(r, "i"), (std::vector<std::pair<int32_t, int64_t>>{{0, 2}}));
            EXPECT_TRUE(indexed->targets[0].errors.empty());  // indexed only: its codes are not written
        } else {
            EXPECT_FALSE(indexed);  // no delta and no code written: the target is left out
        }
    }
    // A pull at which the vertical adds no code sends none.
    wire::Response r = Pull(*diff, [](IStatsStoreFactory& f) { Named(f, "t", {{"rx", 1}}); });
    EXPECT_TRUE(r.collections.empty());
}

TEST_F(DiffStoreEncoderTest, NewTargetAndNewCollection) {
    struct Case {
        bool skipFirstDelta;
        std::optional<double> firstPull;
    } cases[] = {{true, std::nullopt}, {false, 50.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skipFirstDelta);
        auto diff = FullSync([](IStatsStoreFactory& f) { Named(f, "t1", {{"rx", 1}}); }, c.skipFirstDelta);
        // Against a full sync that knew only t1, this brings a new target in a known collection
        // (t2), a new named collection (Lif) and a new indexed one (n1).
        wire::Response r = Pull(*diff, [](IStatsStoreFactory& f) {
            Named(f, "t1", {{"rx", 1}});
            Named(f, "t2", {{"rx", 50}});
            Named(f, "l1", {{"rx", 50}}, "Lif");
            Indexed(f, "n1", {50, 0});
        });
        EXPECT_EQ(NamedDelta(r, "t2", "rx"), c.firstPull);
        EXPECT_EQ(NamedDelta(r, "l1", "rx", "Lif"), c.firstPull);
        using Deltas = std::vector<std::pair<int32_t, int64_t>>;
        // The 0 at index 1 is not written even when first values are reported in full.
        EXPECT_EQ(IndexedDeltas(r, "n1"), (c.firstPull ? Deltas{{0, 50}} : Deltas{}));
        // The three are Port, Lif and stat type 0. With first deltas skipped nothing is left to
        // send, since t1 has not changed.
        EXPECT_EQ(r.collections.size(), c.firstPull ? 3u : 0u);

        r = Pull(*diff, [](IStatsStoreFactory& f) {
            Named(f, "t1", {{"rx", 1}});
            Named(f, "t2", {{"rx", 57}});
            Named(f, "l1", {{"rx", 57}}, "Lif");
            Indexed(f, "n1", {57, 0});
        });
        // 57 - 50 = 7 in both cases: a first value that was not reported was still stored as the
        // baseline.
        EXPECT_EQ(NamedDelta(r, "t2", "rx"), 7.0);
        EXPECT_EQ(NamedDelta(r, "l1", "rx", "Lif"), 7.0);
        EXPECT_EQ(IndexedDeltas(r, "n1"), (std::vector<std::pair<int32_t, int64_t>>{{0, 7}}));
    }
}

TEST_F(DiffStoreEncoderTest, StatisticNotReportedKeepsItsValue) {
    auto diff = FullSync([](IStatsStoreFactory& f) { Named(f, "t", {{"rx", 10}, {"tx", 10}}); }, true);
    // The missing rx keeps its 10 through this pull, so the 14 of the next one gives 4. If the
    // value were dropped, rx would count as new and, with first deltas skipped, nothing would be
    // reported.
    wire::Response r = Pull(*diff, [](IStatsStoreFactory& f) { Named(f, "t", {{"tx", 12}}); });
    EXPECT_EQ(NamedDelta(r, "t", "tx"), 2.0);
    EXPECT_FALSE(NamedDelta(r, "t", "rx"));
    EXPECT_TRUE(HasRecord("WARNING", "", "Previous and Current have different stats count"));
    r = Pull(*diff, [](IStatsStoreFactory& f) { Named(f, "t", {{"rx", 14}, {"tx", 12}}); });
    EXPECT_EQ(NamedDelta(r, "t", "rx"), 4.0);
    EXPECT_FALSE(NamedDelta(r, "t", "tx"));
}

TEST_F(DiffStoreEncoderTest, VanishedCollectionIsKeptOnlyWhenMarked) {
    struct Case {
        bool marked;
        std::optional<double> third;
    } cases[] = {{true, 5.0}, {false, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marked);
        // Returns a lambda that holds its own copy of rx, because the parameter is gone by the
        // time the lambda runs.
        auto fill = [](int64_t rx) {
            return [rx](IStatsStoreFactory& f) {
                auto store = f.GetTargetStatsStore("t", "Port", "R", "P");
                // Null once parent type "P" is marked with an error, as it is in the marked case.
                if (store) {
                    store->AddStat("rx", rx, false);
                }
                Named(f, "l", {{"rx", rx}}, "Lif");
            };
        };
        auto diff = FullSync(fill(10), true);
        wire::Response r = Pull(*diff, [&](IStatsStoreFactory& f) {
            if (c.marked) {
                // The mark has to be set before the store is requested, since it is what makes the
                // request below return null.
                ASSERT_EQ(f.GetErrorStore()->AddParentTypeError("P", -4001), 0);
            }
            // Marked: the parent refuses the port's store. Unmarked: the vertical no longer reports it.
            if (c.marked) {
                EXPECT_FALSE(f.GetTargetStatsStore("t", "Port", "R", "P"));
                fill(12)(f);
            } else {
                Named(f, "l", {{"rx", 12}}, "Lif");
            }
        });
        EXPECT_FALSE(r.ByTargetType("Port"));
        EXPECT_EQ(NamedDelta(r, "l", "rx", "Lif"), 2.0);
        // Marked, the previous collection is copied to the current side and its value of 10
        // survives; unmarked, it is gone from the store.
        EXPECT_EQ(diff->GetTypeStatsColl()->count(TargetMetaData("Port", "R", "P")), c.marked ? 1u : 0u);
        EXPECT_TRUE(HasRecord("DEBUG", "",
                              c.marked ? "Target [P:R:Port] was not added to current stats but an error was found for "
                                         "it, assuming it is still in the system. Copying previous stats to current "
                                         "stats"
                                       : "Target [P:R:Port] is not reported nor marked for error, assuming it is "
                                         "removed from the system"));

        r = Pull(*diff, fill(15));
        // Marked, the delta spans both pulls: 15 - 10 = 5. Unmarked, the port counts as new and 15
        // only becomes its baseline. Lif was reported throughout and gives 15 - 12 = 3 in both
        // cases.
        EXPECT_EQ(NamedDelta(r, "t", "rx"), c.third);
        EXPECT_EQ(NamedDelta(r, "l", "rx", "Lif"), 3.0);
        if (c.third) {
            const wire::Collection* port = r.ByTargetType("Port");
            ASSERT_TRUE(port);
            EXPECT_EQ(port->parentType, "P");
            EXPECT_EQ(port->parentId, "R");
        }
    }
}

TEST_F(DiffStoreEncoderTest, VanishedTargetIsForgotten) {
    auto diff = FullSync(
        [](IStatsStoreFactory& f) {
            Named(f, "a", {{"rx", 1}});
            Named(f, "b", {{"rx", 1}});
        },
        true);
    // Here only the target disappears while its collection is still reported, which is enough for
    // its old value to be dropped.
    wire::Response r = Pull(*diff, [](IStatsStoreFactory& f) { Named(f, "a", {{"rx", 2}}); });
    EXPECT_EQ(NamedDelta(r, "a", "rx"), 1.0);
    EXPECT_FALSE(r.ByTargetType("Port")->Find("b"));
    // If the old 1 of b had been kept, this pull would report 9 - 1 = 8 for it.
    r = Pull(*diff, [](IStatsStoreFactory& f) {
        Named(f, "a", {{"rx", 2}});
        Named(f, "b", {{"rx", 9}});
    });
    EXPECT_TRUE(r.collections.empty());  // b is new again: its value is only the baseline
    r = Pull(*diff, [](IStatsStoreFactory& f) {
        Named(f, "a", {{"rx", 2}});
        Named(f, "b", {{"rx", 10}});
    });
    EXPECT_EQ(NamedDelta(r, "b", "rx"), 1.0);
}

// A target or collection that cannot be diffed is left out; the rest of the response is still written.
TEST_F(DiffStoreEncoderTest, FailedTargetsAndCollections) {
    struct Case {
        const char* name;
        // Damages one side of the store after both sides are filled and just before encoding.
        std::function<void(DiffStoreFactoryImpl&)> spoil;
        std::vector<std::pair<const char*, const char*>> records;
    } cases[] = {
        {"foreign previous store",
         [](DiffStoreFactoryImpl& d) {
             (*d.GetPrevTypeStatsColl()->at(TargetMetaData("Port", "", "")))["bad"] =
                 boost::make_shared<ForeignStore>();
         },
         {{"QEN10041", "Unable to get child class ptr for prev TargetMap"},
          {"QEN10039", "Diffing TargetStore of target [bad] failed."}}},
        {"foreign current store",
         [](DiffStoreFactoryImpl& d) {
             (*d.GetTypeStatsColl()->at(TargetMetaData("Port", "", "")))["bad"] = boost::make_shared<ForeignStore>();
         },
         {{"QEN10041", "Unable to get child class ptr for cur TargetMap"},
          {"QEN10039", "Diffing TargetStore of target [bad] failed."}}},
        {"null current collection",
         [](DiffStoreFactoryImpl& d) { (*d.GetTypeStatsColl())[TargetMetaData("Lif", "", "")] = TargetStatsCollPtr(); },
         {{"QEN10040", "Input arg(s) Null"}, {"QEN10039", "Diffing for targets of type [::Lif] failed."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record about target [bad] is expected in two cases, so one left from the first would
        // hide its absence in the second.
        capture_.Clear();
        auto fill = [](int64_t rx) {
            return [rx](IStatsStoreFactory& f) {
                Named(f, "good", {{"rx", rx}});
                Named(f, "bad", {{"rx", rx}});
                Named(f, "l", {{"rx", rx}}, "Lif");
                Indexed(f, "n", {rx});
            };
        };
        auto diff = FullSync(fill(1), true);
        // The steps of Pull written out, because spoil has to run between the fill and the
        // encoding. Before UpdatePreviousStats there would be no previous side to put the foreign
        // store into.
        diff->UpdatePreviousStats();
        fill(3)(*diff);
        c.spoil(*diff);
        wire::Response r = Encode(*diff);
        EXPECT_EQ(NamedDelta(r, "good", "rx"), 2.0);
        const bool collectionSpoiled = std::string(c.name) == "null current collection";
        // A null collection replaces only Lif, so "bad" in Port is still diffed and gives 3 - 1 =
        // 2. In the foreign store cases it is the other way round: "bad" is lost and Lif is
        // reported.
        EXPECT_EQ(NamedDelta(r, "bad", "rx"), collectionSpoiled ? std::optional<double>(2.0) : std::nullopt);
        EXPECT_EQ(r.ByTargetType("Lif") == nullptr, collectionSpoiled);
        EXPECT_EQ(IndexedDeltas(r, "n"), (std::vector<std::pair<int32_t, int64_t>>{{0, 2}}));
        for (const auto& [code, text] : c.records) {
            EXPECT_TRUE(HasRecord("ERROR", code, text)) << text;
        }
    }
}

TEST_F(DiffStoreEncoderTest, StoreWithoutPreviousStatistics) {
    auto diff = FullSync([](IStatsStoreFactory& f) { Named(f, "a", {{"rx", 1}}); }, true);
    StatsResponseMsg msg;
    // No UpdatePreviousStats has run since the full sync, so there is no previous side and
    // encoding returns false.
    EXPECT_FALSE(diff->EncodeResponse(&msg));
    EXPECT_TRUE(HasRecord("ERROR", "QEN10037", "Previous Statistic store is Null"));
    // The previous side is missing here as well, yet the null message gets a record of its own.
    EXPECT_FALSE(diff->EncodeResponse(nullptr));
    EXPECT_TRUE(HasRecord("ERROR", "QEN10036", "StatsResponseMsg out ptr is Null"));

    // Null maps are replaced by new ones on the current side, so a later fill has somewhere to go,
    // while the previous side stays null.
    DiffStoreFactoryImpl fromNothing(TypeStatsCollPtr(), TypeStatsCollNewPtr(), false);
    EXPECT_TRUE(HasRecord("ERROR", "QEN10035", "StatsMap provided for current is NULL, creating a new one"));
    EXPECT_TRUE(HasRecord("ERROR", "QEN10035", "StatsMapNew provided for current is NULL, creating a new one"));
    ASSERT_TRUE(fromNothing.GetTypeStatsColl() && fromNothing.GetTypeStatsCollNew());
    EXPECT_FALSE(fromNothing.GetPrevTypeStatsColl() || fromNothing.GetPrevTypeStatsCollNew());
}

// A fresh store, and one reset after a version change, see every target as new.
TEST_F(DiffStoreEncoderTest, FreshAndResetStores) {
    for (bool skip : {true, false}) {
        SCOPED_TRACE(skip);
        DiffStoreFactoryImpl diff(skip);
        // The update inside Pull makes the still empty current maps the previous side. Encoding
        // therefore succeeds without a full sync, and the target counts as new.
        wire::Response r = Pull(diff, [](IStatsStoreFactory& f) { Named(f, "a", {{"rx", 4}}); });
        EXPECT_EQ(NamedDelta(r, "a", "rx"), skip ? std::nullopt : std::optional<double>(4.0));
        r = Pull(diff, [](IStatsStoreFactory& f) { Named(f, "a", {{"rx", 6}}); });
        // 6 - 4 = 2 for both settings, because the 4 was stored whether or not it was reported.
        EXPECT_EQ(NamedDelta(r, "a", "rx"), 2.0);

        diff.ResetPreviousStats();
        // After the reset the 9 is either skipped or reported whole; a baseline that survived the
        // reset would show up here as 9 - 6 = 3.
        r = Pull(diff, [](IStatsStoreFactory& f) { Named(f, "a", {{"rx", 9}}); });
        EXPECT_EQ(NamedDelta(r, "a", "rx"), skip ? std::nullopt : std::optional<double>(9.0));
    }
}

// Collections and target stores move between the previous and current sides by shared pointer, the absolute
// store of a full sync dies while the delta store keeps its maps, and a vertical keeps an error store across
// pulls. Under AddressSanitizer this walks those paths; the sum of the deltas must add up to the rise.
TEST_F(DiffStoreEncoderTest, LongRunSharesObjectsSafely) {
    pyr::Logger::logLevel = 4;  // a few thousand records are not needed here
    boost::shared_ptr<DiffStoreFactoryImpl> diff;
    boost::shared_ptr<IErrorStore> keptErrors;
    int64_t steady = 0, reportedSteady = 0, baseline = 0;
    for (int pull = 0; pull < 60; ++pull) {
        // Adds 0, 1, 2 or 3 in turn, so the counter never falls and no delta is lost for being
        // negative. That is what lets the sum of the deltas equal the rise.
        steady += pull % 4;
        auto fill = [&](IStatsStoreFactory& f) {
            Named(f, "steady", {{"rx", steady}});
            // Every third pull has no value at index 1, so a kept baseline is exercised alongside
            // an index that is always filled.
            Indexed(f, "steadyIdx", {steady, pull % 3 == 0 ? -1 : steady});
            for (int i = 0; i < 6; ++i) {
                // Each flap target is missing from one pull in three. The indexed ones of stat
                // type 1 (i = 1 and 4) are both missing at pulls 2, 5, 8 and so on, and those of
                // type 2 likewise at pulls 1, 4, 7, so whole collections vanish and return. T0 and
                // T1 each keep two of their three targets.
                if ((pull + i) % 3 != 0) {  // flapping targets and collections
                    Named(f, "flap" + std::to_string(i), {{"rx", pull}}, "T" + std::to_string(i % 2));
                    Indexed(f, "flapIdx" + std::to_string(i), {pull, i}, i % 3);
                }
            }
            if (pull % 5 == 0) {
                f.GetErrorStore()->AddParentTypeError("P", -4001);
                f.GetErrorStore()->AddTargetTypeError("T1", "", "", -2001);
            }
            if (keptErrors) {  // an error store from an earlier pull, possibly of a replaced store
                keptErrors->AddTargetError("old" + std::to_string(pull % 2), "Port", "", "", -1001);
            }
            // On a full sync pull this is the error store of the absolute store, which is
            // destroyed when FullSync returns. The shared pointer keeps the object alive, and the
            // next pull writes to it above.
            keptErrors = f.GetErrorStore();
        };
        // Pull 0 is a full sync too, so diff is set before the first Pull uses it. The later ones,
        // at 13, 26, 39 and 52, replace a delta store in use and alternate skipFirstDelta.
        if (pull % 13 == 0) {
            diff = FullSync(fill, pull % 2 == 0);
            baseline = steady;
            reportedSteady = 0;
            continue;
        }
        wire::Response r = Pull(*diff, fill);
        reportedSteady += static_cast<int64_t>(NamedDelta(r, "steady", "rx").value_or(0));
        // Pulls 1 to 4 bring steady to 1, 3, 6 and 6. The deltas are 1, 2, 3 and none, where the
        // missing one counts as 0, and their sum is the rise of 6 over the baseline of 0.
        EXPECT_EQ(reportedSteady, steady - baseline) << "pull " << pull;
    }
    keptErrors.reset();
    diff.reset();
}

}  // namespace
}  // namespace aggtest
