#pragma once

#include <atomic>
#include <cstdint>

#include "monitoring/StatusSource.h"
#include "platform/rpc/AsioPyrProvider.h"

namespace pyr::StatusSource {

enum FullSyncState : int32_t {
    FULLSYNC_STOPPED = -1,
    FULLSYNC_INIT = 0,
    FULLSYNC_DONE = 1,
    FULLSYNC_NEEDED = 2,
};

// Runs a requested full sync at its next tick, or at once when asked directly (a direct request less than the
// minimum spacing after the last full sync is ignored, except before the first one). The two requests may come
// from any thread: they only post to the event loop, where the state lives.
class StatusFullSyncFSM {
public:
    StatusFullSyncFSM(AsioPyrProvider& provider, StatusObserver& observer, uint64_t minSpacingSeconds = 60,
                      uint64_t timerPeriodSeconds = 60);
    ~StatusFullSyncFSM();
    StatusFullSyncFSM(const StatusFullSyncFSM&) = delete;
    StatusFullSyncFSM& operator=(const StatusFullSyncFSM&) = delete;

    void SetFullSyncNeeded();
    void TriggerFullSync();
    void InvokeFullSyncReq();
    void OnTimer();

    FullSyncState GetState() const { return state_.load(); }

private:
    void ArmTimer();
    void Attempt();

    AsioPyrProvider& provider_;
    StatusObserver& observer_;
    // Written on the event-loop thread only; atomic so that others may look.
    std::atomic<FullSyncState> state_{FULLSYNC_INIT};
    TimerPtr timer_;
    uint64_t minSpacingSeconds_;
    uint64_t timerPeriodSeconds_;
};

}  // namespace pyr::StatusSource
