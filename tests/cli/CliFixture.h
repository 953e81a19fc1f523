#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "cli/CliServer.h"

namespace pyr::cli::test {

// A connection that keeps every reply sent to it.
struct CapturingConnection {
    std::vector<std::string> replies;

    unixctl_conn* conn() { return reinterpret_cast<unixctl_conn*>(this); }
};

// The reply as JSON with every object's members sorted, so that replies compare whatever the library's member
// order; a reply that is no JSON comes back as "<not JSON: ...>".
std::string Canonical(const std::string& text);

// jq -cS <filter> over the text: its output lines joined by newlines, or "<jq failed: ...>".
std::string JqText(const std::string& text, const std::string& filter);

// Handlers called as the library calls them, with their replies captured and the command socket's waits
// shortened, for its lifetime.
class CliCalls {
public:
    CliCalls();
    ~CliCalls();
    CliCalls(const CliCalls&) = delete;
    CliCalls& operator=(const CliCalls&) = delete;

    // Runs the handler with the command name and the arguments; its one reply (a failure when it sent none or
    // several).
    std::string Call(CliServer::Handler handler, const std::vector<std::string>& args,
                     const char* name = "test/command");
    // The same, canonical.
    std::string CallJson(CliServer::Handler handler, const std::vector<std::string>& args = {});

private:
    CliServer::ReplyFunction savedReply_ = nullptr;
};

// The same with records captured at verbose level.
class CliTest : public ::testing::Test, public CliCalls {
protected:
    void SetUp() override;
    void TearDown() override;

    pyr::test::LogCapture log;

private:
    int savedLevel_ = 4;
};

}  // namespace pyr::cli::test
