// The command table's reply convention, the guard around handlers and the log-level and stop commands.
#include <stdexcept>

#include "CliFixture.h"
#include "ExitRecorder.h"
#include "FakeDfwStartup.h"
#include "cli/CliSleep.h"
#include "core/Logger.h"
#include "core/ProcessExit.h"
#include "core/ovs/OvsLibrary.h"
#include "platform/host/SNDemuxUtil.h"

namespace pyr::cli::test {
namespace {

using pyr::smartnic::demux::library_log_level;

// Also keeps the demux library's log level, a global that these tests overwrite, and puts it back
// so that later tests start from the value they expect.
class GeneralCommandsTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        savedLibraryLevel_ = library_log_level;
    }
    void TearDown() override {
        library_log_level = savedLibraryLevel_;
        CliTest::TearDown();
    }

private:
    int savedLibraryLevel_ = 4;
};

TEST_F(GeneralCommandsTest, SetLogLevelTakesOnlyTheExactNames) {
    struct Case {
        const char* argument;
        int start;
        const char* reply;
        int after;
    };
    // Each successful case starts from a level other than its result, so a command that changed
    // nothing would be caught; "info" therefore starts at 2, not 4. The failing cases must end
    // where they started, so "debug" leaves 5 at 5.
    const Case cases[] = {
        {"none", 4, "successful", 0},    {"panic", 4, "successful", 1}, {"error", 4, "successful", 2},
        {"warning", 4, "successful", 3}, {"info", 2, "successful", 4},  {"verbose", 4, "successful", 5},
        {"trivia", 4, "successful", 6},  {"Warning", 4, "failed", 4},   {"debug", 5, "failed", 5},
        {"3", 4, "failed", 4},           {"", 4, "failed", 4},          {"warning ", 4, "failed", 4},
    };
    for (const Case& c : cases) {
        Logger::logLevel = c.start;
        EXPECT_EQ(Call(&CliServer::SetLogLevel, {c.argument}), std::string("{\"Set log level\":\"") + c.reply + "\"}")
            << c.argument;
        EXPECT_EQ(Logger::logLevel, c.after) << c.argument;
    }
}

TEST_F(GeneralCommandsTest, SetLogLevelLogsTheCurrentNameAndTheArgumentUnchanged) {
    Logger::logLevel = 5;
    // The name is refused for its capital letter, yet the request is logged with the argument as
    // typed. The current level is logged by name, 5 being verbose.
    Call(&CliServer::SetLogLevel, {"Trivia"});
    EXPECT_TRUE(log.Contains("CliServer: setting log level from verbose to Trivia"));
}

TEST_F(GeneralCommandsTest, GetLogLevelNamesTheLevelOrGivesTheEmptyText) {
    Logger::logLevel = 5;
    Call(&CliServer::SetLogLevel, {"verbose"});
    EXPECT_EQ(Call(&CliServer::GetLogLevel, {}), "{\"Logging level\":\"verbose\"}");
    // The named levels end at 6, so 7 has no name; the reply keeps its usual form with an empty
    // value rather than turning into an error.
    Logger::logLevel = 7;
    EXPECT_EQ(Call(&CliServer::GetLogLevel, {}), "{\"Logging level\":\"\"}");
    Logger::logLevel = 5;
}

TEST_F(GeneralCommandsTest, SndemuxLevelNames) {
    // The index is the level, so one table checks both directions: level 3 gives "warn" and "warn"
    // gives 3.
    const char* names[] = {"off", "fatal", "error", "warn", "info", "debug", "trace"};
    for (int level = 0; level <= 6; ++level) {
        EXPECT_EQ(SndemuxLevelToName(level), names[level]);
        EXPECT_EQ(SndemuxLevelFromName(names[level]), level);
    }
    EXPECT_EQ(SndemuxLevelToName(-1), "");
    EXPECT_EQ(SndemuxLevelToName(7), "");
    // The demux names are a separate set from the daemon's own: "warning" is accepted by
    // SetLogLevel but unknown here, where the name is "warn". Numbers and names with a trailing
    // space are unknown too, and -1 reports them.
    for (const char* other : {"TRACE", "Info", "warning", "4", "", "trace "}) {
        EXPECT_EQ(SndemuxLevelFromName(other), -1) << other;
    }
}

TEST_F(GeneralCommandsTest, SndemuxLevelCommandsAnswerInText) {
    library_log_level = 4;
    EXPECT_EQ(Call(&CliServer::GetSndemuxLogLevel, {}), "Logging level info");
    EXPECT_EQ(Call(&CliServer::SetSndemuxLogLevel, {"trace"}), "Setting log level from info to trace successfully");
    EXPECT_EQ(library_log_level, 6);
    // A refused name still gets both names in its reply, and the level must stay at 6. The next
    // change therefore starts from trace again.
    EXPECT_EQ(Call(&CliServer::SetSndemuxLogLevel, {"TRACE"}), "Setting log level from trace to TRACE failed");
    EXPECT_EQ(library_log_level, 6);
    EXPECT_EQ(Call(&CliServer::SetSndemuxLogLevel, {"off"}), "Setting log level from trace to off successfully");
    EXPECT_EQ(library_log_level, 0);
    EXPECT_EQ(Call(&CliServer::GetSndemuxLogLevel, {}), "Logging level off");
    // A level without a name leaves the reply ending in a space.
    library_log_level = 9;
    EXPECT_EQ(Call(&CliServer::GetSndemuxLogLevel, {}), "Logging level ");
    EXPECT_TRUE(log.Contains("CliServer: setting SmartNIC demux lib log level from trace to off"));
}

