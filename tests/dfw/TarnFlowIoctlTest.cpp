/*
 * Drives the ioctl device layer against a simulated firewall whose filters, flows, rules and
 * faults are set before each call. Most tests build a filter, publish it with SetFilters, hand its
 * raw record to the device object and then check the returned counts, the transfer buffer and the
 * log. Flow records are returned as pointers into that one buffer, so a later call on the same
 * object may overwrite or free them. Much of the checking is about counts and lengths claimed by
 * the kernel side, which must be cut down to what was asked for or really fits.
 */
#include <cerrno>
#include <cstring>

#include "DfwFixture.h"
#include "dfw/TarnFlowIoctl.h"

namespace pyr::dfw::test {
namespace {

using pyr::sim::FirewallFlow;
using pyr::sim::FirewallRule;
using pyr::sim::FirewallState;
using pyr::sim::SimHost;
using pyr::test::FlowRecordBuilder;
using pyr::test::ReadLe;

// The device layer with its transfer buffer in view.
class Probe : public CTarnFlowIoctlHYV {
public:
    // Fetch this again after each device call, since a request can replace the buffer or leave it
    // null.
    const unsigned char* Buffer() const { return buffer_; }
    uint32_t BufferSize() const { return bufferSize_; }
    unsigned char* MutableBuffer() { return buffer_; }
};

class TarnFlowIoctlTest : public DfwTest {
protected:
    // Keeps a copy in records_, so the pointer stays good for the whole test. The 941 bytes lie on
    // the heap, outside the string object, so they stay in place even when the vector grows.
    const TarnFilterRecord* RecordOf(const pyr::sim::FirewallFilter& filter) {
        records_.push_back(filter.record);
        return reinterpret_cast<const TarnFilterRecord*>(records_.back().data());
    }
    std::vector<std::string> records_;
    Probe device;
};

// The extra bytes go behind the 294 fixed ones and are counted in the record's length, so 56 of
// them make a record of 350.
FirewallFlow Flow(FirewallFlow::Group group, uint64_t id, const std::string& extra = "") {
    return {group, FlowRecordBuilder().FlowId(id).Append(extra).Build()};
}

TEST_F(TarnFlowIoctlTest, NoFiltersReturnsNothingAndAllocatesNothing) {
    // A pointer that is neither null nor usable, and a count of 7, show that the call itself
    // writes null and 0 when there are no filters.
    TarnFilterRecord* records = reinterpret_cast<TarnFilterRecord*>(&device);
    uint32_t count = 7;
    EXPECT_EQ(device.GetFilters(&records, &count), 0);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(device.Buffer(), nullptr);
    EXPECT_EQ(device.BufferSize(), 0u);
}

TEST_F(TarnFlowIoctlTest, FiltersOfTheModuleInKernelOrderAndACountClampedToTheBuffer) {
    SetFilters({Filter("b"), Filter("a")});
    TarnFilterRecord* records = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(device.GetFilters(&records, &count), 0);
    ASSERT_EQ(count, 2u);
    // The order is the one the filters were set in, not sorted by name.
    EXPECT_EQ(records[0].Name(), "b");
    EXPECT_EQ(records[1].VifId(), "vif-a");
    // One filter record takes 941 bytes, so two need 1882, with no header added.
    EXPECT_EQ(device.BufferSize(), 2u * 941);

    // The list reply now claims 2 + 1000 = 1002 filters, while the buffer was sized for the 2
    // counted before. Taking the claim as it stands would send the reader past the buffer.
    SimHost::Instance().UpdateFirewall([](FirewallState& s) { s.faults.extraFilters = 1000; });
    ASSERT_EQ(device.GetFilters(&records, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Logged("Filter list count (1002) is greater than the counted filters (2); using 2"), 1u);
}

TEST_F(TarnFlowIoctlTest, OverMaxTheActiveGroupIsLeftOut) {
    auto filter = Filter("f");
    std::string plain = FlowRecordBuilder().Build();
    filter.flows.reserve(200000);
    for (uint32_t i = 0; i < 200000; ++i) {
        // The first 150000 are active. Of the other 50000, odd indexes are inactive and even ones
        // dropped, 25000 each.
        auto group = i < 150000 ? FirewallFlow::kActive : (i % 2 ? FirewallFlow::kInactive : FirewallFlow::kDropped);
        filter.flows.push_back({group, plain});
        // Writes the index over the low bytes of the flow id, which starts at byte 3, so that each
        // record can be told apart later.
        std::memcpy(&filter.flows.back().record[3], &i, 4);
    }
    SetFilters({filter});
    TarnFlowRecord* records = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(device.GetFlows(RecordOf(filter), 150000, &records, &count), 0);
    EXPECT_EQ(count, 50000u);
    // The reply is a 102-byte header and then the records: 102 + 50000 * 294 = 14700102.
    EXPECT_EQ(device.BufferSize(), 102u + 50000 * 294);
    EXPECT_EQ(Logged("Actual num records (200000) exceeded max (150000). Retrieving only Inactive(25000)/Drop(25000) "
                     "records."),
              1u);
    EXPECT_EQ(Logged("Retrieving flowCnt(50000) of record size(294) + attr size(0), buffer size(14700102)"), 1u);
    // Inactive ones first, then dropped; no active flow among them.
    FlowRecordCursor cursor(records, count);
    // Index 150000 is even and so dropped; the first inactive flow is therefore 150001.
    EXPECT_EQ(cursor.Record().FlowId(), 150001u);
    uint32_t seen = 0;
    for (; !cursor.Done(); cursor.Next(), ++seen) {
        ASSERT_GE(cursor.Record().FlowId(), 150000u);
    }
    EXPECT_EQ(seen, 50000u);
}

TEST_F(TarnFlowIoctlTest, RecordsSitWhereTheirLengthsPutThem) {
    auto filter = Filter("f");
    // A length field of 0 stands for the fixed 294 bytes. The second record thus begins at 102 +
    // 294 = 396, and the third at 396 + 294 + 56 = 746.
    filter.flows = {{FirewallFlow::kActive, FlowRecordBuilder().FlowId(1).Length(0).Build()},
                    Flow(FirewallFlow::kActive, 2, std::string(56, 'a')),
                    Flow(FirewallFlow::kActive, 3)};
    SetFilters({filter});
    TarnFlowRecord* records = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(device.GetFlows(RecordOf(filter), 150000, &records, &count), 0);
    ASSERT_EQ(count, 3u);
    const unsigned char* reply = device.Buffer();
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(records), reply + 102);
    // The flow id is read at byte 3 of each expected position, so a wrong step shows up as a wrong
    // id.
    EXPECT_EQ(ReadLe(reply, 102 + 3, 8), 1u);
    EXPECT_EQ(ReadLe(reply, 396 + 3, 8), 2u);
    EXPECT_EQ(ReadLe(reply, 746 + 3, 8), 3u);
}

TEST_F(TarnFlowIoctlTest, AMalformedRecordEndsTheRun) {
    struct Case {
        const char* name;
        std::vector<std::string> records;
        uint32_t expected;
    } cases[] = {
        {"length 10",
         {FlowRecordBuilder().Build(), FlowRecordBuilder().Length(10).Build(), FlowRecordBuilder().Build()},
         1},
        // The length field claims more than the record's bytes: the last one would reach past the reply.
        {"overrunning the reply", {FlowRecordBuilder().Build(), FlowRecordBuilder().Length(2000).Build()}, 1},
        {"first record malformed", {FlowRecordBuilder().Length(1).Build()}, 0},
    };
    for (const Case& c : cases) {
        // The log is emptied for each case, so that the single expected error line belongs to this
        // call alone.
        capture.Clear();
        auto filter = Filter("f");
        for (const std::string& record : c.records) {
            filter.flows.push_back({FirewallFlow::kInactive, record});
        }
        SetFilters({filter});
        TarnFlowRecord* records = nullptr;
        // The 99 shows that the count is written even when it comes out as 0.
        uint32_t count = 99;
        // A malformed record shortens the result without failing the call. In the "length 10" case
        // the count is 1, although a well-formed third record follows, because nothing tells where
        // it would begin.
        ASSERT_EQ(device.GetFlows(RecordOf(filter), 150000, &records, &count), 0) << c.name;
        EXPECT_EQ(count, c.expected) << c.name;
        EXPECT_EQ(Logged(ErrorTag("QEN11012")), 1u) << c.name;
        // Everything a reader may walk lies inside the reply.
        for (FlowRecordCursor cursor(records, count); !cursor.Done(); cursor.Next()) {
            EXPECT_LE(reinterpret_cast<const unsigned char*>(&cursor.Record()) + cursor.Length(),
                      device.Buffer() + device.BufferSize())
                << c.name;
        }
    }
}

TEST_F(TarnFlowIoctlTest, PhaseTwoCountsAboveTheExpectedAreClipped) {
    auto filter = Filter("f");
    filter.flows = {Flow(FirewallFlow::kActive, 1), Flow(FirewallFlow::kDropped, 2)};
    SetFilters({filter});
    // Phase one counts 2 flows and phase two then claims 2 + 40 = 42. The earlier count wins,
    // since the buffer was sized by it.
    SimHost::Instance().UpdateFirewall([](FirewallState& s) { s.faults.extraFlows = 40; });
    TarnFlowRecord* records = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(device.GetFlows(RecordOf(filter), 150000, &records, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Logged("Flow count in actual (42) is greater than expected (2)"), 1u);

    SimHost::Instance().UpdateFirewall([](FirewallState& s) {
        // This fault is undone by hand because the state is edited in place here instead of being
        // set up again through SetFilters.
        s.faults.extraFlows = 0;
        s.filters[0].flows.clear();
    });
    capture.Clear();
    ASSERT_EQ(device.GetFlows(RecordOf(filter), 150000, &records, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Logged("Retrieving flowCnt"), 0u) << "no flows: phase 1 only";
}

TEST_F(TarnFlowIoctlTest, RulesAreReadInChunksByTypeAndSummedAcrossRulesets) {
    auto filter = Filter("f");
    filter.rulesets.resize(2);
    filter.rulesets[0].identity = "big";
    // These rules keep the default type, which is read as type 0. At 1000 rules a chunk, 2500 of
    // them take requests of 1000, 1000 and 500.
    for (uint32_t i = 0; i < 2500; ++i) {
        FirewallRule rule;
        rule.id = 10000 + i;
        rule.hits = 1;
        // The two entries of each pair are added up in the result: 2 + 3 = 5 packets and 40 + 60 =
        // 100 bytes.
        rule.packets[0] = 2, rule.packets[1] = 3;
        rule.bytes[0] = 40, rule.bytes[1] = 60;
        rule.sessions = 7;
        filter.rulesets[0].rules.push_back(rule);
    }
    // Rule 7 in both rulesets, first read as type 0 (rulesets are read for types 0, 5, 4 in that order).
    FirewallRule shared;
    // The ruleset "big" holds rule 7 as type 5 with 1 hit, "small" holds it as type 0 with 10.
    // Type 0 is read first over all rulesets, so the entry is created from "small" and keeps type
    // 0, and the later read only adds to it: 10 + 1 = 11.
    shared.id = 7;
    shared.type = 5;
    shared.hits = 1;
    filter.rulesets[0].rules.push_back(shared);
    filter.rulesets[1].identity = "small";
    shared.type = 0;
    shared.hits = 10;
    filter.rulesets[1].rules.push_back(shared);
    SetFilters({filter});

    RuleStatsMap stats;
    ASSERT_EQ(device.GetRuleStats(RecordOf(filter), stats), 0);
    // 2500 rules of their own and one shared entry for rule 7.
    EXPECT_EQ(stats.size(), 2501u);
    const RuleStatsEntry& first = stats.at(10000);
    EXPECT_EQ(first.packets, 5u);
    EXPECT_EQ(first.bytes, 100u);
    EXPECT_EQ(first.sessions, 7u);
    EXPECT_EQ(first.hits, 1u);
    EXPECT_EQ(stats.at(7).hits, 11u);
    EXPECT_EQ(stats.at(7).ruleType, 0u);

    auto chunks = SimHost::Instance().GetFirewallWrites().ruleChunks;
    std::vector<std::vector<uint32_t>> seen;
    for (const auto& chunk : chunks) {
        seen.push_back({chunk.count, chunk.start, chunk.requestLength});
    }
    // Each request is sized for its own chunk, 1424 bytes a rule plus a fixed 128, and the start
    // index begins again at 0 for each ruleset and type. No request appears for type 4, or for
    // type 5 of "small", because a ruleset without rules of the type is skipped.
    EXPECT_EQ(seen, (std::vector<std::vector<uint32_t>>{
                        {1000, 0, 1000 * 1424 + 128},  // big, type 0
                        {1000, 1000, 1000 * 1424 + 128},
                        {500, 2000, 500 * 1424 + 128},
                        {1, 0, 1424 + 128},  // small, type 0
                        {1, 0, 1424 + 128},  // big, type 5
                    }));
}

TEST_F(TarnFlowIoctlTest, RuleCountsBeyondTheChunkAreClamped) {
    auto filter = Filter("f");
    filter.rulesets.resize(1);
    filter.rulesets[0].identity = "rs";
    FirewallRule rule;
    rule.id = 1;
    rule.hits = 5;
    filter.rulesets[0].rules = {rule};
    SetFilters({filter});
    // Both the chunk size and the number of rules returned now claim 1 + 5000 = 5001. Each is cut
    // back to the 1 rule asked for, with its own log line.
    SimHost::Instance().UpdateFirewall([](FirewallState& s) { s.faults.extraRules = 5000; });
    RuleStatsMap stats;
    ASSERT_EQ(device.GetRuleStats(RecordOf(filter), stats), 0);
    ASSERT_EQ(stats.size(), 1u) << "the over-claimed ids and entries are never read";
    EXPECT_EQ(stats.at(1).hits, 5u);
    EXPECT_EQ(Logged("Rule chunk size from kernel (5001) is greater than asked (1); using 1"), 1u);
    EXPECT_EQ(Logged("Rules returned by kernel (5001) exceed the chunk (1); using 1"), 1u);
}

TEST_F(TarnFlowIoctlTest, TheBufferIsKeptUntilARequestNeedsMoreOrHalf) {
    // The buffer is reused when the request fits and is more than half of its size. With 1000
    // bytes, 600 is served as it is and 400 reallocates; with 400 bytes, 200 is exactly half and
    // reallocates, and 201 no longer fits in the new 200.
    ASSERT_TRUE(device.CreateBuffer(1000));
    const unsigned char* first = device.Buffer();
    // The pattern tells a kept buffer from a new one: a kept buffer still shows 0xab, a new one is
    // all zero.
    std::memset(device.MutableBuffer(), 0xab, 1000);
    ASSERT_TRUE(device.CreateBuffer(600));
    EXPECT_EQ(device.Buffer(), first);
    EXPECT_EQ(device.BufferSize(), 1000u);
    EXPECT_EQ(device.Buffer()[599], 0xab) << "kept uncleared";
    ASSERT_TRUE(device.CreateBuffer(400));
    EXPECT_EQ(device.BufferSize(), 400u);
    EXPECT_EQ(std::vector<unsigned char>(device.Buffer(), device.Buffer() + 400), std::vector<unsigned char>(400, 0));
    ASSERT_TRUE(device.CreateBuffer(200)) << "exactly half reallocates";
    EXPECT_EQ(device.BufferSize(), 200u);
    ASSERT_TRUE(device.CreateBuffer(201));
    EXPECT_EQ(device.BufferSize(), 201u);

    TarnIoctl::FailAllocationsForTest(1);
    EXPECT_FALSE(device.CreateBuffer(5000));
    // The previous 201 bytes are not kept as a fallback: after a failed allocation the pointer is
    // null and the size 0 together, so neither can be used with a stale partner.
    EXPECT_EQ(device.Buffer(), nullptr);
    EXPECT_EQ(device.BufferSize(), 0u);
    EXPECT_EQ(Logged("Create buffer: out of memory"), 1u);
    // Releasing when there is no buffer counts as success.
    EXPECT_TRUE(device.ReleaseBuffer());
}

TEST_F(TarnFlowIoctlTest, TheSamplingBlock) {
    ASSERT_EQ(device.SetSamplingConfig(3), 0);
    std::string block = SimHost::Instance().GetFirewallWrites().samplingBlock;
    ASSERT_EQ(block.size(), 40u);
    // The value passed in, 3, sits at byte 4 after a constant 1. From byte 8 on everything is all
    // ones, apart from the four zero bytes at 20.
    EXPECT_EQ(ReadLe(block.data(), 0, 4), 1u);
    EXPECT_EQ(ReadLe(block.data(), 4, 4), 3u);
    EXPECT_EQ(ReadLe(block.data(), 8, 8), ~0ull);
    EXPECT_EQ(ReadLe(block.data(), 16, 4), 0xffffffffu);
    EXPECT_EQ(ReadLe(block.data(), 20, 4), 0u);
    EXPECT_EQ(ReadLe(block.data(), 24, 8), ~0ull);
    EXPECT_EQ(ReadLe(block.data(), 32, 8), ~0ull);
}

// Every failure, its result code and its log text.
TEST_F(TarnFlowIoctlTest, ResultCodesAndTheirTexts) {
    // One flow and one rule are enough to take each call past its counting step, so that faults in
    // the later steps are reached.
    auto filter = Filter("f");
    filter.flows = {Flow(FirewallFlow::kActive, 1)};
    filter.rulesets.resize(1);
    filter.rulesets[0].identity = "rs";
    filter.rulesets[0].rules.resize(1);
    using Faults = pyr::sim::FirewallFaults;
    using Call = std::function<int(Probe&, const TarnFilterRecord*)>;
    // The outputs are thrown away, as these cases look only at the result code and the log.
    const Call getFilters = [](Probe& d, auto) {
        TarnFilterRecord* r;
        uint32_t n;
        return d.GetFilters(&r, &n);
    };
    const Call getFlows = [](Probe& d, auto f) {
        TarnFlowRecord* r;
        uint32_t n;
        return d.GetFlows(f, 10, &r, &n);
    };
    const Call getKif = [](Probe& d, auto f) {
        unsigned char block[2044];
        return d.GetFilterStats(f, block);
    };
    struct Case {
        const char* name;
        // Null when the bad arguments alone make the call fail.
        std::function<void(Faults&)> fault;
        Call call;
        int code;
        // Null when the log is not checked for this case.
        const char* text;
        // The null-filter rules case needs 3 here, one line for each rule type read (0, 5 and 4).
        size_t times = 1;
    } cases[] = {
        {"filters, null output", nullptr, [](Probe& d, auto) { return d.GetFilters(nullptr, nullptr); }, 3,
         "@26 invalid arguments"},
        {"flows, null output", nullptr, [](Probe& d, auto f) { return d.GetFlows(f, 10, nullptr, nullptr); }, 3,
         "@118 invalid arguments"},
        {"rules, null filter", nullptr,
         [](Probe& d, auto) {
             RuleStatsMap m;
             return d.GetRuleStats(nullptr, m) == 0 ? 3 : -1;  // the per-type reads fail, the whole read says 0
         },
         3, "@285 invalid arguments", 3},
        {"kif, null block", nullptr, [](Probe& d, auto f) { return d.GetFilterStats(f, nullptr); }, 3,
         "@518 invalid arguments"},
        {"copy mode, null filter", nullptr, [](Probe& d, auto) { return d.SetFilterCopyMode(nullptr, 1); }, 3,
         "@554 invalid arguments"},
        {"open fails", [](Faults& f) { f.openErrno = EACCES; }, getFilters, 11, "Device open failed: m_fd = -1."},
        {"filter count errno",
         [](Faults& f) {
             // Faults are keyed by a pair of numbers naming the request and its step: 20 is the
             // filter count, 21 the filter list, and 22 the flows, with 1 for counting and 2 for
             // copying. EIO appears in the texts as errno 5.
             f.ioctlErrno[{20, 0}] = EIO;
         },
         getFilters, 19, "Failed to read total filter count: errno = 5"},
        {"filter count status",
         [](Faults& f) {
             // Here the ioctl itself succeeds and the reply carries the failure. The result code
             // is again 19, but the text gives the status instead of an errno.
             f.status[{20, 0}] = 9;
         },
         getFilters, 19, "Failed to get filter count: 9"},
        {"filter list errno",
         [](Faults& f) {
             f.ioctlErrno[{21, 0}] = EIO;
         },
         getFilters, 19, "Failed to get filter list: errno = 5"},
        {"filter buffer", [](Faults&) { TarnIoctl::FailAllocationsForTest(1); }, getFilters, 8,
         "Create buffer: out of memory"},
        {"flow count errno",
         [](Faults& f) {
             f.ioctlErrno[{22, 1}] = EIO;
         },
         getFlows, 19, "Failed to read total flow count: errno = 5"},
        {"flow copy errno",
         [](Faults& f) {
             f.ioctlErrno[{22, 2}] = EIO;
         },
         getFlows, 19, "Failed to get flow records: errno = 5"},
        {"flow buffer", [](Faults&) { TarnIoctl::FailAllocationsForTest(1); }, getFlows, 8,
         "Create buffer: out of memory"},
        {"reply size beyond 32 bits",
         [](Faults& f) {
             // No allocation fault is set, yet the result is the out-of-memory code: a reply size
             // that cannot be provided ends in the same way as a failed allocation.
             f.claimedGroupBytes = 0x7fffffff;
             f.extraFlows = 0;
         },
         getFlows, 8, "Create buffer: out of memory"},
        {"kif library result",
         [](Faults& f) {
             // The result of the library call is passed on unchanged, so 4 here becomes the code
             // of the whole call.
             f.library["FW_GetKifStat"] = {4, Faults::kNoThrow};
         },
         getKif, 4, "Failed to get filter (f) stats"},
        {"kif without a library handle",
         [](Faults& f) {
             // Without a handle the caller gets 19, not the library's own 1.
             f.library["FW_GetDefaultLibHandle"] = {1, Faults::kNoThrow};
         },
         getKif, 19, nullptr},
        {"copy mode library result",
         [](Faults& f) {
             f.library["FW_SetL7CopyMode"] = {6, Faults::kNoThrow};
         },
         [](Probe& d, auto f) { return d.SetFilterCopyMode(f, 2); }, 6, "Failed to set filter (f) copy mode to 2"},
        {"sampling errno",
         [](Faults& f) {
             f.ioctlErrno[{47, 0}] = EPERM;
         },
         [](Probe& d, auto) { return d.SetSamplingConfig(1); }, 19,
         "Unable to set sampling config(1): Operation not permitted"},
    };
    for (const Case& c : cases) {
        // The cases do not undo their faults, so they depend on this call to start each one from a
        // fresh firewall state.
        SetFilters({filter});
        if (c.fault) {
            SimHost::Instance().UpdateFirewall([&](FirewallState& s) { c.fault(s.faults); });
        }
        capture.Clear();
        // A new object for each case has no buffer yet. A buffer left from an earlier case could
        // serve the request without allocating, and the allocation fault would never show.
        Probe probe;
        EXPECT_EQ(c.call(probe, RecordOf(filter)), c.code) << c.name;
        if (c.text != nullptr) {
            EXPECT_EQ(Logged(c.text), c.times) << c.name;
        }
        // This setting belongs to TarnIoctl and not to the firewall state, so SetFilters does not
        // reset it and an unused failure would leak into the next case.
        TarnIoctl::FailAllocationsForTest(0);
    }
}

TEST_F(TarnFlowIoctlTest, ARuleStepFailureEndsThatTypesRead) {
    auto filter = Filter("f");
    filter.rulesets.resize(1);
    filter.rulesets[0].identity = "rs";
    FirewallRule rule;
    rule.id = 1;
    rule.hits = 1;
    filter.rulesets[0].rules = {rule};
    struct Case {
        // The step within request 15: 1 counts the rulesets, 2 lists them, 8 counts the rules of
        // one, 11 reads the rules.
        uint16_t step;
        bool errnoFault;
        const char* text;
        // The first three steps run once for each of the three types, so a lasting fault is logged
        // 3 times.
        size_t times;  // the rules step runs only for the one type that has rules
    } cases[] = {
        {1, true, "Failed to read count of ruleset: errno = 5", 3},
        {2, true, "Failed to read ruleset list: errno = 5", 3},
        {8, true, "Failed to read rule count of ruleset: errno = 5", 3},
        {11, true, "Failed to read rule of ruleset: errno = 5", 1},
        {11, false, nullptr, 0},
    };
    for (const Case& c : cases) {
        SetFilters({filter});
        SimHost::Instance().UpdateFirewall([&](FirewallState& s) {
            if (c.errnoFault) {
                s.faults.ioctlErrno[{15, c.step}] = EIO;
            } else {
                // A status in the reply ends the read just as an errno does and leaves the map
                // empty; its log text is not checked.
                s.faults.status[{15, c.step}] = 3;
            }
        });
        capture.Clear();
        RuleStatsMap stats;
        // The whole read reports 0 even when the read of each type failed. A caller can notice a
        // failure only by the missing entries.
        EXPECT_EQ(device.GetRuleStats(RecordOf(filter), stats), 0) << c.step;
        EXPECT_TRUE(stats.empty()) << c.step;
        if (c.text != nullptr) {
            EXPECT_EQ(Logged(c.text), c.times) << "step " << c.step;
        }
    }
}

}  // namespace
}  // namespace pyr::dfw::test
