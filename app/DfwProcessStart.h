#pragma once

#include <boost/shared_ptr.hpp>

namespace pyr::keeldb {
class KeelDbClientExporter;
}

namespace pyr::dfw {

// The two calls of the firewall side's start; the process start's tests replace them.
struct FirewallStartCalls {
    int (*init)(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder);
    int (*start)(bool startAggSvcThread);
};

// The firewall side of the process start: the IPFIX and flow-analytics facades become the firewall's peers, then
// dfwStatsInit with the holder and, when it succeeds, dfwStatsStart(false). A failure of either is logged and the
// start goes on; the result is the first non-zero one (0 when both succeeded).
int StartFirewallSide(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder);
int StartFirewallSide(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder,
                      const FirewallStartCalls& calls);

}  // namespace pyr::dfw
