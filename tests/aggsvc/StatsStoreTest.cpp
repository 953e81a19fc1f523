/*
 * Checks the stores that collect statistics and errors per target, mainly through one
 * ProtoStoreFactoryImpl. Key tests cover the text that identifies a group of targets and the hash
 * and equality built on it. Store tests ask the factory for a target store, add values or codes
 * and read them back through the concrete class. Error tests use the factory's error store, whose
 * target errors land in the same target stores and whose marks at higher levels make the factory
 * refuse stores afterwards. Failures show up as negative return codes, null stores or exceptions,
 * and the log records captured by the fixture are checked with them.
 */
#include <boost/make_shared.hpp>
#include <functional>
#include <set>
#include <string>

#include "AggTestSupport.h"
#include "aggsvc/ErrorStoreImpl.h"
#include "aggsvc/ProtoStoreFactoryImpl.h"
#include "aggsvc/TargetMetaData.h"
#include "aggsvc/TargetStatsMap.h"
#include "core/Exception.h"

namespace aggtest {
namespace {

using Values = std::vector<int64_t>;

// Gives each test its own factory, so stores and error marks made in one test cannot reach
// another. Tests that need a factory with a shorter life, or one per table row, make a local one
// instead.
class StatsStoreTest : public AggTest {
protected:
    boost::shared_ptr<ProtoStoreFactoryImpl> factory_ = boost::make_shared<ProtoStoreFactoryImpl>();
};

// The constructor takes target type, parent id, parent type, while the key prints them in reverse:
// ("FirewallRule", "DFW", "Layer3") gives "Layer3:DFW:FirewallRule". Empty parents keep their
// colons, hence "::Port". The statistics-type form has only two parts, the number and the parent.
TEST_F(StatsStoreTest, MetaDataKeys) {
    EXPECT_EQ(TargetMetaData("Port", "", "").GetKey(), "::Port");
    EXPECT_EQ(TargetMetaData("FirewallRule", "DFW", "Layer3").GetKey(), "Layer3:DFW:FirewallRule");
    EXPECT_EQ(TargetMetaDataNew(7, "D").GetKey(), "7:D");
    EXPECT_EQ(TargetMetaDataNew(0, "").GetKey(), "0:");
    EXPECT_EQ(TargetMetaDataNew(-5, "x").GetKey(), "-5:x");

    // Both hashes must equal std::hash of the key text, however they build it, so a change to the
    // key format has to be made in GetKey and in the hash together.
    TargetMetaDataHash hash;
    TargetMetaDataEq eq;
    const std::hash<std::string> text;
    EXPECT_EQ(hash(TargetMetaData("T", "R", "P")), text("P:R:T"));
    EXPECT_EQ(hash(TargetMetaData("Port", "", "")), text("::Port"));
    // A key longer than the room the hash builds it in on the stack.
    const std::string longType(300, 't');
    EXPECT_EQ(hash(TargetMetaData(longType, "R", "P")), text("P:R:" + longType));
    TargetMetaDataHashNew hashNew;
    // The smallest int has the longest decimal text, 11 characters with its sign. It is written as
    // a subtraction because 2147483648 does not fit an int literal.
    EXPECT_EQ(hashNew(TargetMetaDataNew(-2147483647 - 1, "x")), text("-2147483648:x"));
    EXPECT_EQ(hashNew(TargetMetaDataNew(0, "")), text("0:"));
    EXPECT_EQ(hashNew(TargetMetaDataNew(7, longType)), text("7:" + longType));
    EXPECT_TRUE(eq(TargetMetaData("T", "R", "P"), TargetMetaData("T", "R", "P")));
    // The key text alone would confuse these two; equality compares the fields.
    EXPECT_FALSE(eq(TargetMetaData("c", "a:b", "x"), TargetMetaData("c", "a", "x:b")));
    EXPECT_TRUE(TargetMetaDataEqNew()(TargetMetaDataNew(3, "p"), TargetMetaDataNew(3, "p")));
    EXPECT_FALSE(TargetMetaDataEqNew()(TargetMetaDataNew(3, "p"), TargetMetaDataNew(4, "p")));
}

// An invalid combination makes the constructor throw, so no half-filled metadata object can exist.
// The same failure is also logged as QEN10044, and both effects are checked.
TEST_F(StatsStoreTest, MetaDataRejections) {
    // The logged text and the exception text are separate columns because they differ for an empty
    // target type: "should not be empty" in the log, "field cant be empty" in the exception.
    struct Case {
        const char* targetType;
        const char* parentId;
        const char* parentType;
        const char* record;
        const char* message;
    } cases[] = {
        {"T", "", "P", "ParentType and ParentId should both be,           empty or both should be non-empty",
         "ParentType and ParentId should both be,           empty or both should be non-empty"},
        {"T", "R", "", "ParentType and ParentId should both be,           empty or both should be non-empty",
         "ParentType and ParentId should both be,           empty or both should be non-empty"},
        {"", "", "", "TargetType should not be empty", "TargetType field cant be empty"},
    };
    for (const Case& c : cases) {
        // The first two rows expect the same record, so without clearing, the second would pass on
        // the record left by the first.
        capture_.Clear();
        try {
            TargetMetaData meta(c.targetType, c.parentId, c.parentType);
            // Reached only if the constructor returned. Without this line a constructor that
            // stopped throwing would skip the checks in the handler unnoticed.
            ADD_FAILURE() << "no exception for " << c.targetType << "/" << c.parentId << "/" << c.parentType;
        } catch (const pyr::Exception& e) {
            EXPECT_EQ(e.message, c.message);
            EXPECT_EQ(e.code, 0);
        }
        EXPECT_TRUE(HasRecord("ERROR", "QEN10044", c.record)) << c.record;
    }
    // For the statistics-type form, -1 is the refused value. It is not a test of the sign, since
    // MetaDataKeys builds keys from -5 and 0.
    try {
        TargetMetaDataNew meta(-1, "p");
        ADD_FAILURE() << "no exception for statistics type -1";
    } catch (const pyr::Exception& e) {
        EXPECT_EQ(e.message, "StatType field cant be empty");
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_TRUE(HasRecord("ERROR", "QEN10044", "StatType should not be empty"));
}

// A repeated request with equal arguments must return the same store object, because callers add
// to a target in several calls. Changing the target id or the parents gives a different store.
TEST_F(StatsStoreTest, TargetStoresAreFoundAgainAndGrouped) {
    auto a = factory_->GetTargetStatsStore("t1", "Port", "R", "P");
    auto again = factory_->GetTargetStatsStore("t1", "Port", "R", "P");
    auto b = factory_->GetTargetStatsStore("t2", "Port", "R", "P");
    auto other = factory_->GetTargetStatsStore("t1", "Port", "", "");
    ASSERT_TRUE(a && b && other);
    // Compares the pointers, not the contents: two separate empty stores would fail here.
    EXPECT_EQ(a, again);
    EXPECT_NE(a, b);
    EXPECT_NE(a, other);
    // Four requests leave two groups: "P:R:Port" with t1 and t2, and "::Port" with its own t1. The
    // repeated request for t1 adds neither a group nor a target.
    ASSERT_EQ(factory_->GetTypeStatsColl()->size(), 2u);
    EXPECT_EQ(factory_->GetTypeStatsColl()->at(TargetMetaData("Port", "R", "P"))->size(), 2u);

    // This overload takes the statistics type first, then the target id and the parent. Type 0 is
    // valid, and so is an empty parent.
    auto n1 = factory_->GetTargetStatsStore(0, "t1", "D");
    auto n2 = factory_->GetTargetStatsStore(0, "t1", "D");
    auto n3 = factory_->GetTargetStatsStore(0, "t1", "");
    ASSERT_TRUE(n1 && n3);
    EXPECT_EQ(n1, n2);
    EXPECT_NE(n1, n3);
    // The target id "t1" is the same in both, but the two forms keep separate collections, so they
    // never share a store.
    EXPECT_NE(n1, a);
    // Two groups, with keys "0:D" and "0:"; the second request for "0:D" reused the first.
    EXPECT_EQ(factory_->GetTypeStatsCollNew()->size(), 2u);
}

// The factory reports bad arguments by a null store and a log record. This differs from the
// metadata constructor, which throws for the same mistakes, so callers of the factory have to test
// the pointer.
TEST_F(StatsStoreTest, BadTargetArgumentsGiveNull) {
    struct Case {
        const char* targetId;
        const char* targetType;
        const char* parentId;
        const char* parentType;
        const char* text;
    } cases[] = {
        {"", "Port", "", "", "Input targetId/targetType is empty"},
        {"t", "", "", "", "Input targetId/targetType is empty"},
        {"t", "Port", "", "P", "ParentType and ParentId either both should be empty or both should be non-empty"},
        {"t", "Port", "R", "", "ParentType and ParentId either both should be empty or both should be non-empty"},
    };
    for (const Case& c : cases) {
        capture_.Clear();
        EXPECT_FALSE(factory_->GetTargetStatsStore(c.targetId, c.targetType, c.parentId, c.parentType));
        EXPECT_TRUE(HasRecord("ERROR", "QEN10044", c.text)) << c.text;
    }
    // The pair {0, ""} fails because of its empty target id, not because of type 0. The record is
    // the same for both causes.
    for (auto [statType, targetId] : {std::pair<int, const char*>{-1, "t"}, {0, ""}}) {
        capture_.Clear();
        EXPECT_FALSE(factory_->GetTargetStatsStore(statType, targetId, "D"));
        EXPECT_TRUE(HasRecord("ERROR", "QEN10044", "Input targetId/statType is empty"));
    }
    // Refused calls must not leave an empty group behind, so the arguments have to be checked
    // before a group is inserted.
    EXPECT_TRUE(factory_->GetTypeStatsColl()->empty());
    EXPECT_TRUE(factory_->GetTypeStatsCollNew()->empty());
}

// Follows one store through insert, duplicate and accumulate. Without accumulation a second value
// for a name is refused with -3001 and the first one stays; with it the values add up, 5 + 7 = 12.
TEST_F(StatsStoreTest, NamedStatistics) {
    TargetStatsMap store;
    EXPECT_EQ(store.AddStat("rx", 5, false), 0);
    EXPECT_EQ(store.AddStat("rx", 7, false), -3001);
    // The record names the value already stored, 5, not the refused 7.
    EXPECT_TRUE(HasRecord("ERROR", "QEN10069", "Statistic rx already inserted with value 5"));
    EXPECT_EQ(store.GetNamedStats()->at("rx"), 5);
    EXPECT_EQ(store.AddStat("rx", 7, true), 0);
    EXPECT_EQ(store.GetNamedStats()->at("rx"), 12);
    EXPECT_EQ(store.AddStat("tx", -3, true), 0);  // accumulating into nothing inserts
    EXPECT_EQ(store.GetNamedStats()->at("tx"), -3);
    // An empty name is refused with -3000 before anything is stored, so the size below is still 2,
    // for "rx" and "tx".
    EXPECT_EQ(store.AddStat("", 1, false), -3000);
    EXPECT_TRUE(HasRecord("ERROR", "QEN10044", "Stat Key cannot be empty"));
    EXPECT_EQ(store.GetNamedStats()->size(), 2u);
}

// Indexed statistics are stored by position, and -1 stands for a position without a value. Each
// case runs its steps on one store, so a step starts from what the previous one left.
TEST_F(StatsStoreTest, IndexedStatistics) {
    // The stored vector is given for failing steps too, because a refused call must leave the old
    // values as they were.
    struct Step {
        Values input;
        bool accumulate;
        int result;
        Values stored;
    };
    // In the first case {2, 5, -1} is added to {1, -1, 3}. Position 0 becomes 1 + 2 = 3, position
    // 1 was a gap and takes 5, and position 2 keeps 3 because the input has a gap there. Treating
    // -1 as a number would give {3, 4, 2}. The following {1, 1} has two positions against three
    // and is refused with -3008.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"accumulate fills gaps and adds",
         {{{1, -1, 3}, false, 0, {1, -1, 3}}, {{2, 5, -1}, true, 0, {3, 5, 3}}, {{1, 1}, true, -3008, {3, 5, 3}}}},
        {"replace ignores length", {{{1, 2, 3}, false, 0, {1, 2, 3}}, {{9, 9}, false, 0, {9, 9}}}},
        {"accumulate into nothing copies", {{{4, -1}, true, 0, {4, -1}}, {{-1, -1}, true, 0, {4, -1}}}},
        {"empty input", {{{}, false, -3008, {}}, {{}, true, -3008, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TargetStatsMap store;
        for (const Step& step : c.steps) {
            EXPECT_EQ(store.AddStats(step.input, step.accumulate), step.result);
            EXPECT_EQ(*store.GetIndexedStats(), step.stored);
        }
    }
    // The loop does not clear the capture, so these two checks look at the records of the whole
    // table. They say that both causes of -3008 are logged, each with its own text.
    EXPECT_TRUE(HasRecord("ERROR", "QEN10044", "input vector size is not equal to the existing vector size"));
    EXPECT_TRUE(HasRecord("ERROR", "QEN10044", "Cannot add empty stats vector"));
}

// A repeated code returns 5001, which is positive: the code is ignored with a warning and the
// count stays at 1. Callers that treat only negative results as failures will accept it.
TEST_F(StatsStoreTest, ErrorCodesOfATarget) {
    TargetStatsMap store;
    EXPECT_EQ(store.AddError(-1005), 0);
    EXPECT_EQ(store.AddError(-1005), 5001);
    EXPECT_TRUE(HasRecord("WARNING", "", "Error code -1005 is already inserted, ignoring it"));
    EXPECT_EQ(store.ErrorCount(), 1u);
    EXPECT_EQ(store.AddError(42), 0);  // no range test at this level
    EXPECT_EQ(store.ErrorCount(), 2u);
    // Clearing removes the codes themselves, not just the count.
    store.ClearErrors();
    EXPECT_EQ(store.ErrorCount(), 0u);
}

// Each level takes its own range and every code at or below -5000.
TEST_F(StatsStoreTest, ErrorCodeRangesPerLevel) {
    auto errors = factory_->GetErrorStore();
    ASSERT_TRUE(errors);
    // One row per adder, with two for AddTargetError because it has two overloads. The suffix
    // column exists because the messages end differently: the target level adds a phrase, two
    // levels end in a blank and one in nothing.
    struct Level {
        const char* name;
        const char* range;
        const char* suffix;
        std::vector<int> accepted;
        std::vector<int> rejected;
        // Hides the different parameter lists of the adders, so one loop can feed codes to each of
        // them. The lambdas hold references to the local error store and must not outlive this
        // test.
        std::function<int(int)> add;
    } levels[] = {
        {"AddTargetError",
         "[-1000, -1999]",
         " and is not a custom error code.",
         {-1000, -1999, -1500, -5000, -123456},
         {-999, -2000, -4999, 0, 1},
         [&](int code) { return errors->AddTargetError("t", "Port", "R", "P", code); }},
        {"AddTargetError",
         "[-1000, -1999]",
         " and is not a custom error code.",
         {-1000, -1999, -5000, -99999},
         {-999, -2000, -4999, 5001},
         [&](int code) { return errors->AddTargetError(3, "t", "D", code); }},
        {"AddTargetTypeError",
         "[-2000, -2999]",
         "",
         {-2000, -2999, -5000, -7000},
         {-1500, -1999, -3000, -4999, 0},
         [&](int code) { return errors->AddTargetTypeError("Other", "R", "P", code); }},
        {"AddParentIdError",
         "[-3000, -3999]",
         " ",
         {-3000, -3999, -5000},
         {-2999, -4000, -4999, 0},
         [&](int code) { return errors->AddParentIdError("R9", "P", code); }},
        {"AddParentTypeError",
         "[-4000, -4999]",
         " ",
         {-4000, -4999, -5000, -6000},
         {-3999, -1000, 0, 100},
         [&](int code) { return errors->AddParentTypeError("P9", code); }},
    };
    // The rows share one error store, so marks made by earlier rows are still there for later
    // ones. The level rows use other identifiers ("Other", "R9", "P9") than the target rows, which
    // keeps those marks away from the targets written here.
    for (const Level& level : levels) {
        SCOPED_TRACE(level.name);
        // Both ends of each range belong to it, so the tables hold the ends themselves and, among
        // the rejected codes, their outer neighbours. -4999 and -5000 do the same for the custom
        // codes.
        for (int code : level.accepted) {
            EXPECT_EQ(level.add(code), 0) << code;
        }
        for (int code : level.rejected) {
            capture_.Clear();
            // The result for a code out of range is -3007 at each level; only the text tells the
            // levels apart.
            EXPECT_EQ(level.add(code), -3007) << code;
            // For AddParentTypeError and code 100 this builds "[AddParentTypeError]: Error code
            // 100 out of valid range [-4000, -4999] " with the blank at the end.
            std::string text = "[" + std::string(level.name) + "]: Error code " + std::to_string(code) +
                               " out of valid range " + level.range + level.suffix;
            EXPECT_TRUE(HasRecord("ERROR", "QEN10043", text)) << text;
        }
    }
}

// Target errors are kept in the same store object that holds the target's statistics. The test
// therefore writes through the error store and reads through the factory.
TEST_F(StatsStoreTest, TargetErrorsLandInTheTargetStore) {
    auto errors = factory_->GetErrorStore();
    EXPECT_EQ(errors->AddTargetError("t", "Port", "R", "P", -1003), 0);
    EXPECT_EQ(errors->AddTargetError("t", "Port", "R", "P", -1001), 0);
    EXPECT_EQ(errors->AddTargetError("t", "Port", "R", "P", -1001), 5001);
    EXPECT_EQ(errors->AddTargetError(2, "n", "D", -5002), 0);
    // Asking again with the same identifiers returns the store that AddTargetError filled. The
    // cast reaches the concrete class, whose GetErrorCodes shows the codes.
    auto store = boost::dynamic_pointer_cast<TargetStatsMap>(factory_->GetTargetStatsStore("t", "Port", "R", "P"));
    ASSERT_TRUE(store);
    // The codes are a set, so -1001 appears once although it was added twice, and the order of
    // insertion does not matter.
    EXPECT_EQ(*store->GetErrorCodes(), (std::set<int>{-1003, -1001}));
    auto statStore = boost::dynamic_pointer_cast<TargetStatsMap>(factory_->GetTargetStatsStore(2, "n", "D"));
    EXPECT_EQ(*statStore->GetErrorCodes(), std::set<int>{-5002});
    // The text in brackets is the group key followed by the target id: "P:R:Port" and "t" here,
    // "2:D" and "n" in the next record.
    EXPECT_TRUE(HasRecord("INFO", "", "[AddTargetError]: Adding target error [-1003] for [P:R:Port:t]"));
    EXPECT_TRUE(HasRecord("INFO", "", "[AddTargetError]: Adding target error [-5002] for [2:D:n]"));

    // The code -1001 is in range, so -1006 comes from the empty target id: the factory gave no
    // store to write to.
    EXPECT_EQ(errors->AddTargetError("", "Port", "", "", -1001), -1006);
    EXPECT_TRUE(HasRecord("ERROR", "QEN10044", "[AddTargetError]: Getting Target store failed, check arguments"));
    EXPECT_EQ(errors->AddTargetError(-1, "n", "D", -1001), -1006);
    // A rejected code creates no store.
    EXPECT_EQ(errors->AddTargetError("fresh", "Fresh", "", "", -999), -3007);
    // Looks for the group itself. The range has to be tested before the store is requested, or
    // each bad code would leave an empty target behind that later appears in the collection.
    EXPECT_EQ(factory_->GetTypeStatsColl()->count(TargetMetaData("Fresh", "", "")), 0u);
}

// The level adders check their identifiers themselves and return -1006. The codes in the table are
// valid for their levels, so only the identifiers can cause the refusal.
TEST_F(StatsStoreTest, LevelAddersRejectIdentifiers) {
    auto errors = factory_->GetErrorStore();
    // The callables capture the error store by reference and run in the loop below, after the
    // capture has been cleared.
    struct Case {
        std::function<int()> add;
        const char* text;
    } cases[] = {
        {[&] { return errors->AddTargetTypeError("", "", "", -2001); },
         "[AddTargetTypeError]: Input targetType is empty"},
        {[&] { return errors->AddTargetTypeError("T", "R", "", -2001); },
         "[AddTargetTypeError]: ParentType and ParentId either both should beempty or both should be non-empty"},
        {[&] { return errors->AddTargetTypeError("T", "", "P", -2001); },
         "[AddTargetTypeError]: ParentType and ParentId either both should beempty or both should be non-empty"},
        {[&] { return errors->AddParentIdError("", "P", -3001); },
         "[AddParentIdError]: ParentType or ParentId is empty"},
        {[&] { return errors->AddParentIdError("R", "", -3001); },
         "[AddParentIdError]: ParentType or ParentId is empty"},
        {[&] { return errors->AddParentTypeError("", -4001); }, "[AddParentTypeError]: ParentType is empty"},
    };
    for (const Case& c : cases) {
        capture_.Clear();
        EXPECT_EQ(c.add(), -1006) << c.text;
        EXPECT_TRUE(HasRecord("ERROR", "QEN10044", c.text)) << c.text;
    }
    // The identifiers are checked before the code.
    EXPECT_EQ(errors->AddParentTypeError("", 7), -1006);
    // None of the refused calls may leave a mark, since a mark would block later targets.
    auto impl = boost::dynamic_pointer_cast<ErrorStoreImpl>(errors);
    EXPECT_TRUE(impl->GetLevelErrors()->empty());
}

// A mark at one level refuses exactly the targets below it, in the target-type form only.
TEST_F(StatsStoreTest, MarksForError) {
    // A target to ask for after the mark was set, and whether it must be refused. Each list has
    // targets under the mark and near misses that differ in one part or have no parents.
    struct Probe {
        const char* targetType;
        const char* parentId;
        const char* parentType;
        bool refused;
    };
    // For the parent type "P", targets under R and R2 are refused alike, while parent type "Q" and
    // targets without parents pass. A parent id mark needs both "R" and "P" to match. A target
    // type mark needs the complete key, so "Port" without parents and "Port" under R and P are
    // marked separately.
    struct Case {
        const char* name;
        std::function<int(IErrorStore&)> mark;
        const char* level;
        std::vector<Probe> probes;
    } cases[] = {
        {"parent type",
         [](IErrorStore& e) { return e.AddParentTypeError("P", -4001); },
         "parent type",
         {{"Port", "R", "P", true}, {"Lif", "R2", "P", true}, {"Port", "R", "Q", false}, {"Port", "", "", false}}},
        {"parent id",
         [](IErrorStore& e) { return e.AddParentIdError("R", "P", -3001); },
         "parent Id",
         {{"Port", "R", "P", true}, {"Lif", "R", "P", true}, {"Port", "R2", "P", false}, {"Port", "R", "Q", false}}},
        {"target type",
         [](IErrorStore& e) { return e.AddTargetTypeError("Port", "R", "P", -5003); },
         "target type",
         {{"Port", "R", "P", true}, {"Lif", "R", "P", false}, {"Port", "", "", false}}},
        {"target type without parents",
         [](IErrorStore& e) { return e.AddTargetTypeError("Port", "", "", -2001); },
         "target type",
         {{"Port", "", "", true}, {"Port", "R", "P", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Marks persist in the error store, so each case needs a new factory; the mark on "P"
        // would otherwise refuse targets that later cases expect to get.
        auto factory = boost::make_shared<ProtoStoreFactoryImpl>();
        auto errors = factory->GetErrorStore();
        auto impl = boost::dynamic_pointer_cast<ErrorStoreImpl>(errors);
        ASSERT_EQ(c.mark(*errors), 0);
        for (const Probe& p : c.probes) {
            capture_.Clear();
            TargetMetaData meta(p.targetType, p.parentId, p.parentType);
            EXPECT_EQ(impl->IsMarkedForError(meta), p.refused) << meta.GetKey();
            // The factory must come to the same answer as IsMarkedForError: a null store exactly
            // where the mark applies.
            EXPECT_EQ(!factory->GetTargetStatsStore("t", p.targetType, p.parentId, p.parentType), p.refused);
            if (p.refused) {
                EXPECT_TRUE(HasRecord(
                    "DEBUG", "",
                    "[IsMarkedForError]: Target [" + meta.GetKey() + "] marked for error at " + c.level + " level"));
                EXPECT_TRUE(HasRecord("FATAL", "QEN10025",
                                      "Target [" + meta.GetKey() +
                                          "] or its parenttype/parentId/targetType was marked for error before, "
                                          "stats cannot be added. Returning Null store"));
                // Once marked, a target cannot take errors of its own either. AddTargetError gets
                // no store from the factory and returns -1006, although -1001 is a valid target
                // code.
                EXPECT_EQ(errors->AddTargetError("t", p.targetType, p.parentId, p.parentType, -1001), -1006);
            }
        }
        // The statistics-type form has no marking check.
        EXPECT_TRUE(factory->GetTargetStatsStore(0, "t", "P"));
        // Here the parent text equals the marked parent id "R", and the store is still created.
        EXPECT_TRUE(factory->GetTargetStatsStore(0, "t", "R"));
    }
}

// Tries to make the two key forms collide by using "0:D", the key of a statistics type, as an
// identifier in marks of the target-type form.
TEST_F(StatsStoreTest, MarkingAStatisticsTypeKey) {
    auto errors = boost::dynamic_pointer_cast<ErrorStoreImpl>(factory_->GetErrorStore());
    EXPECT_FALSE(errors->IsMarkedForError(TargetMetaDataNew(0, "D")));
    EXPECT_TRUE(HasRecord("DEBUG", "", "[IsMarkedForError]: Target [0:D] was not marked for error at any level"));
    // Only a target-type key of the same text matches the statistics-type key.
    ASSERT_EQ(errors->AddTargetTypeError("0:D", "", "", -2001), 0);
    // The mark was set for target type "0:D" without parents, whose key is "::0:D", so the leading
    // colons keep it apart from "0:D".
    EXPECT_FALSE(errors->IsMarkedForError(TargetMetaDataNew(0, "D")));
    EXPECT_EQ(errors->AddParentTypeError("0:D", -4001), 0);  // key "0:D::"
    EXPECT_FALSE(errors->IsMarkedForError(TargetMetaDataNew(0, "D")));
}

// The error store does not keep its factory alive. A caller may hold it longer, but adding target
// errors then fails in an orderly way instead of reaching a destroyed factory.
TEST_F(StatsStoreTest, ErrorStoreKeptPastItsFactory) {
    boost::shared_ptr<IErrorStore> errors;
    {
        // The factory lives only in this block, and its pointer is released at the closing brace
        // while the error store stays held outside.
        auto factory = boost::make_shared<ProtoStoreFactoryImpl>();
        errors = factory->GetErrorStore();
        EXPECT_EQ(errors->AddTargetError("t", "Port", "", "", -1001), 0);
    }
    // The same call returned 0 above. With a living factory the repeated code would give 5001, so
    // -1006 shows that the target store could no longer be obtained.
    EXPECT_EQ(errors->AddTargetError("t", "Port", "", "", -1001), -1006);
    EXPECT_EQ(errors->AddTargetError(0, "t", "", -1001), -1006);
    EXPECT_EQ(errors->AddParentTypeError("P", -4001), 0);  // level marks need no factory
}

}  // namespace
}  // namespace aggtest
