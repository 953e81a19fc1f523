#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "LiveProcesses.h"
#include "LogCapture.h"
#include "core/CommandRunner.h"
#include "platform/host/QrkuserCompat.h"

namespace pyr {
namespace {

// Owns an argument vector in the mutable form the runner takes.
class Args {
public:
    Args(std::initializer_list<std::string> args) : texts_(args) {
        for (std::string& t : texts_) {
            pointers_.push_back(t.data());
        }
        pointers_.push_back(nullptr);
    }
    const char* Path() const { return texts_[0].c_str(); }
    char** Argv() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

class CommandRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { Logger::logLevel = 5; }
    void TearDown() override {
        Logger::logLevel = 4;
        QrkuserCompat_SetForkExecFailureForTest(0);
        SetChildKillGraceForTest(2000);
        ResumeCommandsForTest();
    }
    test::LogCapture capture_;
};

// A shell script run through the runner on a thread of its own. Once its `setUp` is done, the script writes its
// pid to a file of the run's own, so that a test knows when the child runs as set up and, should the runner never
// return, which process to end so that the thread can be joined.
class BackgroundRun {
public:
    BackgroundRun(const std::string& directory, const std::string& setUp, const std::string& script)
        : pidFile_(directory + "/pid-" + std::to_string(next_++)),
          args_{"/bin/sh", "-c",
                setUp + "echo $$ > " + pidFile_ + ".new && /bin/mv " + pidFile_ + ".new " + pidFile_ + "; " + script} {
        thread_ = std::thread([this] {
            result_ = RunCommandWithTimeout(args_.Path(), args_.Argv(), nullptr, nullptr, nullptr, nullptr, nullptr, 0);
            done_ = true;
        });
    }
    ~BackgroundRun() {
        if (!done_ && Pid() > 0) {
            ::kill(Pid(), SIGKILL);
        }
        thread_.join();
    }
    bool Running() const { return Pid() > 0; }
    bool Done() const { return done_; }
    int Result() const { return result_; }

private:
    pid_t Pid() const {
        std::ifstream in(pidFile_);
        pid_t pid = 0;
        return in >> pid ? pid : 0;
    }

    static inline int next_ = 0;
    std::string pidFile_;
    Args args_;
    std::atomic<bool> done_{false};
    std::atomic<int> result_{-1};
    std::thread thread_;
};

class ScratchDirectory {
public:
    ScratchDirectory() {
        char dir[] = "/tmp/pyr-runner-XXXXXX";
        path_ = mkdtemp(dir) != nullptr ? dir : "";
    }
    ~ScratchDirectory() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

TEST_F(CommandRunnerTest, OutputLargerThanTheBufferFillsItAndTheRestIsDrained) {
    // seq writes about 590 kB: far more than the buffer and than a pipe holds.
    Args args{"/usr/bin/seq", "1", "100000"};
    std::string expected;
    for (int i = 1; expected.size() < 10000; ++i) {
        expected += std::to_string(i) + "\n";
    }
    std::vector<char> buffer(10000, '\0');
    int length = static_cast<int>(buffer.size());
    EXPECT_EQ(RunCommandWithTimeout(args.Path(), args.Argv(), buffer.data(), &length, nullptr, nullptr, nullptr, 0), 1);
    ASSERT_EQ(length, 10000);
    EXPECT_EQ(std::string(buffer.data(), 10000), expected.substr(0, 10000));
    EXPECT_TRUE(capture_.Contains("RunCommandWithTimeoutPYR: args[2](100000)"));
    EXPECT_TRUE(capture_.Contains("Reaped child /usr/bin/seq, exit status = 0 "));
    // Reading stopped because the buffer was full; the drain that follows is not reported.
    EXPECT_FALSE(capture_.Contains("Reading from child /usr/bin/seq stops"));
}

TEST_F(CommandRunnerTest, InputIsWrittenWholeAndStderrCaptured) {
    // A megabyte through cat: the input and the output both exceed a pipe, which only works when the runner
    // writes and reads at once.
    std::string input(1 << 20, '\0');
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<char>('a' + i % 26);
    }
    Args cat{"/bin/cat"};
    std::vector<char> out(input.size() + 10);
    int outLength = static_cast<int>(out.size());
    EXPECT_EQ(RunCommandWithTimeoutPYR(cat.Path(), cat.Argv(), out.data(), &outLength, nullptr, nullptr, input.data(),
                                       static_cast<int>(input.size()), 5),
              1);
    ASSERT_EQ(outLength, static_cast<int>(input.size()));
    EXPECT_TRUE(std::string(out.data(), outLength) == input);

