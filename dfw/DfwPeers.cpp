/*
 * Holds the process's current IPFIX, flow-analytics and command-socket peers, along with the
 * defaults used until others are set. A slot is never null: it starts with a default, and setting
 * null installs a new one, so callers need no check. The registry mutex covers only the exchange
 * or copy of a pointer; peer methods run without it.
 */
#include "dfw/DfwPeers.h"

#include <mutex>

namespace pyr::dfw {
namespace {

struct Registry {
    std::mutex mutex;
    std::shared_ptr<IpfixPeer> ipfix = std::make_shared<IpfixPeer>();
    std::shared_ptr<FlowAnalyticsPeer> flowAnalytics = std::make_shared<FlowAnalyticsPeer>();
    std::shared_ptr<CliPeer> cli = std::make_shared<CliPeer>();
};

Registry& GetRegistry() {
    // Never destroyed: detached poll threads may still call their peers while the process exits.
    static Registry* registry = new Registry();
    return *registry;
}

}  // namespace

void IpfixPeer::AddRecords(const TarnFlowRecord*, uint32_t, const std::string&) {}
void IpfixPeer::UpdateFilters(const std::vector<std::string>&) {}
void IpfixPeer::Export() {}
void IpfixPeer::SetPollInterval(uint8_t) {}
void IpfixPeer::SetKeeldbClient(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>&) {}
void IpfixPeer::StackPollThread() {}

// Reports success, so start-up without a registered peer does not look like a failure.
bool FlowAnalyticsPeer::Init(bool) { return true; }
void FlowAnalyticsPeer::SetKeeldbClient(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>&) {}
void FlowAnalyticsPeer::StartExportCycle() {}
void FlowAnalyticsPeer::ExportCycle() {}
void FlowAnalyticsPeer::Deinit() {}
void FlowAnalyticsPeer::AddRecords(const TarnFlowRecord*, uint32_t, const TarnFilterRecord&) {}
// The empty string makes DfwMetricsStore::GetDfwLspMetrics return false, so there are no node
// metrics under the default peer.
std::string FlowAnalyticsPeer::GetTransportNodeUuid() const { return std::string(); }
// False makes OnHostCertificateChanged ignore a changed certificate.
bool FlowAnalyticsPeer::IsFlowExportEnabled() const { return false; }

void CliPeer::GetInstance() {}
void CliPeer::RegisterCommands() {}

void DfwPeers::SetCli(std::shared_ptr<CliPeer> peer) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // If the registry held the last reference, the old peer is destroyed right here under the
    // mutex, so a peer's destructor must not call back into DfwPeers. The other two setters work
    // the same way.
    registry.cli = peer ? std::move(peer) : std::make_shared<CliPeer>();
}

std::shared_ptr<CliPeer> DfwPeers::Cli() {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.cli;
}

void DfwPeers::SetIpfix(std::shared_ptr<IpfixPeer> peer) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.ipfix = peer ? std::move(peer) : std::make_shared<IpfixPeer>();
}

void DfwPeers::SetFlowAnalytics(std::shared_ptr<FlowAnalyticsPeer> peer) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.flowAnalytics = peer ? std::move(peer) : std::make_shared<FlowAnalyticsPeer>();
}

std::shared_ptr<IpfixPeer> DfwPeers::Ipfix() {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.ipfix;
}

std::shared_ptr<FlowAnalyticsPeer> DfwPeers::FlowAnalytics() {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.flowAnalytics;
}

}  // namespace pyr::dfw
