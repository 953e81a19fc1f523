#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <string>

#include "proto/metrics_agent.pb.h"

namespace pyr::vig {
class VigPmClient;
}
namespace pyr::StatusSource {
class StatusSource;
}

namespace pyr::AggSvc {

// The process's channel to the health agent: owns the agent's process-monitor client, names the process to it
// and sends metric records under "tsdb.<key>". A refused send asks the status source for a full sync. One per
// process, created and given its status source on the main thread before it is shared; always held by a
// shared pointer.
class VigClientWrapper {
public:
    VigClientWrapper();
    ~VigClientWrapper();
    VigClientWrapper(const VigClientWrapper&) = delete;
    VigClientWrapper& operator=(const VigClientWrapper&) = delete;

    void Init();
    void SetStatusSource(const boost::shared_ptr<pyr::StatusSource::StatusSource>& statusSource);
    // Nothing in the daemon enables the channel, so this stays false and no component sends a metric.
    bool IsEnabled();
    // Does not test IsEnabled (callers do); always 1.
    int SendMetric(const std::string& key, boost::shared_ptr<MetricsAgentMessage> metrics);
    void StopProcessHeartbeat();
    void Stop();

    // Tests: the metric pushes of the adapters are reachable only with the channel enabled.
    void SetEnabledForTest(bool enabled);

private:
    boost::shared_ptr<pyr::vig::VigPmClient> client_;
    boost::shared_ptr<pyr::StatusSource::StatusSource> statusSource_;
    boost::mutex mutex_;  // guards enabled_
    bool enabled_;
};

}  // namespace pyr::AggSvc
