#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildWait.h"
#include "Eventually.h"
#include "LiveProcesses.h"
#include "platform/host/QrkuserCompat.h"

namespace {

// Runs a program with a fresh pipe as standard output (and /dev/null as input and error) and returns what it
// wrote, or the non-zero status of the start.
struct Result {
    int status = 0;
    std::string output;
};

Result Spawn(const char* path, std::initializer_list<const char*> args, char* const* envp = nullptr) {
    std::vector<char*> argv;
    for (const char* a : args) {
        argv.push_back(const_cast<char*>(a));
    }
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    int fds[3] = {devNull, out[1], devNull};
    pid_t pid = -1;
    Result result;
    result.status = QrkuserCompat_ForkExec(path, argv.data(), envp, -1, fds, 3, -1, -1, 0, &pid);
    close(out[1]);
    close(devNull);
    if (result.status == 0) {
        EXPECT_TRUE(pyr::test::ReadToEnd(out[0], &result.output)) << path << " wrote on for 30 s";
        EXPECT_TRUE(pyr::test::WaitForChild(pid, nullptr)) << path << " did not end within 30 s";
    }
    close(out[0]);
    return result;
}

TEST(ForkExec, MapsTheThreeDescriptorsAndClosesEveryOther) {
    // An inheritable descriptor of ours must not reach the child.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    Result listing = Spawn("/usr/bin/ls", {"ls", "/proc/self/fd"});
    close(leaked);
    ASSERT_EQ(listing.status, 0);
    std::set<std::string> fds;
    std::istringstream in(listing.output);
    for (std::string fd; in >> fd;) {
        fds.insert(fd);
    }
    // 3 is the directory ls itself opened to list.
    EXPECT_EQ(fds, std::set<std::string>({"0", "1", "2", "3"}));
}

TEST(ForkExec, EmptyEnvironmentNoShellNoPathSearch) {
    EXPECT_EQ(Spawn("/usr/bin/env", {"env"}).output, "");
    char entry[] = "ONLY=this";
    char* const envp[] = {entry, nullptr};
    EXPECT_EQ(Spawn("/usr/bin/env", {"env"}, envp).output, "ONLY=this\n");
    // Arguments reach the program as they are, with nothing to expand them.
    EXPECT_EQ(Spawn("/bin/echo", {"echo", "$HOME", "*"}).output, "$HOME *\n");

    EXPECT_EQ(Spawn("echo", {"echo"}).status, QRKUSER_STATUS_BAD_PARAM);
    EXPECT_EQ(Spawn("/nonexistent/echo", {"echo"}).status, QRKUSER_STATUS_FAILURE);
}

// Whatever ends the child ends what it started too, and the child ends with the process that started it, also when
// that process is killed.
TEST(ForkExec, ChildRunsInAGroupOfItsOwnAndEndsWithItsStarter) {
    std::istringstream stat(Spawn("/bin/cat", {"cat", "/proc/self/stat"}).output);
    std::string pid, name, state, parent, group;
    stat >> pid >> name >> state >> parent >> group;
    EXPECT_EQ(group, pid);

    char dir[] = "/tmp/pyr-forkexec-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string marker = std::string(dir) + "/loop";
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        const char* argv[] = {"sh", "-c", "while :; do /bin/sleep 1; done", marker.c_str(), nullptr};
        int devNull = open("/dev/null", O_RDWR);
        int fds[3] = {devNull, devNull, devNull};
        pid_t child = -1;
        QrkuserCompat_ForkExec("/bin/sh", const_cast<char* const*>(argv), nullptr, -1, fds, 3, -1, -1, 0, &child);
        pause();
        _exit(0);
    }
    bool started = pyr::test::Eventually([&] { return !pyr::test::LiveProcessesWith(marker).empty(); });
    kill(starter, SIGKILL);
    EXPECT_TRUE(pyr::test::WaitForChild(starter, nullptr));
    EXPECT_TRUE(started);
    EXPECT_TRUE(pyr::test::Eventually([&] { return pyr::test::LiveProcessesWith(marker).empty(); }))
        << "the child outlived its starter";
    pyr::test::KillAll(pyr::test::LiveProcessesWith(marker));
    rmdir(dir);
}

TEST(ForkExec, TestHookForcesAStatus) {
    QrkuserCompat_SetForkExecFailureForTest(QRKUSER_STATUS_NO_MEMORY);
    EXPECT_EQ(Spawn("/bin/echo", {"echo"}).status, 0xBAD0014);
    QrkuserCompat_SetForkExecFailureForTest(0);
    EXPECT_EQ(Spawn("/bin/echo", {"echo", "ok"}).output, "ok\n");
}

}  // namespace
