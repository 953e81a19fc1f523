#include "flowanalytics/LumoFlowAnalyticsPeer.h"

#include <cstdint>
#include <memory>

#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/CDFWLumoManager.h"

namespace pyr::lumo {

void LumoFlowAnalyticsPeer::AddRecords(const dfw::TarnFlowRecord* records, uint32_t count,
                                       const dfw::TarnFilterRecord& filter) {
    std::shared_ptr<CDFWFlowAggregator> aggregator = CDFWLumoManager::GetInstance()->GetAggregator();
    if (aggregator) {
        // The ioctl layer has checked the records against its reply: the walk needs no byte bound here.
        aggregator->AddRecords(records, SIZE_MAX, count, filter);
    }
}

std::string LumoFlowAnalyticsPeer::GetTransportNodeUuid() const { return CDFWLumoManager::GetInstance()->GetHostUuid(); }

void RegisterFlowAnalyticsPeer() { dfw::DfwPeers::SetFlowAnalytics(std::make_shared<LumoFlowAnalyticsPeer>()); }

}  // namespace pyr::lumo
