// The host configuration agent's client against the simulated agent, with ovs-appctl as the reference client.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "LogCapture.h"
#include "MerrowAgentProcess.h"
#include "ShellCommand.h"
#include "verticals/logical/LogicalExporterUtil.h"

namespace {

// Checks the client's RunMerrowCommand and UnixctlTransact against a simulated agent process,
// started anew for each test under a temporary root. The table here tells the agent how to react
// to a command: a fixed reply, an echo of the arguments, an empty result, an error or silence.
// Where an answer exists, ovs-appctl on the same socket serves as the yardstick. Calls that may
// block run on a second thread, so a test can stop or pause the agent meanwhile and bound its own
// wait.
const char* const kHost = R"({"merrowAgent": {"commands": [
    {"name": "merrow/lport/status", "reply": "LSP-ID STATUS DVS-ID\n6f1d2c3b-4a59-4e68-9d7c-8b6a5f4e3d21 up\n"},
    {"name": "merrow/echo", "answer": "arguments"},
    {"name": "merrow/empty", "answer": "empty"},
    {"name": "merrow/fail", "answer": "error", "reply": "no such port"},
    {"name": "merrow/hang", "answer": "none"}]}})";

// What ovs-appctl prints on its standard output for the command, and its exit status.
std::string Appctl(const std::string& socket, const std::string& command, int* status) {
    // Only standard output is kept, so error text cannot enter the comparison. The status becomes
    // -1 when the shell did not exit normally.
    pyr::test::ShellResult result = pyr::test::RunShell("ovs-appctl -t '" + socket + "' " + command + " 2>/dev/null");
    *status = result.status >= 0 && WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
    return result.out;
}

// Bounds the tests' own waits, far above any time-out they set, so that a call that never returns fails the test.
constexpr auto kGenerous = std::chrono::seconds(30);

// Owns the temporary root, the agent started on it and the client under test.
class LogicalExporterUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/pyr-merrow-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        // RunMerrowCommand is given no socket path, so the root is set for the process before any
        // test calls it.
        setenv("PYR_HOST_ROOT", root_.c_str(), 1);
        agent_ = std::make_unique<pyr::test::MerrowAgentProcess>(PYR_MERROW_SIM_BINARY, root_, kHost);
        ASSERT_TRUE(agent_->Started());
    }
    void TearDown() override {
        // The agent goes first, so that the directory it was started on is not removed under it.
        agent_.reset();
        unsetenv("PYR_HOST_ROOT");
        std::filesystem::remove_all(root_);
    }

    // The count includes the command name, so a single element means a command without arguments.
    bool Run(std::initializer_list<const char*> args, std::string* reply) {
        std::vector<const char*> argv(args);
        return util_.RunMerrowCommand(argv.data(), static_cast<int>(argv.size()), reply);
    }

    std::string root_;
    std::unique_ptr<pyr::test::MerrowAgentProcess> agent_;
    LogicalExporterUtil util_;
};

