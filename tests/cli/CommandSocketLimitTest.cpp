// The command socket at the process's descriptor limit, served on its own thread as in the daemon: a client
// waiting to be accepted while no descriptor is free must not keep the command-socket thread busy on failing
// accepts, and is served once descriptors are free again.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Eventually.h"
#include "LogCapture.h"
#include "cli/CliSleep.h"
#include "cli/CommonCliServer.h"
#include "cli/OvsLibrary.h"
extern "C" {
#include "lib/jsonrpc.h"
}

namespace pyr::cli::test {
namespace {

constexpr uint64_t kBackOffsWatched = 5;

int64_t Nanoseconds(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

size_t OpenDescriptors() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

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

TEST(CommandSocketLimit, OutOfDescriptorsItWaitsWithoutSpinningAndServesAgainAfterwards) {
    char pattern[] = "/tmp/pyr-cli-limit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    setenv("PYR_HOST_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/var/run/quorin/exporter");
    SetCliSleepForTest([](unsigned) {});
    InitOvsLibrary();
    pyr::test::LogCapture log;

    // Serves for the rest of the process, as in the daemon.
    pthread_t serving;
    ASSERT_EQ(pthread_create(&serving, nullptr, &ExporterCommonCliThread, nullptr), 0);
    clockid_t servingClock;
    ASSERT_EQ(pthread_getcpuclockid(serving, &servingClock), 0);
    const std::string socketPath = CommonCliServer::GetInstance()->SocketPath();
    jsonrpc* idle = nullptr;
    ASSERT_TRUE(pyr::test::Eventually([&] { return unixctl_client_create(socketPath.c_str(), &idle) == 0; }));
    ASSERT_TRUE(ListCommands(idle));

    // Every descriptor below a lowered limit taken, the last by a client that the server has yet to accept.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit lowered = saved;
    lowered.rlim_cur = OpenDescriptors() + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ASSERT_FALSE(taken.empty());
    close(taken.back());
    taken.pop_back();
    const int waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    ASSERT_EQ(connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    // Over the next back-offs the thread sleeps: its CPU time is a small part of the time they take.
    const uint64_t before = CommonCliServer::AcceptBackOffs();
    const int64_t cpuBefore = Nanoseconds(servingClock);
    const int64_t wallBefore = Nanoseconds(CLOCK_MONOTONIC);
    const bool backedOff =
        pyr::test::Eventually([&] { return CommonCliServer::AcceptBackOffs() >= before + kBackOffsWatched; }, 30000);
    const int64_t cpuUsed = Nanoseconds(servingClock) - cpuBefore;
    const int64_t wallTaken = Nanoseconds(CLOCK_MONOTONIC) - wallBefore;
    for (int fd : taken) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_TRUE(backedOff);
    EXPECT_LT(cpuUsed * 10, wallTaken) << "CPU " << cpuUsed << " ns in " << wallTaken << " ns";
    EXPECT_TRUE(log.Contains("Command socket cannot accept: Too many open files; retrying in 100 ms"));
    EXPECT_LT(log.Count("Command socket cannot accept"), kBackOffsWatched);

    // Descriptors free again: the waiting client is accepted and answered, and so is the idle one.
    const std::string request = "{\"method\":\"list-commands\",\"params\":[],\"id\":7}";
    ASSERT_EQ(write(waiting, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string reply;
    EXPECT_TRUE(ReadUntil(waiting, "\"id\":7", reply)) << reply;
    EXPECT_NE(reply.find("\"error\":null"), std::string::npos) << reply;
    EXPECT_TRUE(ListCommands(idle));
    close(waiting);
    jsonrpc_close(idle);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace pyr::cli::test
