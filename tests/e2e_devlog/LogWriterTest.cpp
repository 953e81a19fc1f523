#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ChildWait.h"
#include "DevLog.h"
#include "Eventually.h"
#include "base/Logger.h"
#include "core/ProcessExit.h"

extern char** environ;

namespace pyr {
namespace {

using test::Datagram;

constexpr int kQueuedRecords = 4096;
constexpr const char* kIdent = "e2e_devlog_tests";

// This process's own records through the production path (the queue, its writer and syslog(3)) to a /dev/log of
// the test's, which can stop reading as a stalled system logger does.
class LogWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::InPrivateDev()) << "could not enter a mount namespace of its own";
        socket_ = test::BindDevLog();
        ASSERT_GE(socket_, 0) << std::strerror(errno);
        // syslog(3) stays connected to the socket it first reached: the next line connects to this one.
        closelog();
        Logger::logLevel = 4;
    }
    void TearDown() override {
        if (socket_ >= 0) close(socket_);
        unlink("/dev/log");
    }

    // Sends that never wait, until the socket takes no more: from then on a send to it waits until it is read.
    size_t Fill() {
        int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
        size_t taken = 0;
        if (connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            while (send(sender, "<13>fill", 8, 0) == 8) ++taken;
        }
        EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
        close(sender);
        return taken;
    }

    // The next datagram within the bound; false when none comes.
    bool Receive(std::string& raw, int timeoutMs) {
        pollfd ready{socket_, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1) return false;
        char buffer[65536];
        ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
        if (n < 0) return false;
        raw.assign(buffer, static_cast<size_t>(n));
        return true;
    }

    // Every datagram until one whose message ends with `last` (included), within 20 s in all; the fillers skipped.
    std::vector<Datagram> ReceiveThrough(const std::string& last) {
        std::vector<Datagram> got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string raw;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!Receive(raw, 100) || raw == "<13>fill") continue;
            got.push_back(test::ParseDatagram(raw, kIdent));
            const std::string& message = got.back().message;
            if (message.size() >= last.size() && message.compare(message.size() - last.size(), last.size(), last) == 0)
                return got;
        }
        ADD_FAILURE() << "no datagram ending with '" << last << "' within 20 s; " << got.size() << " came";
        return got;
    }

    // A line's start up to its thread id.
    static std::string Head() {
        return "PYR " + std::to_string(getpid()) + " - [pyr@32473 comp=\"" + LogComponent() +
               "\" subcomp=\"agg-service\" tid=\"";
    }

    int socket_ = -1;
};

// With the sink full, a thread makes more records than the queue holds: none of its calls waits. Once the sink is
// read again the queued records reach it in order, unchanged (each with its caller's thread id and its priority),
// then one WARNING record with the count of those dropped.
TEST_F(LogWriterTest, AStalledSinkHoldsNoCallerAndItsDropsAreCountedOnceItDrains) {
    Fill();
    const int dropped = 904;
    std::atomic<bool> returned{false};
    std::atomic<long> tid{0};
    std::thread caller([&] {
        tid = gettid();
        for (int i = 0; i < kQueuedRecords + dropped; ++i) {
            PYR_LOG(4).subcomp("agg-service").put("[Core][%s] record %d", "LogWriterTest", i);
        }
        returned = true;
    });
    EXPECT_TRUE(test::Eventually([&] { return returned.load(); }, 20000)) << "a call waited for the stalled sink";

    const std::string report = "\" level=\"WARNING\"] [Core][ReportDroppedRecords] " + std::to_string(dropped) +
                               " log records dropped while the log sink was stalled";
    std::vector<Datagram> got = ReceiveThrough(report);
    caller.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(kQueuedRecords + 1));
    const std::string head = Head() + std::to_string(tid) + "\" level=\"INFO\"] [Core][LogWriterTest] record ";
    for (int i = 0; i < kQueuedRecords; ++i) {
        EXPECT_EQ(got[i].priority, LOG_LOCAL6 | LOG_INFO) << i;
        ASSERT_EQ(got[i].message, head + std::to_string(i));
    }
    // The writer's own record, with the writer's thread id.
    const std::string& last = got.back().message;
    EXPECT_EQ(got.back().priority, LOG_LOCAL6 | LOG_WARNING);
    ASSERT_GT(last.size(), Head().size() + report.size()) << last;
    EXPECT_EQ(last.substr(0, Head().size()), Head()) << last;
    const std::string writerTid = last.substr(Head().size(), last.size() - Head().size() - report.size());
    EXPECT_EQ(writerTid.find_first_not_of("0123456789"), std::string::npos) << last;
    EXPECT_NE(writerTid, std::to_string(tid)) << last;
    std::string raw;
    EXPECT_FALSE(Receive(raw, 0)) << "one report only: " << raw;
}

