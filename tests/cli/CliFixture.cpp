#include "CliFixture.h"

#include <cstdlib>

#include "cli/CliSleep.h"
#include "cli/OvsLibrary.h"
#include "core/Logger.h"

namespace pyr::cli::test {
namespace {

void Capture(unixctl_conn* conn, const char* text) {
    reinterpret_cast<CapturingConnection*>(conn)->replies.push_back(text != nullptr ? text : "<null>");
}

}  // namespace

std::string Canonical(const std::string& text) {
    json* value = json_from_string(text.c_str());
    if (value == nullptr || value->type == JSON_STRING) {
        // json_from_string reports a parse error as a string value.
        json_destroy(value);
        return "<not JSON: " + text + ">";
    }
    char* rendered = json_to_string(value, JSSF_SORT);
    std::string result = rendered;
    free(rendered);
    json_destroy(value);
    return result;
}

void CliTest::SetUp() {
    InitOvsLibrary();
    savedReply_ = CliServer::SetReplyFunctionForTest(&Capture);
    savedLevel_ = pyr::Logger::logLevel;
    pyr::Logger::logLevel = 5;
    SetCliSleepForTest([](unsigned) {});
}

void CliTest::TearDown() {
    SetCliSleepForTest(nullptr);
    pyr::Logger::logLevel = savedLevel_;
    CliServer::SetReplyFunctionForTest(savedReply_);
}

std::string CliTest::Call(CliServer::Handler handler, const std::vector<std::string>& args, const char* name) {
    std::vector<const char*> argv{name};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    CapturingConnection connection;
    handler(connection.conn(), static_cast<int>(argv.size()), argv.data(), CliServer::GetInstance());
    EXPECT_EQ(connection.replies.size(), 1u) << "every request gets exactly one reply";
    return connection.replies.empty() ? std::string() : connection.replies.back();
}

std::string CliTest::CallJson(CliServer::Handler handler, const std::vector<std::string>& args) {
    return Canonical(Call(handler, args));
}

}  // namespace pyr::cli::test
