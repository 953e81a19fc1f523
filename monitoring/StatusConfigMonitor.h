#pragma once

#include <boost/optional.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>

#include "monitoring/StatusPoller.h"
#include "platform/rpc/AsioPyrProvider.h"

namespace pyr::StatusSource {

// The feature stack names of the status-collection file that stand for a vertical.
extern const std::unordered_map<std::string, VerticalType> kFeatureStackVerticals;

// On manager nodes only: checks the status-collection configuration file every 10 s and applies the poll
// intervals of its "tlx-mp-qen" clients. A file is read again only after its modification time changed.
class StatusConfigMonitor {
public:
    static constexpr const char* kNodeTypeFile = "/etc/pyr_issue";

    StatusConfigMonitor(AsioPyrProvider& provider, StatusPoller& poller, const std::string& filePath);
    ~StatusConfigMonitor();
    StatusConfigMonitor(const StatusConfigMonitor&) = delete;
    StatusConfigMonitor& operator=(const StatusConfigMonitor&) = delete;

    // The path is taken below the host root.
    static bool IsManagerNode(const std::string& nodeTypePath);
    // The timer's tick.
    void StatusCollCfgMonitor(const std::string& filePath);
    void ReadStatusCollConfig(const std::string& filePath);
    void ProcessStatusCollConfig(const boost::property_tree::ptree& tree);

    bool IsTimerArmed() const { return static_cast<bool>(timer_); }

private:
    AsioPyrProvider& provider_;
    StatusPoller& poller_;
    TimerPtr timer_;
    uint32_t checkPeriodMs_ = 10000;
    std::string filePath_;
    // Empty until a file was seen, so that a file present at start-up is applied at the first check.
    boost::optional<std::time_t> lastModified_;
};

}  // namespace pyr::StatusSource
