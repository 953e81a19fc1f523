/*
 * Gives statuses and close reasons their readable form and defines the ready-made AppStatus
 * values.
 */
#include "platform/rpc/Status.h"

namespace pyr::rpc {

std::string Status::ToString() const {
    std::string text = "code: " + std::to_string(code_);
    if (!message_.empty()) text += ", message: " + message_;
    return text;
}

// A static initializer in another source file must not rely on these objects, as they may not be
// built yet. Equality compares text as well as code: a CANCELLED status with the text "cancelled
// by the server" differs from AppStatus::CANCELLED.
const AppStatus AppStatus::OK(StatusCode::OK);
const AppStatus AppStatus::PARSE_FAILED(StatusCode::PARSE_FAILED);
const AppStatus AppStatus::OBSERVER_FAILED(StatusCode::OBSERVER_FAILED);
const AppStatus AppStatus::NOT_FOUND(StatusCode::NOT_FOUND, "not found");
const AppStatus AppStatus::APPLICATION_ERROR(StatusCode::UNKNOWN, "application error");
const AppStatus AppStatus::ABORTED(StatusCode::ABORTED, "aborted");
const AppStatus AppStatus::CANCELLED(StatusCode::CANCELLED, "cancelled");
const AppStatus AppStatus::UNIMPLEMENTED(StatusCode::UNIMPLEMENTED, "unimplemented");

const char* CloseReasonToCStr(CloseReason reason) {
    switch (reason) {
        case CloseReason::NONE:
            return "NONE";
        case CloseReason::UNKNOWN:
            return "UNKNOWN";
        case CloseReason::PROTOCOL_ERROR:
            return "PROTOCOL_ERROR";
        case CloseReason::CONNECT_FAILED:
            return "CONNECT_FAILED";
        case CloseReason::CONNECTION_LOST:
            return "CONNECTION_LOST";
        case CloseReason::CLOSED_BY_PEER:
            return "CLOSED_BY_PEER";
        case CloseReason::CLOSED_LOCALLY:
            return "CLOSED_LOCALLY";
        case CloseReason::SERVICE_NOT_FOUND:
            return "SERVICE_NOT_FOUND";
        case CloseReason::IDLE:
            return "IDLE";
        case CloseReason::CLOSED_BY_CLIENT:
            return "CLOSED_BY_CLIENT";
    }
    // Reached by a number outside the enum, such as 42 cast to CloseReason. Without a default, the
    // compiler can point out an enumerator that lacks a case.
    return "INVALID";
}

}  // namespace pyr::rpc
