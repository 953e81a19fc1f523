/*
 * Feeds built flow records to the aggregator and checks what it skips, merges, sorts into buckets
 * and throws out. A record passes the intake checks first; an active flow is then stored by its id
 * and a terminated one by the hash of its key. In prioritization mode 2 terminated flows sit in
 * numbered buckets instead of one table. Two Bloom filters carry memory between calls: one
 * remembers exported flows, the other flows refused for space until the next export. The getters
 * return snapshots, so they have to be called again after a change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "FlowFixture.h"
#include "LogCapture.h"

namespace pyr::lumo::test {
namespace {

using FlowAggregatorTest = VerboseAggregatorTest;

TEST_F(FlowAggregatorTest, DisabledWithMetricsAndDumpsOffTouchesNothing) {
    // The fixture's aggregator has not been enabled yet, so not even the filter's port gets a
    // metrics entry and no UUID is cached.
    Add({EndedTcp(1).Build()});
    auto settings = aggregator->GetSettings();
    EXPECT_TRUE(settings.lspMetrics.empty());
    EXPECT_EQ(settings.aggregatedFlows, 0u);
    EXPECT_EQ(settings.vmUuidCacheSize, 0u);

    aggregator->SetDumpPendingForTest(true);  // a pending dump collects even with collection off
    Add({EndedTcp(1).Build()});
    EXPECT_EQ(aggregator->GetSettings().lspMetrics.size(), 1u);
}

TEST_F(FlowAggregatorTest, CountZeroStillAddsTheVifEntry) {
    Enable();
    // The port and VM texts come from the filter and not from a record, so a null buffer with
    // count 0 is enough to make the entry.
    aggregator->AddRecords(nullptr, 0, 0, Filter());
    auto metrics = aggregator->GetSettings().lspMetrics;
    ASSERT_EQ(metrics.count("vif-1"), 1u);
    EXPECT_STREQ(metrics["vif-1"].lsp_uuid, "00000000-0000-0000-0000-0000000000a1");
    EXPECT_STREQ(metrics["vif-1"].vm_uuid, "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8");
    EXPECT_TRUE(log.Contains("pyrlorix:Added filter VIF vif-1 to LSP metrics map."));
    // The line about the flow count belongs to calls that carry records.
    EXPECT_FALSE(log.Contains("flow count"));
}

TEST_F(FlowAggregatorTest, SkipsRecordsItDoesNotTake) {
    Enable();
    // Active records are looked at in an export round only. Outside one, the state 1 record below
    // would be passed over without the log line this test waits for.
    aggregator->MarkExportRound();
    struct Case {
        const char* what;
        std::string record;
        const char* line;
        const char* summary;
    } cases[] = {
        {"rule 0", EndedTcp(1).RuleId(0).Build(), "pyrlorix:Zero ruleId in flow(id = 1). Skipped.",
         "pyrlorix:Skipped count for zero rule ID flows: 1"},
        {"validator-blocked", EndedTcp(2).State(1).Flags(0x01).Build(),
         "pyrlorix:Validator-blocked in flow(id = 2). Skipped.",
         "pyrlorix:Skipped count for validator blocked flows: 1"},
        {"allow-rule drop", EndedTcp(3).State(3).RuleAction(0x7f).Build(),
         "pyrlorix:allow-rule drop for flow(id = 3). Skipped.", "pyrlorix:Skipped count for allow-rule drop flows: 1"},
        {"ICMP", EndedTcp(4).Protocol(1).Build(), "pyrlorix:Unsupported protocol (1) in flow(id = 4). Skipped.",
         nullptr},
    };
    // Each record differs from an accepted one in what its case names, so the expected line
    // identifies the check that refused it. Records of an unsupported protocol get a line of their
    // own but no summary, hence the null.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        Add({c.record});
        EXPECT_TRUE(log.Contains(c.line));
        if (c.summary != nullptr) {
            EXPECT_TRUE(log.Contains(c.summary));
        }
        // The checks read the raw record, so a refused one never costs the building of a
        // descriptor.
        EXPECT_FALSE(log.Contains("c'tor"));  // no descriptor was built
    }
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 0u);
    // A denied record of a drop rule is taken.
    Add({EndedTcp(5).State(3).RuleAction(0x80).Build()});
    // The state is 3 as in the skipped case above; the rule action of 0x80 in place of 0x7f is
    // what makes the difference.
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 1u);
}

// Each protocol the aggregator takes, against ones it skips, through its intake.
TEST_F(FlowAggregatorTest, TakesTheFlowsOfItsProtocolsAlone) {
    Enable();
    aggregator->MarkExportRound();
    // Taken are TCP (6), UDP (17), ESP (50), GRE (47) and SCTP (132). ICMP (1), ICMPv6 (58) and AH
    // (51) are skipped.
    const struct {
        uint8_t protocol;
        bool taken;
    } cases[] = {{6, true}, {17, true}, {50, true}, {47, true}, {132, true}, {1, false}, {58, false}, {51, false}};
    uint64_t id = 10;
    for (const auto& c : cases) {
        // The cast makes the trace print a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(static_cast<int>(c.protocol));
        log.Clear();
        // The table is not emptied between the cases, so the size is taken afresh. The protocol is
        // part of the key, so a taken record adds a flow although the addresses and ports repeat.
        const size_t before = aggregator->GetSettings().aggregatedFlows;
        Add({EndedTcp(++id).Protocol(c.protocol).Build()});
        EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, before + (c.taken ? 1 : 0));
        EXPECT_EQ(log.Contains("pyrlorix:Unsupported protocol (" + std::to_string(c.protocol) +
                               ") in flow(id = " + std::to_string(id) + "). Skipped."),
                  !c.taken);
    }
}

TEST_F(FlowAggregatorTest, RecordWalkStopsAtARecordThatDoesNotFit) {
    Enable();
    const std::string good = EndedTcp(1).Build();
    // A record is at least 294 bytes long. A length field of 0 stands for exactly 294, so the
    // second record is still found. A value of 100 is too short to be a record, 600 runs past the
    // 588 bytes of two records, and a record cut to 200 bytes is incomplete; in these cases the
    // walk ends and the flows before that point stay.
    struct Case {
        const char* what;
        std::string buffer;
        uint32_t count;
        size_t taken;
        bool warned;
    } cases[] = {
        {"length 0 steps 294", EndedTcp(1).Length(0).Build() + EndedTcp(2, "10.0.0.1", "10.0.0.2", 1, 444).Build(), 2,
         2, false},
        {"length 1 to 293 ends the walk", good + EndedTcp(2, "10.0.0.3").Length(100).Build(), 2, 1, true},
        {"a record past the buffer", good + EndedTcp(2, "10.0.0.3").Build().substr(0, 200), 2, 1, true},
        {"a length field past the buffer", good + EndedTcp(2, "10.0.0.3").Length(600).Build(), 2, 1, true},
        {"a count below the records there are", good + good, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        aggregator->SetTermMax(1000);  // empties the table
        log.Clear();
        aggregator->AddRecords(AsRecord(c.buffer), c.buffer.size(), c.count, Filter());
        EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, c.taken);
        // The walk gives up at the first record that does not fit, so there is one warning for a
        // call and not one for each remaining record.
        EXPECT_EQ(log.Count("does not fit its buffer"), c.warned ? 1u : 0u);
    }
}

TEST_F(FlowAggregatorTest, ActiveFlowsOnlyInTheExportPollAndLongLived) {
    Enable(1000, 2);  // export interval 5: long-lived after 3 minutes
    const uint64_t now = TestNow();
    // Makes an active record that started age seconds ago. The source port follows the id, so that
    // the test can later recognise a stored flow by its port.
    auto active = [&](uint64_t id, uint64_t age) {
        return EndedTcp(id, "10.0.0.1", "10.0.0.2", static_cast<uint16_t>(id))
            .State(1)
            .Times(static_cast<uint32_t>(now - age), 0, 0)
            .Build();
    };
    // An age of 400 seconds is well past the three minutes, so it is the missing export round that
    // keeps this record out. It leaves no log line and no count.
    Add({active(1, 400)});
    EXPECT_EQ(aggregator->GetSettings().activeFlows, 0u);
    EXPECT_FALSE(log.Contains("flow(id = 1"));
    EXPECT_FALSE(log.Contains("c'tor"));
    EXPECT_EQ(aggregator->GetSettings().nodeCounters.active_flows, 0u);

    aggregator->MarkExportRound();
    // The threshold has to be exceeded: 180 seconds is not long-lived, 181 is. Id 3 is stored, its
    // repeat is refused, and id 4 fills the limit of two. Ids 5 and 6 then find the table full:
    // both are counted as drops, but the log line appears once for the call.
    Add({active(2, 180), active(3, 181), active(3, 181), active(4, 500), active(5, 500), active(6, 500)});
    auto settings = aggregator->GetSettings();
    EXPECT_TRUE(log.Contains("pyrlorix:Active flow (id = 2) non-long-lived. Skipped."));
    EXPECT_TRUE(log.Contains("pyrlorix:Active flow (id = 3) already exists. Skipped."));
    EXPECT_EQ(log.Count("pyrlorix:Max active flows (2) reached. Skipped."), 1u);
    EXPECT_EQ(settings.activeFlows, 2u);
    // Ids 3, 3 and 4 make up the three. Id 2 was too young, and ids 5 and 6 are counted as
    // overflow instead.
    EXPECT_EQ(settings.nodeCounters.active_flows, 3u);  // the repeated id counts too
    EXPECT_EQ(settings.nodeCounters.active_overflow_drop, 2u);
    EXPECT_EQ(settings.lspMetrics["vif-1"].active_flows, 3u);
    EXPECT_EQ(settings.lspMetrics["vif-1"].active_overflow_drop, 2u);
    auto flows = aggregator->GetActiveFlows();
    ASSERT_EQ(flows.count(3), 1u);
    EXPECT_EQ(flows[3]->src_port, 3u);  // an active record keeps its source port
    EXPECT_FALSE(flows[3]->IsAttached());

    aggregator->SetActiveMax(2);  // the same limit still flushes
    EXPECT_TRUE(log.Contains("pyrlorix: Set new active max: 2; Flushed active table with 2 flows."));
    EXPECT_EQ(aggregator->GetSettings().activeFlows, 0u);
}

TEST_F(FlowAggregatorTest, PortsOfGranularProfilesOnly) {
    Enable(1000, 1000);
    aggregator->MarkExportRound();
    // Naming other ports in the profile takes this port out of collection for active flows.
    profile->SetAppliedLspsForTest({MakeLumoUuidKey(0, 0xa2)});  // another port than the filter's
    const uint64_t now = TestNow();
    // The active flow is 500 seconds old and this is an export round, so the port is the one thing
    // left that can refuse it. The terminated flow on the same port is still kept.
    Add({EndedTcp(1).State(1).Times(static_cast<uint32_t>(now - 500), 0, 0).Build(), EndedTcp(2).Build()});
    EXPECT_EQ(aggregator->GetSettings().activeFlows, 0u);
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 1u);  // outside mode 2 the port filter is the export's

    // 0xa1 is the filter's own port, so the same kind of active record is accepted now.
    profile->SetAppliedLspsForTest({MakeLumoUuidKey(0, 0xa1)});
    Add({EndedTcp(3).State(1).Times(static_cast<uint32_t>(now - 500), 0, 0).Build()});
    EXPECT_EQ(aggregator->GetSettings().activeFlows, 1u);
}

TEST_F(FlowAggregatorTest, FullTableRefusesEvenAKnownKeyAndCountsADropOnce) {
    Enable(1);
    const std::string first = EndedTcp(1, "10.0.0.1", "10.0.0.2", 1000).Build();
    // Differs from the first record in flow id and source port, neither of which is part of a
    // terminated flow's key, so both records have the same hash.
    const std::string sameKey = EndedTcp(2, "10.0.0.1", "10.0.0.2", 2000).Build();
    const std::string other = EndedTcp(3, "10.0.0.1", "8.8.8.8").Direction(2).Build();
    Add({first});
    // The limit is checked before the key is looked up. The second record would not need a new
    // entry, but it is refused all the same, and the internal and the external drop are counted
    // apart.
    Add({sameKey, other});
    auto settings = aggregator->GetSettings();
    EXPECT_EQ(settings.aggregatedFlows, 1u);
    EXPECT_EQ(aggregator->GetAggregatedFlows().begin()->second->allow_count, 1u);  // not merged
    EXPECT_EQ(settings.nodeCounters.terminated_internal_flows, 1u);
    EXPECT_EQ(settings.nodeCounters.terminated_internal_overflow_drop, 1u);
    EXPECT_EQ(settings.nodeCounters.terminated_external_overflow_drop, 1u);
    EXPECT_EQ(log.Count("pyrlorix:Max aggregated flows (1) reached. Skipped."), 1u);
    EXPECT_FALSE(log.Contains("Drop flow was seen before"));

    // The hash was put into the filter of dropped flows at the first refusal, so this repeat is
    // logged as seen before and does not raise the drop counter again.
    Add({sameKey});
    settings = aggregator->GetSettings();
    EXPECT_EQ(settings.nodeCounters.terminated_internal_overflow_drop, 1u);
    // The hash of the kept flow serves here as the hash of the refused record, because the two
    // share a key.
    const uint64_t hash = aggregator->GetAggregatedFlows().begin()->first;
    EXPECT_TRUE(log.Contains("pyrlorix:Drop flow was seen before with hash: " + std::to_string(hash) + ")"));
    EXPECT_EQ(log.Count("Max aggregated flows (1) reached"), 2u);  // once per call

    // The export forgets the refusals.
    NodeFlowMetrics counters;
    LspMetricsMap lspMetrics;
    aggregator->Export(counters, lspMetrics);
    EXPECT_FALSE(aggregator->DroppedFilterContainsForTest(hash));
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 0u);
}

TEST_F(FlowAggregatorTest, MergesTerminatedFlowsOfOneKey) {
    Enable();
    // The first two records differ in flow id and source port and become one flow. The third has
    // another destination and direction and stays apart.
    Add({EndedTcp(1, "10.0.0.1", "10.0.0.2", 1000).Build(), EndedTcp(2, "10.0.0.1", "10.0.0.2", 2000).Build(),
         EndedTcp(3, "10.0.0.1", "8.8.8.8").Direction(2).Build()});
    auto flows = aggregator->GetAggregatedFlows();
    ASSERT_EQ(flows.size(), 2u);
    auto settings = aggregator->GetSettings();
    // The counter is of flows and not of records: two merged records add 1.
    EXPECT_EQ(settings.nodeCounters.terminated_internal_flows, 1u);
    EXPECT_EQ(settings.nodeCounters.terminated_external_flows, 1u);
    bool merged = false;
    for (const auto& [hash, flow] : flows) {
        EXPECT_EQ(hash, flow->hash);
        merged = merged || flow->allow_count == 2;
    }
    EXPECT_TRUE(merged);
}

// The kept flow is the first record's, with the filter's VM and segment; a later record of its key only adds to
// it, and each record's flow is built once and destroyed once (the readers' snapshots are copies).
TEST_F(FlowAggregatorTest, AKeptFlowHasItsFilterTextsAndEachRecordOneBuildAndOneDestruction) {
    struct Case {
        const char* what;
        uint32_t mode;
    } cases[] = {{"one table", 0}, {"buckets", 2}};
    // Both storage forms have to behave alike, so the same two records go through mode 0 and then
    // mode 2.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Enable(1000, 1000, c.mode);
        log.Clear();
        Add({EndedTcp(1, "10.0.0.1", "10.0.0.2", 1000).Packets(3, 4).Build(),
             EndedTcp(2, "10.0.0.1", "10.0.0.2", 2000).Packets(5, 6).Build()});
        // Collects from the table and from the buckets. In either mode one of the two is empty, so
        // a total of one shows that the flow is not held twice.
        std::vector<std::shared_ptr<CDFWFlowDescriptor>> kept;
        for (const auto& [hash, flow] : aggregator->GetAggregatedFlows()) kept.push_back(flow);
        for (const auto& [bucket, flows] : aggregator->GetBucketsForTest()) {
            for (const auto& [hash, flow] : flows) kept.push_back(flow);
        }
        ASSERT_EQ(kept.size(), 1u);
        const CDFWFlowDescriptor& flow = *kept.front();
        // The id stays that of the first record, while the counts are sums: 3 + 5 = 8 packets in
        // and 4 + 6 = 10 out, with one allow for each record.
        EXPECT_EQ(flow.flow_id, 1u);
        EXPECT_EQ(flow.vm_uuid, "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8");
        EXPECT_EQ(flow.lsp_uuid.hi(), 0u);
        EXPECT_EQ(flow.lsp_uuid.lo(), 0xa1u);
        EXPECT_EQ(flow.vif_id, "vif-1");
        EXPECT_EQ(flow.allow_count, 2u);
        EXPECT_EQ(flow.in_packets, 8u);
        EXPECT_EQ(flow.out_packets, 10u);
        EXPECT_FALSE(flow.IsAttached());
        EXPECT_EQ(log.Count("c'tor: flow_id"), 2u);
        EXPECT_EQ(log.Count("d'tor: flow_id 2"), 1u);  // the merged record's
        EXPECT_EQ(log.Count("d'tor: flow_id"), 1u);
        // The copies have to go before the log is cleared. Otherwise lines from their destruction
        // could be mixed with the one the export is expected to cause.
        kept.clear();  // the readers' copies
        log.Clear();
        NodeFlowMetrics counters;
        LspMetricsMap lspMetrics;
        aggregator->Export(counters, lspMetrics);
        // The export lets go of the table's flow, whose single destruction shows that nothing else
        // was still holding it.
        EXPECT_EQ(log.Count("d'tor: flow_id 1"), 1u);
    }
}

// A record merged into a kept flow without a descriptor of its own leaves the table as the full preprocessing and
// merge would: checked against an aggregator whose (never matching) exclusion sends every record the full way.
TEST_F(FlowAggregatorTest, MergingFromTheRecordKeepsWhatTheDescriptorMergeKeeps) {
    Logger::logLevel = 4;  // verbose records send every record the full way
    auto full = std::make_shared<CDFWFlowAggregator>();
    // Both aggregators get the same limit, private prefix and mask; the exclusion is the one
    // difference between them. Any other difference could change a hash or a class and make the
    // comparison meaningless.
    for (const auto& target : {aggregator, full}) {
        quorin::pyr::keeldb::LumoHostConfigMsg config;
        config.set_enabled(true);
        config.set_max_aggregated_flows(1000);
        auto* prefix = config.add_ip_prefixes();
        prefix->set_ipv4(0x0A000000);
        prefix->set_prefix_length(8);
        if (target == full) {
            config.add_flow_exclusions()->set_type(5);  // IPv6 flows only
        }
        target->Configure(config);
        target->SetAggregationConfig(CDFWFlowAggregator::kDefaultAggregationMask);
    }
    // Each key's records differ in every field the merge reads: state, flags, times, counts, gateway, TCP
    // termination and source port; the keys in protocol, class, masking and layer-7 attributes (the last key is
    // the first's with an application: a key of its own, after the first's flow is kept).
    struct Key {
        uint8_t protocol;
        const char* src;
        const char* dst;
        uint8_t direction;
        const char* mac;
        bool application;
    } keys[] = {
        {6, "10.0.0.1", "10.0.0.2", 1, nullptr, false},
        {6, "10.0.0.1", "8.8.8.8", 2, nullptr, false},
        {6, "9.9.9.9", "10.0.0.3", 0, nullptr, false},
        {17, "10.0.0.1", "10.0.0.2", 1, nullptr, false},
        {50, "10.0.0.1", "10.0.0.9", 2, nullptr, false},
        {17, "10.0.0.1", "10.255.255.255", 2, nullptr, false},
        {6, "10.0.0.1", "10.0.0.5", 2, "\xff\xff\xff\xff\xff\xff", false},
        {6, "10.0.0.1", "10.0.0.2", 1, nullptr, true},
    };
    // There are nine flag values and eleven records for a key, so the index wraps and the last two
    // records use the first two values again.
    const uint8_t flags[] = {0x04, 0x00, 0x01, 0x06, 0x0c, 0x14, 0x24, 0x44, 0x7f};
    std::vector<std::string> records;
    uint64_t id = 0;
    for (const Key& key : keys) {
        for (uint32_t i = 0; i < std::size(flags) + 2; ++i) {
            FlowRecordBuilder record;
            // Records 2, 5 and 8 of a key are denied (state 3) and the other eight have ended
            // (state 2), so allows and denials both have to be merged.
            record.FlowId(++id).State(i % 3 == 2 ? 3 : 2).Protocol(key.protocol).RuleId(1001);
            record.Ipv4(key.src, key.dst).Direction(key.direction).Flags(flags[i % std::size(flags)]);
            record.Ports(static_cast<uint16_t>(40000 + i % 4), 443).RuleAction(0x80);
            // Later records do not carry later times: the first value cycles through five steps,
            // and the second falls by 50 with each record and is 0 at record 7. The merge
            // therefore meets times in falling order and a missing one.
            record.Times(1699999000 + 100 * (i % 5), i == 7 ? 0 : 1699999900 - 50 * i, 0);
            record.Packets(10 + i, 5 * i).Bytes(1000 * i, 500 + i);
            record.Gateway(static_cast<uint8_t>(i % 7), static_cast<uint8_t>(i % 4));
            record.Tcp(static_cast<uint16_t>(i % 6), 7 * i, i, 2 * i);
            if (key.mac != nullptr) {
                record.DstMac(std::string(key.mac, 6));
            }
            if (key.application) {
                record.AppId(68, "APP_HTTP");
            }
            records.push_back(record.Build());
        }
    }
    // The whole list goes to one aggregator and then, as a single buffer in the same order, to the
    // other. The order matters because the first record of a key decides the flow that is kept.
    Add(records);
    const std::string all = Concat(records);
    full->AddRecords(AsRecord(all), all.size(), static_cast<uint32_t>(records.size()), Filter());
    const FlowTable merged = aggregator->GetAggregatedFlows();
    const FlowTable reference = full->GetAggregatedFlows();
    // Eighty-eight records have to end as eight flows. A larger number would mean that one of the
    // varied fields, such as the source port, splits a key.
    ASSERT_EQ(merged.size(), std::size(keys));
    ASSERT_EQ(reference.size(), merged.size());
    // The two snapshots are walked in step, and comparing the hashes first makes sure that the
    // JSON texts compared next belong to the same key.
    for (auto m = merged.begin(), r = reference.begin(); m != merged.end(); ++m, ++r) {
        EXPECT_EQ(m->first, r->first);
        std::ostringstream ours, theirs;
        m->second->WriteJson(&ours);
        r->second->WriteJson(&theirs);
        EXPECT_EQ(ours.str(), theirs.str());
    }
    EXPECT_EQ(aggregator->GetSettings().nodeCounters.terminated_internal_flows,
              full->GetSettings().nodeCounters.terminated_internal_flows);
    EXPECT_EQ(aggregator->GetSettings().nodeCounters.terminated_external_flows,
              full->GetSettings().nodeCounters.terminated_external_flows);
}

// Mode 2: the flow of each case lands in its bucket with its priority class.
TEST_F(FlowAggregatorTest, BucketsByPriority) {
    // The cases also fix which rule wins. Flags 0x14 alone lead to bucket 0, but with a broadcast
    // destination the flow goes to bucket 6. A port that is not enabled sends even broadcast to
    // bucket 7 when there are granular profiles only, and to bucket 5 when a transport-node
    // profile is present.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        FlowRecordBuilder record;
        uint32_t bucket;
        uint32_t priority;
    } cases[] = {
        {"default rule", [] {}, EndedTcp(1).Flags(0x14), 0, 1},
        {"internal", [] {}, EndedTcp(2), 1, 2},
        {"public destination", [] {}, EndedTcp(3, "10.0.0.1", "8.8.8.8").Direction(2), 2, 3},
        {"broadcast even on the default rule", [] {}, EndedTcp(4, "10.0.0.1", "255.255.255.255").Flags(0x14), 6, 5},
        {"multicast", [] {}, EndedTcp(5, "10.0.0.1", "239.0.0.1"), 6, 5},
        {"port not enabled, transport-node profile present",
         [this] {
             profile->SetAppliedLspsForTest({MakeLumoUuidKey(0, 0xa2)});
             profile->appliedToTNConfigured = true;
         },
         EndedTcp(6), 5, 5},
        {"port not enabled, granular profiles only, even broadcast",
         [this] { profile->SetAppliedLspsForTest({MakeLumoUuidKey(0, 0xa2)}); },
         EndedTcp(7, "10.0.0.1", "255.255.255.255"), 7, 0},
        {"enabled port", [this] { profile->SetAppliedLspsForTest({MakeLumoUuidKey(0, 0xa1)}); }, EndedTcp(8), 1, 2},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The profile outlives a case, so it is put back first, before arrange() changes it for
        // this one.
        profile->SetAppliedLspsForTest({});
        profile->appliedToTNConfigured = false;
        Enable(1000, 1000, 2);
        // The profile has to be arranged before the record is added, because the bucket is chosen
        // on arrival.
        c.arrange();
        Add({c.record.Build()});
        auto buckets = aggregator->GetBucketsForTest();
        ASSERT_EQ(buckets.size(), 1u);
        EXPECT_EQ(buckets.begin()->first, c.bucket);
        EXPECT_EQ(buckets.begin()->second.begin()->second->priority_type, c.priority);
        NodeFlowMetrics counters;
        LspMetricsMap lspMetrics;
        aggregator->Export(counters, lspMetrics);
        // Without fresh filters a repeated key would count as seen before and land in bucket 3 or
        // 4. The last case needs this: it has the same key as the internal one and expects bucket
        // 1.
        aggregator->CreateBloomFilters(true);  // the export remembered the flow as seen
    }
}

TEST_F(FlowAggregatorTest, SeenBeforeFlowsGoToBucketsThreeAndFour) {
    Enable(1000, 1000, 2);
    const std::string plain = EndedTcp(1).Build();
    const std::string withAttributes = EndedTcp(2, "10.0.0.5").AppId(68, "APP_HTTP").Build();
    // Preprocessing gives the hash the aggregator will use without the test having to know how it
    // is formed.
    const uint64_t plainHash = Preprocessed(plain)->hash;
    const uint64_t attributesHash = Preprocessed(withAttributes)->hash;
    // Marks both hashes as already exported, which puts the flows in the seen-before buckets
    // without a real export.
    aggregator->InsertAggregatedFilterForTest(plainHash);
    aggregator->InsertAggregatedFilterForTest(attributesHash);
    Add({plain, withAttributes, plain});
    auto buckets = aggregator->GetBucketsForTest();
    ASSERT_EQ(buckets.count(3), 1u);
    ASSERT_EQ(buckets.count(4), 1u);
    // Of the flows seen before, the one with layer-7 attributes goes to bucket 3 and the plain one
    // to bucket 4.
    EXPECT_EQ(buckets[3].begin()->first, attributesHash);
    EXPECT_EQ(buckets[4].begin()->second->allow_count, 2u);  // merged within its bucket
    EXPECT_EQ(buckets[4].begin()->second->priority_type, 4u);
    EXPECT_EQ(aggregator->GetSettings().nodeCounters.terminated_internal_flows, 0u);  // counted by the export
}

// Fills mode 2 with `internal` flows in bucket 1 and `external` in bucket 2 (distinct keys by destination port).
std::vector<std::string> Fill(uint32_t internal, uint32_t external) {
    // Internal records come first, so when the table fills up exactly, the external ones in bucket
    // 2 are the last to enter.
    std::vector<std::string> records;
    for (uint32_t i = 0; i < internal; ++i) {
        // Ports start at 1, and the cast to 16 bits keeps them distinct for up to 65535 flows,
        // which covers the 49800 used below.
        records.push_back(EndedTcp(i + 1, "10.0.0.1", "10.0.0.2", 1, static_cast<uint16_t>(i + 1)).Build());
    }
    for (uint32_t i = 0; i < external; ++i) {
        records.push_back(
            EndedTcp(100000 + i, "10.0.0.1", "8.8.8.8", 1, static_cast<uint16_t>(i + 1)).Direction(2).Build());
    }
    return records;
}

TEST_F(FlowAggregatorTest, FullBucketsPurgeTheLowestPriorityFirst) {
    Enable(100, 1000, 2);
    // 50 internal and 50 external flows fill the limit of 100 exactly, so the next new flow has to
    // push one out.
    Add(Fill(50, 50));
    auto before = aggregator->GetBucketsForTest();
    ASSERT_EQ(before[2].size(), 50u);
    // Flows within a bucket are ordered by hash, and a purge takes them from the front, so this is
    // the one that will go.
    const uint64_t lowest = before[2].begin()->first;
    log.Clear();
    Add({EndedTcp(7, "10.0.0.9", "10.0.0.2").Flags(0x14).Build()});  // a new bucket-0 flow
    auto after = aggregator->GetBucketsForTest();
    EXPECT_EQ(after[0].size(), 1u);
    EXPECT_EQ(after[1].size(), 50u);
    // One flow leaves bucket 2 and one enters bucket 0, which keeps the total at 100. Bucket 1 is
    // untouched, since the less important bucket 2 still had flows to give.
    EXPECT_EQ(after[2].size(), 49u);
    EXPECT_EQ(after[2].count(lowest), 0u);
    // A purged flow is remembered as dropped, in the same way as one that was refused on arrival.
    EXPECT_TRUE(aggregator->DroppedFilterContainsForTest(lowest));
    EXPECT_TRUE(log.Contains("pyrlorix:trying to purge 1 flows due to overflow."));
    auto settings = aggregator->GetSettings();
    EXPECT_EQ(settings.nodeCounters.terminated_external_overflow_drop, 1u);
    EXPECT_EQ(settings.lspMetrics["vif-1"].terminated_external_overflow_drop, 1u);
}

TEST_F(FlowAggregatorTest, SamePriorityIsNeverPurged) {
    Enable(100, 1000, 2);
    // All 100 places go to bucket 1, so there is no flow of lower priority that could make room.
    Add(Fill(100, 0));
    log.Clear();
    Add({EndedTcp(7, "10.0.0.9", "10.0.0.2").Build()});  // bucket 1 again
    EXPECT_TRUE(log.Contains("pyrlorix:Unable to purge 1 flows due to same priority."));
    EXPECT_TRUE(log.Contains("pyrlorix:Failed to bucketize flow with hash"));
    auto settings = aggregator->GetSettings();
    // The new flow is the one that loses: the bucket stays at 100, and the drop is counted as
    // internal like the flow itself.
    EXPECT_EQ(settings.bucketSizes[1], 100u);
    EXPECT_EQ(settings.nodeCounters.terminated_internal_overflow_drop, 1u);  // an overflow of its own
}

TEST_F(FlowAggregatorTest, LargeTablesPurgeAHundredAtOnce) {
    // Keeps 50000 records from writing their own log lines.
    Logger::logLevel = 4;
    Enable(50000, 1000, 2);
    // 49800 + 200 reaches the limit of 50000 exactly.
    Add(Fill(49800, 200));
    ASSERT_EQ(aggregator->GetSettings().bucketSizes[2], 200u);
    Add({EndedTcp(7, "10.0.0.9", "10.0.0.2").Flags(0x14).Build()});
    auto settings = aggregator->GetSettings();
    // One flow needed room, but 100 were taken out at once. That leaves 49800 + 100 + 1 = 49901
    // flows, so the next 99 new ones fit without another purge.
    EXPECT_EQ(settings.bucketSizes[2], 100u);
    EXPECT_EQ(settings.bucketSizes[0], 1u);
    EXPECT_EQ(settings.nodeCounters.terminated_external_overflow_drop, 100u);
}

TEST_F(FlowAggregatorTest, SettersLogOnlyWhatChanged) {
    // Before any configuration both values are already 0, so setting them to 0 changes nothing and
    // must not be logged.
    aggregator->SetPrioritizationMode(0);
    aggregator->SetLastSeenTimeout(0);
    EXPECT_FALSE(log.Contains("Set new"));
    aggregator->SetPrioritizationMode(2);
    aggregator->SetLastSeenTimeout(30);
    EXPECT_TRUE(log.Contains("pyrlorix: Set new prioritization mode: 2."));
    EXPECT_TRUE(log.Contains("pyrlorix: Set new last seen timeout: 30."));

    Enable();
    Add({EndedTcp(1).Build()});
    // Held flows are hashed under the old mask, and a record hashed under the new one could not be
    // merged with them reliably. That is why a real change exports them first.
    aggregator->SetAggregationConfig(0x8000EB00);
    EXPECT_TRUE(log.Contains("pyrlorix:aggregation config changed from 0x8002eb00 to 0x8000eb00."));
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 0u);  // exported under the old mask
    EXPECT_EQ(aggregator->GetAggregationConfig(), 0x8000EB00u);
    log.Clear();
    Add({EndedTcp(1).Build()});
    // The same mask again is no change: the flow stays in the table and nothing is logged.
    aggregator->SetAggregationConfig(0x8000EB00);
    EXPECT_FALSE(log.Contains("aggregation config changed"));
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 1u);
}

TEST_F(FlowAggregatorTest, VmUuidCacheIsEmptiedPastItsBound) {
    Logger::logLevel = 4;
    Enable();
    // Each new VIF caches its raw VM text and the normalised text: two entries a call.
    auto addVif = [&](int i) {
        char vm[64];
        // The two varying bytes come from the index, so each port gets a VM text of its own; the
        // indices run from 0 to 4097. The spaces make the raw text differ from its normalised
        // form, which is why both are cached.
        std::snprintf(vm, sizeof vm, "42 1a 2b 3c 4d 5e %02x %02x-81 92 a3 b4 c5 d6 e7 f8", i >> 8, i & 0xff);
        // Filter() hands out this member, so it has to be replaced before the call below.
        filter = pyr::test::FilterRecord("nic", "vif-" + std::to_string(i), vm, "");
        aggregator->AddRecords(nullptr, 0, 0, Filter());
    };
    for (int i = 0; i < 4096; ++i) {
        addVif(i);
    }
    // 4096 ports with two texts each give 8192 entries. The cache may hold that many and is not
    // emptied until it holds more.
    EXPECT_EQ(aggregator->GetSettings().vmUuidCacheSize, 8192u);
    addVif(4096);  // the 8194th text finds 8193 entries: emptied, then cached
    EXPECT_EQ(aggregator->GetSettings().vmUuidCacheSize, 1u);
    addVif(4097);
    // After the emptying, one entry was left from the port before, and this port adds its two.
    EXPECT_EQ(aggregator->GetSettings().vmUuidCacheSize, 3u);
}

}  // namespace
}  // namespace pyr::lumo::test
