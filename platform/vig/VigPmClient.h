#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "proto/metrics_agent.pb.h"

namespace pyr::vig {

// The health agent's process-monitor client. Here it only records what the daemon asks of it (see
// VigPmClientControl.h); SendMetric returns the result a test scripted, 0 (sent) by default.
class VigPmClient {
public:
    explicit VigPmClient(const std::string& clientName);
    ~VigPmClient();
    VigPmClient(const VigPmClient&) = delete;
    VigPmClient& operator=(const VigPmClient&) = delete;

    void SetProcessName(const std::string& processName);
    void Start();
    // 0 when the metric was sent.
    int SendMetric(const std::string& key, boost::shared_ptr<MetricsAgentMessage> metrics);
    void Stop();
    void StopProcessHeartbeat();

    const std::string& clientName() const { return clientName_; }

private:
    std::string clientName_;
};

}  // namespace pyr::vig