TEST_F(GeneralCommandsTest, StopRepliesThenStopsTheFirewallSideWaitsAndExitsWithZero) {
    std::vector<std::string> events;
    // The exit function below is a lambda without captures, so it reaches the local events through
    // this static pointer.
    static std::vector<std::string>* s_events = nullptr;
    s_events = &events;
    // The counter belongs to the whole program and may already have moved, so only the difference
    // from here counts.
    const int stopsBefore = FakeDfwStartup::stopCalls;
    // Writing the number of stops into the sleep's event proves the order: "after 1 stop" can only
    // appear if the firewall side was stopped before the wait.
    SetCliSleepForTest([&](unsigned seconds) {
        events.push_back("sleep " + std::to_string(seconds) + " after " +
                         std::to_string(FakeDfwStartup::stopCalls - stopsBefore) + " stop");
    });
    pyr::test::ExitRecorder::calls = 0;
    // Recording the status instead of ending the process lets the handler return, so that its
    // reply can still be checked. The saved function goes back right after the call.
    ExitFunction saved = SetExitFunction([](int status) {
        s_events->push_back("exit " + std::to_string(status));
        pyr::test::ExitRecorder::Record(status);
    });
    EXPECT_EQ(Call(&CliServer::SetStop, {}), "{\"Stopping all threads and exit\":\"is processing\"}");
    SetExitFunction(saved);
    EXPECT_EQ(events, (std::vector<std::string>{"sleep 10 after 1 stop", "exit 0"}));
    EXPECT_EQ(pyr::test::ExitRecorder::calls, 1);
    EXPECT_TRUE(log.Contains("CliServer: stopping gracefully"));
}

void ThrowsBeforeReplying(unixctl_conn*, int, const char*[], void*) { throw std::runtime_error("table gone"); }
void ThrowsAfterReplying(unixctl_conn* conn, int, const char*[], void*) {
    CliServer::ReplyMember(conn, "status", "success");
    throw std::runtime_error("late");
}
// An int is not a std::exception, so there is no message to pass on and the guard must answer with
// its fixed text.
void ThrowsAnInteger(unixctl_conn*, int, const char*[], void*) { throw 7; }

TEST_F(GeneralCommandsTest, GuardLogsAnExceptionAndAnswersOnlyAnUnansweredRequest) {
    EXPECT_EQ(Call(&CliServer::Guarded<&ThrowsBeforeReplying>, {}), "{\"Error\":\"table gone\"}");
    EXPECT_EQ(log.Count("Exception: table gone ."), 1u);
    EXPECT_TRUE(log.Contains("errorCode=\"QENERR_INTERNAL_ERROR\""));

    // Call fails the test on a second reply, so getting the handler's own reply back shows that
    // the guard added none. The late exception must still be logged.
    EXPECT_EQ(Call(&CliServer::Guarded<&ThrowsAfterReplying>, {}), "{\"status\":\"success\"}");
    EXPECT_EQ(log.Count("Exception: late ."), 1u);

    EXPECT_EQ(Call(&CliServer::Guarded<&ThrowsAnInteger>, {}), "{\"Error\":\"Unknown exception\"}");
    EXPECT_EQ(log.Count("Unknown exception while trying to start common CLI server. "), 1u);
}

TEST_F(GeneralCommandsTest, ReplyHelpers) {
    // One connection collects all the replies, so the final comparison checks their order as well
    // as their text.
    CapturingConnection connection;
    CliServer::ReplyError(connection.conn(), "DFW not started");
    CliServer::ReplyText(connection.conn(), "plain");
    json* object = json_object_create();
    json_object_put(object, "b", json_integer_create(1));
    json_object_put(object, "a", json_boolean_create(true));
    // Member b was put in first but a is expected first: the flag value 2 asks the library for
    // sorted members.
    CliServer::ReplyJson(connection.conn(), object, 2);
    json* array = json_array_create_empty();
    // The array is filled in place, so this comes before json_object_put, which hands the array
    // over to the object.
    CliServer::NoneIfEmpty(array);
    object = json_object_create();
    json_object_put(object, "list", array);
    CliServer::ReplyJson(connection.conn(), object);
    EXPECT_EQ(connection.replies, (std::vector<std::string>{"{\"Error\":\"DFW not started\"}", "plain",
                                                            "{\"a\":true,\"b\":1}", "{\"list\":[\"none\"]}"}));
}

TEST_F(GeneralCommandsTest, GetInstanceReturnsTheOneInstance) {
    CliServer* server = CliServer::GetInstance();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(CliServer::GetInstance(), server);
}

}  // namespace
}  // namespace pyr::cli::test
