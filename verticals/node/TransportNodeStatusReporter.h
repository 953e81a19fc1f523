#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/SNDemuxUtil.h"
#include "verticals/node/PnicBondReporter.h"
#include "verticals/node/TransportNodeStatusVertical.h"
#include "verticals/node/TunnelReporter.h"

// The transport-node status vertical of the program: the control connections of TransportNodeStatusVertical,
// the physical-NIC bonds of the host's portsets (control-path device, PnicBondReporter) and the overlay and EVPN
// tunnels with their BFD sessions of the distributed switches active on this unit (distributed-switch library,
// SmartNIC demultiplexer, TunnelReporter). Every handler builds its answer anew.
//
// Threads: the handlers run on the aggregation-service client's and the status source's threads. The tunnel
// handlers keep their state in locals; the bond path runs under bondMutex_ (a status call and the reading of its
// counters), the control-path descriptor opens under fdMutex_.
class TransportNodeStatusReporter : public TransportNodeStatusVertical {
public:
    static constexpr const char* kTqdPath = "/tqfs/devices/char/qrkdriver/tqd";
    static constexpr uint32_t kBfdTableFlags = 3;

    TransportNodeStatusReporter(boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder,
                                boost::shared_ptr<PnicBondReporter> bondReporter,
                                boost::shared_ptr<TunnelReporter> tunnelReporter,
                                boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil> demux);
    ~TransportNodeStatusReporter() override;

    // Opens the control-path device read-only unless it is open; false (and logged) when it cannot be opened.
    bool ConnectTQD();
    void DisconnectTQD();

    void GetPnicBonds(const Targets& targets, Out<quorin::pyr::agg_service::PnicBondsMsg>& out) override;
    boost::optional<StatusPtr> GetPnicBondsRuntimeStatus() override;
    void GetTunnelsSummary(const Targets& targets, Out<quorin::pyr::agg_service::TunnelsSummaryMsg>& out) override;
    boost::optional<StatusPtr> GetTunnelsSummaryRuntimeStatus() override;
    void GetTunnelsStatus(const Targets& targets, Out<quorin::pyr::agg_service::TunnelsMsg>& out) override;

    virtual boost::shared_ptr<quorin::pyr::agg_service::PnicBondsMsg> GetPnicBondsStatusImpl();
    // Appends the host's portset names.
    virtual void GetPSList(std::vector<std::string>& out);
    virtual std::string GetTransportNodeId();
    // Appends the distributed switches' names; false when the library cannot list them.
    virtual bool GetDVSList(std::vector<std::string>& out);

    void SetTunnelsSummary(boost::shared_ptr<quorin::pyr::agg_service::TunnelsSummaryMsg>& msg);
    void SetBfdStatusCount(const uint16_t* state, uint32_t counts[4]);
    void SetBfdDiagnosticCount(const uint16_t* diagnostic, uint32_t counts[9]);
    // The switch id text of an alias into id (64 bytes).
    bool GetDVSID(const char* alias, char* id);
    // Whether the SmartNIC demultiplexer places the switch on this unit.
    bool IsDvsActiveOnDpu(const char* alias);

private:
    // The switches whose tunnels this unit reports, the others logged as on a standby unit.
    std::vector<std::string> ActiveSwitches(const std::vector<std::string>& switches, const char* operation);
    void FillTunnel(const char* switchName, const uint8_t* entry, quorin::pyr::agg_service::TunnelMsg* tunnel);

    boost::shared_ptr<PnicBondReporter> bondReporter_;
    boost::shared_ptr<TunnelReporter> tunnelReporter_;
    boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil> demux_;
    std::mutex fdMutex_;  // serialises opening and closing the descriptor
    std::atomic<int> tqdFd_{-1};
    std::mutex bondMutex_;  // a bond status call and the reading of its counters; taken before the bond reporter's
};
