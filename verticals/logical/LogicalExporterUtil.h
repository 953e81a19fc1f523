#pragma once

#include <string>

// The host configuration agent answers in milliseconds; this bounds every exchange with it (connecting, sending,
// waiting for the answer), so that a stalled agent costs a caller at most this long.
constexpr int kAgentAnswerTimeoutMs = 5000;

// One command to the host configuration agent over its unixctl control socket, a connection per command, so
// that a connection given up on is never used again. Safe from any number of threads at once: no lock is held
// while a caller waits for its agent.

// Sends argv[0] with argv[1..count-1] as its arguments (none when count is 1) to the unixctl server at
// socketPath. True when the server answered with a result within timeoutMs, which then replaces *reply; false
// for a missing socket, a broken exchange, an error answer, an answer without result or no answer in time (then
// recorded, at a limited rate), *reply being left as it was.
bool UnixctlTransact(const std::string& socketPath, const char* const* argv, int count, std::string* reply,
                     int timeoutMs = kAgentAnswerTimeoutMs);

class LogicalExporterUtil {
public:
    // The agent's control socket, below the host root.
    static constexpr const char* kMerrowSocket = "/var/run/quorin/pyr-merrow/merrow-cli";

    virtual ~LogicalExporterUtil() = default;

    // UnixctlTransact on the agent's socket. Virtual, so that the agent can be replaced behind it.
    virtual bool RunMerrowCommand(const char* const* argv, int count, std::string* reply);
};
