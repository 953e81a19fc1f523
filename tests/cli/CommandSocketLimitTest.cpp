// The command socket served on its own thread as in the daemon, once for the whole program: its bounds on clients
// and on a request, and its waits while the process is out of descriptors. A client waiting to be accepted while no
// descriptor is free must not keep the command-socket thread busy on failing accepts, and is served once
// descriptors are free again.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Eventually.h"
#include "LogCapture.h"
#include "cli/CliSleep.h"
#include "cli/CommandSocketLimits.h"
#include "cli/CommonCliServer.h"
#include "core/ovs/OvsLibrary.h"
extern "C" {
// The sanitizers' count of the bytes allocated and not yet freed; absent without them.
size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
}

namespace pyr::cli::test {
namespace {

constexpr uint64_t kBackOffsWatched = 5;

size_t OpenDescriptors() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

// The voluntary context switches of one thread of this process: each time it slept. Read through a descriptor
// opened once, as none may be free when it is read.
class ThreadSwitches {
public:
    explicit ThreadSwitches(pid_t tid)
        : fd_(open(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ThreadSwitches() {
        if (fd_ >= 0) close(fd_);
    }
    ThreadSwitches(const ThreadSwitches&) = delete;
    ThreadSwitches& operator=(const ThreadSwitches&) = delete;
    bool IsOpen() const { return fd_ >= 0; }
    uint64_t Voluntary() const {
        char text[4096];
        const ssize_t n = pread(fd_, text, sizeof text - 1, 0);
        if (n <= 0) return 0;
        text[n] = '\0';
        const char* field = std::strstr(text, "\nvoluntary_ctxt_switches:");
        return field != nullptr ? std::strtoull(field + std::strlen("\nvoluntary_ctxt_switches:"), nullptr, 10) : 0;
    }

private:
    int fd_;
};

// The descriptors below a lowered limit taken, until Release or the end of the scope: a test that fails half-way
// leaves the process its descriptors, so that the host root can still be removed.
class DescriptorsTaken {
public:
    DescriptorsTaken() {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        struct rlimit lowered = saved_;
        lowered.rlim_cur = OpenDescriptors() + 16;
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
        lowered_ = true;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
        exhausted_ = errno == EMFILE && !taken_.empty();
    }
    ~DescriptorsTaken() { Release(); }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;
    // Whether every descriptor below the lowered limit was taken.
    bool Exhausted() const { return exhausted_; }
    // Frees one descriptor for the caller's next.
    void FreeOne() {
        close(taken_.back());
        taken_.pop_back();
    }
    // True when the limit is back where it was.
    bool Release() {
        for (int fd : taken_) close(fd);
        taken_.clear();
        if (lowered_ && setrlimit(RLIMIT_NOFILE, &saved_) != 0) return false;
        lowered_ = false;
        return true;
    }

private:
    struct rlimit saved_ = {};
    bool lowered_ = false;
    bool exhausted_ = false;
    std::vector<int> taken_;
};

// "list-commands" over a client of the library; true when it was answered.
bool ListCommands(jsonrpc* client) {
    char* result = nullptr;
    char* error = nullptr;
    const bool answered = unixctl_client_transact(client, "list-commands", 0, nullptr, &result, &error) == 0 &&
                          result != nullptr && std::strstr(result, "list-commands") != nullptr;
    free(result);
    free(error);
    return answered;
}

// Reads from `fd` until the text holds `fragment`; false when the peer closes or nothing more comes for 30 s.
bool ReadUntil(int fd, const std::string& fragment, std::string& text) {
    while (text.find(fragment) == std::string::npos) {
        struct pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 30000) != 1) return false;
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        text.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

// The heap in use by the process.
size_t HeapInUse() {
    if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Serves the socket for the rest of the process, as in the daemon.
class ServedSocket : public ::testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/pyr-cli-limit-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        setenv("PYR_HOST_ROOT", root_.c_str(), 1);
        std::filesystem::create_directories(root_ + "/var/run/quorin/exporter");
        SetCliSleepForTest([](unsigned) {});
        pyr::ovs::InitOvsLibrary();
        // Capturing before the thread logs: the sanitizers' first check of a sink's type needs a descriptor,
        // which the thread may log without.
        log_ = new pyr::test::LogCapture();
        pthread_t serving;
        ASSERT_EQ(pthread_create(&serving, nullptr, &ExporterCommonCliThread, nullptr), 0);
        ASSERT_EQ(pthread_setname_np(serving, kServingName), 0);
        pthread_detach(serving);
        path_ = CommonCliServer::GetInstance()->SocketPath();
        ASSERT_TRUE(pyr::test::Eventually([] { return log_->Contains("Exporter common cli server is running."); }));
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    static const std::string& Path() { return path_; }
    // The serving thread's id, found by the name it was given; 0 when there is none.
    static pid_t ServingThread() {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == kServingName) return std::stoi(task.path().filename());
        }
        return 0;
    }
    // What was logged since the last call; kept for the process, as the serving thread logs until it ends.
    static pyr::test::LogCapture& Log() {
        log_->Clear();
        return *log_;
    }

private:
    static constexpr const char* kServingName = "cli-serving";
    std::string root_;
    static inline std::string path_;
    static inline pyr::test::LogCapture* log_ = nullptr;
};
::testing::Environment* const g_served = ::testing::AddGlobalTestEnvironment(new ServedSocket);

sockaddr_un SocketAddress() {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string& path = ServedSocket::Path();
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
    return address;
}

// A client of the socket's own, or -1.
int Connect() {
    const sockaddr_un address = SocketAddress();
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// "list-commands" with the id on a raw client; true when answered without error.
bool Answered(int fd, int id) {
    const std::string request = "{\"method\":\"list-commands\",\"params\":[],\"id\":" + std::to_string(id) + "}";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
    std::string reply;
    return ReadUntil(fd, "\"id\":" + std::to_string(id), reply) && reply.find("\"error\":null") != std::string::npos;
}

// The server has closed its end: after any reply left unread, the client reads the end of the stream, or a reset
// when the server left some of what it was sent unread.
bool PeerClosed(int fd) {
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(CommandSocketLimit, OutOfDescriptorsItWaitsWithoutSpinningAndServesAgainAfterwards) {
    pyr::test::LogCapture& log = ServedSocket::Log();
    jsonrpc* idle = nullptr;
    const std::string& socketPath = ServedSocket::Path();
    ASSERT_TRUE(pyr::test::Eventually([&] { return unixctl_client_create(socketPath.c_str(), &idle) == 0; }));
    ASSERT_TRUE(ListCommands(idle));
    const pid_t servingThread = ServedSocket::ServingThread();
    ASSERT_NE(servingThread, 0);
    const ThreadSwitches switches(servingThread);
    ASSERT_TRUE(switches.IsOpen());

    // Every descriptor below a lowered limit taken, the last by a client that the server has yet to accept.
    const sockaddr_un address = SocketAddress();
    DescriptorsTaken taken;
    ASSERT_TRUE(taken.Exhausted());
    taken.FreeOne();
    const int waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    ASSERT_EQ(connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    // Over the next back-offs the thread wakes only when each has waited its time: every wake-up is a back-off's,
    // and every back-off put the thread to sleep (a spin would return at once, never sleeping).
    const uint64_t sleepsBefore = switches.Voluntary();
    const uint64_t backOffsBefore = CommonCliServer::AcceptBackOffs();
    const uint64_t wakeUpsBefore = CommonCliServer::WakeUpsForTest();
    const bool backedOff = pyr::test::Eventually(
        [&] { return CommonCliServer::AcceptBackOffs() >= backOffsBefore + kBackOffsWatched; }, 30000);
    const uint64_t backOffs = CommonCliServer::AcceptBackOffs() - backOffsBefore;
    const uint64_t wakeUps = CommonCliServer::WakeUpsForTest() - wakeUpsBefore;
    const uint64_t sleeps = switches.Voluntary() - sleepsBefore;
    ASSERT_TRUE(taken.Release());

    ASSERT_TRUE(backedOff);
    // One wake-up may be of the pass under way when the window opened, one of the pass that closed it.
    EXPECT_LE(wakeUps, backOffs + 2) << wakeUps << " wake-ups in " << backOffs << " back-offs";
    // The last back-off counted may not have begun its sleep yet.
    EXPECT_GE(sleeps + 1, backOffs) << sleeps << " sleeps in " << backOffs << " back-offs";
    EXPECT_TRUE(log.Contains("Command socket cannot accept: Too many open files; retrying in 100 ms"));
    EXPECT_LT(log.Count("Command socket cannot accept"), kBackOffsWatched);

    // Descriptors free again: the waiting client is accepted and answered, and so is the idle one.
    EXPECT_TRUE(Answered(waiting, 7));
    EXPECT_TRUE(ListCommands(idle));
    close(waiting);
    jsonrpc_close(idle);
}

// Idle clients past the bound: the daemon holds no more descriptors than the bound, the clients idle the longest
// are closed, the others are still served.
TEST(CommandSocketLimit, OverTheClientBoundTheLongestIdleAreClosed) {
    constexpr size_t kBound = CommandSocketLimits::kMaxClients;
    constexpr size_t kClients = 3 * kBound;
    pyr::test::LogCapture& log = ServedSocket::Log();
    const size_t descriptorsBefore = OpenDescriptors();
    const uint64_t closedBefore = CommandSocketLimits::IdleClientsClosed();
    std::vector<int> clients;
    for (size_t i = 0; i < kClients; ++i) {
        clients.push_back(Connect());
        ASSERT_GE(clients.back(), 0) << i;
    }
    // The newest is answered once every client before it was accepted.
    ASSERT_TRUE(Answered(clients.back(), 1));

    EXPECT_LE(OpenDescriptors() - descriptorsBefore - clients.size(), kBound);
    auto closedCount = [&] {
        size_t closed = 0;
        for (int fd : clients) closed += PeerClosed(fd) ? 1 : 0;
        return closed;
    };
    EXPECT_TRUE(pyr::test::Eventually([&] { return closedCount() == kClients - kBound; })) << closedCount();
    std::vector<bool> closed;
    for (int fd : clients) closed.push_back(PeerClosed(fd));
    std::vector<bool> oldestClosed(kClients, false);
    std::fill(oldestClosed.begin(), oldestClosed.begin() + (kClients - kBound), true);
    EXPECT_EQ(closed, oldestClosed);
    EXPECT_TRUE(Answered(clients[kClients - kBound], 2));
    EXPECT_GE(CommandSocketLimits::IdleClientsClosed() - closedBefore, kClients - kBound);
    EXPECT_EQ(log.Count("Command socket has 64 clients: closing the longest idle"), 1u);
    for (int fd : clients) close(fd);
}

// A request that never ends: refused past the bound with an error, its connection closed, and what the daemon
// buffered of it freed; the daemon's heap never holds much more than the bound, and others are still served.
TEST(CommandSocketLimit, AnOverLongRequestIsRefusedAndItsConnectionClosed) {
    constexpr size_t kBound = CommandSocketLimits::kMaxRequestBytes;
    constexpr size_t kSent = 32 * kBound;
    pyr::test::LogCapture& log = ServedSocket::Log();
    const int client = Connect();
    ASSERT_GE(client, 0);
    ASSERT_TRUE(Answered(client, 1));
    const size_t descriptorsBefore = OpenDescriptors();
    const size_t heapBefore = HeapInUse();
    auto heapGrowth = [&] {
        const size_t now = HeapInUse();
        return now > heapBefore ? now - heapBefore : 0;
    };

    // An argument that never ends.
    const std::string start = "{\"method\":\"set/loglevel\",\"params\":[\"";
    ASSERT_EQ(write(client, start.data(), start.size()), static_cast<ssize_t>(start.size()));
    const std::string chunk(65536, 'a');
    size_t written = 0;
    size_t peakGrowth = 0;
    int failure = 0;
    while (written < kSent) {
        struct pollfd ready = {client, POLLOUT, 0};
        ASSERT_EQ(poll(&ready, 1, 30000), 1) << "after " << written << " bytes";
        const ssize_t n = send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) continue;
        if (n < 0) {
            failure = errno;
            break;
        }
        written += static_cast<size_t>(n);
        peakGrowth = std::max(peakGrowth, heapGrowth());
    }
    EXPECT_TRUE(failure == EPIPE || failure == ECONNRESET) << std::strerror(failure) << " after " << written;
    // What the server read, and no more than the socket holds besides.
    int sendBuffer = 0;
    socklen_t length = sizeof sendBuffer;
    ASSERT_EQ(getsockopt(client, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length), 0);
    EXPECT_LT(written, kBound + 2 * static_cast<size_t>(sendBuffer) + chunk.size());
    EXPECT_LT(peakGrowth, 4 * kBound);
    std::string reply;
    EXPECT_TRUE(ReadUntil(client, "}", reply));
    EXPECT_NE(reply.find("\"error\":\"request over 1048576 bytes: connection closed\""), std::string::npos) << reply;
    EXPECT_TRUE(PeerClosed(client));
    EXPECT_TRUE(pyr::test::Eventually([&] { return heapGrowth() < kBound; })) << heapGrowth();
    EXPECT_TRUE(pyr::test::Eventually([&] { return OpenDescriptors() < descriptorsBefore; }));
    EXPECT_EQ(log.Count("Command socket request over 1048576 bytes: closing its connection"), 1u);
    close(client);

    const int next = Connect();
    EXPECT_TRUE(Answered(next, 2));
    close(next);
}

}  // namespace
}  // namespace pyr::cli::test
