// The three threads that meet in the IPFIX configuration manager: the configuration thread applying barriers
// that change profiles, priorities and containers; the poll thread's cycles (vifs, records, export); the command
// socket reading copies and dumping. Run under ThreadSanitizer by scripts/test.
#include <atomic>
#include <thread>

#include "../IpfixProfileSupport.h"
#include "ipfix/IpfixClock.h"
#include "ipfix/OpsNetstack.h"
#include "ipfix/TarnIpfix.h"

namespace pyr::test {
namespace {

using ipfix::CTarnIpfixConfigManager;

constexpr int kRounds = 200;

class IpfixProfileConcurrencyTest : public IpfixTestHost {};

TEST_F(IpfixProfileConcurrencyTest, BarriersPollCyclesAndReadersMeet) {
    UdpReceiver receiver;
    CTarnIpfixConfigManager manager;
    // Updates are handed over one at a time and barrierCallback() closes the batch, so it must
    // come last. Once the threads run, only the configuration thread calls this.
    auto barrier = [&](const std::vector<quorin::pyr::keeldb::MonitorUpdateMsg>& updates) {
        for (const auto& update : updates) manager.monitorCallback(update);
        manager.barrierCallback();
    };
    // Collector 9 and container 5 are stored before the threads start because the profiles below
    // refer to both.
    barrier({StoreUpdate(61, CollectorValue(9, {receiver.Port()})), StoreUpdate(31, ContainerValue(5)),
             StoreUpdate(2, PortValue(21, "b")), StoreUpdate(130, RelationValue(21, {5}))});
    ipfix::OpsNetstackPollPass(manager.GetCollectorManager());
    std::string records;
    for (uint64_t id = 1; id <= 20; ++id) {
        // IDs divisible by 3 get state 2 and the rest state 1, so the buffer of 20 records mixes
        // ended and active flows. It is finished before the threads start and only read
        // afterwards.
        records += FlowRecordBuilder::MaliciousTcp(id, "10.0.0.1", "10.0.0.2").State(id % 3 == 0 ? 2 : 1).Build();
    }
    std::atomic<bool> configDone{false};
    std::atomic<int> cycles{0};

    std::thread configuration([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Priority of profile 1 runs through 0 to 3 while profile 2 stays at 2, so their
            // relative order keeps changing, with a tie whenever i % 4 is 2.
            barrier({StoreUpdate(
                         62, ProfileValue(ProfileShape(1).Priority(i % 4).Collector(9).Vifs({"a"}).Containers({5}))),
                     StoreUpdate(62, ProfileValue(ProfileShape(2).Priority(2).Collector(9).ApplyAll(i % 2 == 0)))});
            // The next round stores profile 2 again. The last deletion is at round 190, so it
            // exists when the thread ends.
            if (i % 10 == 0) barrier({DeleteUpdate(62, ProfileValue(ProfileShape(2)))});
            if (i % 7 == 0) barrier({StoreUpdate(130, RelationValue(21, {5, uint64_t(i)}))});
        }
        configDone = true;
    });
    std::thread poll([&] {
        // Keeps going until the configuration is done and at least 20 cycles have run, which is
        // what the count check at the end relies on.
        while (!configDone || cycles < 20) {
            std::vector<std::string> vifs{"a", "b"};
            // Interface "c" is listed in every third cycle only, yet records are added for it in
            // all of them, so records also arrive for an interface absent from the current list.
            if (cycles % 3 == 0) vifs.push_back("c");
            manager.UpdateFilters(vifs);
            for (const char* vif : {"a", "b", "c"}) {
                manager.AddRecords(reinterpret_cast<const dfw::TarnFlowRecord*>(records.data()), 20, records.size(),
                                   vif);
            }
            manager.Export();
            ++cycles;
        }
    });
    std::thread commands([&] {
        size_t seen = 0;
        while (!configDone) {
            for (const auto& uuid : manager.GetProfiles()) {
                // The configuration thread may delete a profile between the listing and this
                // lookup, so the result has to be tested.
                if (auto profile = manager.GetProfile(uuid)) {
                    seen += profile->GetPriority() + profile->GetAppliedTo().vif_names_size();
                    seen += profile->GetEnabledFieldsV4().size();
                }
            }
            seen += manager.GetVifProfileMap().size();
            std::vector<std::string> vifs;
            manager.GetContainerTable().GetContainerVifs({5, 0}, vifs);
            seen += vifs.size() + manager.GetEntityGroupRelationTable().GetEntityGroupRelations().size();
            manager.DumpProfiles();
        }
        EXPECT_GT(seen, 0u);
    });
    configuration.join();
    poll.join();
    commands.join();
    EXPECT_GE(cycles.load(), 20);
    ASSERT_TRUE(manager.GetProfile({1, 0}));
    // The last round, i = 199, stores profile 1 with priority 3 for "a" and profile 2 without
    // ApplyAll, so the outcome is fixed however the threads interleaved.
    EXPECT_EQ(manager.GetVifProfile("a"), manager.GetProfile({1, 0}));
}

}  // namespace
}  // namespace pyr::test
