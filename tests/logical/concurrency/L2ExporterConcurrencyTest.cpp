// Monitor updates on the configuration-database client's thread while statistics polls, status reads and table
// pulls read the segment and port maps on other threads.
#include <atomic>
#include <thread>

#include "L2TestSupport.h"

namespace l2test {
namespace {

class L2ConcurrencyTest : public L2Fixture {};

// One thread changes ports and the segment through the database while one polls statistics and
// another pulls tables, both looping until the writer is done. The final check then compares the
// exporter with the settled database.
TEST_F(L2ConcurrencyTest, MonitorUpdatesWhilePollsAndPullsReadTheMaps) {
    pyr::Logger::logLevel = 4;  // every record is not the point here; the maps are
    constexpr int kPorts = 20;
    std::vector<std::string> ports;
    std::string reply = kHeader;
    pyr::sim::LogicalSwitchingState state;
    state.overlaySwitches = {"overlay-0"};
    for (int i = 0; i < kPorts; ++i) {
        ports.push_back(Uuid(i));
        // Ports with an odd index start up and the even ones down, so port 1, which the puller and
        // the last check use, starts up.
        reply += PortLine(ports.back(), i % 2 ? "up" : "down", DvsId(1), ports.back());
        pyr::sim::LogicalSwitchPort port;
        port.dvsId = DvsId(1);
        port.dvsPortId = ports.back();
        port.logicalPortId = ports.back();
        // The index goes into the control path and the last MAC byte, so each port's data differs
        // from the others'.
        port.controlPath[0] = i;
        port.macTable = {{{2, 0, 0, 0, 0, static_cast<uint8_t>(i)}, 0}};
        state.ports.push_back(port);
    }
    pyr::sim::Segment segment;
    segment.vni = 1;
    segment.counters = {{"overlay", {{"rx_pkts", 1}}}};
    // The simulated module knows VNI 1 only. The writer moves the segment between VNI 1 and 2, so
    // in odd rounds the exporter may look for a VNI that has no entry here.
    state.segments[1] = segment;
    pyr::sim::SimHost::Instance().SetLogicalSwitching(state);
    StartAgent(reply);
    Build();
    const std::string segmentId = Uuid(1, 0xb);
    AddSegment(segmentId, 1);
    for (const std::string& port : ports) {
        Place(port, 3);
    }

    std::atomic<bool> done{false};
    std::atomic<int> polls{0};
    std::thread writer([&] {
        // Ports come and go, segments change their VNI, the channel comes up again: each lands on the client's
        // thread under its lock.
        for (int round = 0; round < 30; ++round) {
            for (int i = 0; i < kPorts; ++i) {
                // A third of the ports is deleted each round and the rest are put: round 0 deletes
                // ports 0, 3, 6 and so on, round 1 deletes 2, 5, 8. A port deleted in one round is
                // put back in the next.
                if ((i + round) % 3 == 0) {
                    kdb::ModifyRequestMsg request;
                    kdb::DeleteMsg* del = request.add_modifies()->mutable_delete_();
                    del->mutable_object()->set_object_type(kdb::LOG_SWITCH_PORT_CONFIG);
                    del->mutable_object()->set_id(ports[i]);
                    server_.ApplyModify({request});
                } else {
                    server_.PutObject(1, kdb::LOG_SWITCH_PORT_CONFIG, ports[i], Port(ports[i], nullptr));
                }
            }
            server_.PutObject(1, kdb::LOG_SWITCH_CONFIG, segmentId, Segment(segmentId, true, 1 + round % 2));
            // True in rounds 9, 19 and 29, so the channel comes up again three times amid the
            // updates.
            if (round % 10 == 9) {
                exporter_->ChannelStatusCallback(true);
            }
        }
        done = true;
    });
    auto poller = [&] {
        while (!done) {
            // With a fresh store for each pass, one vector per target means that the summation
            // poll and the on-demand request together reported no target twice.
            auto store = boost::make_shared<RecordingStore>();
            exporter_->UpdatePollStatistics(PollStatType::SUMMATION, store);
            exporter_->UpdateOnDemandStatistics({boost::make_shared<TargetContextNew>(segmentId, 2, "")}, store);
            for (const auto& [key, target] : store->targets) {
                EXPECT_EQ(target->vectors.size(), 1u) << key.second;
            }
            ++polls;
        }
    };
    auto puller = [&] {
        while (!done) {
            BaseL2Vertical::Targets targets{boost::make_shared<PullTarget>(ports[1]),
                                            boost::make_shared<PullTarget>(segmentId)};
            std::vector<boost::shared_ptr<l2::HostLogicalPortStatusMsg>> status;
            exporter_->UpdateLogicalPortStatus(targets, status);
            std::vector<boost::shared_ptr<l2::LogicalPortMacTableMsg>> macs;
            exporter_->UpdateLogicalPortMacTable(targets, macs);
            // Both targets get an answer even while port 1 is deleted, so the count holds whatever
            // the writer is doing.
            EXPECT_EQ(macs.size(), 2u);
            std::vector<boost::shared_ptr<l2::MacTableMsg>> segmentMacs;
            exporter_->UpdateMacTable(targets, segmentMacs);
            EXPECT_EQ(segmentMacs.size(), 2u);
            exporter_->GetLogicalPortStateGenericRuntimeMsg();
        }
    };
    std::thread a(poller);
    std::thread b(puller);
    // The writer is joined first because the other two loops end only once it has set done.
    writer.join();
    a.join();
    b.join();
    EXPECT_GT(polls.load(), 0);

    // Once the updates settle, the maps hold what the database holds.
    server_.PutObject(1, kdb::LOG_SWITCH_PORT_CONFIG, ports[1], Port(ports[1], nullptr));
    // The writer's last round, 29, deleted port 1, since (1 + 29) % 3 is 0, so the put just above
    // is what brings it back. The update arrives on another thread, hence the wait.
    ASSERT_TRUE(pyr::test::Eventually([&] {
        std::vector<boost::shared_ptr<l2::HostLogicalPortStatusMsg>> status;
        exporter_->UpdateLogicalPortStatus({boost::make_shared<PullTarget>(ports[1])}, status);
        return status.size() == 1 && status[0]->logical_port_states_size() == 1 &&
               status[0]->logical_port_states(0).status() == 0;
    }));
}

}  // namespace
}  // namespace l2test
