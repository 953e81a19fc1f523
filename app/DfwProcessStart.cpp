/*
 * Brings up the firewall statistics: the peers are registered first, then the init and start calls
 * run through a replaceable pair of function pointers, and the first non-zero result ends the
 * sequence.
 */
#include "app/DfwProcessStart.h"

#include "dfw/DfwLog.h"
#include "dfw/DfwStartup.h"
#include "flowanalytics/LumoFlowAnalyticsPeer.h"
#include "ipfix/TarnIpfix.h"

namespace pyr::dfw {

int StartFirewallSide(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder) {
    return StartFirewallSide(holder, {&dfwStatsInit, &dfwStatsStart});
}

int StartFirewallSide(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder,
                      const FirewallStartCalls& calls) {
    // Both peers are in place before init runs, so init and whatever it sets going can already
    // reach them.
    pyr::ipfix::CTarnIpfix::RegisterWithFirewall();
    pyr::lumo::RegisterFlowAnalyticsPeer();
    int rc = calls.init(holder);
    if (rc != 0) {
        DFW_LOG_ERROR("QEN12101").put("[Core][%s] dfwStatsInit() failed", "main");
        return rc;
    }
    rc = calls.start(false);
    if (rc != 0) {
        DFW_LOG_ERROR("QEN12101").put("[Core][%s] dfwStatsStart() failed", "main");
    }
    return rc;
}

}  // namespace pyr::dfw
