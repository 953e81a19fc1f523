/*
 * Wraps statuses and lists of recently polled verticals into the same message type and sends them
 * through the communicator. Standard exceptions are logged and end here, so they do not break the
 * poll or heartbeat tick that led to the send.
 */
#include "monitoring/StatusReporter.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <exception>

#include "monitoring/StatusSourceLog.h"

namespace pyr::StatusSource {

using quorin::pyr::monitoring::MonitoringStatusSourceMsg;
using quorin::pyr::monitoring::MonitoringStatusVerticalReportMsg;
using quorin::pyr::monitoring::STATUS_SOURCE_REPORT;

bool StatusReporter::SendStatusReport(const StatusKey& key, const StatusPtr& status) {
    try {
        MonitoringStatusSourceMsg message;
        message.set_type(STATUS_SOURCE_REPORT);
        MonitoringStatusVerticalReportMsg* report = message.mutable_report()->add_vertical_reports();
        report->set_msg_type(key.second);
        report->set_vertical_type(key.first);
        // Dereferences status, so the caller must pass a non-null pointer; the content is copied
        // into the message.
        report->mutable_status()->CopyFrom(*status);
        bool sent = communicator_->SendStatusSourceMsg(message);
        if (sent) {
            STATUS_LOG(5).put("Sent status report to provider communicator.");
            // Only a successful send moves the time, so the table tells what was handed over, not
            // what was tried.
            lastReported_[key] = boost::posix_time::second_clock::local_time();
        }
        return sent;
    } catch (const std::exception& e) {
        STATUS_LOG(3).put("Error sending status report to provider. %s", e.what());
        return false;
    }
}

void StatusReporter::SendHeartbeat(const LastPolledTable& lastPolled) {
    try {
        MonitoringStatusSourceMsg message;
        message.set_type(STATUS_SOURCE_REPORT);
        auto* report = message.mutable_report();
        auto now = std::chrono::system_clock::now();
        for (const auto& entry : lastPolled) {
            // A vertical polled 299 s ago is named, one polled 300 s ago is not; with none recent
            // the heartbeat still goes out, with an empty list.
            if (now - entry.second < std::chrono::seconds(kRecentPollSeconds)) report->add_vertical_types(entry.first);
        }
        if (communicator_->SendStatusSourceMsg(message)) {
            STATUS_LOG(5).put("Sent heartbeat to provider communicator.");
        }
    } catch (const std::exception& e) {
        STATUS_LOG(3).put("Error sending heartbeat to provider. %s", e.what());
    }
}

}  // namespace pyr::StatusSource
