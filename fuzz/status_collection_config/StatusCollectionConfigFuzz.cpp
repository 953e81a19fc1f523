// The status-collection configuration file, as the configuration monitor reads it from below the host root,
// applied to a poller of its own: whatever the file holds, only the two feature stacks' verticals change, and
// no interval becomes zero (a zero period would spin the event loop).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/support/HostRoot.h"
#include "monitoring/StatusConfigMonitor.h"
#include "monitoring/StatusPoller.h"

namespace {

using namespace pyr::StatusSource;

class NoObserver : public StatusObserver {
public:
    void OnStatusUpdate(const StatusKey&, const OptionalStatus&) override {}
    bool DoFullSync() override { return true; }
    boost::posix_time::ptime GetLastFullSyncTime() override { return boost::posix_time::ptime(); }
    void SetLastFullSyncTime() override {}
};

const char* kFile = "/var/run/quorin/pyr-monitoring/status_collection_configs.json";

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static pyr::AsioPyrProvider provider;
    static NoObserver observer;
    pyr::fuzz::WriteHostFile(kFile, data, size);
    StatusPoller poller(provider, observer, kDefaultPollIntervals);
    // No node-type file: the monitor arms no timer and is driven by hand.
    StatusConfigMonitor monitor(provider, poller, kFile);
    monitor.ReadStatusCollConfig(kFile);
    for (const auto& entry : kDefaultPollIntervals) {
        uint64_t interval = poller.GetPollInterval(entry.first);
        Check(interval > 0);
        if (entry.first != quorin::pyr::agg_service::status::VERTICAL_HOST_NODE_STATUS &&
            entry.first != quorin::pyr::agg_service::status::VERTICAL_FABRIC_STATS) {
            Check(interval == entry.second);
        }
    }
    Check(poller.GetPolledPairs().empty());
    return 0;
}
