#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pyr::cli {

// Bounds on the command socket's clients and requests, which the library's unixctl server does not bound: no
// client may take the daemon's descriptors or memory. The server keeps its connections to itself, so the bounds
// sit around it, on the library's stream calls, wrapped at link time (see cli/CMakeLists.txt): every stream that
// the watched listener accepts is tracked from its accept to its close, on the command-socket thread. The table
// has a mutex of its own, as the library's clients on other threads pass through the same calls.
class CommandSocketLimits {
public:
    // Clients at once: over it, the one idle the longest is closed to make room for the new one.
    static constexpr size_t kMaxClients = 64;
    // Bytes received for one request, far above any real command: past it the client gets an error reply and
    // its connection is closed, and what the library had buffered of the request is freed.
    static constexpr size_t kMaxRequestBytes = 1 << 20;

    // The library's name of the listener whose accepted streams are bounded ("punix:" and the socket's path).
    static void Watch(const std::string& listenerName);

    // Clients closed for the client bound, and connections closed for an over-long request.
    static uint64_t IdleClientsClosed();
    static uint64_t LongRequestsRefused();
};

}  // namespace pyr::cli
