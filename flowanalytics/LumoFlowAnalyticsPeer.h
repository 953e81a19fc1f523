#pragma once

#include "dfw/DfwPeers.h"

namespace pyr::lumo {

// How the firewall poll cycle reaches flow analytics: each call goes to the manager's current components.
class LumoFlowAnalyticsPeer : public dfw::FlowAnalyticsPeer {
public:
    bool Init(bool standalone) override;
    void SetKeeldbClient(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder) override;
    void StartExportCycle() override;
    void ExportCycle() override;
    void Deinit() override;
    bool IsFlowExportEnabled() const override;
    void AddRecords(const dfw::TarnFlowRecord* records, uint32_t count, const dfw::TarnFilterRecord& filter) override;
    std::string GetTransportNodeUuid() const override;
};

// Registers the facade with the firewall side; the start-up calls it before the poll thread starts.
void RegisterFlowAnalyticsPeer();

}  // namespace pyr::lumo
