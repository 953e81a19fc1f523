// pyr-l2-demo: the layer-2 vertical on the sample host, until the daemon's start-up builds it. It loads the
// sample host (below PYR_HOST_ROOT), follows the segments and ports of the configuration database at
// "tcp://127.0.0.1:2480", asks the host configuration agent on its socket, and prints a summation poll's port
// and segment vectors, a logical-port status pull and a segment's MAC table as the vertical answers them.
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "keeldb/KeelDbClient.h"
#include "keeldb/KeelDbClientExporter.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/host/SNUtil.h"
#include "sim/support/RecordingStatsStore.h"
#include "verticals/logical/L2Exporter.h"
#include "verticals/node/TransportNodeStatusReporter.h"

namespace {

constexpr const char* kSegment = "d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6";

// Every vector and error written, by statistics type and target.
void Print(const pyr::test::RecordingStatsStore& store) {
    for (const auto& [key, target] : store.targets) {
        std::printf("  stat type %d, %.*s:", key.first, static_cast<int>(key.second.size()), key.second.data());
        for (const auto& values : target->vectors) {
            for (int64_t v : values) std::printf(" %lld", static_cast<long long>(v));
        }
        for (int e : target->errors) std::printf(" (error %d)", e);
        std::printf("\n");
    }
}

}  // namespace

int main() {
    if (SNUtil::Init() != 0) {
        std::fprintf(stderr, "cannot load the sample host\n");
        return 1;
    }
    auto holder = boost::make_shared<pyr::keeldb::KeelDbClientExporter>(false, true);
    auto demux = boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>();
    demux->Init(holder->client_);
    auto reporter = boost::make_shared<TransportNodeStatusReporter>(holder, boost::make_shared<PnicBondReporter>(),
                                                                    boost::make_shared<TunnelReporter>(), demux);
    auto exporter = boost::make_shared<L2Exporter>(holder, reporter, demux);
    holder->provider_->RunAsync(1);
    holder->client_->Start();
    uint32_t vni = 0;
    for (int i = 0; i < 100 && exporter->GetLswitchVNI(kSegment, &vni) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("segment %s has VNI %u\n", kSegment, vni);

    std::printf("a summation poll:\n");
    auto poll = boost::make_shared<pyr::test::RecordingStatsStore>();
    exporter->UpdatePollStatistics(PollStatType::SUMMATION, poll);
    exporter->UpdateOnDemandStatistics({boost::make_shared<TargetContextNew>(kSegment, 2, "")}, poll);
    Print(*poll);

    std::printf("a logical-port status pull:\n");
    std::vector<boost::shared_ptr<quorin::pyr::agg_service::l2::HostLogicalPortStatusMsg>> status;
    exporter->UpdateLogicalPortStatus({}, status);
    for (const auto& msg : status) std::printf("%s", msg->DebugString().c_str());

    std::printf("the MAC table of the segment:\n");
    std::vector<boost::shared_ptr<quorin::pyr::agg_service::l2::MacTableMsg>> macs;
    exporter->UpdateMacTable({boost::make_shared<PullTarget>(kSegment)}, macs);
    for (const auto& msg : macs) std::printf("%s", msg->DebugString().c_str());

    holder->client_.reset();
    holder->provider_->StopAndWait(true);
    return 0;
}
