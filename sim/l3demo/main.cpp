// pyr-l3-demo: the distributed-routing vertical on the sample host, driven directly. It
// loads the sample host (below PYR_HOST_ROOT) and prints, as the vertical answers them, a router's route table
// narrowed to one network and a router port's ARP table.
#include <boost/make_shared.hpp>
#include <cstdio>
#include <string>

#include "core/UuidMsg.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/host/SNUtil.h"
#include "verticals/logical/L3Exporter.h"

namespace {

namespace l3 = quorin::pyr::agg_service::l3;

constexpr const char* kRouter = "6d2f8a14-3b7c-4e95-a0d1-5c8e2f7b9a36";
constexpr const char* kNetwork = "0.0.0.0/0";
constexpr const char* kPort = "4b7e1c93-8a2d-4f60-b5e7-1d9c3a8f2e45";

void PrintError(const quorin::pyr::agg_service::ErrorMsg& error) {
    std::printf("  error %d %s\n", static_cast<int>(error.code()), error.text().c_str());
}

}  // namespace

int main() {
    if (SNUtil::Init() != 0) {
        std::fprintf(stderr, "cannot load the sample host\n");
        return 1;
    }
    // The first argument is null and the demux gets no client, so main starts no provider thread
    // and has none to stop before it returns.
    L3Exporter exporter(nullptr, boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());

    const std::string target = std::string(kRouter) + ";network=" + kNetwork;
    std::printf("a route-table pull of \"%s\" (one entry per next hop):\n", target.c_str());
    std::vector<boost::shared_ptr<l3::RouteTableMsg>> routes;
    exporter.UpdateRouteTable({boost::make_shared<PullTarget>(target)}, routes);
    for (const auto& table : routes) {
        // An unset id would read as a default message, so the line is left out instead.
        if (table->has_logical_router_id()) {
            std::printf("  router %s\n", pyr::UuidMsgToString(table->logical_router_id()).c_str());
        }
        for (const auto& route : table->routes()) {
            std::printf(
                "  %-10s %-18s via %-15s port %s\n", route.route_type().c_str(), route.network().c_str(),
                route.next_hop().c_str(),
                route.has_logical_router_port() ? pyr::UuidMsgToString(route.logical_router_port()).c_str() : "-");
        }
        if (table->has_error()) PrintError(table->error());
    }

    std::printf("the ARP table of router port %s (IPv4, then IPv6):\n", kPort);
    std::vector<boost::shared_ptr<l3::LogicalRouterPortArpTableMsg>> arps;
    exporter.UpdateLogicalRouterPortArpTable({boost::make_shared<PullTarget>(kPort)}, arps);
    // Rows appear in the order the exporter filled the vector, with nothing printed between
    // tables.
    for (const auto& table : arps) {
        for (const auto& arp : table->arps()) {
            std::printf("  %-18s at %s\n", arp.ip_address().c_str(), arp.mac_address().c_str());
        }
        if (table->has_error()) PrintError(table->error());
    }
    // Errors inside the tables are only printed; the exit status stays 0.
    return 0;
}
