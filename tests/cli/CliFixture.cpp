/*
 * Lets tests call command handlers directly, without a socket. While a CliCalls object lives,
 * replies go to Capture, which stores them in the connection that Call made for the request;
 * CallJson brings the reply into a comparable form and JqText runs a jq filter over a text. The
 * reply function is process-wide, so CliCalls objects must end in the reverse order of their
 * making.
 */
#include "CliFixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ShellCommand.h"
#include "cli/CliSleep.h"
#include "core/Logger.h"
#include "core/ovs/OvsLibrary.h"

namespace pyr::cli::test {
namespace {

void Capture(unixctl_conn* conn, const char* text) {
    // The cast holds only for a pointer obtained from CapturingConnection::conn(). A null text
    // gets a marker because a std::string cannot be built from null.
    reinterpret_cast<CapturingConnection*>(conn)->replies.push_back(text != nullptr ? text : "<null>");
}

}  // namespace

std::string Canonical(const std::string& text) {
    json* value = json_from_string(text.c_str());
    // A text that is validly just a JSON string is refused too, as it looks the same as a parse
    // error.
    if (value == nullptr || value->type == JSON_STRING) {
        // json_from_string reports a parse error as a string value.
        json_destroy(value);
        return "<not JSON: " + text + ">";
    }
    // Sorted keys make objects that differ only in member order compare equal. The text is
    // allocated for the caller, so it is copied and freed.
    char* rendered = json_to_string(value, JSSF_SORT);
    std::string result = rendered;
    free(rendered);
    json_destroy(value);
    return result;
}

CliCalls::CliCalls() {
    pyr::ovs::InitOvsLibrary();
    savedReply_ = CliServer::SetReplyFunctionForTest(&Capture);
    SetCliSleepForTest([](unsigned) {});
}

CliCalls::~CliCalls() {
    SetCliSleepForTest(nullptr);
    CliServer::SetReplyFunctionForTest(savedReply_);
}

std::string JqText(const std::string& text, const std::string& filter) {
    char path[] = "/tmp/pyr-cli-jq-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "<jq failed: no temporary file>";
    // After a short write jq is not run; status stays -1 and the failure text is returned.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    std::string output;
    int status = -1;
    if (written) {
        std::string quoted;
        // A single quote cannot stand inside a single-quoted shell word, so each one closes the
        // word, adds an escaped quote and opens it again: a'b becomes a'\''b.
        for (char c : filter) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        // Error output is merged in, so jq's own message ends up in the failure text.
        pyr::test::ShellResult result = pyr::test::RunShell("jq -cS '" + quoted + "' " + path + " 2>&1");
        output = result.out;
        status = result.status;
    }
    unlink(path);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    if (status != 0) return "<jq failed: " + output + ">";
    return output;
}

void CliTest::SetUp() {
    savedLevel_ = pyr::Logger::logLevel;
    pyr::Logger::logLevel = 5;
}

void CliTest::TearDown() { pyr::Logger::logLevel = savedLevel_; }

std::string CliCalls::Call(CliServer::Handler handler, const std::vector<std::string>& args, const char* name) {
    // The command name takes argv[0], so two arguments give a count of 3. The pointers refer to
    // `args` and hold for the call only.
    std::vector<const char*> argv{name};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    CapturingConnection connection;
    handler(connection.conn(), static_cast<int>(argv.size()), argv.data(), CliServer::GetInstance());
    EXPECT_EQ(connection.replies.size(), 1u) << "every request gets exactly one reply";
    // EXPECT does not stop the function, so a lacking reply must not reach back() on an empty
    // vector.
    return connection.replies.empty() ? std::string() : connection.replies.back();
}

std::string CliCalls::CallJson(CliServer::Handler handler, const std::vector<std::string>& args) {
    return Canonical(Call(handler, args));
}

}  // namespace pyr::cli::test
