#pragma once

#include <string>

// One command to the host configuration agent over its unixctl control socket, a connection per command. No
// time-out: the call blocks until the agent answers or the connection fails. Safe from any number of threads.

// Sends argv[0] with argv[1..count-1] as its arguments (none when count is 1) to the unixctl server at
// socketPath. True when the server answered with a result, which then replaces *reply; false for a missing
// socket, a broken exchange, an error answer or an answer without result, *reply being left as it was.
bool UnixctlTransact(const std::string& socketPath, const char* const* argv, int count, std::string* reply);

class LogicalExporterUtil {
public:
    // The agent's control socket, below the host root.
    static constexpr const char* kMerrowSocket = "/var/run/quorin/pyr-merrow/merrow-cli";

    virtual ~LogicalExporterUtil() = default;

    // UnixctlTransact on the agent's socket. Virtual, so that the agent can be replaced behind it.
    virtual bool RunMerrowCommand(const char* const* argv, int count, std::string* reply);
};
