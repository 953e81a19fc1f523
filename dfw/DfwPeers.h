#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dfw/TarnRecords.h"

namespace pyr::keeldb {
class KeelDbClientExporter;
}

namespace pyr::dfw {

// The firewall poll cycle and start-up drive IPFIX, flow analytics and the command socket, which sit above dfw/. It
// reaches them only through these peers: the upper folders register their facades at start-up; until they do, the
// defaults do nothing.

// The IPFIX exporter's facade and configuration manager.
class IpfixPeer {
public:
    virtual ~IpfixPeer() = default;
    // One filter's flow records, named by the filter's VIF id.
    virtual void AddRecords(const TarnFlowRecord* records, uint32_t count, const std::string& vifId);
    // The VIF ids of the current filters.
    virtual void UpdateFilters(const std::vector<std::string>& vifIds);
    // The per-cycle export of every profile; catches its own exceptions.
    virtual void Export();
    virtual void SetPollInterval(uint8_t seconds);
    virtual void SetKeeldbClient(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder);
    // Body of the collectors' network-stack poll thread; runs until the process ends.
    virtual void StackPollThread();
};

// The flow-analytics manager with its aggregator and Kafka client.
class FlowAnalyticsPeer {
public:
    virtual ~FlowAnalyticsPeer() = default;
    virtual bool Init(bool standalone);
    virtual void SetKeeldbClient(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder);
    // At the start and at the end of every poll cycle.
    virtual void StartExportCycle();
    virtual void ExportCycle();
    virtual void Deinit();
    // The aggregator's: one filter's flow records with its filter record. The facade keeps the aggregator
    // alive for the call.
    virtual void AddRecords(const TarnFlowRecord* records, uint32_t count, const TarnFilterRecord& filter);
    // Empty until the configuration database has delivered the transport node.
    virtual std::string GetTransportNodeUuid() const;
    // The Kafka client's broker information says flow export is enabled.
    virtual bool IsFlowExportEnabled() const;
};

// The operator command socket's command set.
class CliPeer {
public:
    virtual ~CliPeer() = default;
    // Creates the command set when absent.
    virtual void GetInstance();
    // Registers the operator commands with the control socket.
    virtual void RegisterCommands();
};

// The process-wide registry. A null peer puts the default back. Callers hold the returned reference for the
// call, so a peer replaced meanwhile stays alive until they are done.
class DfwPeers {
public:
    static void SetIpfix(std::shared_ptr<IpfixPeer> peer);
    static void SetFlowAnalytics(std::shared_ptr<FlowAnalyticsPeer> peer);
    static void SetCli(std::shared_ptr<CliPeer> peer);
    static std::shared_ptr<IpfixPeer> Ipfix();
    static std::shared_ptr<FlowAnalyticsPeer> FlowAnalytics();
    static std::shared_ptr<CliPeer> Cli();
};

}  // namespace pyr::dfw
