#pragma once

#include <boost/shared_ptr.hpp>

namespace pyr::keeldb {
class KeelDbClientExporter;
}

namespace pyr::dfw {

// The firewall side of the process start: the IPFIX and flow-analytics facades become the firewall's peers, then
// dfwStatsInit with the holder and, when it succeeds, dfwStatsStart(false). A failure of either is logged and the
// start goes on; the result is the first non-zero one (0 when both succeeded).
int StartFirewallSide(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder);

}  // namespace pyr::dfw
