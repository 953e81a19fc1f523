/*
 * Runs the firewall process as a child and checks what it does when the host certificate and key
 * change on disk. Each case gets its own temporary host root, starts the child on it, changes the
 * files or their write times, and then follows the child through its log file and its exit status.
 * The child's pid is shared state: it is positive while there is a process to reap, and TearDown
 * kills whatever is left.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Eventually.h"

namespace {

namespace fs = std::filesystem;
using pyr::test::Eventually;

// The firewall side in a process of its own on a host root with a host certificate and key made by openssl,
// checked every second instead of every minute.
class CertificateRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char dir[] = "/tmp/pyr-dfw-cert-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        fs::copy(std::string(PYR_SOURCE_DIR) + "/sim/hosts/smartnic", root_, fs::copy_options::recursive);
        fs::create_directories(root_ + "/etc/quorin/pyr");
        ASSERT_TRUE(MakeCertificate());
        // Well in the past, so that the later stamps of now + 5 and now + 10 differ from it by
        // whole seconds.
        original_ = std::time(nullptr) - 1000;
        SetTimes(original_, true, true);
        log_ = root_ + "/dfw-side.log";
    }
    void TearDown() override {
        // The check matters: kill with -1 would signal every process this user may signal.
        // WaitExit sets pid_ back to -1 once it has reaped the child.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(root_);
    }

    std::string Cert() const { return root_ + "/etc/quorin/pyr/host-cert.pem"; }
    std::string Key() const { return root_ + "/etc/quorin/pyr/host-privkey.pem"; }
    // Writes both files, the certificate and its key.
    bool MakeCertificate() { return MakeCertificate(Cert(), Key()); }
    static bool MakeCertificate(const std::string& cert, const std::string& key) {
        std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=pyr-host -keyout '" + key +
                              "' -out '" + cert + "' >/dev/null 2>&1";
        // A missing openssl also gives a nonzero status and so fails the assertion in SetUp.
        return std::system(command.c_str()) == 0;
    }
    // Last-write times in whole seconds, as the monitor compares them.
    void SetTimes(std::time_t when, bool cert, bool key) {
        // The file clock may count from another epoch than time_t, so the stamp is built as an
        // offset from its own now: a time 1000 seconds ago becomes now - 1000 s.
        auto stamp = fs::file_time_type::clock::now() + std::chrono::seconds(when - std::time(nullptr));
        if (cert) fs::last_write_time(Cert(), stamp);
        if (key) fs::last_write_time(Key(), stamp);
    }
    void Start(bool flowExport) {
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            setenv("PYR_HOST_ROOT", root_.c_str(), 1);
            // Without flow export the first nullptr ends the list one entry early.
            const char* argv[] = {PYR_DFW_SIDE,
                                  "--harness",
                                  "--log",
                                  log_.c_str(),
                                  "--cert-period-ms",
                                  "1000",
                                  flowExport ? "--flow-export" : nullptr,
                                  nullptr};
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execv(PYR_DFW_SIDE, const_cast<char* const*>(argv));
            // Reached only when execv failed. _exit keeps the forked copy from running the test
            // program's exit handlers.
            _exit(127);
        }
        // The files may be changed only once the monitor runs.
        ASSERT_TRUE(Eventually([&] { return Logged("CertKeyMonitor::Run started") == 1; }, 20000));
    }
    // Reads the whole log again on each call and counts lines, not occurrences. A log that does
    // not exist yet counts as 0.
    size_t Logged(const std::string& fragment) const {
        std::ifstream in(log_);
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(fragment) != std::string::npos ? 1 : 0;
        return n;
    }
    // The exit status once the process ended within the time, -1 otherwise.
    int WaitExit(int timeoutMs) {
        int status = 0;
        bool ended = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
        if (!ended) return -1;
        pid_ = -1;
        // A process ended by a signal gives 128 plus its number, for example 137 for SIGKILL, so
        // it cannot be taken for a normal end with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Reaps the child if it has ended, after which WaitExit can no longer get its status.
    bool Running() { return waitpid(pid_, nullptr, WNOHANG) == 0; }

    std::string root_;
    std::string log_;
    std::time_t original_ = 0;
    pid_t pid_ = -1;
};

TEST_F(CertificateRestartTest, BothRewrittenEndTheProcessWithStatusZero) {
    Start(true);
    // Half a change: a new certificate put in place whole, the key never touched. The window covers a few checks.
    const std::string fresh = root_ + "/fresh-cert.pem";
    ASSERT_TRUE(MakeCertificate(fresh, root_ + "/fresh-key.pem"));
    // Source and target lie under the same root, so the rename replaces the certificate in one
    // step.
    fs::rename(fresh, Cert());
    SetTimes(std::time(nullptr) + 5, true, false);
    // At one check per 1000 ms this spans about three checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_TRUE(Running());
    EXPECT_EQ(Logged("Cert change detected"), 0u);

    // Only the key's write time moves, not its content; that is enough to complete the change.
    SetTimes(std::time(nullptr) + 10, false, true);
    ASSERT_TRUE(Eventually([&] { return Logged("Cert change detected") == 1; }, 20000));
    // The handler's record follows in the other process, not necessarily in the file yet.
    EXPECT_TRUE(Eventually(
        [&] { return Logged("Host certificate or key was changed. Exiting and restarting exporter.") == 1; }, 20000));
    EXPECT_TRUE(Running()) << "it ends 10 seconds after the check";
    EXPECT_EQ(WaitExit(30000), 0);
    EXPECT_EQ(Logged("] completed"), 1u) << "the DFW stop ran first";
}

TEST_F(CertificateRestartTest, WithFlowExportDisabledItRunsOn) {
    Start(false);
    ASSERT_TRUE(MakeCertificate());
    SetTimes(std::time(nullptr) + 5, true, true);
    ASSERT_TRUE(Eventually(
        [&] { return Logged("Host certificate or key was changed. LUMO was not enabled. Ignored.") == 1; }, 20000));
    EXPECT_NE(Logged("level=\"DEBUG\"] Host certificate or key was changed. LUMO was not enabled. Ignored."), 0u);
    EXPECT_TRUE(Running());
    kill(pid_, SIGTERM);
    // Status 0 means that the process handled SIGTERM itself; death by the signal would give 128 +
    // 15 = 143.
    EXPECT_EQ(WaitExit(20000), 0);
}

}  // namespace
