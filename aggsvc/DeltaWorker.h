#pragma once

#include <cstdint>

// Results of DeltaWorker::GetNextResponseInfo; negative values reject the request.
enum DeltaStatus : int {
    DELTA_ACKNOWLEDGED_RESPONSE = 0,      // the previous response arrived: answer with deltas
    DELTA_MP_FIRST_OR_RESET_REQUEST = 1,  // acknowledgement 0: the management plane starts over, full sync
    DELTA_FIRST_RECEIVED_REQUEST = 2,     // first request since start or reset: deltas
    DELTA_RESEND_RESPONSE = 3,            // the previous response was lost: send it again
};

// Judges a summation pull by its sequence number and the acknowledgement of the last response received. One
// per client, used only on that client's receive thread, so it has no lock.
class DeltaWorker {
public:
    DeltaWorker() = default;
    virtual ~DeltaWorker() = default;

    // The status of the request; for 0 to 3 the state moves to the request and *out gets its sequence number.
    virtual int ProcessRequest(uint64_t seq, uint64_t ack, uint64_t* out);
    virtual int GetNextResponseInfo(uint64_t seq, uint64_t ack, uint64_t* out);
    virtual uint64_t UpdateDeltaState(uint64_t seq, uint64_t ack, int status);

    void Reset();

    // Process-wide: on a SmartNIC a newer acknowledgement that is not the last response's still counts as one.
    static void SetSmartNicFlag(bool smartNic);
    static bool GetSmartNicFlag();

    uint64_t GetLastSent() const { return lastSent_; }
    uint64_t GetLastAck() const { return lastAck_; }
    bool IsFirst() const { return first_; }

private:
    uint64_t lastSent_ = 0;
    uint64_t lastAck_ = 0;
    bool first_ = true;
};
