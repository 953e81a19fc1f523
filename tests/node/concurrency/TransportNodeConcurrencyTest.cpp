// The transport-node vertical under concurrent use: the configuration-database client's callbacks on its own
// thread while pulls, runtime statuses and the layer-2 vertical's question run on others, and the host changes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "platform/sim/SimHost.h"
#include "proto/keeldb.pb.h"
#include "sim/keeldb/KeelDbServer.h"
#include "verticals/node/TransportNodeStatusReporter.h"

namespace {

namespace agg = quorin::pyr::agg_service;
namespace kdb = quorin::pyr::keeldb;
using pyr::sim::SimHost;

std::string Session(uint64_t id, bool master, uint32_t state) {
    kdb::CcpSessionMsg msg;
    msg.mutable_session_id()->set_hi(id);
    msg.mutable_controller_ip()->set_ipv4(0xc0000200u + static_cast<uint32_t>(id));
    msg.set_connection_state(state);
    msg.set_is_master(master);
    msg.set_disconnect_reason(static_cast<uint32_t>(id % 21));
    return msg.SerializeAsString();
}

// Two threads change the database and the host, three pull reports, and one asks for the
// connection status while dropping connections. Few values are checked, because most change during
// the run; the point is that the calls overlap and all finish.
TEST(TransportNodeConcurrency, CallbacksPullsAndStatusReadsAtOnce) {
    std::string error;
    // The sample host must have at least one portset with an uplink and one switch with a BFD
    // session, because the host thread below indexes the first of each.
    ASSERT_TRUE(SimHost::Instance().LoadFile(PYR_SAMPLE_HOST, error)) << error;
    pyr::sim::KeelDbServer server;
    ASSERT_TRUE(server.Start());
    auto holder = boost::make_shared<pyr::keeldb::KeelDbClientExporter>(false, true);
    // Built only after the server has started, since it needs the server's endpoint, and on the
    // holder's own provider, which therefore has to outlive it.
    holder->client_.reset(new pyr::keeldb::KeelDbClient("stats-exporter", pyr::net::Endpoint(server.Endpoint()),
                                                        *holder->provider_, nullptr, true, true, false));
    auto vertical = boost::make_shared<TransportNodeStatusReporter>(
        holder, boost::make_shared<PnicBondReporter>(), boost::make_shared<TunnelReporter>(),
        boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());
    holder->provider_->RunAsync(1);
    holder->client_->Start();

    constexpr int kRounds = 60;
    // Counts finished readers. It ends the connection thread and the wait below, while stop ends
    // the two writers.
    std::atomic<int> readersDone{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // The database side: sessions stored and removed, on the client's event-loop thread.
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            server.PutObject(1, kdb::CCP_SESSION, "s" + std::to_string(i % 5), Session(i % 5, i % 2 == 0, i % 3));
            // Every seventh round removes the session it has just stored. As 5 and 7 share no
            // factor, rounds 0, 7, 14, 21 and 28 remove s0, s2, s4, s1 and s3, so each key comes
            // and goes.
            if (i % 7 == 0) {
                kdb::ModifyRequestMsg request;
                auto* del = request.add_modifies()->mutable_delete_();
                del->mutable_object()->set_object_type(kdb::CCP_SESSION);
                del->mutable_object()->set_id("s" + std::to_string(i % 5));
                server.ApplyModify({request});
            }
            std::this_thread::yield();
        }
    });
    // The host's switching changes under the readers.
    threads.emplace_back([&] {
        for (uint32_t i = 0; !stop; ++i) {
            SimHost::Instance().UpdateSwitching([i](pyr::sim::SwitchingState& s) {
                s.portsets[0].uplinks[0].linkUp = i % 2 == 0;
                s.switches[0].bfdSessions[0].localState = i % 2 == 0 ? 192 : 64;
            });
            std::this_thread::yield();
        }
    });
    // The aggregation-service client's threads and the status source's.
    for (int reader = 0; reader < 3; ++reader) {
        // The reader number is captured by value, since the loop changes it while the threads
        // already run.
        threads.emplace_back([&, reader] {
            for (int i = 0; i < kRounds; ++i) {
                std::vector<boost::shared_ptr<agg::ControlConnStatusesMsg>> control;
                vertical->GetControlConnStatuses({}, control);
                std::vector<boost::shared_ptr<agg::PnicBondsMsg>> bonds;
                vertical->GetPnicBonds({}, bonds);
                std::vector<boost::shared_ptr<agg::TunnelsSummaryMsg>> summary;
                vertical->GetTunnelsSummary({}, summary);
                std::vector<boost::shared_ptr<agg::TunnelsMsg>> tunnels;
                vertical->GetTunnelsStatus({}, tunnels);
                RuntimeStatusOptionsGet options;
                // Only the first reader asks for metrics, so calls with and without them overlap.
                options.includeMetrics = reader == 0;
                auto first = vertical->GetControlConnRuntimeStatusWithMetrics(options);
                auto second = vertical->GetControlConnRuntimeStatusWithMetrics(options);
                RuntimeStatus record;
                // The two statuses may differ, as sessions change between the calls, so the result
                // is not checked.
                vertical->CompareControlConnRuntimeStatusWithMetrics(first->status, second->status, record);
                auto bondStatus = vertical->GetPnicBondsRuntimeStatus();
                vertical->ComparePnicBondsRuntimeStatus(*bondStatus, *vertical->GetPnicBondsRuntimeStatus());
                vertical->GetTunnelsSummaryRuntimeStatus();
                EXPECT_EQ(bonds.size(), 1u);
                // The host thread flips an uplink but adds or removes none, so the number of bonds
                // holds in every round.
                EXPECT_EQ(bonds[0]->pnic_bond_size(), 2);
            }
            ++readersDone;
        });
    }
    // The layer-2 vertical's question, and channel flips.
    threads.emplace_back([&] {
        for (int i = 0; readersDone < 3; ++i) {
            bool up = false;
            vertical->GetControlConnectionStatus(&up);
            // Drops the connections in rounds 250, 750, 1250 and so on, which leaves the client
            // time to connect again in between.
            if (i % 500 == 250) {
                server.DropConnections();
            }
            std::this_thread::yield();
        }
    });
    EXPECT_TRUE(pyr::test::Eventually([&] { return readersDone == 3; }, 240000));
    // The writers run until here so that the readers meet changes to their last round. They would
    // never end without it, and the joins would hang.
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    // The client goes first, while the server it talks to and the provider it runs on still exist.
    holder->client_.reset();
    server.Stop();
    holder->provider_->StopAndWait(true);
    // The simulated host is one object for the whole process, so later tests would otherwise see
    // the sample host.
    SimHost::Instance().Reset();
}

}  // namespace
