#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <map>

#include "monitoring/ProviderCommunicatorFacade.h"
#include "monitoring/StatusPoller.h"
#include "monitoring/StatusSource.h"

namespace pyr::StatusSource {

// Builds the status reports and heartbeats and hands them to the provider link; remembers when each pair was
// last reported. Event-loop thread only.
class StatusReporter {
public:
    using LastReportedTable = std::map<StatusKey, boost::posix_time::ptime>;

    // A heartbeat names the verticals polled less than this long ago.
    static constexpr int64_t kRecentPollSeconds = 300;

    explicit StatusReporter(ProviderCommunicatorFacade* communicator) : communicator_(communicator) {}

    bool SendStatusReport(const StatusKey& key, const StatusPtr& status);
    void SendHeartbeat(const LastPolledTable& lastPolled);
    const LastReportedTable& GetLastReportedTable() const { return lastReported_; }

    void SetCommunicatorForTest(ProviderCommunicatorFacade* communicator) { communicator_ = communicator; }

private:
    ProviderCommunicatorFacade* communicator_;
    LastReportedTable lastReported_;
};

}  // namespace pyr::StatusSource