// A child of this test (the test below) queues records while the sink is full and ends at once, by exit() or by
// the daemon's ExitProcess; the exit waits for the writer, so every record reaches the sink once it is read again.
TEST_F(LogWriterTest, RecordsStillQueuedAtTheExitReachTheSink) {
    for (const char* how : {"exit", "ExitProcess"}) {
        int toChild[2];
        int fromChild[2];
        ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        std::vector<std::string> variables = {"PYR_TEST_IN_PRIVATE_DEV=1", std::string("PYR_LOG_EXIT_CHILD=") + how};
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        for (std::string& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        char filter[] = "--gtest_filter=LogWriterExitChild.QueuesRecordsAndEnds";
        char self[] = "/proc/self/exe";
        char* argv[] = {self, filter, nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);

        // Reads the child's output until `word` stands alone on a line, within 20 s.
        std::string output;
        auto readUntil = [&](const std::string& word) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (output.find("\n" + word + "\n") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                pollfd ready{fromChild[0], POLLIN, 0};
                char buffer[4096];
                ssize_t n = poll(&ready, 1, 100) == 1 ? read(fromChild[0], buffer, sizeof buffer) : 0;
                if (n > 0) output.append(buffer, static_cast<size_t>(n));
            }
            return output.find("\n" + word + "\n") != std::string::npos;
        };
        // Its start-up notes are written at once (it has one thread then): only then is the sink made full.
        const bool ready = readUntil("ready");
        EXPECT_TRUE(ready) << how << ": " << output;
        std::string raw;
        while (Receive(raw, 0)) {
        }
        Fill();
        EXPECT_EQ(write(toChild[1], "go", 2), 2);
        const bool queued = ready && readUntil("queued");
        EXPECT_TRUE(queued) << how << ": a record waited for the stalled sink: " << output;

        std::vector<Datagram> got = ReceiveThrough("[Core][LogWriterExitChild] record 99");
        EXPECT_EQ(got.size(), 100u) << how;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NE(got[i].message.find(" level=\"INFO\"] [Core][LogWriterExitChild] record " + std::to_string(i)),
                      std::string::npos)
                << how << ": " << got[i].message;
        }
        int status = -1;
        EXPECT_TRUE(test::WaitForChild(pid, &status, 20000)) << how << ": did not end within 20 s";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << how << ": " << status << "\n" << output;
        close(toChild[1]);
        close(fromChild[0]);
    }
}

// The child of the test above; skipped unless it runs as that child.
TEST(LogWriterExitChild, QueuesRecordsAndEnds) {
    const char* how = std::getenv("PYR_LOG_EXIT_CHILD");
    if (how == nullptr) GTEST_SKIP() << "runs only as the child of RecordsStillQueuedAtTheExitReachTheSink";
    std::printf("\nready\n");
    std::fflush(stdout);
    char go[2];
    if (read(STDIN_FILENO, go, sizeof go) != 2) std::_Exit(3);
    std::thread caller([] {
        for (int i = 0; i < 100; ++i) {
            PYR_LOG(4).subcomp("agg-service").put("[Core][%s] record %d", "LogWriterExitChild", i);
        }
    });
    caller.join();
    std::printf("\nqueued\n");
    std::fflush(stdout);
    if (std::strcmp(how, "exit") == 0) std::exit(0);
    ExitProcess(0);
}

}  // namespace
}  // namespace pyr
