/*
 * Exercises the manager from several threads while it is being shut down. Two builders produce the
 * database messages; the test initializes the manager, lets four loops call it, deinitializes it
 * from its own thread after 60 polls and keeps the loops going for ten more before stop ends them.
 * Components can vanish at any point in between, so a loop that uses the aggregator or the profile
 * fetches it anew in each round and checks the pointer.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "FlowFixture.h"
#include "TempPaths.h"
#include "flowanalytics/CDFWCommonAgentProfile.h"
#include "platform/vig/VigPmClientControl.h"
#include "proto/keeldb.pb.h"

namespace pyr::lumo::test {
namespace {

// Wraps a transport node in a monitor update, with the operation and the node each serialized into
// a field of their own. Operation 8 carries the node as the old value and leaves the new one
// unset; any other operation does the reverse.
quorin::pyr::keeldb::MonitorUpdateMsg NodeUpdate(int type, uint32_t operation) {
    quorin::pyr::keeldb::MonitorUpdateMsg update;
    update.set_object_type(quorin::pyr::keeldb::TRANSPORT_NODE_CONFIG);
    quorin::pyr::keeldb::TransportNodeConfigOpMsg op;
    op.mutable_header()->set_op_code(operation);
    update.set_operation(op.SerializeAsString());
    quorin::pyr::keeldb::TransportNodeConfigMsg node;
    node.mutable_node_id()->set_hi(0x1234);
    node.mutable_node_id()->set_lo(static_cast<uint64_t>(type));
    node.set_transport_node_type(type);
    (operation == 8 ? *update.mutable_old_value() : *update.mutable_value()) = node.SerializeAsString();
    return update;
}

// Uses the same wrapping as NodeUpdate with the operation fixed at 7, so the configuration goes
// into the new value.
quorin::pyr::keeldb::MonitorUpdateMsg GlobalUpdate(bool tsdb) {
    quorin::pyr::keeldb::MonitorUpdateMsg update;
    update.set_object_type(quorin::pyr::keeldb::GLOBAL_CONFIG);
    quorin::pyr::keeldb::GlobalConfigOpMsg op;
    op.mutable_header()->set_op_code(7);
    update.set_operation(op.SerializeAsString());
    quorin::pyr::keeldb::GlobalConfigMsg config;
    config.mutable_tsdb_config()->set_enabled(tsdb);
    update.set_value(config.SerializeAsString());
    return update;
}

// The manager's five threads at once: the firewall poll thread paces and runs the exports while the
// configuration database changes the host identity and metrics mode, the profile manager delivers profiles (whose
// flush forces exports), the command socket reads counters, switches metrics mode and dumps, and the stop drops
// the components under the poll thread's feet.
TEST(LumoManagerConcurrencyTest, PollThreadAgainstConfigurationProfilesCommandsAndStop) {
    const pyr::test::TempDir temp("pyr-lumo-tsan");
    ASSERT_FALSE(temp.path().empty());
    const char* dir = temp.path().c_str();
    setenv("PYR_HOST_ROOT", dir, 1);
    std::filesystem::create_directories(std::string(dir) + "/tmp");
    pyr::vig::ResetVigStandIn();
    CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
    // The manager is one instance per process, so state left by earlier tests has to go before
    // Init.
    manager->ResetForTest();
    ASSERT_TRUE(manager->Init(false));
    manager->GetLumoProfile()->ApplyDefaultConfig(true, "", 0);
    manager->SetExportInterval(1);  // an export every sixth poll

    const std::string filter = pyr::test::FilterRecord("nic-1", "vif-1", "", "00000000-0000-0000-0000-0000000000a1");
    std::vector<std::string> records;
    for (uint32_t i = 0; i < 50; ++i) {
        records.push_back(EndedTcp(i + 1, "10.0.0.1", "10.0.0.2", 1, static_cast<uint16_t>(i + 1)).Build());
    }
    const std::string batch = Concat(records);

    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    std::thread poll([&] {
        while (!stop) {
            manager->StartExportCycle();
            // Null once Deinit has dropped the aggregator. The export calls around this block
            // still run then, so they are exercised on the stopped manager too.
            if (auto aggregator = manager->GetAggregator()) {
                aggregator->AddRecords(AsRecord(batch), batch.size(), static_cast<uint32_t>(records.size()),
                                       *reinterpret_cast<const dfw::TarnFilterRecord*>(filter.data()));
            }
            manager->ExportCycle();
            ++polls;
        }
    });
    std::thread keeldb([&] {
        for (int i = 0; !stop; ++i) {
            // One update in five is operation 8: i = 4 sends it with type 7 and i = 9 with type 6,
            // so both types occur with both operations.
            manager->monitorCallback(NodeUpdate(i % 2 ? 6 : 7, i % 5 == 4 ? 8 : 7));
            manager->monitorCallback(GlobalUpdate(i % 3 == 0));
        }
    });
    std::thread profiles([&] {
        for (uint64_t i = 0; !stop; ++i) {
            // The shared pointer keeps the profile alive through this round even if Deinit drops
            // the manager's reference meanwhile. A null result ends the loop before stop is set.
            std::shared_ptr<CDFWLumoConfigProfile> profile = manager->GetLumoProfile();
            if (!profile) {
                break;
            }
            pyr::kpr::ProfileUpdate update;
            update.entity_type = 2;
            quorin::pyr::UuidMsg entity;
            entity.set_hi(0x70);
            update.entity_id = entity.SerializeAsString();
            quorin::pyr::keeldb::ProfileMsg lumo;
            // The id grows with i, so each round delivers a different profile, and the limit below
            // alternates between 100 and 101.
            lumo.mutable_id()->set_hi(i + 1);
            lumo.set_profile_type(8);
            *lumo.mutable_lumo_host_config() = CDFWLumoConfigProfile::DefaultConfig(0);
            lumo.mutable_lumo_host_config()->set_max_active_flows(100 + i % 2);  // a change that forces an export
            lumo.mutable_lumo_host_config()->set_export_interval(1);
            update.new_profile.push_back(lumo);
            profile->MonitorCallback({update}, false);
            manager->ForceExport();
        }
    });
    std::thread commands([&] {
        for (int i = 0; !stop; ++i) {
            NodeFlowMetrics last, cumulative;
            uint64_t time;
            manager->GetExportCounters(last, cumulative, time);
            LspMetricsMap lsp;
            manager->GetLspMetrics(lsp, time);
            BloomFilterStats stats;
            manager->GetAggregatedBloomFilterStats(stats);
            manager->GetDroppedBloomFilterStats(stats);
            EXPECT_LE(manager->GetHostType(), LUMO_HOST_EDGE);
            manager->GetHostUuid();
            manager->GetHostTypeName();
            manager->SetStatsMode(i % 2 == 0);
            if (auto aggregator = manager->GetAggregator()) {
                aggregator->DumpFlows(i % 4 == 0, i % 2 == 0, "/tmp/dump");
            }
        }
    });
    // At one export every sixth poll, 60 polls leave room for about ten paced exports before the
    // stop; the forced ones come on top.
    while (polls < 60) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(manager->Deinit());
    // Ten further polls after Deinit make sure that the poll loop has run against the stopped
    // manager.
    const int atStop = polls;
    while (polls < atStop + 10) {
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread* t : {&poll, &keeldb, &profiles, &commands}) {
        t->join();
    }
    EXPECT_FALSE(manager->GetAggregator());
    // Comes after the joins, since a loop still running would use the manager while it is being
    // reset.
    manager->ResetForTest();
    pyr::vig::ResetVigStandIn();
    unsetenv("PYR_HOST_ROOT");
}

}  // namespace
}  // namespace pyr::lumo::test
