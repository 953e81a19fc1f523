// The client against a server process that stops (SIGSTOP) or runs out of descriptors.

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "ChildWait.h"
#include "KeelDbFixture.h"

namespace pyr::keeldb::test {
namespace {

// pyr-keeldb-server in a child process on a free loopback port, with a descriptor limit when asked.
class ServerProcess {
public:
    static constexpr int kWaitMs = 10000;

    explicit ServerProcess(rlim_t maxFiles = 0) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            if (maxFiles > 0) {
                rlimit limit{maxFiles, maxFiles};
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            execl(PYR_KEELDB_SERVER_BINARY, PYR_KEELDB_SERVER_BINARY, "--listen", "tcp://127.0.0.1:0",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        pyr::test::ChildLines lines(out[0]);
        std::string line;
        const std::string prefix = "listening on tcp://127.0.0.1:";
        if (lines.Next(&line, kWaitMs) && line.compare(0, prefix.size(), prefix) == 0) {
            port_ = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
        }
    }
    ~ServerProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        if (!pyr::test::WaitForChild(pid_, nullptr, kWaitMs)) {
            ADD_FAILURE() << "the configuration-database server did not end within " << kWaitMs << " ms of SIGTERM";
        }
    }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

    size_t OpenDescriptors() const {
        size_t count = 0;
        if (DIR* dir = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str())) {
            while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
            closedir(dir);
        }
        return count;
    }
    // Whether every thread of the process has stopped (a SIGSTOP takes effect on each thread on its own).
    bool Stopped() const {
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (!dir) return false;
        bool all = true;
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            size_t close = text.rfind(')');
            all = all && close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
        }
        closedir(dir);
        return all;
    }
    // User and system time the process used so far, in clock ticks.
    long CpuTicks() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) {
                stime = std::stol(field);
                break;
            }
        }
        return utime + stime;
    }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

class KeelDbStalledServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousExit_ = SetExitFunction(&ExitRecorder::Record);
        clock_ = std::make_shared<ManualClock>();
        AsioPyrProvider::Options options;
        options.manualClock = clock_;  // the client's reconnect schedule; keepalive runs on real time
        options.keepaliveIntervalMs = 100;
        options.keepaliveMaxUnanswered = 3;
        provider_ = std::make_unique<AsioPyrProvider>(options, "keeldb-stalled");
        provider_->RunAsync(1);
    }
    void TearDown() override {
        boost::weak_ptr<KeelDbClient> gone = client_;
        client_.reset();
        Eventually([&gone] { return gone.expired(); });
        provider_->StopAndWait(true);
        provider_.reset();
        SetExitFunction(previousExit_);
    }
    void MakeClient(const ServerProcess& server) {
        client_ = boost::make_shared<KeelDbClient>("stats-exporter", net::Endpoint(server.endpoint()), *provider_,
                                                   nullptr, true, true, false);
    }
    // Moves the manual clock past the client's 5 s retries until it is connected.
    bool ConnectWithClock() {
        for (int i = 0; i < 40; ++i) {
            if (Eventually([this] { return client_->GetState() == KeelDbClient::CONNECTED; }, 250)) return true;
            clock_->Advance(std::chrono::seconds(5));
        }
        return false;
    }

    std::shared_ptr<ManualClock> clock_;
    std::unique_ptr<AsioPyrProvider> provider_;
    boost::shared_ptr<KeelDbClient> client_;
    ExitFunction previousExit_ = nullptr;
};

// A stopped server still has its socket accepted and acknowledged by the kernel: only the missing ping answers
// show that it is gone. The write made meanwhile is sent again once the server runs and is reached again.
TEST_F(KeelDbStalledServerTest, AStoppedServerIsDetectedByKeepaliveAndNoWriteIsLost) {
    ServerProcess server;
    ASSERT_NE(server.port(), 0);
    MakeClient(server);
    ModuleRecorder module;
    ASSERT_TRUE(client_->RegisterMonitorCallback(1, module.Update(), module.Barrier(), 1));
    ASSERT_TRUE(client_->ConfigureMonitor({Statement(kdb::CCP_SESSION)}, {}, 1, 1));
    client_->StartAsync();
    ASSERT_TRUE(ConnectWithClock());

    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    ASSERT_TRUE(Eventually([&server] { return server.Stopped(); }));
    std::atomic<int> done{0};
    client_->Modify({Put(kdb::CCP_SESSION, "while-stopped", "1")}, [&done]() { ++done; });
    // Four silent intervals of 100 ms close the connection; the limit here only stops a broken runtime's wait.
    EXPECT_TRUE(Eventually([this] { return client_->GetState() != KeelDbClient::CONNECTED; }, 20000));
    EXPECT_EQ(done, 0);

    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    ASSERT_TRUE(ConnectWithClock());
    ASSERT_TRUE(Eventually([&done] { return done == 1; }, 10000));
    ASSERT_TRUE(Eventually(
        [&module] {
            std::vector<std::string> events = module.Events();
            return std::count(events.begin(), events.end(), "u:while-stopped") >= 1;
        },
        10000));
    EXPECT_EQ(client_->PendingRequestGauge(), 0u);
}

// With every descriptor taken, the server waits between accepts instead of spinning, and serves again once
// descriptors are free.
TEST_F(KeelDbStalledServerTest, AServerOutOfDescriptorsIdlesAndServesAgainLater) {
    constexpr rlim_t kFiles = 48;
    ServerProcess server(kFiles);
    ASSERT_NE(server.port(), 0);
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> peers;
    const boost::asio::ip::tcp::endpoint address(boost::asio::ip::make_address("127.0.0.1"), server.port());
    {
        // One malformed frame first: the server's record of it is made while descriptors are free. The sanitizers
        // need a descriptor the first time they check a type, and a sanitized server would otherwise fail its
        // first record once descriptors are exhausted.
        boost::asio::ip::tcp::socket garbage(io);
        garbage.connect(address);
        boost::asio::write(garbage, boost::asio::buffer(std::string("\x00\x00\x00\x05\xff\xff\xff\xff\xff", 9)));
        char buffer[64];
        boost::system::error_code error;
        while (!error) garbage.read_some(boost::asio::buffer(buffer), error);
    }
    for (rlim_t i = 0; i < 2 * kFiles; ++i) {
        peers.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
        peers.back()->connect(address);  // the kernel completes it; the server may not get to accept it
    }
    ASSERT_TRUE(Eventually([&server] { return server.OpenDescriptors() >= kFiles; }, 10000));

    // A server that retried at once would use about one core for the whole second.
    const long before = server.CpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long used = server.CpuTicks() - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << used << " ticks in one second";

    peers.clear();
    ASSERT_TRUE(Eventually([&server] { return server.OpenDescriptors() < kFiles / 2; }, 10000));
    MakeClient(server);
    client_->StartAsync();
    EXPECT_TRUE(ConnectWithClock());
}

}  // namespace
}  // namespace pyr::keeldb::test
