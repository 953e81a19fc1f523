/*
 * Runs FilterTable, mostly directly and partly through CDFWCollector, against the simulated
 * firewall module. Each test sets filters, flows, rules or counters in the simulator, refreshes
 * the table with UpdateFilters or a collector call, and checks return codes, peer events, log
 * lines and the metrics store. Faults are injected into the device open, the ioctls and the
 * library calls to show which state survives a failure. Rule statistics depend on history, so
 * their steps must run in the given order.
 */
#include <cstring>
#include <stdexcept>

#include "DfwFixture.h"
#include "platform/tarnfw/TarnFWException.h"

namespace pyr::dfw::test {
namespace {

using pyr::sim::FirewallFilter;
using pyr::sim::FirewallFlow;
using pyr::sim::FirewallRule;
using pyr::sim::FirewallState;
using pyr::sim::SimHost;
using pyr::test::FlowRecordBuilder;

// The destination is fixed, so flows differ only in id and source; distinct sources become
// separate entries in the IP-reputation table.
FirewallFlow Malicious(uint64_t id, const std::string& src) {
    return {FirewallFlow::kActive, FlowRecordBuilder::MaliciousTcp(id, src, "192.168.1.1").Build()};
}

// Packets go into slot 0 and bytes into slot 1, with bytes always ten times the packets. An
// expected row such as 34 packets and 340 bytes therefore checks both counters across their slots.
// Sessions equal hits unless Sessions() changes them.
FirewallRule Rule(uint32_t id, uint64_t packets, uint64_t hits, uint8_t type = 0) {
    FirewallRule rule;
    rule.id = id;
    rule.type = type;
    rule.packets[0] = packets;
    rule.bytes[1] = 10 * packets;
    rule.sessions = hits;
    rule.hits = hits;
    return rule;
}

// Lets sessions differ from hits, which a reset that shows in only one of the two counters needs.
FirewallRule Sessions(FirewallRule rule, uint64_t sessions) {
    rule.sessions = sessions;
    return rule;
}

// Replaces all rulesets of one filter by a single ruleset, so a rule left out of the list has
// vanished from the module. The filter index must already exist, since it is used unchecked.
void SetRules(size_t filter, std::vector<FirewallRule> rules) {
    SimHost::Instance().UpdateFirewall([&](FirewallState& s) {
        s.filters[filter].rulesets.resize(1);
        s.filters[filter].rulesets[0].identity = "rs";
        s.filters[filter].rulesets[0].rules = rules;
    });
}

// Flattens the collector's statistics into rows of packets, bytes, sessions, hits and rule type.
// Passing false leaves out the first-read baselines, so the rows hold only what was counted since
// then.
std::map<uint32_t, std::vector<uint64_t>> Table() {
    RuleStatsMap stats;
    EXPECT_TRUE(CDFWCollector::GetInstance()->GetStats(stats, false));
    std::map<uint32_t, std::vector<uint64_t>> table;
    for (const auto& [id, e] : stats) {
        table[id] = {e.packets, e.bytes, e.sessions, e.hits, e.ruleType};
    }
    return table;
}

class FilterTableTest : public DfwTest {
protected:
    // Looks the instance up on each use, because SetUp resets the table and a kept pointer could
    // refer to an earlier one.
    FilterTable& Table_() { return *FilterTable::GetInstance(); }
    std::vector<std::string> Keys() {
        std::vector<std::string> keys;
        Table_().GetFilterKeys(keys);
        return keys;
    }
};

TEST_F(FilterTableTest, GetInstanceWithoutCreateIsNullUntilATableExists) {
    EXPECT_EQ(FilterTable::GetInstance(false), nullptr);
    FilterTable* table = FilterTable::GetInstance(true);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(FilterTable::GetInstance(false), table);
    EXPECT_EQ(FilterTable::GetInstance(), table);
}

TEST_F(FilterTableTest, FilterListsUpdateTheTable) {
    SetFilters({Filter("b"), Filter("a"), Filter("novif")});
    // Filter() replaces an empty VIF by a default, so the 48 bytes of the VIF id are zeroed in the
    // finished record instead. The entry is then ignored but still counts in "Updated 3 filters."
    SimHost::Instance().UpdateFirewall([](FirewallState& s) { std::memset(&s.filters[2].record[818], 0, 48); });
    ASSERT_EQ(Table_().UpdateFilters(), 0);
    EXPECT_EQ(Keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Logged("Ignored filter with no vifId: novif."), 1u);
    EXPECT_EQ(Logged("Added new filter a, rc=1"), 1u);
    EXPECT_EQ(Logged("Updated 3 filters."), 1u);
    std::vector<std::string> names;
    Table_().GetFilterNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"vif-a", "vif-b"}));
    // Starts with a value so that the failed lookup below proves the output is cleared and doesn't
    // keep an earlier result.
    std::string vif = "stale";
    Table_().GetVifForLsp("lsp-b", vif);
    EXPECT_EQ(vif, "vif-b");
    Table_().GetVifForLsp("lsp-x", vif);
    EXPECT_EQ(vif, "");

    // A failed list changes nothing; an empty one removes every entry.
    SimHost::Instance().UpdateFirewall([](FirewallState& s) { s.faults.ioctlErrno[{20, 0}] = EIO; });
    EXPECT_EQ(Table_().UpdateFilters(), 19);
    EXPECT_EQ(Keys().size(), 2u);
    // This also clears the injected ioctl fault, as SetFilters installs a fresh state; the next
    // update can then succeed and drop b.
    SetFilters({Filter("a")});
    ASSERT_EQ(Table_().UpdateFilters(), 0);
    EXPECT_EQ(Keys(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(Logged("Cleaned up 1 staled filters."), 1u);
    SetFilters({});
    ASSERT_EQ(Table_().UpdateFilters(), 0);
    EXPECT_TRUE(Keys().empty());
}

TEST_F(FilterTableTest, FlowsGoToIpfixThenTheAggregatorThenIpReputation) {
    auto a = Filter("a");
    a.flows = {Malicious(1, "10.0.0.1"), Malicious(2, "10.0.0.2")};
    auto b = Filter("b");
    b.flows = {Malicious(3, "10.0.0.3")};
    SetFilters({a, b});
    // No UpdateFilters call is needed here: the collector refreshes the filter list first, which
    // gives the leading "filters" event, and exports once after the last filter.
    ASSERT_TRUE(CDFWCollector::GetInstance()->CollectFlows());
    // The reputation numbers show the order within a filter. The aggregator sees 0 during a, as
    // a's flows are not in that table yet, and 2 during b, because a's two sources were added
    // before b began.
    EXPECT_EQ(peers.Events(), (std::vector<std::string>{
                                  "filters vif-a vif-b",
                                  "ipfix vif-a 2 first 1",
                                  "aggregator vif-a 2 reputation 0",
                                  "ipfix vif-b 1 first 3",
                                  "aggregator vif-b 1 reputation 2",
                                  "export",
                              }));
    EXPECT_EQ(CTarnIpReputationTable::GetInstance()->GetRecordCount(nullptr), 3);
}

TEST_F(FilterTableTest, LargeReadsAreCappedAndTheirBufferReleased) {
    std::string record = FlowRecordBuilder::MaliciousTcp(1, "10.0.0.1", "10.0.0.2").Build();
    // One case sits exactly at the limit of 150000 flows and one lies a single flow above it, in
    // different groups. Both must deliver 150000, so the cap holds for active and inactive reads.
    struct Case {
        const char* name;
        FirewallFlow::Group group;
        uint32_t flows;
    } cases[] = {{"150000 active", FirewallFlow::kActive, 150000},
                 {"150001 inactive", FirewallFlow::kInactive, 150001}};
    for (const Case& c : cases) {
        auto filter = Filter("f");
        filter.flows.assign(c.flows, {c.group, record});
        SetFilters({filter});
        peers.Clear();
        capture.Clear();
        // Without this reset the second case would find the address stored by the first, and its
        // aggregator event would not read "reputation 0".
        CTarnIpReputationTable::GetInstance()->ResetForTest();
        ASSERT_EQ(Table_().UpdateFilters(), 0);
        ASSERT_EQ(Table_().CollectFlows(), 0) << c.name;
        EXPECT_EQ(peers.Events(),
                  (std::vector<std::string>{"ipfix vif-f 150000 first 1", "aggregator vif-f 150000 reputation 0"}))
            << c.name;
        // The reputation table is handed a smaller share than the peers: 10000 records of the
        // 150000.
        EXPECT_EQ(Logged("AddIpReputationRecords count: 10000 for " + std::string(kVmUuid)), 1u) << c.name;
        Table_().Dump();
        // Dump reports the size of the ioctl buffer, and 0 shows that the large buffer did not
        // outlive the collection.
        EXPECT_EQ(Logged("TarnIoctl::Dump(): dev name(/dev/pyr-tarn), buffer size(0)"), 1u) << c.name;
    }
}

TEST_F(FilterTableTest, PerFilterExceptionsAreLoggedAndTheLoopGoesOn) {
    auto a = Filter("a");
    a.flows = {Malicious(1, "10.0.0.1")};
    auto b = Filter("b", "", "42 1c-5d");  // a VM id FormatVmUuid refuses
    b.flows = {Malicious(2, "10.0.0.2")};
    SetFilters({a, b});
    ASSERT_EQ(Table_().UpdateFilters(), 0);
    // Each case throws another kind of exception out of the IPFIX peer. Only the std::exception
    // case expects the active table to be cleaned up and the buffer released; the other two expect
    // the buffer to remain.
    struct Case {
        const char* name;
        std::function<void()> thrower;
        std::vector<std::string> texts;
        bool releasesBuffer;
    } cases[] = {
        {"firewall library",
         [] { throw TarnFirewall::CTarnFWException("no table", 17); },
         {"TARN error 17: no table"},
         false},
        {"standard",
         [] { throw std::runtime_error("bad state"); },
         {"Caught std exception bad state", "Cleaned up active table for filter: a"},
         true},
        {"unknown", [] { throw 5; }, {"Caught unknown exception"}, false},
    };
    for (const Case& c : cases) {
        ipfix->throwOnAdd = c.thrower;
        peers.Clear();
        capture.Clear();
        Table_().CollectFlows();
        for (const std::string& text : c.texts) {
            // Once for each filter: the loop goes on after the first.
            EXPECT_EQ(Logged(text), text.find("filter: a") != std::string::npos ? 1u : 2u) << c.name << ": " << text;
        }
        // The two events are the IPFIX calls for a and b, logged before the recorder throws.
        EXPECT_EQ(peers.Events().size(), 2u) << c.name << ": the aggregator is never reached";
        Table_().Dump();
        EXPECT_EQ(Logged("buffer size(0)"), c.releasesBuffer ? 1u : 0u) << c.name;
    }
    ipfix->throwOnAdd = nullptr;
    capture.Clear();
    Table_().CollectFlows();
    // With the peer working again, the flows get as far as the reputation table. There b's VM id
    // is refused, while a's single flow is stored, which leaves a count of 1.
    EXPECT_EQ(Logged("CTarnIpReputationTable AddRecords: Caught std exception FormatVmUuid"), 1u);
    EXPECT_EQ(CTarnIpReputationTable::GetInstance()->GetRecordCount(nullptr), 1);
}

TEST_F(FilterTableTest, RuleStatisticsCountSinceEachFiltersFirstRead) {
    SetFilters({Filter("a"), Filter("b")});
    SetRules(0, {Rule(1, 100, 10), Rule(2, 50, 5), Rule(9, 1, 1, 4)});
    SetRules(1, {Rule(1, 1000, 1)});
    ASSERT_EQ(Table_().UpdateFilters(), 0);
    using Rows = std::map<uint32_t, std::vector<uint64_t>>;
    // Each step gives the rules of a and b and the table expected afterwards. For rule 1 the
    // increase is (130 - 100) + (1004 - 1000) = 34 packets. When a's counter then falls from 130
    // to 5, the whole 5 counts as new, giving 39.
    struct Step {
        const char* name;
        std::vector<FirewallRule> a, b;
        Rows table;
    } steps[] = {
        {"first read: baselines only", {Rule(1, 100, 10), Rule(2, 50, 5), Rule(9, 1, 1, 4)}, {Rule(1, 1000, 1)}, {}},
        {"increase",
         {Rule(1, 130, 13), Rule(2, 50, 5), Rule(9, 3, 2, 4)},
         {Rule(1, 1004, 2)},
         {{1, {34, 340, 4, 4, 0}}, {2, {0, 0, 0, 0, 0}}, {9, {2, 20, 1, 1, 4}}}},
        {"counter reset of rule 1 in a; rule 2 vanished",
         {Rule(1, 5, 1), Rule(9, 3, 2, 4)},
         {Rule(1, 1004, 2)},
         {{1, {39, 390, 5, 5, 0}}, {9, {2, 20, 1, 1, 4}}}},
        {"rule 2 back: its full counts are new",
         {Rule(1, 5, 1), Rule(2, 60, 6), Rule(9, 3, 2, 4)},
         {Rule(1, 1004, 2)},
         {{1, {39, 390, 5, 5, 0}}, {2, {60, 600, 6, 6, 0}}, {9, {2, 20, 1, 1, 4}}}},
        // A reset that shows in one counter only is a reset all the same: no delta wraps.
        {"rule 9 reset seen in its hits alone",
         {Rule(1, 5, 1), Rule(2, 60, 6), Sessions(Rule(9, 4, 1, 4), 3)},
         {Rule(1, 1004, 2)},
         {{1, {39, 390, 5, 5, 0}}, {2, {60, 600, 6, 6, 0}}, {9, {6, 60, 4, 2, 4}}}},
        {"rule 9 reset seen in its sessions alone",
         {Rule(1, 5, 1), Rule(2, 60, 6), Sessions(Rule(9, 5, 2, 4), 1)},
         {Rule(1, 1004, 2)},
         {{1, {39, 390, 5, 5, 0}}, {2, {60, 600, 6, 6, 0}}, {9, {11, 110, 5, 4, 4}}}},
    };
    // The steps share one table and build on each other. Rule 9 stands at 2 packets when its hits
    // fall from 2 to 1, so all 4 current packets are added, giving 6; when its sessions next fall
    // from 3 to 1, all 5 are added, giving 11.
    for (const Step& step : steps) {
        SetRules(0, step.a);
        SetRules(1, step.b);
        ASSERT_EQ(Table_().UpdateRuleStats(), 0) << step.name;
        EXPECT_EQ(Table(), step.table) << step.name;
    }
    EXPECT_EQ(Logged("RuleStats: First poll rule stats saved for filter: a"), 1u);
    // Logged once although rule 9 resets twice, because the text names rule 1, whose counters fall
    // only in a.
    EXPECT_EQ(Logged("RuleStats: Rule (1) had changed; rule stats had reset."), 1u);

    // The filters' hit and byte totals (counts since the first read plus the first read) reach the metrics store.
    auto metrics = DfwMetricsStore::GetInstance().SnapshotForTest();
    // a's rule 1: 10 first, +3, +1 after the reset; rule 2 back with 6; rule 9: 1 first, +1, +1 and +2 after
    // its resets.
    EXPECT_EQ(metrics.at("vif-a").hitCount, 14u + 6 + 5);
    // Rule 1 of b was first read with 1000 packets, or 10000 bytes, and grew by 4 packets, or 40
    // bytes.
    EXPECT_EQ(metrics.at("vif-b").byteCount, 10040u);
    EXPECT_NE(metrics.at("vif-b").updateTime, 0);

    // The baseline view adds every filter's first read.
    RuleStatsMap total;
    ASSERT_TRUE(CDFWCollector::GetInstance()->GetStats(total, true));
    // 39 packets since the first reads, plus the baselines of 100 from a and 1000 from b.
    EXPECT_EQ(total.at(1).packets, 39u + 100 + 1000);
    EXPECT_EQ(total.at(2).packets, 60u) << "rule 2 left a's first-read data when it vanished";
}

TEST_F(FilterTableTest, ADeviceThatCannotOpenFailsTheFilterList) {
    SetFilters({Filter("a")});
    SimHost::Instance().UpdateFirewall([](FirewallState& s) { s.faults.openErrno = ENODEV; });
    // A failed open returns 11, whereas a failed list ioctl returns 19, so callers can tell the
    // two apart.
    EXPECT_EQ(Table_().UpdateFilters(), 11);
    EXPECT_TRUE(Keys().empty());
    SimHost::Instance().UpdateFirewall([](FirewallState& s) { s.faults.openErrno = 0; });
    EXPECT_EQ(Table_().UpdateFilters(), 0) << "the next call opens it";
    EXPECT_EQ(Keys().size(), 1u);
}

TEST_F(FilterTableTest, InterfaceStatisticsFeedTheMetricsStore) {
    using Counters = std::map<uint32_t, uint64_t>;
    // Expected top drop reason and its count for a set of drop counters. Not every index competes:
    // 900 drops at index 0 lose to a single one at index 9, and the larger counts at 40 and 41
    // lose to the 2 at index 39.
    struct Case {
        const char* name;
        Counters counters;
        std::string reason;
        uint64_t count;
    } cases[] = {
        {"3 and 25 equal and largest", {{3, 50}, {25, 50}, {7, 20}}, "short", 50},
        {"non-candidates never win",
         {{0, 900}, {17, 900}, {18, 900}, {19, 900}, {20, 900}, {42, 900}, {9, 1}},
         "proto-cksum",
         1},
        {"all zero empties the top reason", {}, "", 0},
        {"the last candidate", {{39, 2}, {40, 70}, {41, 80}}, "Ignored offloaded SP", 2},
    };
    SetFilters({Filter("a")});
    ASSERT_EQ(Table_().UpdateFilters(), 0);
    for (const Case& c : cases) {
        // Replaces the whole counter map, so an index missing from a case reads as zero and
        // nothing carries over from the case before.
        SimHost::Instance().UpdateFirewall([&](FirewallState& s) { s.filters[0].dropCounters = c.counters; });
        ASSERT_EQ(CDFWCollector::GetInstance()->UpdateKifStats(), true) << c.name;
        DfwLspMetrics metrics = DfwMetricsStore::GetInstance().SnapshotForTest().at("vif-a");
        EXPECT_EQ(metrics.topDropReason, c.reason) << c.name;
        EXPECT_EQ(metrics.topDropCount, c.count) << c.name;
        EXPECT_EQ(metrics.lspUuid, "lsp-a");
        EXPECT_EQ(metrics.vmUuid, kVmId);
        // Indexes 40 and 41 do not compete for the top reason but feed the receive and transmit
        // drop totals, with 0 where the case leaves them out.
        EXPECT_EQ(metrics.rxDrops, c.counters.count(40) ? c.counters.at(40) : 0) << c.name;
        EXPECT_EQ(metrics.txDrops, c.counters.count(41) ? c.counters.at(41) : 0) << c.name;
        EXPECT_EQ(metrics.hitCount, 0u) << "only AddRuleStats sets the rule totals";
    }
    SimHost::Instance().UpdateFirewall([](FirewallState& s) {
        // Here the library call reports 7 without throwing, and the code travels up to make the
        // collector return false. The fault below throws instead, which is logged but doesn't
        // count as a failed update.
        s.faults.library["FW_GetKifStat"] = {7, pyr::sim::FirewallFaults::kNoThrow};
    });
    EXPECT_FALSE(CDFWCollector::GetInstance()->UpdateKifStats());
    EXPECT_EQ(Logged("Unable to collect stats for filter a, rc=7 "), 1u);
    EXPECT_EQ(Logged("UpdateKifStats failed, rc=7"), 1u);
    SimHost::Instance().UpdateFirewall([](FirewallState& s) {
        s.faults.library["FW_GetKifStat"] = {3, pyr::sim::FirewallFaults::kTarnFW};
    });
    EXPECT_TRUE(CDFWCollector::GetInstance()->UpdateKifStats()) << "an exception leaves the last result as it was";
    EXPECT_EQ(Logged("TARN error 3: FW_GetKifStat failed"), 1u);
}

TEST_F(FilterTableTest, SamplingModeFailureIsLoggedAndReturned) {
    EXPECT_EQ(Table_().SetSamplingMode(2), 0);
    SimHost::Instance().UpdateFirewall([](FirewallState& s) { s.faults.ioctlErrno[{47, 0}] = EIO; });
    // The same mode succeeded just before, so the 19 stems from the injected ioctl error and not
    // from the argument.
    EXPECT_EQ(Table_().SetSamplingMode(2), 19);
    EXPECT_EQ(Logged("Unable to configure sampling mode (2), rc=19"), 1u);
}

}  // namespace
}  // namespace pyr::dfw::test
