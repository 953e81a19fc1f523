// The host node status and fabric verticals on the sample host (PYR_HOST_ROOT): the vertical learns its DPU from
// the host's alarms provider through the SmartNIC proxy, then answers a node-status pull and an overwrite poll
// of the interface counters, and the fabric vertical reports the software status. Run it in a network namespace
// of its own: the proxy's gateway port is fixed.
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "aggsvc/ProtoStoreFactoryImpl.h"
#include "core/UuidMsg.h"
#include "platform/sim/SimHost.h"
#include "proto/agg_stats.pb.h"
#include "sim/monitoring/MonitoringProviderSim.h"
#include "sim/snproxy/SNProxyHost.h"
#include "sim/snproxy/SNProxySim.h"
#include "verticals/node/FabricVerticalImpl.h"
#include "verticals/node/HyvHostNodeStatusVertical.h"

namespace {

namespace node = quorin::pyr::agg_service::node;

// Prints one pulled status as text. The casts give each argument the exact type its format asks
// for, because protobuf's 64-bit integers can be long on one platform and long long on another,
// and printf does not convert.
void PrintStatus(const node::NodeStatusPropertiesMsg& status) {
    const node::NodeOverallStatusPropertiesMsg& overall = status.node_status();
    std::printf(
        "node status: %lld CPUs, load %.2f/%.2f/%.2f, memory %llu of %llu KB used, uptime %llu s, "
        "remote logging %s\n",
        static_cast<long long>(overall.cpu_cores()), static_cast<double>(overall.load_average_1min()),
        static_cast<double>(overall.load_average_5min()), static_cast<double>(overall.load_average_15min()),
        static_cast<unsigned long long>(overall.mem_used()), static_cast<unsigned long long>(overall.mem_total()),
        static_cast<unsigned long long>(overall.uptime()), overall.remote_logging_configured() ? "on" : "off");
    for (const auto& fs : status.file_systems()) {
        std::printf("  ramdisk %s on %s: %llu of %llu KB\n", fs.file_system().c_str(), fs.mount().c_str(),
                    static_cast<unsigned long long>(fs.used()), static_cast<unsigned long long>(fs.total()));
    }
    for (const auto& interface : status.interfaces()) {
        std::printf("  interface %s: link %d admin %d mtu %lld", interface.interface_id().c_str(),
                    interface.link_status(), interface.admin_status(), static_cast<long long>(interface.mtu()));
        // The state is an optional field, so it is printed when set; otherwise an unset state
        // would show up as a real value.
        if (interface.has_state()) std::printf(" state %d", interface.state());
        // The aliases of an interface, if it has any, continue its line; the newline after this
        // loop closes the line in both cases.
        for (const auto& alias : interface.interface_alias()) {
            std::printf(" ipv4 0x%08x mode %d", alias.ip_address().ipv4(), alias.ip_configuration());
        }
        std::printf("\n");
    }
    for (const auto& dpu : status.dpus()) {
        std::printf("  dpu %s alias %s\n", pyr::UuidMsgToString(dpu.id()).c_str(), dpu.alias().c_str());
    }
}

}  // namespace

int main() {
    std::string error;
    // The sample host has to be loaded first, because SmartNic() below reads its state from the
    // same instance.
    if (!pyr::sim::SimHost::Instance().LoadDefaultOnce(error)) {
        std::fprintf(stderr, "the sample host could not be loaded: %s\n", error.c_str());
        return 1;
    }
    // hostUuid ties the parts together: the host joins the proxy under it, and the wait below asks
    // the proxy for that same id.
    const pyr::sim::SmartNicState smartNic = pyr::sim::SimHost::Instance().SmartNic();
    // Locals are destroyed in reverse order, so the host, declared last of the three, goes before
    // the monitoring service it offers and before the proxy it is joined to.
    pyr::sim::SNProxySim proxy;
    if (!proxy.Start()) {
        std::fprintf(stderr, "the SmartNIC proxy could not start\n");
        return 1;
    }
    pyr::sim::MonitoringProviderSim monitoring;
    // Set before host.Start, so the DPU's data is in place by the time the service can be asked
    // for it.
    monitoring.SetHostData(std::string("c0ffee00-0000-4000-8000-0000000000c0"), "dpu-1");
    pyr::sim::SNProxyHost host(smartNic.hostUuid);
    host.Start({monitoring.service()});
    // Joining is checked from both ends: the host waits up to 10000 ms for its connection, then
    // the loop below asks the proxy every 20 ms until it knows the host. Init comes after both,
    // since the vertical finds its DPU through that path.
    if (!host.WaitConnected(10000)) {
        std::fprintf(stderr, "the host did not join the proxy\n");
        return 1;
    }
    while (!proxy.KnowsPeer(smartNic.hostUuid)) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    HyvHostNodeStatusVertical vertical("HostNodeStatusVertical");
    vertical.Init();
    std::printf("Init: SN id %s, DPU alias %s\n", vertical.GetSnId().c_str(), vertical.GetDpuAlias().c_str());

    std::vector<boost::shared_ptr<node::NodeStatusPropertiesMsg>> pulled;
    vertical.GetNodeStatusProperties({}, pulled);
    // at(0) throws when the pull returned nothing, which ends the program with a failure instead
    // of reading beyond the vector.
    PrintStatus(*pulled.at(0));

    auto store = boost::make_shared<ProtoStoreFactoryImpl>();
    // The vertical writes its counters into the store, and EncodeResponse turns them into a
    // message. The loops below walk that message from collection to target to counter and print
    // one line for each target.
    vertical.GetHostNodeInterfaceStatistics(PollStatType::OVERWRITE, store);
    quorin::pyr::agg_service::messaging::StatsResponseMsg response;
    store->EncodeResponse(&response);
    for (const auto& collection : response.target_type_stats()) {
        for (const auto& target : collection.target_stats()) {
            std::printf("counters of %s:", target.target_id().string_id().c_str());
            for (const auto& counter : target.counters()) {
                std::printf(" %s=%lld", counter.name().c_str(), static_cast<long long>(counter.value()));
            }
            std::printf("\n");
        }
    }

    FabricVerticalImpl fabric("FabricStats");
    boost::optional<FabricVerticalImpl::StatusPtr> software = fabric.BuildEntityStatusUpdate();
    const auto& entity = (*software)->entity_status(0);
    std::printf("software status %d of node %s\n", entity.software_status().host_software_status(),
                pyr::UuidMsgToString(entity.entity_id()).c_str());
    return 0;
}
