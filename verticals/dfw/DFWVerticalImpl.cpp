/*
 * Answers firewall and IDPS statistics polls by handing the poll type, and for the firewall the MP
 * version, to the matching fill function; a null store is left alone.
 */
#include "verticals/dfw/DFWVerticalImpl.h"

#include "dfw/RuleStatsAnswer.h"

namespace pyr::dfw {

void DFWVerticalImpl::GetPollStatistics(PollStatType type, boost::shared_ptr<IStatsStoreFactory> store) {
    if (store) {
        FillDfwPollStatistics(static_cast<int>(type), static_cast<int>(mpMajorVersion),
                              static_cast<int>(mpMinorVersion), *store);
    }
}

void IdpsVerticalImpl::GetPollStatistics(PollStatType type, boost::shared_ptr<IStatsStoreFactory> store) {
    if (store) {
        FillIdpsPollStatistics(static_cast<int>(type), *store);
    }
}

}  // namespace pyr::dfw
