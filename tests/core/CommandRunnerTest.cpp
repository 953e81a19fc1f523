#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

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
    }
    test::LogCapture capture_;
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

    // Far more standard error than a pipe holds, with no error buffer: it is read and dropped.
    Args flood{"/bin/sh", "-c", "/usr/bin/seq 1 100000 >&2; echo done"};
    char out[8];
    int outLength = sizeof(out);
    EXPECT_EQ(RunCommandWithTimeout(flood.Path(), flood.Argv(), out, &outLength, nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(std::string(out, outLength), "done\n");
}

TEST_F(CommandRunnerTest, SilentChildIsKilledAfterTheTimeout) {
    struct Case {
        const char* script;
        int timeout;
        bool needsSigKill;
    } cases[] = {
        {"exec /bin/sleep 30", 1, false},
        // Ignoring SIGTERM survives it; SIGKILL after the grace ends it.
        {"trap '' TERM; exec /bin/sleep 30", 2, true},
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

}  // namespace
}  // namespace pyr