    Args sh{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"};
    char small[16];
    int smallLength = sizeof(small);
    char err[3];
    int errLength = sizeof(err);
    EXPECT_EQ(RunCommandWithTimeout(sh.Path(), sh.Argv(), small, &smallLength, err, &errLength, nullptr, 0), 1);
    EXPECT_EQ(std::string(small, smallLength), "out\n");
    EXPECT_EQ(std::string(err, errLength), "err");
    EXPECT_TRUE(capture_.Contains("Reaped child /bin/sh, exit status = 3 "));
}

TEST_F(CommandRunnerTest, ChildThatStopsReadingOrFloodsStderr) {
    // true exits without reading its input: the broken pipe ends the input instead of killing us with SIGPIPE.
    std::string input(1 << 20, 'x');
    Args quit{"/bin/true"};
    EXPECT_EQ(RunCommandWithTimeout(quit.Path(), quit.Argv(), nullptr, nullptr, nullptr, nullptr, input.data(),
                                    static_cast<int>(input.size())),
              1);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    // Without an output buffer nothing is read for the caller, so no end of reading is reported.
    EXPECT_FALSE(capture_.Contains("Reading from child /bin/true stops"));

    // Far more standard error than a pipe holds, with no error buffer: it is read and dropped.
    Args flood{"/bin/sh", "-c", "/usr/bin/seq 1 100000 >&2; echo done"};
    char out[8];
    int outLength = sizeof(out);
    EXPECT_EQ(RunCommandWithTimeout(flood.Path(), flood.Argv(), out, &outLength, nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(std::string(out, outLength), "done\n");
    EXPECT_EQ(capture_.Count("Reading from child /bin/sh stops: 0 - no data"), 1u);
}

TEST_F(CommandRunnerTest, SilentChildIsKilledAfterTheTimeout) {
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.Path().empty());
    const std::string marker = scratch.Path() + "/loop";
    struct Case {
        std::string script;
        int timeout;
        bool needsSigKill;
    } cases[] = {
        {"exec /bin/sleep 30", 1, false},
        // Ignoring SIGTERM survives it; SIGKILL after the grace ends it.
        {"trap '' TERM; exec /bin/sleep 30", 2, true},
        // Standard error alone is no sign of life: the count runs on, and "late" never comes.
        {"i=0; while [ $i -lt 50 ]; do echo e >&2; /bin/sleep 0.1; i=$((i+1)); done; echo late", 2, false},
        // What the child started ends with it (the quotes keep the marker out of the child's own command line).
        {"/bin/sh -c 'while :; do /bin/sleep 1; done' " + scratch.Path() + "/lo\"\"op & wait", 1, false},
    };
    SetChildKillGraceForTest(200);
    for (const Case& c : cases) {
        capture_.Clear();
        Args args{"/bin/sh", "-c", c.script};
        char out[16];
        int length = sizeof(out);
        EXPECT_EQ(
            RunCommandWithTimeoutPYR(args.Path(), args.Argv(), out, &length, nullptr, nullptr, nullptr, 0, c.timeout),
            1)
            << c.script;
        EXPECT_EQ(length, 0);
        EXPECT_EQ(capture_.Count("Kill stuck child process /bin/sh."), 1u);
        EXPECT_EQ(capture_.Count("Sleeping to wait for child /bin/sh"), static_cast<size_t>(c.timeout - 1));
        EXPECT_EQ(capture_.Contains("did not stop on SIGTERM, sending SIGKILL"), c.needsSigKill) << c.script;
        EXPECT_TRUE(test::Eventually([&] { return test::LiveProcessesWith(marker).empty(); })) << c.script;
        test::KillAll(test::LiveProcessesWith(marker));
    }
}

TEST_F(CommandRunnerTest, ForkFailures) {
    struct Case {
        int status;
        int capacity;
        int length;
        std::string content;
    } cases[] = {
        {QRKUSER_STATUS_NO_MEMORY, 10, 3, "OOM"},
        {QRKUSER_STATUS_NO_MEMORY, 2, 2, "OO"},
        {QRKUSER_STATUS_FAILURE, 10, 10, ""},
    };
    Args args{"/bin/echo", "never"};
    for (const Case& c : cases) {
        QrkuserCompat_SetForkExecFailureForTest(c.status);
        char out[10] = {};
        int length = c.capacity;
        EXPECT_EQ(RunCommandWithTimeoutPYR(args.Path(), args.Argv(), out, &length, nullptr, nullptr, nullptr, 0, 30),
                  0);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(std::string(out, c.content.size()), c.content);
        EXPECT_TRUE(
            capture_.Contains("Failed to fork child process (/bin/echo), status: " + std::to_string(c.status) + " "));
    }
    QrkuserCompat_SetForkExecFailureForTest(0);

    // A program that does not exist cannot be started either.
    Args missing{"/nonexistent/program"};
    EXPECT_EQ(RunCommandWithTimeout(missing.Path(), missing.Argv(), nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
}

// At the end of the process every child still running is ended with what it started: SIGTERM, then SIGKILL after
// the grace for one that ignores it; each runner returns as for a killed command. A command started once the end
// has begun is ended at once.
TEST_F(CommandRunnerTest, EndRunningCommandsEndsEveryChildStillRunning) {
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.Path().empty());
    const std::string marker = scratch.Path() + "/loop";
    SetChildKillGraceForTest(200);
    struct Case {
        std::string setUp;
        std::string script;
        bool needsSigKill;
    } cases[] = {
        {"", "exec /bin/sleep 300", false},
        {"trap '' TERM; ", "exec /bin/sleep 300", true},
        {"", "/bin/sh -c 'while :; do /bin/sleep 1; done' " + scratch.Path() + "/lo\"\"op & wait", false},
    };
    std::vector<std::unique_ptr<BackgroundRun>> runs;
    for (const Case& c : cases) {
        runs.push_back(std::make_unique<BackgroundRun>(scratch.Path(), c.setUp, c.script));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        ASSERT_TRUE(test::Eventually([&] { return runs[i]->Running(); })) << cases[i].script;
    }
    EndRunningCommands();
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_TRUE(test::Eventually([&] { return runs[i]->Done(); })) << cases[i].script;
        EXPECT_EQ(runs[i]->Result(), 1) << cases[i].script;
    }
    EXPECT_EQ(capture_.Count("Child process /bin/sh did not stop on SIGTERM, sending SIGKILL."), 1u);
    EXPECT_TRUE(test::Eventually([&] { return test::LiveProcessesWith(marker).empty(); }));
    test::KillAll(test::LiveProcessesWith(marker));

    BackgroundRun late(scratch.Path(), "trap '' TERM; ", "exec /bin/sleep 300");
    EXPECT_TRUE(test::Eventually([&] { return late.Done(); }));

    ResumeCommandsForTest();
    Args echo{"/bin/echo", "after"};
    char out[16];
    int length = sizeof(out);
    EXPECT_EQ(RunCommandWithTimeout(echo.Path(), echo.Argv(), out, &length, nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(std::string(out, length), "after\n");
}

}  // namespace
}  // namespace pyr
