#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "monitoring/StatusSource.h"
#include "platform/rpc/AsioPyrProvider.h"

namespace pyr::StatusSource {

// Poll interval in seconds per vertical.
using PollIntervalTable = std::map<VerticalType, uint64_t>;
using LastPolledTable = std::map<VerticalType, std::chrono::system_clock::time_point>;

// The intervals a poller starts with.
extern const PollIntervalTable kDefaultPollIntervals;

// Keeps the status getters per (vertical, message type) and polls each pair on a repeating timer of its
// vertical's interval, handing every result to the observer. Owned by the status source; everything but
// registration runs on its event-loop thread, and registration happens before anything polls, so the tables
// have no lock.
class StatusPoller {
public:
    StatusPoller(AsioPyrProvider& provider, StatusObserver& observer, const PollIntervalTable& intervals);
    StatusPoller(const StatusPoller&) = delete;
    StatusPoller& operator=(const StatusPoller&) = delete;

    // False (with a warning) when the pair has a getter already; the first one stays.
    bool RegisterStatusCallback(const StatusKey& key, const StatusGetter& getter);
    void Start();
    void Stop();
    // Polls every pair for a full sync (each status through the observer) and records the full sync time.
    bool PollAll();
    // Appends one vertical report per pair whose getter has a status; touches no other table.
    bool CollectFullSync(quorin::pyr::monitoring::MonitoringStatusFullSyncResponseMsg& response);
    void UpdatePollingConfig(VerticalType vertical, int64_t intervalSeconds, bool fromFullSync);
    void RestartPollTimers(VerticalType vertical);
    // A poll timer's tick.
    void PollStatus(const StatusKey& key);

    const LastPolledTable& GetLastPolledTable() const { return lastPolled_; }
    bool IsRunning() const { return running_; }
    bool GetGlobalCollectionFlag() const { return globalCollection_; }
    void SetGlobalCollectionFlag(bool enabled) { globalCollection_ = enabled; }
    bool GetLastProviderFlag() const { return lastProviderFlag_; }
    void SetLastProviderFlag(bool enabled) { lastProviderFlag_ = enabled; }
    // 0 for a vertical without an interval.
    uint64_t GetPollInterval(VerticalType vertical) const;
    // The pairs that have a poll timer, in pair order.
    std::vector<StatusKey> GetPolledPairs() const;

private:
    void ArmPollTimer(const StatusKey& key);
    // The getter, and the observer for a periodic poll or a full sync; false when it threw (logged).
    bool CallGetter(const StatusKey& key, bool push, OptionalStatus& status, bool notifyEmpty);

    AsioPyrProvider& provider_;
    StatusObserver& observer_;
    PollIntervalTable intervals_;
    std::map<StatusKey, StatusGetter> getters_;
    std::map<StatusKey, TimerPtr> pollTimers_;
    LastPolledTable lastPolled_;
    std::vector<MsgType> msgTypes_;
    bool running_ = false;
    bool globalCollection_ = true;
    // Starts like the global flag: no provider configuration has turned collection off yet.
    bool lastProviderFlag_ = true;
};

}  // namespace pyr::StatusSource
