/*
 * Decides when the observer's DoFullSync runs and keeps the outcome as a state. A request either
 * marks a sync as needed for the repeating timer to pick up, or is posted to run directly, subject
 * to a minimum spacing. A sync that reports failure ends in FULLSYNC_NEEDED, so the timer tries
 * again.
 */
#include "monitoring/StatusFullSyncFSM.h"

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "monitoring/StatusSourceLog.h"

namespace pyr::StatusSource {

StatusFullSyncFSM::StatusFullSyncFSM(AsioPyrProvider& provider, StatusObserver& observer, uint64_t minSpacingSeconds,
                                     uint64_t timerPeriodSeconds)
    : provider_(provider),
      observer_(observer),
      minSpacingSeconds_(minSpacingSeconds),
      timerPeriodSeconds_(timerPeriodSeconds) {
    ArmTimer();
}

StatusFullSyncFSM::~StatusFullSyncFSM() {
    if (timer_) timer_->Cancel();
    timer_.reset();
    state_ = FULLSYNC_STOPPED;
}

void StatusFullSyncFSM::ArmTimer() {
    timer_ = provider_.timers().ScheduleRepeated(std::chrono::seconds(timerPeriodSeconds_),
                                                 boost::bind(&StatusFullSyncFSM::OnTimer, this));
}

void StatusFullSyncFSM::SetFullSyncNeeded() {
    provider_.dispatcher().Post([this] { state_ = FULLSYNC_NEEDED; });
}

void StatusFullSyncFSM::TriggerFullSync() {
    provider_.dispatcher().Post(boost::bind(&StatusFullSyncFSM::InvokeFullSyncReq, this));
}

void StatusFullSyncFSM::OnTimer() {
    if (state_ != FULLSYNC_NEEDED) return;
    // The timer is cancelled and armed anew around the sync, so the next tick comes a full period
    // after the sync ended.
    if (timer_) timer_->Cancel();
    if (observer_.DoFullSync()) state_ = FULLSYNC_DONE;
    ArmTimer();
}

void StatusFullSyncFSM::InvokeFullSyncReq() {
    STATUS_LOG(4).put("InvokeFullSyncReq for VIG");
    if (state_ != FULLSYNC_INIT) {
        boost::posix_time::ptime last = observer_.GetLastFullSyncTime();
        // Before the first sync the time is special and gives no usable difference, so the spacing
        // is skipped.
        if (!last.is_special()) {
            boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
            // With a spacing of 60, a request 20 s after the last sync returns below with the
            // state unchanged; one after 60 s goes on.
            int64_t elapsed = (now - last).total_seconds();
            // A clock that went back counts as long enough.
            if (elapsed >= 0 && static_cast<uint64_t>(elapsed) < minSpacingSeconds_) return;
        }
    }
    STATUS_LOG(5).put("Trigger fullSync");
    if (observer_.DoFullSync()) {
        state_ = FULLSYNC_DONE;
    } else {
        STATUS_LOG(3).put("fullsync failed, reset to FULLSYNC_NEEDED");
        state_ = FULLSYNC_NEEDED;
    }
}

}  // namespace pyr::StatusSource
