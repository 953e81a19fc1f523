/*
 * Brings up the firewall part of the process in a fixed order: peer registration, initialisation,
 * then the start of the statistics.
 */
#include "dfw/startup/DfwProcessStart.h"

#include "dfw/DfwLog.h"
#include "dfw/DfwStartup.h"
#include "flowanalytics/LumoFlowAnalyticsPeer.h"
#include "ipfix/TarnIpfix.h"

namespace pyr::dfw {

int StartFirewallSide(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder) {
    pyr::ipfix::CTarnIpfix::RegisterWithFirewall();
    pyr::lumo::RegisterFlowAnalyticsPeer();
    int rc = dfwStatsInit(holder);
    if (rc != 0) {
        DFW_LOG(dfw_log::kWarning).put("[Core][%s] dfwStatsInit failed with %d", "main", rc);
        // Leaving here keeps dfwStatsStart from running after a failed initialisation.
        return rc;
    }
    rc = dfwStatsStart(false);
    if (rc != 0) {
        DFW_LOG(dfw_log::kWarning).put("[Core][%s] dfwStatsStart failed with %d", "main", rc);
    }
    return rc;
}

}  // namespace pyr::dfw