TEST_F(LogicalExporterUtilTest, ResultIsWhatOvsAppctlPrints) {
    // The preset text shows that a result replaces the old content instead of being appended to
    // it.
    std::string reply = "before";
    ASSERT_TRUE(Run({"merrow/lport/status"}, &reply));
    int status = -1;
    EXPECT_EQ(reply, Appctl(agent_->Socket(), "merrow/lport/status", &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reply, "LSP-ID STATUS DVS-ID\n6f1d2c3b-4a59-4e68-9d7c-8b6a5f4e3d21 up\n");
}

TEST_F(LogicalExporterUtilTest, ArgumentsReachTheAgentAndNoneAreSentForCountOne) {
    std::string reply;
    ASSERT_TRUE(Run({"merrow/echo"}, &reply));
    EXPECT_EQ(reply, "0 arguments:\n");
    // "a b" is one argument: the agent must count two, not three, so the space may not split it.
    ASSERT_TRUE(Run({"merrow/echo", "a b", "c"}, &reply));
    EXPECT_EQ(reply, "2 arguments: a b c\n");
    int status = -1;
    EXPECT_EQ(Appctl(agent_->Socket(), "merrow/echo", &status), "0 arguments:\n");
}

// Success with an empty text differs from failure, which returns false and leaves "before" in
// place.
TEST_F(LogicalExporterUtilTest, EmptyResultIsAnAnswer) {
    std::string reply = "before";
    ASSERT_TRUE(Run({"merrow/empty"}, &reply));
    EXPECT_EQ(reply, "");
    int status = -1;
    EXPECT_EQ(Appctl(agent_->Socket(), "merrow/empty", &status), reply);
    EXPECT_EQ(status, 0);
}

TEST_F(LogicalExporterUtilTest, ErrorAnswersAndUnknownCommandsLeaveTheReply) {
    for (const char* command : {"merrow/fail", "merrow/unknown"}) {
        std::string reply = "before";
        EXPECT_FALSE(Run({command}, &reply)) << command;
        EXPECT_EQ(reply, "before") << command;
        int status = -1;
        // The output is of no interest here; the reference client must merely report a failure as
        // well.
        Appctl(agent_->Socket(), command, &status);
        EXPECT_NE(status, 0) << command;
    }
}

TEST_F(LogicalExporterUtilTest, MissingSocketFailsAtOnce) {
    std::string reply = "before";
    EXPECT_FALSE(
        UnixctlTransact(root_ + "/no/such/socket", std::vector<const char*>{"merrow/lport/status"}.data(), 1, &reply));
    EXPECT_EQ(reply, "before");
    // Second way to have no listener: the agent ran but has ended.
    agent_->Stop();
    EXPECT_FALSE(Run({"merrow/lport/status"}, &reply));
    EXPECT_EQ(reply, "before");
}

TEST_F(LogicalExporterUtilTest, AnAgentThatNeverAnswersFailsTheCallWhenItGoes) {
    std::string reply = "before";
    // The lambda writes to a local by reference. The future is declared after that string and so
    // destroyed before it, and its destructor waits for the thread.
    auto call = std::async(std::launch::async, [&] { return Run({"merrow/hang"}, &reply); });
    // Stopping the agent before it holds the command would test a missing agent instead of one
    // that goes away in mid-call.
    ASSERT_TRUE(agent_->WaitForLine("holding merrow/hang"));
    agent_->Stop();
    ASSERT_EQ(call.wait_for(kGenerous), std::future_status::ready) << "the agent's end did not end the call";
    EXPECT_FALSE(call.get());
    EXPECT_EQ(reply, "before");
}

TEST_F(LogicalExporterUtilTest, AStalledAgentFailsTheCallAtItsTimeoutAndTheNextCallConnectsAgain) {
    const std::string socket = agent_->Socket();
    struct Case {
        // The two stalls differ: in the first the agent reads the command and stays silent, in the
        // second the whole process is paused.
        const char* name;
        const char* command;
        bool stopAgent;  // SIGSTOP: the agent neither accepts nor answers
    } cases[] = {
        {"command never answered", "merrow/hang", false},
        {"agent stopped", "merrow/lport/status", true},
    };
    pyr::test::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stopAgent) {
            ASSERT_TRUE(agent_->Signal(SIGSTOP));
        }
        std::string reply = "before";
        auto call = std::async(std::launch::async, [&] {
            std::vector<const char*> argv{c.command};
            return UnixctlTransact(socket, argv.data(), 1, &reply, 300);
        });
        // The future's destructor would wait for the blocked call, so the agent is stopped before
        // the early return to let that call end.
        if (call.wait_for(kGenerous) != std::future_status::ready) {
            ADD_FAILURE() << "no end to the call";
            agent_->Stop();
            return;
        }
        EXPECT_FALSE(call.get());
        EXPECT_EQ(reply, "before");
        if (c.stopAgent) {
            // The agent must run again before the next call, which needs an answer from it.
            ASSERT_TRUE(agent_->Signal(SIGCONT));
        }
        // A normal answer here shows that the timed-out connection was not reused.
        ASSERT_TRUE(Run({"merrow/lport/status"}, &reply));
        EXPECT_EQ(reply, "LSP-ID STATUS DVS-ID\n6f1d2c3b-4a59-4e68-9d7c-8b6a5f4e3d21 up\n");
    }
    // The first expiry is recorded; the second, soon after, is held back and counted with the next record.
    EXPECT_EQ(log.Count("[LogicalExporterUtil][UnixctlTransact] No answer to merrow/hang from " + socket +
                        " within 300 ms; connection dropped (0 more since the last record)"),
              1u);
    // Two calls timed out, but the log holds one record in all.
    EXPECT_EQ(log.Count("No answer to"), 1u);
}

TEST_F(LogicalExporterUtilTest, AStalledCallHoldsUpNoOtherCaller) {
    std::string held = "before";
    auto stalled = std::async(std::launch::async, [&] {
        std::vector<const char*> argv{"merrow/hang"};
        // The limit of 60 seconds is twice kGenerous, so the stalled call cannot time out by
        // itself while the other one is waited for.
        return UnixctlTransact(agent_->Socket(), argv.data(), 1, &held, 60000);
    });
    ASSERT_TRUE(agent_->WaitForLine("holding merrow/hang"));
    std::string reply;
    auto other = std::async(std::launch::async, [&] { return Run({"merrow/echo", "x"}, &reply); });
    // Kept in a variable rather than asserted, because the agent still has to be stopped below to
    // free both threads.
    bool answered = other.wait_for(kGenerous) == std::future_status::ready;
    EXPECT_TRUE(answered);
    // A wait of zero only polls: the first call must still be pending when the second has its
    // answer.
    EXPECT_NE(stalled.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The agent's end ends the stalled call (and the other one, when it waited behind it).
    agent_->Stop();
    ASSERT_EQ(stalled.wait_for(kGenerous), std::future_status::ready) << "the agent's end did not end the call";
    EXPECT_FALSE(stalled.get());
    EXPECT_EQ(held, "before");
    // Without an answer in time, the other call was ended by the agent's stop, and its result says
    // nothing.
    if (answered) {
        EXPECT_TRUE(other.get());
        EXPECT_EQ(reply, "1 arguments: x\n");
    }
}

// Three calls with one fault each: no argument array, a count of zero, and no place for the reply.
// The reply stays untouched.
TEST_F(LogicalExporterUtilTest, BadArgumentsAreRefused) {
    std::string reply = "before";
    EXPECT_FALSE(util_.RunMerrowCommand(nullptr, 1, &reply));
    std::vector<const char*> argv{"merrow/lport/status"};
    EXPECT_FALSE(util_.RunMerrowCommand(argv.data(), 0, &reply));
    EXPECT_FALSE(util_.RunMerrowCommand(argv.data(), 1, nullptr));
    EXPECT_EQ(reply, "before");
}

}  // namespace
