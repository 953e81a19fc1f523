#include "AggTestSupport.h"
#include "aggsvc/ProtoStoreFactoryImpl.h"
#include "aggsvc/VerticalAdapter.h"
#include "platform/vig/VigPmClientControl.h"
#include "proto/agg_service_status.pb.h"
#include "proto/agg_stats.pb.h"

namespace msg = quorin::pyr::agg_service::messaging;

// The adapter's serialisation, made to fail for one marked message.
template <>
struct AdapterSerializer<msg::UuidOrStringIdMsg> {
    // An id of "bad" returns false before SerializeToString runs, so out stays untouched; other
    // ids take the normal protobuf path. The specialisation must stand before the adapter is first
    // instantiated for this message type, as C++ does not allow it afterwards.
    static bool Serialize(const msg::UuidOrStringIdMsg& m, std::string* out) {
        return m.string_id() != "bad" && m.SerializeToString(out);
    }
};

namespace aggtest {
namespace {

using quorin::pyr::agg_service::ControlConnStatusesMsg;
using quorin::pyr::agg_service::status::GenericRuntimeStatusUpdateMsg;
using StatusPtr = AggServiceClient::StatusPtr;
using IdAdapter = AggServiceClient::VerticalAdapter<msg::UuidOrStringIdMsg>;
using ControlAdapter = AggServiceClient::VerticalAdapter<ControlConnStatusesMsg>;

boost::shared_ptr<msg::UuidOrStringIdMsg> Id(const char* text) {
    auto m = boost::make_shared<msg::UuidOrStringIdMsg>();
    m->set_string_id(text);
    return m;
}

// The expected payload comes straight from protobuf and not through AdapterSerializer, so the
// tests do not compare the adapter's serialiser with itself.
std::string Bytes(const char* text) { return Id(text)->SerializeAsString(); }

// Each call makes a new, empty message. The tests tell them apart by pointer, so one that must be
// recognised later has to be kept in a variable.
boost::shared_ptr<MetricsAgentMessage> Metrics() { return boost::make_shared<MetricsAgentMessage>(); }

StatusPtr Status(uint64_t timestamp) {
    auto s = boost::make_shared<GenericRuntimeStatusUpdateMsg>();
    s->set_timestamp(timestamp);
    return s;
}

class AdapterTest : public AggTest {
protected:
    void SetUp() override {
        AggTest::SetUp();
        pyr::vig::ResetVigStandIn();
    }
    static std::vector<pyr::vig::VigPmCall> Sends() { return pyr::vig::RecordedVigCalls("SendMetric"); }
};

// With nothing set, the adapter answers in two ways: the optional parts and the comparison report
// false, while the operations that need a callback throw boost::bad_function_call.
TEST_F(AdapterTest, FreshAdapterAnswersWithoutCallbacks) {
    IdAdapter adapter;
    EXPECT_FALSE(adapter.HasMetricsPollHandler());
    EXPECT_FALSE(adapter.InvokeOptionalCallback(1, "x"));
    EXPECT_THROW(adapter.InvokeCallback(1, "x", nullptr), boost::bad_function_call);
    // Both statuses carry timestamp 1 and the answer is still false: without a comparer the
    // contents do not decide.
    EXPECT_FALSE(adapter.CompareRuntimeStatus(Status(1), Status(1)));
    EXPECT_THROW(adapter.GetRuntimeStatus(true), boost::bad_function_call);
    // The entry already in the list shows that the throw leaves the caller's payloads alone. The
    // capture is cleared so that the final check covers RunVerticalCb only, which must log
    // nothing. The exception is caught by hand because its text is checked as well.
    std::vector<std::string> payloads{"kept"};
    capture_.Clear();
    try {
        adapter.RunVerticalCb({}, payloads);
        ADD_FAILURE() << "no exception";
    } catch (const boost::bad_function_call& e) {
        EXPECT_STREQ(e.what(), "call to empty boost::function");
    }
    EXPECT_EQ(payloads, std::vector<std::string>{"kept"});
    EXPECT_TRUE(capture_.Entries().empty());
}

TEST_F(AdapterTest, RunVerticalCbSerialisesWhatIsPresentInOrder) {
    using Answer = std::vector<boost::shared_ptr<msg::UuidOrStringIdMsg>>;
    // The before list goes in as the caller's payloads and must come out equal to after. The two
    // counts are the expected ERROR records: QEN10033 for a null entry, QEN10017 for a message
    // that fails to serialise. In "A null B" three entries give two payloads and one null record;
    // neither kind of bad entry stops those behind it.
    struct Case {
        const char* name;
        Answer answer;
        std::vector<std::string> before;
        std::vector<std::string> after;
        size_t nullRecords;
        size_t serialiseRecords;
    } cases[] = {
        {"empty", {}, {}, {}, 0, 0},
        {"A null B", {Id("A"), nullptr, Id("B")}, {}, {Bytes("A"), Bytes("B")}, 1, 0},
        {"second fails", {Id("A"), Id("bad"), Id("C")}, {}, {Bytes("A"), Bytes("C")}, 0, 1},
        {"kept in front", {Id("A")}, {"old"}, {"old", Bytes("A")}, 0, 0},
        // An empty encoding is a payload, not a null entry.
        {"empty encoding", {boost::make_shared<msg::UuidOrStringIdMsg>()}, {}, {""}, 0, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdAdapter adapter;
        AggServiceClient::PullTargetList seen;
        adapter.SetPullHandler([&](const AggServiceClient::PullTargetList& targets, Answer& out) {
            seen = targets;
            out = c.answer;
        });
        AggServiceClient::PullTargetList targets{boost::make_shared<PullTarget>("t")};
        capture_.Clear();
        adapter.RunVerticalCb(targets, c.before);
        EXPECT_EQ(c.before, c.after);
        EXPECT_EQ(seen, targets);
        EXPECT_EQ(Records("ERROR", "QEN10033").size(), c.nullRecords);
        EXPECT_EQ(Records("ERROR", "QEN10017").size(), c.serialiseRecords);
        // The logged number is the size of the vertical's answer, not of the payloads made from
        // it: "second fails" logs 3 but yields 2. The space at the end belongs to the expected
        // text.
        EXPECT_TRUE(HasRecord(
            "DEBUG", "",
            "[RunVerticalCb] Number of protobufs msgs from vertical " + std::to_string(c.answer.size()) + " "));
        EXPECT_TRUE(HasRecord("TRACE", "", "[RunVerticalCb] End of RunVerticalCb "));
    }
    // The vertical has already handed over one good message when it throws. The exception must
    // reach the caller, and that message must not turn up as a payload.
    IdAdapter failing;
    failing.SetPullHandler([](const AggServiceClient::PullTargetList&, Answer& out) {
        out.push_back(Id("A"));
        throw std::runtime_error("vertical failed");
    });
    std::vector<std::string> payloads;
    EXPECT_THROW(failing.RunVerticalCb({}, payloads), std::runtime_error);
    EXPECT_TRUE(payloads.empty());
}

TEST_F(AdapterTest, InvokeOperationsHandOnTheStoreAndTheCallersList) {
    auto store = boost::make_shared<ProtoStoreFactoryImpl>();
    // Only the test holds the store at this point. Later counts are compared with this one, so a
    // reference left behind in the adapter, even after an exception, would show.
    const long base = store.use_count();
    IdAdapter adapter;
    EXPECT_THROW(adapter.InvokePollHandler(PollStatType::SUMMATION, store), boost::bad_function_call);
    EXPECT_THROW(adapter.InvokeOnDemandHandler({}, store), boost::bad_function_call);
    AggServiceClient::MetricsList metrics{Metrics()};
    EXPECT_THROW(adapter.InvokeMetricsPollHandler(PollStatType::OVERWRITE, {}, store, metrics),
                 boost::bad_function_call);
    // Calls without a handler must leave no extra reference to the store and no change in the
    // caller's metrics.
    EXPECT_EQ(store.use_count(), base);
    EXPECT_EQ(metrics.size(), 1u);

    // The handler keeps its own reference on purpose: the count of base + 1 is that one alone, so
    // the adapter has kept none for itself.
    AggServiceClient::StorePtr kept;
    adapter.SetPollHandler([&](PollStatType, AggServiceClient::StorePtr s) {
        s->GetTargetStatsStore("t", "Port", "", "")->AddStat("rx", 1, false);
        kept = s;
    });
    adapter.InvokePollHandler(PollStatType::SUMMATION, store);
    EXPECT_EQ(store.use_count(), base + 1);
    kept.reset();
    // This handler writes target "u" and then throws. The write is not undone: with "t" from the
    // first handler, the store holds 2 targets of the one type, while the reference count is back
    // at base.
    adapter.SetPollHandler([](PollStatType, AggServiceClient::StorePtr s) {
        s->GetTargetStatsStore("u", "Port", "", "")->AddStat("rx", 1, false);
        throw std::runtime_error("poll failed");
    });
    EXPECT_THROW(adapter.InvokePollHandler(PollStatType::SUMMATION, store), std::runtime_error);
    EXPECT_EQ(store.use_count(), base);
    EXPECT_EQ(store->GetTypeStatsColl()->begin()->second->size(), 2u);  // both writes stay

    // Only the new-form callback set: the first form does not fall back to it.
    const AggServiceClient::TargetContextNewList* seenList = nullptr;
    adapter.SetOnDemandHandlers(
        {}, [&](const AggServiceClient::TargetContextNewList& l, AggServiceClient::StorePtr) { seenList = &l; });
    AggServiceClient::TargetContextNewList list{boost::make_shared<TargetContextNew>("t", 3, "")};
    EXPECT_THROW(adapter.InvokeOnDemandHandler({}, store), boost::bad_function_call);
    adapter.InvokeOnDemandHandlerNew(list, store);
    // Equal addresses show that the handler was given the caller's own list and not a copy.
    EXPECT_EQ(seenList, &list);
    EXPECT_EQ(store.use_count(), base);

    adapter.SetMetricsPollHandler([](PollStatType, const RuntimeStatusOptionsGet& options, AggServiceClient::StorePtr,
                                     AggServiceClient::MetricsList& out) {
        EXPECT_TRUE(options.includeMetrics);
        out.push_back(Metrics());
        out.push_back(Metrics());
    });
    // The list already holds one entry and the handler adds two, so 3 with the old one still in
    // front proves that the adapter appends and does not replace.
    auto old = metrics.front();
    RuntimeStatusOptionsGet options;
    options.includeMetrics = true;
    EXPECT_TRUE(adapter.HasMetricsPollHandler());
    adapter.InvokeMetricsPollHandler(PollStatType::OVERWRITE, options, store, metrics);
    ASSERT_EQ(metrics.size(), 3u);
    EXPECT_EQ(metrics.front(), old);
}

// The getter and its health-agent push, through the wrapper and the health agent's stand-in.
TEST_F(AdapterTest, GetRuntimeStatusPushes) {
    // kNone sets no client at all, which is a different path from a client that is set but
    // disabled; both must suppress the request for metrics and the send.
    enum Wrapper { kNone, kDisabled, kEnabled };
    // Whether the getter is asked for metrics depends on the wrapper alone: "enabled, no push"
    // expects includeMetrics true and 0 sends. A send needs an enabled wrapper, push, and an
    // extended getter that returns a status with metrics, so only "enabled, push" expects 1.
    struct Case {
        const char* name;
        bool plain;
        bool extended;
        Wrapper wrapper;
        bool push;
        bool metrics;
        bool extendedAnswers;
        bool expectStatus;
        bool expectIncludeMetrics;
        size_t expectSends;
    } cases[] = {
        {"plain only, push", true, false, kEnabled, true, true, true, true, false, 0},
        {"both: extended wins, empty", true, true, kEnabled, true, true, false, false, true, 0},
        {"extended, no wrapper", false, true, kNone, true, true, true, true, false, 0},
        {"disabled, push", false, true, kDisabled, true, true, true, true, false, 0},
        {"enabled, no push", false, true, kEnabled, false, true, true, true, true, 0},
        {"enabled, push", false, true, kEnabled, true, true, true, true, true, 1},
        {"enabled, push, no metrics", false, true, kEnabled, true, false, true, true, true, 0},
    };
    auto status = Status(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pyr::vig::ClearRecordedVigCalls();
        ControlAdapter adapter;
        int plainCalls = 0;
        // Stays empty until the extended getter runs, so a getter that was never called cannot
        // pass for one called with includeMetrics false.
        std::optional<bool> include;
        if (c.plain) {
            adapter.SetStatusGetter([&]() {
                ++plainCalls;
                return boost::optional<StatusPtr>(status);
            });
        }
        auto metrics = Metrics();
        if (c.extended) {
            adapter.SetExtendedStatusGetter([&](const RuntimeStatusOptionsGet& options) {
                include = options.includeMetrics;
                if (!c.extendedAnswers) {
                    return boost::optional<RuntimeStatus>();
                }
                return boost::optional<RuntimeStatus>(RuntimeStatus{status, c.metrics ? metrics : nullptr});
            });
        }
        boost::shared_ptr<pyr::AggSvc::VigClientWrapper> wrapper;
        if (c.wrapper != kNone) {
            wrapper = boost::make_shared<pyr::AggSvc::VigClientWrapper>();
            wrapper->SetEnabledForTest(c.wrapper == kEnabled);
            adapter.SetHealthAgentClient(wrapper);
        }
        boost::optional<StatusPtr> result = adapter.GetRuntimeStatus(c.push);
        EXPECT_EQ(result.has_value(), c.expectStatus);
        if (result) {
            EXPECT_EQ(*result, status);  // the vertical's own message, not a copy
        }
        // The plain getter is not a fallback: when both are set it is not called, even in the row
        // where the extended one answers with nothing.
        EXPECT_EQ(plainCalls, c.extended ? 0 : 1);
        if (c.extended) {
            EXPECT_EQ(include, c.expectIncludeMetrics);
        }
        auto sends = Sends();
        ASSERT_EQ(sends.size(), c.expectSends);
        if (!sends.empty()) {
            // The name is "tsdb." followed by the full protobuf name of the adapter's message
            // type, not of the status message that was fetched.
            EXPECT_EQ(sends[0].argument, "tsdb.quorin.pyr.agg_service.ControlConnStatusesMsg");
            EXPECT_EQ(sends[0].metrics, metrics);
        }
    }
}

// A getter can return a filled optional that holds a null pointer, and the adapter must report
// that as no status. In the extended half the wrapper is enabled, push is on and metrics are
// present, yet nothing may be sent, because metrics without a status do not count.
TEST_F(AdapterTest, EmptyStatusPointerCountsAsNoStatus) {
    ControlAdapter plain;
    StatusPtr none;
    plain.SetStatusGetter([none] { return boost::optional<StatusPtr>(none); });
    EXPECT_FALSE(plain.GetRuntimeStatus(false).has_value());
    ControlAdapter extended;
    auto wrapper = boost::make_shared<pyr::AggSvc::VigClientWrapper>();
    wrapper->SetEnabledForTest(true);
    extended.SetHealthAgentClient(wrapper);
    extended.SetExtendedStatusGetter([](const RuntimeStatusOptionsGet&) {
        return boost::optional<RuntimeStatus>(RuntimeStatus{nullptr, Metrics()});
    });
    EXPECT_FALSE(extended.GetRuntimeStatus(true).has_value());
    EXPECT_TRUE(Sends().empty());
}

TEST_F(AdapterTest, CompareRuntimeStatusPushes) {
    // A send needs the extended comparer to return false and to supply metrics, with an enabled
    // wrapper set; a verdict of true sends nothing. The last row alone meets this. expectSends is
    // the number for a single comparison.
    struct Case {
        const char* name;
        bool plain;
        bool extended;
        bool verdict;
        bool metrics;
        bool wrapper;
        bool enabled;
        bool expect;
        size_t expectSends;
    } cases[] = {
        {"plain false, enabled", true, false, false, true, true, true, false, 0},
        {"plain true", true, false, true, true, true, true, true, 0},
        {"both: extended only", true, true, true, true, true, true, true, 0},
        {"extended true with metrics", false, true, true, true, true, true, true, 0},
        {"extended false, no metrics", false, true, false, false, true, true, false, 0},
        {"extended false, no wrapper", false, true, false, true, false, true, false, 0},
        {"extended false, disabled", false, true, false, true, true, false, false, 0},
        {"extended false, enabled", false, true, false, true, true, true, false, 1},
    };
    auto previous = Status(1);
    auto current = Status(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pyr::vig::ClearRecordedVigCalls();
        ControlAdapter adapter;
        int plainCalls = 0;
        if (c.plain) {
            adapter.SetStatusComparer([&](const StatusPtr& a, const StatusPtr& b) {
                ++plainCalls;
                EXPECT_EQ(a, previous);
                EXPECT_EQ(b, current);
                return c.verdict;
            });
        }
        auto metrics = Metrics();
        if (c.extended) {
            adapter.SetExtendedStatusComparer([&](const StatusPtr&, const StatusPtr&, RuntimeStatus& record) {
                EXPECT_FALSE(record.status || record.metrics);  // every call gets an empty record
                if (c.metrics) {
                    record.metrics = metrics;
                }
                return c.verdict;
            });
        }
        if (c.wrapper) {
            auto wrapper = boost::make_shared<pyr::AggSvc::VigClientWrapper>();
            wrapper->SetEnabledForTest(c.enabled);
            adapter.SetHealthAgentClient(wrapper);
        }
        // The comparison is made twice to show that nothing carries over. A record reused from the
        // first call would still hold its metrics and fail the comparer's check, and each call
        // sends for itself, so the last row ends with 2 sends.
        EXPECT_EQ(adapter.CompareRuntimeStatus(previous, current), c.expect);
        EXPECT_EQ(adapter.CompareRuntimeStatus(previous, current), c.expect);
        EXPECT_EQ(plainCalls, c.extended ? 0 : 2);
        auto sends = Sends();
        ASSERT_EQ(sends.size(), 2 * c.expectSends);
        if (!sends.empty()) {
            EXPECT_EQ(sends[0].argument, "tsdb.quorin.pyr.agg_service.ControlConnStatusesMsg");
        }
    }
}

TEST_F(AdapterTest, MergeDefaultRule) {
    // A field passed as nullopt stays unset, so a part that lacks a timestamp or an error differs
    // from one that has 0. The entity number is stored in hi and later shows which parts were
    // merged, and in what order.
    auto part = [](std::optional<uint64_t> timestamp, std::optional<int> error, int entity) {
        auto s = boost::make_shared<GenericRuntimeStatusUpdateMsg>();
        if (timestamp) s->set_timestamp(*timestamp);
        if (error) s->mutable_error()->set_code(*error);
        s->add_entity_status()->mutable_entity_id()->set_hi(entity);
        return s;
    };
    // Entities are gathered from the parts in order. A flag of 0 makes a part a candidate, and the
    // last candidate supplies the timestamp and, if it has one, the error: flags 1, 0, 0 over
    // timestamps 1, 2, 3 give 3. With no candidate, the last value set among the parts stands, as
    // in timestamp 2 with error 1.
    struct Case {
        const char* name;
        std::vector<StatusPtr> parts;
        std::vector<int> flags;
        std::optional<uint64_t> timestamp;
        std::optional<int> error;
        std::vector<uint64_t> entities;
    } cases[] = {
        {"none", {}, {}, 99, std::nullopt, {}},
        {"1 0 0: the third wins", {part(1, 1, 1), part(2, 2, 2), part(3, 3, 3)}, {1, 0, 0}, 3, 3, {1, 2, 3}},
        {"0 1: the first wins", {part(1, 1, 1), part(2, 2, 2)}, {0, 1}, 1, 1, {1, 2}},
        {"none flagged: last timestamp", {part(1, 1, 1), part(2, std::nullopt, 2)}, {1, 1}, 2, 1, {1, 2}},
        {"chosen without error keeps the merged one", {part(1, 4, 1), part(2, std::nullopt, 2)}, {1, 0}, 2, 4, {1, 2}},
        // A null part is skipped; a part without a flag is merged but never chosen.
        {"null part, missing flag", {part(1, 1, 1), nullptr, part(3, 3, 3)}, {0, 0}, 1, 1, {1, 3}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlAdapter adapter;
        // The 99 is a marker: it must survive when there are no parts and be replaced when there
        // are.
        StatusPtr result = Status(99);
        EXPECT_TRUE(adapter.MergeRuntimeStatus(c.parts, c.flags, result, true));
        EXPECT_EQ(result->has_timestamp() ? std::optional<uint64_t>(result->timestamp()) : std::nullopt, c.timestamp);
        EXPECT_EQ(result->has_error() ? std::optional<int>(result->error().code()) : std::nullopt, c.error);
        std::vector<uint64_t> entities;
        for (const auto& e : result->entity_status()) {
            entities.push_back(e.entity_id().hi());
        }
        EXPECT_EQ(entities, c.entities);
    }
    // With no status message to merge into, the call returns false, although the part and its flag
    // are usable.
    ControlAdapter adapter;
    std::vector<StatusPtr> parts{part(1, 1, 1)};
    std::vector<int> flags{0};
    StatusPtr none;
    EXPECT_FALSE(adapter.MergeRuntimeStatus(parts, flags, none, true));
}

TEST_F(AdapterTest, MergeCallbacks) {
    auto wrapper = boost::make_shared<pyr::AggSvc::VigClientWrapper>();
    std::vector<StatusPtr> parts{Status(1)};
    std::vector<int> flags{0};
    auto metrics = Metrics();
    for (bool enabled : {false, true}) {
        for (bool push : {false, true}) {
            pyr::vig::ClearRecordedVigCalls();
            ControlAdapter adapter;
            adapter.SetHealthAgentClient(wrapper);
            wrapper->SetEnabledForTest(enabled);
            // The plain callback returns false, so the true expected below can only mean that the
            // extended one took its place.
            adapter.SetMergeCallback([](auto&, auto&, StatusPtr&) { return false; });
            StatusPtr result = Status(7);
            adapter.SetExtendedMergeCallback([&](auto&, auto&, RuntimeStatus& record) {
                // The record carries the caller's own status, so the timestamp of 8 set through it
                // is seen in result without copying back.
                EXPECT_EQ(record.status, result);
                record.status->set_timestamp(8);
                record.metrics = metrics;
            });
            EXPECT_TRUE(adapter.MergeRuntimeStatus(parts, flags, result, push));
            EXPECT_EQ(result->timestamp(), 8u);
            // Of the four combinations only enabled with push sends. On failure the two flags are
            // printed, so 10 means enabled without push.
            EXPECT_EQ(Sends().size(), enabled && push ? 1u : 0u) << enabled << push;
        }
    }
    // Alone, the plain callback decides the answer. The timestamp staying at 7 shows that the
    // default rule did not run as well, since the one part, flagged 0, would have made it 1.
    ControlAdapter plain;
    plain.SetMergeCallback([](auto&, auto&, StatusPtr&) { return false; });
    StatusPtr result = Status(7);
    EXPECT_FALSE(plain.MergeRuntimeStatus(parts, flags, result, true));
    EXPECT_EQ(result->timestamp(), 7u);
}

}  // namespace
}  // namespace aggtest
