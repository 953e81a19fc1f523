#pragma once

#include <atomic>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "monitoring/ProviderCommunicator.h"
#include "monitoring/StatusConfigMonitor.h"
#include "monitoring/StatusFullSyncFSM.h"
#include "monitoring/StatusPoller.h"
#include "monitoring/StatusReporter.h"
#include "monitoring/StatusSource.h"
#include "platform/rpc/AsioPyrProvider.h"

namespace pyr::StatusSource {

// The daemon's runtime-status source: the verticals' status getters polled per pair, changes, full syncs and
// heartbeats reported to the host's monitoring provider over one stream. Created once, as a shared object, by
// AggServiceMgr::CreateInstance.
//
// Threads: one event loop of its own carries every timer, every posted task and every callback of the link.
// RegisterStatusCallback runs before anything polls (the main thread during start-up); RequestFullSync and
// OnVigFullSyncRequest may run on any thread and only post; IsProviderAlive reads an atomic. The tables have
// no lock: past registration only the event-loop thread uses them.
class StatusSourceImpl : public StatusSource,
                         public StatusObserver,
                         public ProviderMessageHandler,
                         public boost::enable_shared_from_this<StatusSourceImpl> {
public:
    static constexpr const char* kProviderEndpoint = "tcp://127.0.0.1:9100";
    static constexpr const char* kStatusCollectionConfigFile =
        "/var/run/quorin/pyr-monitoring/status_collection_configs.json";

    StatusSourceImpl();
    // Tests: a manual clock in the options, another provider endpoint.
    explicit StatusSourceImpl(const AsioPyrProvider::Options& options, const std::string& endpoint = kProviderEndpoint);
    ~StatusSourceImpl() override;
    StatusSourceImpl(const StatusSourceImpl&) = delete;
    StatusSourceImpl& operator=(const StatusSourceImpl&) = delete;

    // StatusSource
    bool RegisterStatusCallback(const std::string& verticalName, const std::string& msgTypeName,
                                const StatusGetter& getter, const StatusComparer& comparer) override;
    bool OnVigFullSyncRequest() override;
    void RequestFullSync() override;
    void Start() override;
    void Stop() override;
    bool IsProviderAlive() override;

    // StatusObserver and ProviderMessageHandler
    void OnStatusUpdate(const StatusKey& key, const OptionalStatus& status) override;
    bool HandleFullSyncRequest(quorin::pyr::monitoring::MonitoringStatusFullSyncResponseMsg& response,
                               const quorin::pyr::monitoring::MonitoringStatusProviderMsg& message) override;
    void StartPeriodicPoll() override;
    void PollCfgMsgHandler(const quorin::pyr::monitoring::MonitoringStatusProviderMsg& message,
                           bool fromFullSync) override;
    boost::posix_time::ptime GetLastFullSyncTime() override;
    void SetLastFullSyncTime() override;
    bool DoFullSync() override;

    // The statistics dumper's tick.
    void DumpStats();

    // Tests.
    AsioPyrProvider& provider() { return *provider_; }
    StatusPoller& poller() { return poller_; }
    StatusFullSyncFSM& fullSyncFsm() { return fsm_; }
    StatusReporter& reporter() { return reporter_; }
    ProviderCommunicator& communicator() { return communicator_; }
    // Empty when the pair has no last status.
    StatusPtr GetLastStatus(const StatusKey& key) const;
    // Reports go to the given facade instead of the provider link.
    void ReplaceProviderCommunicatorForTest(ProviderCommunicatorFacade* facade) {
        reporter_.SetCommunicatorForTest(facade);
    }

private:
    // Runs on the event-loop thread and waits for it; inline when the loop no longer runs.
    void RunOnLoop(const boost::function<void()>& work);
    void Touch();

    std::map<StatusKey, StatusComparer> comparers_;
    std::unique_ptr<AsioPyrProvider> provider_;
    ProviderCommunicator communicator_;
    StatusReporter reporter_;
    StatusPoller poller_;
    StatusFullSyncFSM fsm_;
    StatusConfigMonitor configMonitor_;
    std::map<StatusKey, StatusPtr> lastStatus_;
    std::unordered_map<std::string, MsgType> msgTypes_;
    std::unordered_map<std::string, VerticalType> verticals_;
    TimerPtr heartbeatTimer_;
    TimerPtr dumperTimer_;
    TimerPtr livenessTimer_;
    uint64_t heartbeatPeriodSeconds_ = 150;
    uint64_t dumperPeriodSeconds_ = 300;
    // System-clock nanoseconds of the event loop's last liveness tick.
    std::atomic<int64_t> livenessStamp_{0};
    boost::posix_time::ptime lastFullSyncTime_;
};

}  // namespace pyr::StatusSource
