// pyr-tn-demo: the transport-node vertical on the sample host, until the daemon's start-up runs it. It loads the
// sample host (below PYR_HOST_ROOT), connects to the configuration database at "tcp://127.0.0.1:2480", waits
// for the master controller's session, and prints what the vertical answers to the four pulls (control
// connections, physical-NIC bonds, tunnel summary, tunnels), the entity of its runtime status, and the host
// configuration agent's answer to "merrow/lport/status" as the layer-2 vertical's client receives it.
#include <arpa/inet.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/UuidMsg.h"
#include "keeldb/KeelDbClientExporter.h"
#include "platform/host/SNUtil.h"
#include "verticals/logical/LogicalExporterUtil.h"
#include "verticals/node/TransportNodeStatusReporter.h"

namespace {

namespace agg = quorin::pyr::agg_service;

// An IPv4 address is held as a host-order number and an IPv6 address as 16 raw bytes, so each
// takes its own path to text. A message with neither gives back what its ipv6 field holds, an
// empty string when unset.
std::string Address(const quorin::pyr::IpAddressMsg& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.has_ipv4()) {
        // inet_ntop reads network byte order, so the number is converted first: 0x7f000001 becomes
        // the bytes 127, 0, 0, 1 and prints as 127.0.0.1. Without htonl a little-endian host would
        // print 1.0.0.127.
        uint32_t network = htonl(address.ipv4());
        inet_ntop(AF_INET, &network, text, sizeof text);
        return text;
    }
    // inet_ntop takes no source length and reads 16 bytes for AF_INET6, so a shorter string must
    // not get here.
    if (address.ipv6().size() == 16) {
        inet_ntop(AF_INET6, address.ipv6().data(), text, sizeof text);
        return text;
    }
    return address.ipv6();
}

// A status summary's scale, and a bond's.
const char* kStatus[] = {"unknown", "up", "degraded", "down"};
// The two scales part at 2 and 3: a 2 is degraded in a summary but down for a bond, so each value
// must be looked up in its own table.
const char* kBondStatus[] = {"unmatched", "up", "down", "degraded"};

// The mask keeps the index inside the four names: a status of 5 would print as the name at 1.
void PrintSummary(const char* what, const agg::StatusSummaryMsg& s) {
    std::printf("  %s: %s (up %d, down %d, degraded %d)\n", what, kStatus[s.status() & 3], s.num_up(), s.num_down(),
                s.num_degraded());
}

// Takes the first message of an answer and ignores the rest. An empty answer yields a default
// message, so a summary line can still be printed.
template <typename Msg>
boost::shared_ptr<Msg> One(const std::vector<boost::shared_ptr<Msg>>& out) {
    return out.empty() ? boost::make_shared<Msg>() : out.front();
}

}  // namespace

// Returns 1 only when the sample host cannot be loaded. A missing session or a silent agent
// changes what is printed, not the exit code.
int main() {
    if (SNUtil::Init() != 0) {
        std::fprintf(stderr, "pyr-tn-demo: cannot load the sample host\n");
        return 1;
    }
    auto holder = boost::make_shared<pyr::keeldb::KeelDbClientExporter>(false, true);
    auto demux = boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>();
    demux->Init(holder->client_);
    auto vertical = boost::make_shared<TransportNodeStatusReporter>(holder, boost::make_shared<PnicBondReporter>(),
                                                                    boost::make_shared<TunnelReporter>(), demux);
    holder->provider_->RunAsync(1);
    holder->client_->Start();
    bool up = false;
    // Asks up to 200 times, 50 ms apart, so for about 10 seconds, and stops at the first call that
    // returns true, whatever it wrote to up. After a timeout the pulls below still run.
    for (int i = 0; i < 200 && !vertical->GetControlConnectionStatus(&up); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::printf("control connections (ControlConnStatusesMsg):\n");
    std::vector<boost::shared_ptr<agg::ControlConnStatusesMsg>> control;
    vertical->GetControlConnStatuses({}, control);
    PrintSummary("summary", One(control)->status_summary());
    for (const auto& c : One(control)->control_conn_status()) {
        std::printf("  master controller %s: %s\n", Address(c.control_node_ip()).c_str(),
                    c.status() == 1 ? "up" : "down");
    }

    std::printf("physical-NIC bonds (PnicBondsMsg):\n");
    std::vector<boost::shared_ptr<agg::PnicBondsMsg>> bonds;
    vertical->GetPnicBonds({}, bonds);
    PrintSummary("summary", One(bonds)->status_summary());
    for (const auto& b : One(bonds)->pnic_bond()) {
        std::printf("  %s %s: %s%s\n", b.type() == 1 ? "pNIC" : "bond", b.name().c_str(), kBondStatus[b.status() & 3],
                    b.teaming() == 1 ? ", in the switch's teaming" : "");
        for (const auto& m : b.members()) {
            std::printf("    member %s: %s\n", m.name().c_str(), kBondStatus[m.status() & 3]);
        }
    }

    std::printf("tunnel summary (TunnelsSummaryMsg):\n");
    std::vector<boost::shared_ptr<agg::TunnelsSummaryMsg>> summary;
    vertical->GetTunnelsSummary({}, summary);
    PrintSummary("overlay", One(summary)->tunnel_status_summary().overlay_status());
    PrintSummary("EVPN", One(summary)->tunnel_status_summary().evpn_status());
    for (const auto& e : One(summary)->remote_endpoints()) {
        std::printf("  remote endpoint %s\n", Address(e).c_str());
    }

    std::printf("tunnels (TunnelsMsg):\n");
    std::vector<boost::shared_ptr<agg::TunnelsMsg>> tunnels;
    vertical->GetTunnelsStatus({}, tunnels);
    // Here 1 is up, 0 is an administrative down and other values are a plain down, so neither
    // status table fits.
    for (const auto& t : One(tunnels)->tunnel()) {
        std::printf("  %s %s -> %s: %s%s%s%s\n", t.name().c_str(), Address(t.local_ip()).c_str(),
                    Address(t.remote_ip()).c_str(),
                    t.status() == 1   ? "up"
                    : t.status() == 0 ? "admin down"
                                      : "down",
                    t.has_egress_interface() ? ", via " : "", t.egress_interface().c_str(),
                    t.bfd().has_state() ? "" : " (BFD state unknown to the kernel)");
    }

    auto status = vertical->GetPnicBondsRuntimeStatus();
    std::printf("runtime status entity: %s (the SmartNIC)\n",
                pyr::UuidMsgToString((*status)->entity_status(0).entity_id()).c_str());

    LogicalExporterUtil agent;
    const char* command[] = {"merrow/lport/status"};
    std::string reply;
    if (agent.RunMerrowCommand(command, 1, &reply)) {
        std::printf("host configuration agent, merrow/lport/status:\n%s", reply.c_str());
    } else {
        std::printf("host configuration agent: no answer\n");
    }

    // Shuts down in the reverse order of the start: the holder lets go of its client first, then
    // the provider is stopped and waited for.
    holder->client_.reset();
    holder->provider_->StopAndWait(true);
    return 0;
}
