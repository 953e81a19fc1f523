/*
 * Feeds poll intervals from a JSON file into the poller on manager nodes. The constructor decides
 * once, from the node-type file, whether a repeating timer is armed. A tick compares the file's
 * modification time, parses the file when the time differs and passes the matching clients'
 * intervals to StatusPoller::UpdatePollingConfig. Exceptions from checking or parsing the file are
 * logged and do not reach the timer.
 */
#include "monitoring/StatusConfigMonitor.h"

#include <boost/bind/bind.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>
#include <fstream>

#include "base/HostPath.h"
#include "monitoring/StatusSourceLog.h"

namespace pyr::StatusSource {

using namespace quorin::pyr::agg_service::status;

const std::unordered_map<std::string, VerticalType> kFeatureStackVerticals = {
    {"HostNodeStatusVertical", VERTICAL_HOST_NODE_STATUS},
    {"FabricStats", VERTICAL_FABRIC_STATS},
};

StatusConfigMonitor::StatusConfigMonitor(AsioPyrProvider& provider, StatusPoller& poller, const std::string& filePath)
    : provider_(provider), poller_(poller), filePath_(filePath) {
    if (IsManagerNode(kNodeTypeFile)) {
        STATUS_LOG(4).put("StatusConfigMonitor timer started");
        timer_ = provider_.timers().ScheduleRepeated(
            std::chrono::milliseconds(checkPeriodMs_),
            boost::bind(&StatusConfigMonitor::StatusCollCfgMonitor, this, filePath_));
    } else {
        STATUS_LOG(4).put("StatusConfigMonitor timer not started, not an MP node");
    }
}

// The timer holds this object by plain pointer, so it is cancelled before the members go.
StatusConfigMonitor::~StatusConfigMonitor() {
    if (timer_) timer_->Cancel();
}

bool StatusConfigMonitor::IsManagerNode(const std::string& nodeTypePath) {
    std::ifstream file(HostPath(nodeTypePath));
    std::string line;
    while (std::getline(file, line)) {
        // The first line with "node-type" decides and later ones are not read; an unreadable file
        // or one without such a line gives false.
        if (line.find("node-type") == std::string::npos) continue;
        bool manager =
            line.find("pyr-manager") != std::string::npos || line.find("global-manager") != std::string::npos;
        STATUS_LOG(4).put("Running on pyr manager: %s", manager ? "True" : "False");
        return manager;
    }
    return false;
}

void StatusConfigMonitor::StatusCollCfgMonitor(const std::string& filePath) {
    STATUS_LOG(5).put("StatusCollCfgMonitor Invoked");
    try {
        boost::filesystem::path path(HostPath(filePath));
        if (!boost::filesystem::exists(path)) return;
        std::time_t modified = boost::filesystem::last_write_time(path);
        // Tested for equality, not for newer, so putting back an older file also counts as a
        // change.
        if (lastModified_ && *lastModified_ == modified) return;
        // Recorded before the read: a file that fails to parse is logged once and tried again only
        // after its time changes.
        lastModified_ = modified;
        ReadStatusCollConfig(filePath);
    } catch (const std::exception& e) {
        STATUS_LOG(3).put("Error while checking status collection config file = %s", e.what());
    }
}

void StatusConfigMonitor::ReadStatusCollConfig(const std::string& filePath) {
    try {
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(HostPath(filePath), tree);
        ProcessStatusCollConfig(tree);
    } catch (const std::exception& e) {
        STATUS_LOG(3).put("Error processing status collection config from file: %s. %s", filePath.c_str(), e.what());
    }
}

void StatusConfigMonitor::ProcessStatusCollConfig(const boost::property_tree::ptree& tree) {
    for (const auto& member : tree) {
        const std::string& featureStackName = member.first;
        // Only logged: an object (or anything else that is not a boolean) counts as enabled.
        bool enabled = member.second.get_value_optional<bool>().value_or(true);
        // A missing "clients" throws and ends the pass; intervals applied for earlier members
        // stay.
        for (const auto& client : member.second.get_child("clients")) {
            std::string clientType = client.second.get<std::string>("client_type");
            if (clientType != "tlx-mp-qen") continue;
            auto vertical = kFeatureStackVerticals.find(featureStackName);
            // VERTICAL_TYPE_NONE has no entry in the default interval table, so for a name outside
            // the map UpdatePollingConfig logs and changes nothing.
            VerticalType verticalType =
                vertical == kFeatureStackVerticals.end() ? VERTICAL_TYPE_NONE : vertical->second;
            uint32_t interval = client.second.get<uint32_t>("collection_frequency");
            STATUS_LOG(4).put(
                "ProcessStatusCollConfig: feature_stack_name %s,client_type %s polling_interval %d, is_enabled %d",
                featureStackName.c_str(), clientType.c_str(), static_cast<int>(interval), enabled ? 1 : 0);
            // A "FabricStats" member whose client has type "tlx-mp-qen" and collection_frequency
            // 45 ends here as (VERTICAL_FABRIC_STATS, 45, false); false lets running timers
            // restart at once.
            poller_.UpdatePollingConfig(verticalType, interval, false);
        }
    }
}

}  // namespace pyr::StatusSource
