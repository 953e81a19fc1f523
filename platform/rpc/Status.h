#pragma once

#include <cstdint>
#include <string>

namespace pyr::rpc {

// Every status code of the runtime, in one place. Calls, streams and handlers all speak these numbers.
namespace StatusCode {
constexpr int32_t OPEN = -1;  // the call still takes writes
constexpr int32_t OK = 0;
constexpr int32_t CANCELLED = 1;
constexpr int32_t UNKNOWN = 2;  // the peer's handler failed (threw, or ended with an application error)
constexpr int32_t INVALID_ARGUMENT = 3;
constexpr int32_t DEADLINE_EXCEEDED = 4;
constexpr int32_t NOT_FOUND = 5;
constexpr int32_t ALREADY_EXISTS = 6;
constexpr int32_t PERMISSION_DENIED = 7;
constexpr int32_t RESOURCE_EXHAUSTED = 8;
constexpr int32_t FAILED_PRECONDITION = 9;
constexpr int32_t ABORTED = 10;
constexpr int32_t OUT_OF_RANGE = 11;
constexpr int32_t UNIMPLEMENTED = 12;  // unknown service or method
constexpr int32_t INTERNAL = 13;
constexpr int32_t PARSE_FAILED = 14;     // a payload did not parse as its message type
constexpr int32_t OBSERVER_FAILED = 15;  // an observer or handler threw
constexpr int32_t UNAUTHENTICATED = 16;
constexpr int32_t CONNECTION_LOST = 53;  // the connection under the call went away
}  // namespace StatusCode

// The status of a call as the runtime reports it to observers.
class Status {
public:
    Status() = default;
    Status(int32_t code, std::string message) : code_(code), message_(std::move(message)) {}
    explicit Status(int32_t code) : code_(code) {}

    int32_t code() const { return code_; }
    const std::string& message() const { return message_; }
    bool ok() const { return code_ == StatusCode::OK; }
    // "code: <n>" followed by ", message: <text>" when there is a text.
    std::string ToString() const;

private:
    int32_t code_ = StatusCode::OK;
    std::string message_;
};

// What an application-side handler or consumer hands back to the runtime; also the end status of a written side.
class AppStatus {
public:
    AppStatus() = default;
    AppStatus(int32_t code, std::string message) : code_(code), message_(std::move(message)) {}
    explicit AppStatus(int32_t code) : code_(code) {}

    int32_t code() const { return code_; }
    const std::string& message() const { return message_; }
    bool ok() const { return code_ == StatusCode::OK; }
    bool operator==(const AppStatus& o) const { return code_ == o.code_ && message_ == o.message_; }

    static const AppStatus OK;
    static const AppStatus PARSE_FAILED;
    static const AppStatus OBSERVER_FAILED;
    static const AppStatus NOT_FOUND;
    static const AppStatus APPLICATION_ERROR;
    static const AppStatus ABORTED;
    static const AppStatus CANCELLED;
    static const AppStatus UNIMPLEMENTED;

private:
    int32_t code_ = StatusCode::OK;
    std::string message_;
};

// Why a stream (a stub's channel) or a connection went down.
enum class CloseReason : int32_t {
    NONE = 0,
    UNKNOWN = 1,
    PROTOCOL_ERROR = 2,  // the peer sent a frame that does not parse or is too large
    CONNECT_FAILED = 3,
    CONNECTION_LOST = 4,  // the socket failed or the peer vanished without a close
    CLOSED_BY_PEER = 5,   // the peer closed the stream or connection on purpose
    CLOSED_LOCALLY = 6,   // this side tore the connection down or shut its transport down
    SERVICE_NOT_FOUND = 7,
    IDLE = 8,
    CLOSED_BY_CLIENT = 9,  // the application closed the stream (e.g. a channel that arrived too late)
};

const char* CloseReasonToCStr(CloseReason reason);

}  // namespace pyr::rpc
