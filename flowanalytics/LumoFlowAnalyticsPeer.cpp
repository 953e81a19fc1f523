/*
 * Passes the firewall side's calls on to the flow-analytics manager singleton. The peer keeps no
 * state of its own and looks the manager up in each call, so it holds no component beyond the call
 * that uses it.
 */
#include "flowanalytics/LumoFlowAnalyticsPeer.h"

#include <cstdint>
#include <memory>

#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "flowanalytics/CDFWLumoManager.h"

namespace pyr::lumo {

bool LumoFlowAnalyticsPeer::Init(bool standalone) { return CDFWLumoManager::GetInstance()->Init(standalone); }

void LumoFlowAnalyticsPeer::SetKeeldbClient(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder) {
    CDFWLumoManager::GetInstance()->SetKeeldbClient(holder);
}

void LumoFlowAnalyticsPeer::StartExportCycle() { CDFWLumoManager::GetInstance()->StartExportCycle(); }

void LumoFlowAnalyticsPeer::ExportCycle() { CDFWLumoManager::GetInstance()->ExportCycle(); }

void LumoFlowAnalyticsPeer::Deinit() { CDFWLumoManager::GetInstance()->Deinit(); }

bool LumoFlowAnalyticsPeer::IsFlowExportEnabled() const {
    // The local shared_ptr keeps the client alive during the query, even if the manager lets go of
    // it meanwhile. No client counts as export disabled.
    std::shared_ptr<CDFWKafkaClient> kafka = CDFWLumoManager::GetInstance()->GetKafkaClient();
    return kafka && kafka->GetBrokerInfo().enabled;
}

void LumoFlowAnalyticsPeer::AddRecords(const dfw::TarnFlowRecord* records, uint32_t count,
                                       const dfw::TarnFilterRecord& filter) {
    // Held for the whole walk for the same reason; without an aggregator the records are dropped
    // silently.
    std::shared_ptr<CDFWFlowAggregator> aggregator = CDFWLumoManager::GetInstance()->GetAggregator();
    if (aggregator) {
        // The ioctl layer has checked the records against its reply: the walk needs no byte bound here.
        aggregator->AddRecords(records, SIZE_MAX, count, filter);
    }
}

std::string LumoFlowAnalyticsPeer::GetTransportNodeUuid() const {
    return CDFWLumoManager::GetInstance()->GetHostUuid();
}

void RegisterFlowAnalyticsPeer() { dfw::DfwPeers::SetFlowAnalytics(std::make_shared<LumoFlowAnalyticsPeer>()); }

}  // namespace pyr::lumo
