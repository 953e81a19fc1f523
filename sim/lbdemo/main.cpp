// pyr-lb-demo: the load-balancer vertical on the sample host, driven directly. It loads the
// sample host (below PYR_HOST_ROOT) and prints, as the vertical answers them, a service's status with the ports
// behind each count, the host-wide status from the status cache, and a service-level statistics query.
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/host/SNDemuxUtil.h"
#include "platform/host/SNUtil.h"
#include "sim/support/RecordingStatsStore.h"
#include "verticals/logical/DlbExporter.h"

namespace {

constexpr const char* kService = "e4c1a7b2-5d3f-4e60-9b81-2f7a6c0d9e13";
const char* const kStatTypes[] = {"", "", "", "service", "virtual server", "", "pool or member"};

}  // namespace

int main() {
    if (SNUtil::Init() != 0) {
        std::fprintf(stderr, "cannot load the sample host\n");
        return 1;
    }
    DlbExporter exporter(boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());

    std::printf("the status of service %s with its ports (persona %d: only the ports on this SmartNIC count):\n",
                kService, SNUtil::GetNodePersona());
    std::vector<boost::shared_ptr<quorin::pyr::agg_service::LbServiceStatusMsg>> status;
    exporter.UpdateLbServiceStatus({boost::make_shared<PullTarget>(std::string(kService) + "__detail")}, status);
    for (const auto& msg : status) std::printf("%s", msg->DebugString().c_str());

    // The cache's first read runs on its own thread; the host-wide answer is its snapshot.
    std::vector<boost::shared_ptr<quorin::pyr::agg_service::HostLbServiceStatusMsg>> host;
    for (int i = 0; i < 100 && host.empty(); ++i) {
        exporter.UpdateHostLbServiceStatus({}, host);
        if (host.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("the host-wide status, counts only:\n");
    for (const auto& msg : host) {
        for (const auto& service : msg->lb_service_status()) std::printf("%s", service.DebugString().c_str());
    }

    std::printf("a statistics query of the service (-1: not reported):\n");
    auto store = boost::make_shared<pyr::test::RecordingStatsStore>();
    exporter.UpdateOnDemandStatistics({boost::make_shared<TargetContextNew>(kService, 1, kService)}, store);
    for (const auto& [key, target] : store->targets) {
        std::printf("  %s %.*s:", kStatTypes[key.first], static_cast<int>(key.second.size()), key.second.data());
        for (const auto& values : target->vectors) {
            for (int64_t v : values) std::printf(" %lld", static_cast<long long>(v));
        }
        std::printf("\n");
    }
    return 0;
}
