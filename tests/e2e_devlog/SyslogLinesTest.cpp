/*
 * Starts the exporter binary with chosen environments and checks the priority and text of what it
 * sends to a /dev/log socket owned by the test. The fixture binds the socket and prepares a
 * temporary host root before a process is started. Datagrams are parsed as they are read and
 * gathered in one list, which the test clears for each case, sorts by facility and compares with
 * the expected notes and lines. A guard makes sure that no started process outlives its case.
 */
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

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ChildWait.h"
#include "DevLog.h"

namespace {

namespace fs = std::filesystem;
using pyr::test::Datagram;

// Ends and reaps the process when it goes, whatever the test's outcome, unless Wait has reaped it already.
class ProcessGuard {
public:
    explicit ProcessGuard(pid_t pid) : pid_(pid) {}
    ProcessGuard(const ProcessGuard&) = delete;
    ProcessGuard& operator=(const ProcessGuard&) = delete;
    // The check matters beyond skipping work: kill with pid -1 would signal every process this one
    // is allowed to signal.
    ~ProcessGuard() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // True once the process has ended, within the bound; a process still running then is killed, and false.
    bool Wait(int* status, int timeoutMs) {
        const bool ended = pyr::test::WaitForChild(pid_, status, timeoutMs);
        // Given up whatever the outcome, since the number of a reaped process can be reused and
        // the destructor would then kill a stranger.
        pid_ = -1;
        return ended;
    }

private:
    pid_t pid_;
};

class SyslogLinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pyr::test::InPrivateDev()) << "could not enter a mount namespace of its own";
        socket_ = pyr::test::BindDevLog();
        ASSERT_GE(socket_, 0) << std::strerror(errno);

        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/pyr-devlog-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        fs::create_directories(root_ + "/etc/pyr-sim");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a daemon can read it.
        std::ofstream(root_ + "/etc/pyr-sim/host.json")
            << "{\"smartNic\": {\"persona\": 2, \"smartNicUuid\": \"" << kUuid << "\"}}";
    }
    void TearDown() override {
        // The descriptor is still -1 when SetUp stopped early. Closing a socket leaves its name
        // behind, and the next bind to that path would fail, hence the unlink.
        if (socket_ >= 0) close(socket_);
        unlink("/dev/log");
        fs::remove_all(root_);
    }

    // The child gets only these variables and the host root, nothing inherited, so a log setting
    // in the tester's shell cannot change the notes.
    pid_t Start(const std::vector<std::string>& environment) {
        std::vector<std::string> variables = environment;
        variables.push_back("PYR_HOST_ROOT=" + root_);
        std::vector<char*> envp;
        // Pointers are taken only after the last push_back on variables, which could have moved
        // the strings.
        for (std::string& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(PYR_EXPORTER_BINARY), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, PYR_EXPORTER_BINARY, nullptr, nullptr, argv, envp.data()), 0);
        return pid;
    }

    // A datagram of another form fails the test but is still returned, with priority -1.
    static Datagram Parse(const std::string& raw) {
        Datagram datagram = pyr::test::ParseDatagram(raw, "pyr-exporter");
        EXPECT_NE(datagram.priority, -1) << raw;
        return datagram;
    }

    // Waits (bounded) for the next datagram; false when none comes.
    bool Receive(int timeoutMs) {
        pollfd ready{socket_, POLLIN, 0};
        // Polling first bounds the wait, as recv on this blocking socket would hang when nothing
        // comes. A timeout of 0 takes only what is already queued.
        if (poll(&ready, 1, timeoutMs) != 1) return false;
        char buffer[65536];
        ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
        if (n < 0) return false;
        received_.push_back(Parse(std::string(buffer, static_cast<size_t>(n))));
        return true;
    }

    // Looks at the newest datagram only, before reading another, so reading stops right at the
    // match and later ones stay queued in the socket. The short waits let the 20 s deadline be
    // checked even when nothing arrives.
    bool ReceiveUntil(const std::string& fragment) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!received_.empty() && received_.back().message.find(fragment) != std::string::npos) return true;
            Receive(100);
        }
        return false;
    }

    static constexpr const char* kUuid = "5f3c2a10-8e4b-4d71-9a26-0c7e1b94d3a8";
    int socket_ = -1;
    std::string root_;
    // In order of arrival, which the comparison of the notes relies on.
    std::vector<Datagram> received_;
};

