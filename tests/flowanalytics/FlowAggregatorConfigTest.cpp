/*
 * Checks how configuration messages change the aggregator: defaults, limits, exclusions, port
 * maps, private prefixes, copy mode and metrics mode. Configure() applies a message, while
 * FlushBeforeConfigure() is given the same message beforehand and exports the held flows if a
 * limit or mode is about to change. Settings are read back as a snapshot from GetSettings(), which
 * has to be fetched again after a change. Some effects show elsewhere: in the log, in the sampling
 * recorder and in the CDFWLumoManager singleton, which lives outside the aggregator.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FlowFixture.h"
#include "LogCapture.h"
#include "SamplingModeRecorder.h"

namespace pyr::lumo::test {
namespace {

using quorin::pyr::keeldb::CommonAgentHostConfigMsg;
using quorin::pyr::keeldb::IpPrefixMsg;
using quorin::pyr::keeldb::LumoHostConfigMsg;

void AddV4(google::protobuf::RepeatedPtrField<IpPrefixMsg>* list, const char* text, uint32_t length) {
    in_addr address;
    ASSERT_EQ(inet_pton(AF_INET, text, &address), 1);
    IpPrefixMsg* prefix = list->Add();
    prefix->set_ipv4(ntohl(address.s_addr));
    prefix->set_prefix_length(length);
}

// An IPv6 address travels as its raw bytes in network order. Passing fewer than 16 for bytes cuts
// the address short to make a malformed entry, and a length of 0 leaves the prefix length field
// unset instead of storing 0.
void AddV6(google::protobuf::RepeatedPtrField<IpPrefixMsg>* list, const char* text, uint32_t length,
           size_t bytes = 16) {
    in6_addr address;
    ASSERT_EQ(inet_pton(AF_INET6, text, &address), 1);
    IpPrefixMsg* prefix = list->Add();
    prefix->set_ipv6(std::string(reinterpret_cast<const char*>(&address), bytes));
    if (length != 0) {
        prefix->set_prefix_length(length);
    }
}

class FlowAggregatorConfigTest : public VerboseAggregatorTest {
protected:
    // Last() follows the L7 copy mode that a configuration puts in force: 1 with the copy on, 0
    // with it off.
    SamplingModeRecorder sampling;
};

TEST_F(FlowAggregatorConfigTest, EmptyMessageGivesTheDefaults) {
    // This message moves the settings away from their defaults first, so that the values checked
    // after the empty message show a reset and not just the initial state.
    LumoHostConfigMsg full;
    full.set_enabled(true);
    full.set_export_interval(10);
    full.set_max_active_flows(7);
    full.set_max_aggregated_flows(8);
    full.set_l7_copy(true);
    full.set_disable_public_ip_aggregation(true);
    full.mutable_prioritization()->set_mode(2);
    full.set_last_seen_timeout(9);
    full.add_flow_exclusions()->set_type(3);
    full.add_app_id_port_maps()->set_app_id(48);
    AddV4(full.mutable_ip_prefixes(), "10.0.0.0", 8);
    aggregator->Configure(full);
    EXPECT_EQ(sampling.Last(), 1);
    EXPECT_TRUE(aggregator->GetSettings().aggregatedFilter);
    // No records are passed, yet the call still resolves the texts of the filter. Without it the
    // caches would be empty anyway, and the zero sizes checked below would show nothing.
    aggregator->AddRecords(nullptr, 0, 0, Filter());  // fills the UUID caches
    ASSERT_GT(aggregator->GetSettings().vmUuidCacheSize, 0u);

    aggregator->Configure(LumoHostConfigMsg());
    auto s = aggregator->GetSettings();
    EXPECT_FALSE(s.lorixEnabledFlag);
    EXPECT_FALSE(s.disableAggrAny);
    EXPECT_EQ(s.vmUuidCacheSize, 0u);
    EXPECT_EQ(s.lspUuidCacheSize, 0u);
    EXPECT_EQ(s.maxActiveFlows, 25000u);
    EXPECT_EQ(s.maxAggregatedFlows, 50000u);
    EXPECT_EQ(s.exportInterval, 5u);
    // Half of the default interval 5 is 2 in whole numbers, which is raised to the minimum of 3.
    EXPECT_EQ(s.longLivedInterval, 3u);
    EXPECT_EQ(CDFWLumoManager::GetInstance()->GetExportInterval(), 5u);
    EXPECT_EQ(s.prioritizationMode, 0u);
    EXPECT_EQ(s.lastSeenTimeout, 60u);
    EXPECT_EQ(s.l7CopyMode, 0);
    EXPECT_EQ(sampling.Last(), 0);
    EXPECT_TRUE(s.exclusions.empty());
    EXPECT_TRUE(aggregator->GetAppIdPortMap().empty());
    EXPECT_EQ(s.privateIPv4, (std::vector<std::string>{"10.0.0.0/8"}));  // kept
    // With collection and metrics mode both off there is no use for the Bloom filters, so they are
    // gone.
    EXPECT_FALSE(s.aggregatedFilter);
    EXPECT_FALSE(s.droppedFilter);
    EXPECT_TRUE(log.Contains("pyrlorix:LUMO collection is disabled"));
    EXPECT_TRUE(log.Contains("pyrlorix:Configurng L7 copy mode: 0."));

    // Metrics mode on applies the empty message itself and builds both filters.
    aggregator->SetMetricsMode(true);
    BloomFilterStats aggregated, dropped;
    ASSERT_TRUE(aggregator->GetAggregatedBloomFilterStats(aggregated));
    ASSERT_TRUE(aggregator->GetDroppedBloomFilterStats(dropped));
    // 9586480 bits hold 500000 elements and 1917296 bits hold 100000, both at a probability of
    // 0.0001 with 13 hashes.
    EXPECT_EQ(aggregated.size, 9586480u);
    EXPECT_EQ(dropped.size, 1917296u);
    EXPECT_EQ(aggregated.element_count, 0u);
    EXPECT_TRUE(log.Contains("pyrlorix:Create aggregated flow last seen BF with 500000 elements."));
    EXPECT_TRUE(log.Contains("pyrlorix:Create dropped flow last seen BF with 100000 elements."));
}

TEST_F(FlowAggregatorConfigTest, LongLivedIntervalIsHalfTheExportIntervalAndAtLeastThree) {
    // Half is taken in whole numbers and then raised to 3: 4 gives 2 and so 3, 10 gives 5, 7 gives
    // 3. The interval is cut to 16 bits before it is halved, so 0x10008 becomes 8 and gives 4.
    const std::pair<uint32_t, uint16_t> cases[] = {{4, 3}, {10, 5}, {1, 3}, {7, 3}, {0x10008, 4}};
    for (const auto& [interval, longLived] : cases) {
        LumoHostConfigMsg config;
        config.set_enabled(true);
        config.set_export_interval(interval);
        aggregator->Configure(config);
        EXPECT_EQ(aggregator->GetSettings().longLivedInterval, longLived) << interval;
        EXPECT_EQ(CDFWLumoManager::GetInstance()->GetExportInterval(), static_cast<uint16_t>(interval));
    }
}

TEST_F(FlowAggregatorConfigTest, HostType2TakesItsOwnLimitsWhileTheFlushComparesTheFirstPair) {
    // The host type has to be in place before Configure(), which picks the pair of limits by it.
    CDFWLumoManager::GetInstance()->SetHostType(LUMO_HOST_BMS, "pyr-bms");
    LumoHostConfigMsg config;
    config.set_enabled(true);
    config.set_max_active_flows(100);
    config.set_max_aggregated_flows(100);
    config.set_max_active_flows_host_type2(50);
    config.set_max_aggregated_flows_host_type2(60);
    aggregator->Configure(config);
    auto s = aggregator->GetSettings();
    EXPECT_EQ(s.maxActiveFlows, 50u);
    EXPECT_EQ(s.maxAggregatedFlows, 60u);

    // A flow has to be held, as the flush has nothing to export otherwise.
    Add({EndedTcp(1).Build()});
    ASSERT_EQ(aggregator->GetSettings().aggregatedFlows, 1u);
    // Only the host-type-2 pair differs from the message: nothing to flush.
    LumoHostConfigMsg sameFirstPair;
    // The limits in force are 50 and 60, so this pair counts as unchanged. The enabled field and
    // the prioritization are left out of the message, and a field that is absent is not taken for
    // a change either.
    sameFirstPair.set_max_active_flows(50);
    sameFirstPair.set_max_aggregated_flows(60);
    sameFirstPair.set_max_aggregated_flows_host_type2(1);
    aggregator->FlushBeforeConfigure(sameFirstPair);
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 1u);
    // The first pair as sent (100) differs from the limits in force (50, 60): export first.
    aggregator->FlushBeforeConfigure(config);
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 0u);
    EXPECT_TRUE(log.Contains("pyrlorix:Do force export."));
}

TEST_F(FlowAggregatorConfigTest, FlushAsksForAnExportOnlyForAChangeWhileFlowsAreHeld) {
    struct Case {
        const char* what;
        std::function<void(LumoHostConfigMsg&)> change;
        bool exports;
    } cases[] = {
        {"collection switched", [](LumoHostConfigMsg& m) { m.set_enabled(false); }, true},
        {"active limit", [](LumoHostConfigMsg& m) { m.set_max_active_flows(99); }, true},
        {"aggregated limit", [](LumoHostConfigMsg& m) { m.set_max_aggregated_flows(99); }, true},
        {"prioritisation mode", [](LumoHostConfigMsg& m) { m.mutable_prioritization()->set_mode(2); }, true},
        {"only the last-seen timeout", [](LumoHostConfigMsg& m) { m.set_last_seen_timeout(5); }, false},
        {"the same values", [](LumoHostConfigMsg& m) { m.set_max_active_flows(1000); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the limits and mode back to the same start for each case. The record repeats one
        // key, so the table holds one flow at this point even if the case before did not export.
        Enable();
        Add({EndedTcp(1).Build()});
        LumoHostConfigMsg message;
        message.set_enabled(true);
        c.change(message);
        aggregator->FlushBeforeConfigure(message);
        EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, c.exports ? 0u : 1u);
    }
    // No filters (collection and metrics off): nothing to flush for.
    aggregator->Configure(LumoHostConfigMsg());
    // A pending dump lets records in while collection is off, which is how a flow can be held here
    // with no filters present.
    aggregator->SetDumpPendingForTest(true);
    Add({EndedTcp(1).Build()});
    LumoHostConfigMsg enable;
    enable.set_enabled(true);
    aggregator->FlushBeforeConfigure(enable);
    EXPECT_EQ(aggregator->GetSettings().aggregatedFlows, 1u);
}

TEST_F(FlowAggregatorConfigTest, OnlyTheLastSeenTimeoutRebuildsNoFilter) {
    Enable();
    // Plants one element as a marker: its count stays at 1 as long as the filter is kept and falls
    // to 0 once it is rebuilt.
    aggregator->InsertAggregatedFilterForTest(42);
    LumoHostConfigMsg config;
    config.set_enabled(true);
    // These three repeat what Enable() put in force, which leaves the timeout as the one
    // difference. If the fixture's values change, these have to follow.
    config.set_max_aggregated_flows(1000);
    config.set_max_active_flows(1000);
    config.mutable_prioritization()->set_mode(0);
    config.set_last_seen_timeout(15);
    log.Clear();
    aggregator->Configure(config);
    BloomFilterStats stats;
    ASSERT_TRUE(aggregator->GetAggregatedBloomFilterStats(stats));
    EXPECT_EQ(stats.element_count, 1u);
    EXPECT_FALSE(log.Contains("Cleared aggregated flow last seen BF"));
    EXPECT_EQ(aggregator->GetSettings().lastSeenTimeout, 15u);

    config.set_max_aggregated_flows(2000);  // a new limit does
    aggregator->Configure(config);
    ASSERT_TRUE(aggregator->GetAggregatedBloomFilterStats(stats));
    EXPECT_EQ(stats.element_count, 0u);
    // The filter is sized for ten elements per allowed flow: a limit of 2000 gives 20000, as the
    // default of 50000 gives 500000.
    EXPECT_TRUE(log.Contains("pyrlorix:Create aggregated flow last seen BF with 20000 elements."));
}

TEST_F(FlowAggregatorConfigTest, ExclusionsApplicationsAndCopyMode) {
    LumoHostConfigMsg config;
    config.set_enabled(true);
    config.add_flow_exclusions()->set_port(8080);
    config.add_flow_exclusions();  // neither field
    auto* typed = config.add_flow_exclusions();
    typed->set_type(3);
    auto* app = config.add_app_id_port_maps();
    app->set_app_id(48);
    auto* first = app->add_port_maps();
    first->set_protocol(2);
    first->add_ports(22);
    auto* later = app->add_port_maps();
    later->set_protocol(2);
    later->add_ports(2222);
    // Application 48 comes a second time. Its new entry replaces the whole earlier one, protocol 2
    // with ports 22 and 2222 included, and is not merged into it.
    auto* again = config.add_app_id_port_maps();
    again->set_app_id(48);
    auto* udp = again->add_port_maps();
    udp->set_protocol(3);
    udp->add_ports(53);
    // An application without port maps still gets an entry, which makes the map hold two.
    config.add_app_id_port_maps()->set_app_id(65);
    aggregator->Configure(config);

    auto s = aggregator->GetSettings();
    // Three exclusions were sent, and the one with neither type nor port is left out.
    ASSERT_EQ(s.exclusions.size(), 2u);
    EXPECT_EQ(s.exclusions.front().type, 0u);
    EXPECT_EQ(s.exclusions.front().port, 8080u);
    EXPECT_EQ(s.exclusions.back().type, 3u);
    EXPECT_EQ(s.exclusions.back().port, 0u);
    EXPECT_TRUE(log.Contains("pyrlorix:Flow exclude list has nothing being set."));
    EXPECT_TRUE(log.Contains("pyrlorix:Configuring number of flow exclusions: 2"));
    const AppIdPortMap map = aggregator->GetAppIdPortMap();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(48), (std::map<int, std::list<uint32_t>>{{3, {53}}}));  // the later entry replaces
    EXPECT_TRUE(log.Contains("pyrlorix:Added 2 APP-ID Port Map entries."));
    EXPECT_EQ(s.l7CopyMode, 1);  // enabled without the copy field
    EXPECT_EQ(sampling.Last(), 1);
    EXPECT_TRUE(log.Contains("pyrlorix:Refreshing L7 copy mode: 1"));

    // An exclusion with only a port drops every flow to it.
    bool kept = true;
    // The flow goes to destination port 8080 from port 1. The flag starts as true, so a false
    // afterwards can come from this call alone.
    Preprocessed(EndedTcp(1).Ports(1, 8080).Build(), &kept);
    EXPECT_FALSE(kept);
}

TEST_F(FlowAggregatorConfigTest, PrefixesLoadByKindAndRefusedOnesAreSkipped) {
    LumoHostConfigMsg config;
    config.set_enabled(true);
    auto* list = config.mutable_ip_prefixes();
    // The entries are deliberately out of order, repeated or malformed in places. A refused entry
    // is logged and skipped, and the entries after it still load.
    AddV4(list, "192.168.0.0", 16);
    AddV4(list, "10.0.0.0", 8);
    AddV4(list, "10.0.0.0", 8);    // held once
    AddV4(list, "10.9.9.9", 33);   // refused
    AddV4(list, "172.16.0.1", 0);  // a single address
    AddV6(list, "fe80::", 10);
    AddV6(list, "fc00::", 7);
    AddV6(list, "fd00::", 129);    // refused
    AddV6(list, "fd00::1", 0);     // a single address
    AddV6(list, "fd00::2", 0, 8);  // too short to be one
    list->Add();                   // neither family
    aggregator->Configure(config);
    auto s = aggregator->GetSettings();
    EXPECT_EQ(s.privateIPv4, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16", "172.16.0.1"}));
    EXPECT_EQ(s.privateIPv6, (std::vector<std::string>{"fc00::/7", "fe80::/10", "fd00::1"}));
    EXPECT_TRUE(log.Contains("pyrlorix:V4 mask error 22: Invalid IPv4 prefix length 33"));
    EXPECT_TRUE(log.Contains("pyrlorix:V6 mask error 22: Invalid IPv6 prefix length 129"));
    EXPECT_TRUE(log.Contains("pyrlorix:V6 error 22: IPv6 address of 8 bytes"));

    // An empty list leaves them; the Common Agent message replaces them, even by none.
    LumoHostConfigMsg noPrefixes;
    noPrefixes.set_enabled(true);
    aggregator->Configure(noPrefixes);
    EXPECT_EQ(aggregator->GetSettings().privateIPv4.size(), 3u);
    CommonAgentHostConfigMsg common;
    AddV4(common.mutable_ip_prefixes(), "100.64.0.0", 10);
    aggregator->SetPrivateIpPrefixes(common);
    s = aggregator->GetSettings();
    EXPECT_EQ(s.privateIPv4, (std::vector<std::string>{"100.64.0.0/10"}));
    EXPECT_TRUE(s.privateIPv6.empty());
    aggregator->SetPrivateIpPrefixes(CommonAgentHostConfigMsg());
    EXPECT_TRUE(aggregator->GetSettings().privateIPv4.empty());
}

TEST_F(FlowAggregatorConfigTest, MetricsModeOffZeroesTheCounters) {
    // The table has room for one flow, so the second key overflows and leaves a drop counter to be
    // zeroed later.
    Enable(1);
    Add({EndedTcp(1).Build(), EndedTcp(2, "10.0.0.7").Build()});
    auto s = aggregator->GetSettings();
    EXPECT_EQ(s.nodeCounters.terminated_internal_overflow_drop, 1u);
    aggregator->SetMetricsMode(true);  // collection on: only the flag
    // Had the mode applied the default configuration here, the limit would be 50000. It does so
    // when collection is off, not while it is on.
    EXPECT_EQ(aggregator->GetSettings().maxAggregatedFlows, 1u);
    aggregator->SetMetricsMode(false);
    s = aggregator->GetSettings();
    // Leaving metrics mode zeroes the node counters and empties the per-port map, even though
    // collection itself stays on.
    EXPECT_EQ(s.nodeCounters.terminated_internal_flows, 0u);
    EXPECT_EQ(s.nodeCounters.terminated_internal_overflow_drop, 0u);
    EXPECT_TRUE(s.lspMetrics.empty());
    EXPECT_FALSE(s.metricsMode);
}

}  // namespace
}  // namespace pyr::lumo::test
