/*
 * Fills a ProtoStoreFactoryImpl through its target stores, encodes it into a protobuf response and
 * checks what was written. Encode returns the response as wire structs whose optional fields tell
 * an absent field from a set one, so the tests can assert what is left out as well as what is
 * sent. Two tests put a foreign store or a null collection straight into the collection map to
 * show that a bad entry costs only itself. The last two cover the string id helpers and the
 * declared positions of schema fields.
 */
#include <boost/make_shared.hpp>

#include "AggTestSupport.h"
#include "aggsvc/AggSvcUtils.h"
#include "aggsvc/ProtoStoreFactoryImpl.h"
#include "aggsvc/TargetStatsMap.h"

namespace aggtest {
namespace {

using quorin::pyr::agg_service::messaging::StatsResponseMsg;

class ProtoStoreEncoderTest : public AggTest {
protected:
    boost::shared_ptr<ProtoStoreFactoryImpl> store_ = boost::make_shared<ProtoStoreFactoryImpl>();
};

TEST_F(ProtoStoreEncoderTest, OneNamedCounter) {
    ASSERT_EQ(store_->GetTargetStatsStore("t1", "Port", "", "")->AddStat("rx", 5, false), 0);
    // The encoder stamps the time itself, so the test can only bracket it between two clock
    // readings.
    uint64_t before = GetCurrentTimeMs();
    wire::Response r = Encode(*store_);
    uint64_t after = GetCurrentTimeMs();

    ASSERT_TRUE(r.timeMs);
    EXPECT_GE(static_cast<uint64_t>(*r.timeMs), before);
    EXPECT_LE(static_cast<uint64_t>(*r.timeMs), after);
    ASSERT_EQ(r.collections.size(), 1u);
    const wire::Collection& c = r.collections[0];
    EXPECT_EQ(c.targetType, "Port");
    // An empty parent type or id is left out of the message instead of being sent as an empty
    // string, and a target with a string type has no stat type.
    EXPECT_FALSE(c.parentType);
    EXPECT_FALSE(c.parentId);
    EXPECT_FALSE(c.statType);
    ASSERT_EQ(c.targets.size(), 1u);
    EXPECT_EQ(c.targets[0].id, "t1");
    ASSERT_EQ(c.targets[0].counters.size(), 1u);
    const wire::Counter& counter = c.targets[0].counters[0];
    EXPECT_EQ(counter.name, "rx");
    // A named counter travels as a double in value, so the integer 5 arrives as 5.0 with the
    // integer value and index unset.
    EXPECT_EQ(counter.value, 5.0);
    EXPECT_FALSE(counter.intValue);
    EXPECT_FALSE(counter.index);
    EXPECT_TRUE(c.targets[0].errors.empty());
}

TEST_F(ProtoStoreEncoderTest, IndexedBeforeNamedAndErrorsAscending) {
    auto target = store_->GetTargetStatsStore("t1", "Lif", "R", "Router");
    // Added first but expected last: the encoder writes the indexed counters ahead of the named
    // ones.
    ASSERT_EQ(target->AddStat("drops", -4, false), 0);
    ASSERT_EQ(target->AddStats({10, -1, 7}, false), 0);
    ASSERT_EQ(target->AddError(-1001), 0);
    ASSERT_EQ(target->AddError(-1003), 0);
    wire::Response r = Encode(*store_);

    ASSERT_EQ(r.collections.size(), 1u);
    const wire::Collection& c = r.collections[0];
    EXPECT_EQ(c.parentType, "Router");
    EXPECT_EQ(c.parentId, "R");
    EXPECT_EQ(c.targetType, "Lif");
    ASSERT_EQ(c.targets.size(), 1u);
    const auto& counters = c.targets[0].counters;
    ASSERT_EQ(counters.size(), 4u);
    // Each pair is value and index. The index is the position in the list given to AddStats, so
    // {10, -1, 7} becomes 10 at 0, -1 at 1 and 7 at 2; the negative entry is sent like the others.
    const int64_t expected[][2] = {{10, 0}, {-1, 1}, {7, 2}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(counters[i].intValue, expected[i][0]) << i;
        EXPECT_EQ(counters[i].index, expected[i][1]) << i;
        EXPECT_FALSE(counters[i].name);
        EXPECT_FALSE(counters[i].value);
    }
    EXPECT_EQ(counters[3].name, "drops");
    EXPECT_EQ(counters[3].value, -4.0);
    EXPECT_EQ(c.targets[0].errors, (std::vector<int32_t>{-1003, -1001}));
}

TEST_F(ProtoStoreEncoderTest, CollectionsOfBothKinds) {
    // Targets a and b have the same stat type and parent, so they share one collection. With type
    // 4 and the Port target that makes three; the parent type error adds none.
    store_->GetTargetStatsStore(0, "a", "D")->AddStats({1}, false);
    store_->GetTargetStatsStore(0, "b", "D")->AddStats({2}, false);
    store_->GetTargetStatsStore(4, "c", "")->AddStats({3}, false);
    store_->GetTargetStatsStore("p", "Port", "", "");  // a target with nothing in it is still written
    store_->GetErrorStore()->AddParentTypeError("Elsewhere", -4001);
    wire::Response r = Encode(*store_);

    ASSERT_EQ(r.collections.size(), 3u);
    // Looked up by type, so the test doesn't depend on the order of the collections.
    const wire::Collection* withParent = r.ByStatType(0);
    ASSERT_TRUE(withParent);
    EXPECT_EQ(withParent->parentId, "D");
    EXPECT_FALSE(withParent->targetType);
    EXPECT_FALSE(withParent->parentType);
    ASSERT_EQ(withParent->targets.size(), 2u);
    ASSERT_TRUE(withParent->Find("a") && withParent->Find("b"));
    EXPECT_EQ(withParent->Find("b")->counters.at(0).intValue, 2);

    const wire::Collection* noParent = r.ByStatType(4);
    ASSERT_TRUE(noParent);
    EXPECT_FALSE(noParent->parentId);
    EXPECT_FALSE(noParent->targetType);

    const wire::Collection* ports = r.ByTargetType("Port");
    ASSERT_TRUE(ports);
    ASSERT_EQ(ports->targets.size(), 1u);
    EXPECT_EQ(ports->targets[0].id, "p");
    EXPECT_TRUE(ports->targets[0].counters.empty());
    EXPECT_TRUE(ports->targets[0].errors.empty());
    EXPECT_FALSE(ports->statType);
}

TEST_F(ProtoStoreEncoderTest, EmptyStoreGivesOnlyTheTime) {
    wire::Response r = Encode(*store_);
    EXPECT_TRUE(r.collections.empty());
    EXPECT_TRUE(r.timeMs);
}

TEST_F(ProtoStoreEncoderTest, RefusesNullArguments) {
    EXPECT_FALSE(store_->EncodeResponse(nullptr));
    EXPECT_TRUE(HasRecord("ERROR", "QEN10044", "StatsResponseMsg out ptr is Null"));

    // Owns the collection that add_target_type_stats returns, so it must live through the call
    // below.
    StatsResponseMsg msg;
    EXPECT_FALSE(store_->EncodeTarget(nullptr, msg.add_target_type_stats()));
    EXPECT_FALSE(store_->EncodeTargetStats(boost::make_shared<TargetStatsMap>(), nullptr));
    EXPECT_EQ(Records("ERROR", "QEN10044").size(), 3u);
}

TEST_F(ProtoStoreEncoderTest, ForeignTargetIsDroppedOthersStay) {
    // Creates the Port collection, without which at() on the next line would throw. The foreign
    // store then sits beside good in that same collection.
    store_->GetTargetStatsStore("good", "Port", "", "")->AddStat("rx", 1, false);
    (*store_->GetTypeStatsColl()->at(TargetMetaData("Port", "", "")))["bad"] = boost::make_shared<ForeignStore>();
    wire::Response r = Encode(*store_);

    ASSERT_EQ(r.collections.size(), 1u);
    ASSERT_EQ(r.collections[0].targets.size(), 1u);
    EXPECT_EQ(r.collections[0].targets[0].id, "good");
    EXPECT_TRUE(HasRecord("ERROR", "QEN10044", "Unable to get child class ptr for cur TargetMap"));
    EXPECT_TRUE(HasRecord("ERROR", "QEN10017", "Encoding Proto Response target [bad] failed."));
}

TEST_F(ProtoStoreEncoderTest, NullCollectionIsDroppedOthersStay) {
    store_->GetTargetStatsStore(1, "n", "D")->AddStats({5}, false);
    // The record prints the key in reverse, as parent type, parent id and target type, so Port, R,
    // P shows up as P:R:Port.
    store_->GetTypeStatsColl()->emplace(TargetMetaData("Port", "R", "P"), TargetStatsCollPtr());
    wire::Response r = Encode(*store_);

    ASSERT_EQ(r.collections.size(), 1u);
    EXPECT_EQ(r.collections[0].statType, 1);
    EXPECT_TRUE(HasRecord("ERROR", "QEN10017", "Encoding for targets of type [P:R:Port] failed."));
}

TEST_F(ProtoStoreEncoderTest, StringIdHelpers) {
    quorin::pyr::agg_service::messaging::UuidOrStringIdMsg id;
    EXPECT_EQ(GetStringId(id), "");
    // An empty id is refused and the field stays unset. has_string_id is asked because GetStringId
    // returns an empty string for an unset field too.
    SetStringId("", &id);
    EXPECT_FALSE(id.has_string_id());
    EXPECT_TRUE(HasRecord("ERROR", "QEN10044", "Empty string id"));
    SetStringId("x", nullptr);
    EXPECT_TRUE(HasRecord("ERROR", "QEN10044", "Null UuidOrStringIdMsg ptr"));
    SetStringId("abc", &id);
    EXPECT_EQ(GetStringId(id), "abc");
}

// The encoding time is the third field the schema declares, and the positions the peers rely on hold.
TEST_F(ProtoStoreEncoderTest, SchemaPositions) {
    using namespace quorin::pyr::agg_service::messaging;
    // The index is the zero-based place in declaration order, not the field number, so 2 is the
    // third field declared.
    struct Case {
        const google::protobuf::Descriptor* message;
        int index;
        const char* name;
    } cases[] = {
        {StatsResponseMsg::descriptor(), 2, "timestamp_ms"}, {TargetTypeStatsMsg::descriptor(), 0, "parent_type"},
        {TargetTypeStatsMsg::descriptor(), 1, "parent_id"},  {TargetTypeStatsMsg::descriptor(), 2, "target_type"},
        {TargetTypeStatsMsg::descriptor(), 5, "stat_type"},  {TargetStatsMsg::descriptor(), 0, "target_id"},
        {CounterValueMsg::descriptor(), 0, "name"},          {CounterValueMsg::descriptor(), 1, "value"},
        {CounterValueMsg::descriptor(), 2, "int_value"},     {CounterValueMsg::descriptor(), 3, "index"},
        {UuidOrStringIdMsg::descriptor(), 0, "string_id"},
    };
    for (const Case& c : cases) {
        // field() must not be given an index past the last field, so a message with too few fields
        // ends the test here.
        ASSERT_GT(c.message->field_count(), c.index);
        EXPECT_EQ(c.message->field(c.index)->name(), c.name) << c.message->name();
    }
}

}  // namespace
}  // namespace aggtest
