// The library's one set-up: a signal that arrives inside it, and its program name.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ChildWait.h"
#include "core/ovs/OvsLibrary.h"

extern char** environ;

namespace {

// How a probe ended: "exit N" (0: its handler took the signal; 3: the signal was lost; 4: the disposition was not
// put back) or "killed by <signal>".
std::string Outcome(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The set-up runs once a process, so each case is a process of its own (SignalWindowProbe.cpp), which sets the
// library up directly or through the layer-2 agent client's first call.
TEST(OvsLibrarySetUp, ASignalInsideItsSignalWindowReachesTheProcessDisposition) {
    for (const char* caller : {"setup", "agent"}) {
        for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGALRM}) {
            for (const char* disposition : {"handler", "default"}) {
                const std::string signal = std::to_string(signo);
                const std::string name = std::string(caller) + ", " + strsignal(signo) + ", " + disposition;
                char* argv[] = {const_cast<char*>(PYR_OVS_SIGNAL_PROBE), const_cast<char*>(caller),
                                const_cast<char*>(signal.c_str()), const_cast<char*>(disposition), nullptr};
                pid_t pid = -1;
                ASSERT_EQ(posix_spawn(&pid, PYR_OVS_SIGNAL_PROBE, nullptr, nullptr, argv, environ), 0) << name;
                int status = 0;
                ASSERT_TRUE(pyr::test::WaitForChild(pid, &status)) << name << ": the probe did not end in 30 s";
                const std::string expected =
                    std::strcmp(disposition, "handler") == 0 ? "exit 0" : std::string("killed by ") + strsignal(signo);
                EXPECT_EQ(Outcome(status), expected) << name;
            }
        }
    }
}

// What the library writes to standard error (its control socket's failure to listen, here) begins with the
// program's name.
TEST(OvsLibrarySetUp, ItsMessagesCarryTheProgramName) {
    pyr::ovs::InitOvsLibrary();
    char dir[] = "/tmp/pyr-ovs-name-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string captured = std::string(dir) + "/stderr";
    const std::string socket = std::string(dir) + "/missing/test.ctl";

    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int capture = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(capture, 0);
    dup2(capture, STDERR_FILENO);
    struct unixctl_server* server = nullptr;
    const int error = unixctl_server_create(socket.c_str(), &server);
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(capture);

    std::ifstream in(captured);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove_all(dir);
    EXPECT_NE(error, 0);
    EXPECT_EQ(server, nullptr);
    const std::string expected =
        std::string(program_invocation_short_name) + ": " + socket + ": could not initialize control socket";
    EXPECT_EQ(text.str().compare(0, expected.size(), expected), 0) << text.str();
}

}  // namespace
