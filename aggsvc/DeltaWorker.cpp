/*
 * Decides how a statistics pull is answered by comparing its sequence number and acknowledgement
 * with those of the last accepted pull. The checks run from malformed to stale to valid, and their
 * order matters because several conditions can hold at once. An accepted pull moves the stored
 * pair through UpdateDeltaState, while a rejected one leaves it alone. The pair belongs to one
 * object; the SmartNIC flag is shared by the whole process.
 */
#include "aggsvc/DeltaWorker.h"

#include <atomic>

#include "aggsvc/AggSvcLog.h"

using namespace aggsvc_log;

namespace {
// Written during set-up on the main thread, read by the receive threads afterwards.
std::atomic<bool> g_smartNic{false};
}  // namespace

void DeltaWorker::SetSmartNicFlag(bool smartNic) { g_smartNic.store(smartNic); }

bool DeltaWorker::GetSmartNicFlag() { return g_smartNic.load(); }

// Restores the state of a new object, so the next well-formed pull counts as a first one whatever
// its acknowledgement.
void DeltaWorker::Reset() {
    lastSent_ = 0;
    lastAck_ = 0;
    first_ = true;
}

int DeltaWorker::ProcessRequest(uint64_t seq, uint64_t ack, uint64_t* out) {
    return GetNextResponseInfo(seq, ack, out);
}

int DeltaWorker::GetNextResponseInfo(uint64_t seq, uint64_t ack, uint64_t* out) {
    static const char* const kName = "GetNextResponseInfo";
    using ull = unsigned long long;
    AGG_LOG(kInfo).put("[%s] Incoming pull stat request with seq:%llu, ack:%llu \n", kName, ull(seq), ull(ack));
    AGG_LOG(kInfo).put("[%s] Current internal _lastSent: %llu, _lastAck: %llu \n", kName, ull(lastSent_),
                       ull(lastAck_));
    int status;
    // A response must be newer than what it acknowledges: seq 5 with ack 5 gives -4, seq 1 with
    // ack 0 passes.
    if (seq == 0 || seq <= ack) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10034")
            .put("[%s] Got bad request seq: %llu or request ack: %llu\n", kName, ull(seq), ull(ack));
        status = -4;
    } else if (ack != 0 && lastSent_ >= seq) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10034")
            .put("[%s] Got request old seq: %llu <= %llu _lastSentreqAckNum: %llu \n", kName, ull(seq), ull(lastSent_),
                 ull(ack));
        status = -3;
    } else if (ack == 0) {
        AGG_LOG(kVerbose).put("[%s] Pull stat request valid as ack is 0\n", kName);
        status = DELTA_MP_FIRST_OR_RESET_REQUEST;
    } else if (lastAck_ > ack) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10034")
            .put("[%s] Got request with old ack: %llu < %llu _lastAck\n", kName, ull(ack), ull(lastAck_));
        status = -2;
    } else if (first_) {
        AGG_LOG(kVerbose).put("[%s] First pull stat request after start/restart is always valid \n", kName);
        status = DELTA_FIRST_RECEIVED_REQUEST;
    } else if (lastAck_ == ack) {
        AGG_LOG(kVerbose).put("[%s] Got request ack: %llu == %llu _lastAck indicating last response was missed\n",
                              kName, ull(ack), ull(lastAck_));
        status = DELTA_RESEND_RESPONSE;
    } else if (lastSent_ == ack) {
        AGG_LOG(kVerbose).put("[%s] Got request ack: %llu == %llu _lastSent acknowledgingthe last response\n", kName,
                              ull(ack), ull(lastSent_));
        status = DELTA_ACKNOWLEDGED_RESPONSE;
    } else if (g_smartNic.load()) {
        AGG_LOG(kVerbose).put("[%s] Got request for %s ack: %llu == %llu _lastSent acknowledgingthe last response\n",
                              kName, "Smart NIC", ull(ack), ull(lastSent_));
        status = DELTA_ACKNOWLEDGED_RESPONSE;
    } else {
        AGG_LOG(kError).tag("errorCode:QEN10014").put("[%s] Incoming pull stat request is invalid \n", kName);
        status = -1;
    }
    // `out` is written only for accepted pulls and must then be non-null.
    if (status >= 0) {
        *out = UpdateDeltaState(seq, ack, status);
    }
    return status;
}

uint64_t DeltaWorker::UpdateDeltaState(uint64_t seq, uint64_t ack, int status) {
    static const char* const kName = "UpdateDeltaState";
    if (status < 0) {
        AGG_LOG(kError).tag("errorCode:QEN10014").put("[%s] Invalid request status: %d", kName, status);
        return 0;
    }
    lastSent_ = seq;
    lastAck_ = ack;
    if (status == DELTA_MP_FIRST_OR_RESET_REQUEST || status == DELTA_FIRST_RECEIVED_REQUEST) {
        AGG_LOG(kInfo).put("[%s] First pull request received", kName);
        first_ = false;
    }
    AGG_LOG(kInfo).put("[%s] Updated internal _lastSent: %llu, _lastAck: %llu \n", kName,
                       static_cast<unsigned long long>(lastSent_), static_cast<unsigned long long>(lastAck_));
    return seq;
}
