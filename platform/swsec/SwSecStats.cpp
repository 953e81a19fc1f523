/*
 * Answers a batch of port records from one snapshot of the simulated host's logical switching
 * state: each record names a port, and its status and, for a known port, its counters are written
 * back in place.
 */
#include "platform/swsec/SwSecStats.h"

#include <cerrno>

#include "platform/base/RecordBytes.h"
#include "platform/sim/SimHost.h"

extern "C" {

int GetSwSecExportStats(void* records, uint32_t count, void* error) {
    auto fail = [error](int result, const char* reason) {
        if (error != nullptr) {
            pyr::WriteFixedText(error, SWSEC_ERROR_SIZE, reason);
        }
        // Set after the reason is written, so nothing done while writing it can change errno.
        errno = EIO;
        return result;
    };
    if (records == nullptr) {
        return fail(EINVAL, "no records");
    }
    std::shared_ptr<const pyr::sim::LogicalSwitchingState> state = pyr::sim::SimHost::Instance().LogicalSwitching();
    if (int fault = state->LibraryFault("GetSwSecExportStats")) {
        return fail(fault, "switch security module not loaded");
    }
    auto* base = static_cast<uint8_t*>(records);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* record = base + i * SWSEC_RECORD_SIZE;
        // The lookup takes the switch id first, although the record holds the port id first.
        const pyr::sim::LogicalSwitchPort* port =
            state->FindPort(pyr::FixedTextView(record + 48, 64), pyr::FixedTextView(record, 48));
        if (port == nullptr) {
            // The counter bytes keep whatever the caller had there, so the status decides whether
            // they mean anything.
            pyr::StoreField<uint32_t>(record + 112, SWSEC_UNKNOWN_PORT);
            continue;
        }
        pyr::StoreField<uint32_t>(record + 112, port->swSecStatus);
        for (size_t f = 0; f < pyr::sim::kSwSecOffsets.size(); ++f) {
            pyr::StoreField<uint64_t>(record + pyr::sim::kSwSecOffsets[f], port->swSec[f]);
        }
    }
    return 0;
}
}
