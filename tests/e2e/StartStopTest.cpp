#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Ready once the main thread waits for the stop signals (sigwait sits in rt_sigtimedwait).
bool WaitingForStopSignals(pid_t pid) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return static_cast<bool>(syscall >> number) && number == SYS_rt_sigtimedwait;
}

class StartStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/pyr-main-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
    }
    void TearDown() override { fs::remove_all(root_); }

    pid_t Start() {
        std::string rootVariable = "PYR_HOST_ROOT=" + root_;
        char* argv[] = {const_cast<char*>(PYR_EXPORTER_BINARY), nullptr};
        char* envp[] = {rootVariable.data(), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, PYR_EXPORTER_BINARY, nullptr, nullptr, argv, envp), 0);
        for (int i = 0; i < 1000 && !WaitingForStopSignals(pid); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(WaitingForStopSignals(pid));
        return pid;
    }
    static int StopAndWait(pid_t pid, int signal) {
        kill(pid, signal);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        return WEXITSTATUS(status);
    }

    std::string root_;
};

// Disabled: the daemon now runs the whole start-up, which waits for its configuration database before the
// manager installs its stop handlers, so without its peers it never reaches this wait and a SIGTERM meanwhile
// ends it with the signal's default action. The end-to-end suite that starts the peers first replaces this file.
TEST_F(StartStopTest, DISABLED_StopsCleanlyOnSigtermAndSigint) {
    fs::create_directories(root_ + "/etc/pyr-sim");
    std::ofstream(root_ + "/etc/pyr-sim/host.json") << "{\"smartNic\": {\"persona\": 2, \"smartNicUuid\": \"x\"}}";
    for (int signal : {SIGTERM, SIGINT}) {
        pid_t pid = Start();
        // SIGUSR1 only toggles the level.
        kill(pid, SIGUSR1);
        EXPECT_EQ(StopAndWait(pid, signal), 0) << signal;
    }
}

TEST_F(StartStopTest, DISABLED_UnreadableHostFileIsNotFatal) {
    fs::create_directories(root_ + "/etc/pyr-sim");
    std::ofstream(root_ + "/etc/pyr-sim/host.json") << "{ broken";
    pid_t pid = Start();
    EXPECT_EQ(StopAndWait(pid, SIGTERM), 0);
}

}  // namespace