// The start-up notes go out with the default facility (user); every record with local6 and its level's severity.
// Without its peers the daemon waits for its configuration database, before the aggregation-service manager
// installs its stop handlers: a SIGTERM then ends it with the signal's default action.
TEST_F(SyslogLinesTest, NotesAndRecordsReachDevLogWithTheirPriorities) {
    struct Case {
        std::vector<std::string> environment;
        // Priority and full text of each expected note, in the order sent.
        std::vector<std::pair<int, std::string>> notes;
    };
    const int info = LOG_USER | LOG_INFO;
    const int error = LOG_USER | LOG_ERR;
    const std::vector<Case> cases = {
        {{}, {{info, "Use default syslog"}}},
        {{"PYR_LOG_LEVEL=TRIVIA", "PYR_SYSLOG_METHOD=udp"},
         {{info, "Set log level to TRIVIA"},
          {error,
           "Invalid UDP port provided in PYR_SYSLOG_METHOD environment variable: udp. Using default syslog UDP port"},
          {info, "Use default syslog"}}},
        {{"PYR_LOG_LEVEL=verbose", "PYR_SYSLOG_METHOD=514"},
         {{error, "Invalid log level verbose, ignore"}, {info, "Set log level to INFO"}, {info, "Use default syslog"}}},
    };
    // A level missing from this table fails the count check below, before at() could throw.
    const std::map<std::string, int> severities = {
        {"FATAL", LOG_CRIT}, {"ERROR", LOG_ERR}, {"WARNING", LOG_WARNING}, {"INFO", LOG_INFO}, {"DEBUG", LOG_DEBUG}};
    for (const Case& c : cases) {
        const std::string name = c.environment.empty() ? "no variables" : c.environment[0];
        // A leftover matching record from the previous case would end the wait at once, and its
        // notes would be counted again.
        received_.clear();
        pid_t pid = Start(c.environment);
        // Guarded straight away, because a failing ASSERT returns from the test body and would
        // leave the daemon running.
        ProcessGuard daemon(pid);
        ASSERT_TRUE(ReceiveUntil("[Core][main] keeldb client is created")) << name;
        kill(pid, SIGTERM);
        int status = 0;
        ASSERT_TRUE(daemon.Wait(&status, 20000)) << name << ": SIGTERM did not end the daemon within 20 s";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << name << ": " << status;
        // Every datagram of the process is queued by the time it has ended.
        while (Receive(0)) {
        }

        // The pid also stands as the thread id, which on Linux is true only of the main thread.
        const std::string prefix = "PYR " + std::to_string(pid) +
                                   " - [pyr@32473 comp=\"pyr-hyv\" subcomp=\"agg-service\" tid=\"" +
                                   std::to_string(pid) + "\" level=\"INFO\"] [Core][main] ";
        std::vector<std::pair<int, std::string>> notes;
        std::vector<std::pair<int, std::string>> lines;
        for (const Datagram& datagram : received_) {
            // The mask drops the severity: 14 (user, info) gives 8, which is LOG_USER, while 182
            // (local6, info) gives 176.
            if ((datagram.priority & LOG_FACMASK) == LOG_USER) {
                notes.emplace_back(datagram.priority, datagram.message);
                continue;
            }
            EXPECT_EQ(datagram.priority & LOG_FACMASK, LOG_LOCAL6) << name << ": " << datagram.message;
            std::smatch level;
            ASSERT_TRUE(std::regex_search(datagram.message, level, std::regex(" level=\"([A-Z]+)\"")))
                << datagram.message;
            ASSERT_EQ(severities.count(level[1]), 1u) << datagram.message;
            EXPECT_EQ(datagram.priority & LOG_PRIMASK, severities.at(level[1])) << datagram.message;
            // Only INFO lines of [Core][main] from the main thread are kept for the exact
            // comparison. Other records have just their facility and severity checked, so they may
            // vary in number and text.
            if (datagram.message.rfind(prefix, 0) == 0) lines.emplace_back(datagram.priority, datagram.message);
        }
        EXPECT_EQ(notes, c.notes) << name;
        // Comparing whole vectors also catches a repeated or additional line, not just a missing
        // one.
        const std::vector<std::pair<int, std::string>> expected = {
            {LOG_LOCAL6 | LOG_INFO, prefix + "keeldb client is created"}};
        EXPECT_EQ(lines, expected) << name;
    }
}

}  // namespace
