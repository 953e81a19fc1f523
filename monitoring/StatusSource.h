#pragma once

// The runtime-status source's three faces: StatusSource for the aggregation-service side (registration of
// the verticals' status getters, full-sync requests), StatusObserver for the poller and the full-sync state
// machine, ProviderMessageHandler for the link to the host's monitoring provider. StatusSourceImpl is the one
// implementation; AggServiceMgr creates it and hands it on as a boost::shared_ptr<StatusSource>.

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <string>
#include <utility>

#include "proto/monitoring.pb.h"
#include "proto/runtime_status.pb.h"

namespace pyr::StatusSource {

using VerticalType = quorin::pyr::agg_service::status::AggServiceStatusVerticalType;
using MsgType = quorin::pyr::agg_service::status::AggServiceStatusMsgType;
using GenericRuntimeStatusUpdateMsg = quorin::pyr::agg_service::status::GenericRuntimeStatusUpdateMsg;
using StatusPtr = boost::shared_ptr<GenericRuntimeStatusUpdateMsg>;
using OptionalStatus = boost::optional<StatusPtr>;

// (vertical type, message type); ordered tables keyed by it sort by vertical, then by message type.
using StatusKey = std::pair<VerticalType, MsgType>;

// The vertical's current status of one message type, empty when it has none. push is true when the status is
// taken for a full sync, false on a periodic poll.
using StatusGetter = boost::function<OptionalStatus(bool push)>;
// True when the previously reported and the new status carry no difference.
using StatusComparer = boost::function<bool(const StatusPtr& previous, const StatusPtr& current)>;

class StatusSource {
public:
    virtual ~StatusSource() = default;
    // False (with a warning, nothing stored) for a vertical or message type name the source does not know and
    // for a pair registered already. Registration happens before the source starts.
    virtual bool RegisterStatusCallback(const std::string& verticalName, const std::string& msgTypeName,
                                        const StatusGetter& getter, const StatusComparer& comparer) = 0;
    // The health agent asks for a full sync now; any thread.
    virtual bool OnVigFullSyncRequest() = 0;
    // A full sync becomes due at the state machine's next tick; any thread.
    virtual void RequestFullSync() = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // True while the source's own event-loop thread has run a timer within the last 300 s.
    virtual bool IsProviderAlive() = 0;
};

// What the poller and the full-sync state machine call back; on the source's event-loop thread.
class StatusObserver {
public:
    virtual ~StatusObserver() = default;
    virtual void OnStatusUpdate(const StatusKey& key, const OptionalStatus& status) = 0;
    virtual bool DoFullSync() = 0;
    // Not-a-date-time before the first full sync.
    virtual boost::posix_time::ptime GetLastFullSyncTime() = 0;
    virtual void SetLastFullSyncTime() = 0;
};

// What the monitoring-provider link hands its provider's messages to; on the source's event-loop thread.
class ProviderMessageHandler {
public:
    virtual ~ProviderMessageHandler() = default;
    // Fills the response's vertical reports; the result becomes the response's success flag.
    virtual bool HandleFullSyncRequest(quorin::pyr::monitoring::MonitoringStatusFullSyncResponseMsg& response,
                                       const quorin::pyr::monitoring::MonitoringStatusProviderMsg& message) = 0;
    virtual void PollCfgMsgHandler(const quorin::pyr::monitoring::MonitoringStatusProviderMsg& message,
                                   bool fromFullSync) = 0;
    virtual void StartPeriodicPoll() = 0;
};

}  // namespace pyr::StatusSource
