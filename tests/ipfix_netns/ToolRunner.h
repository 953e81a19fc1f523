#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/ipfix/IpfixTestHost.h"

extern char** environ;

namespace pyr::test {

// The collectors' tools run as children of a test, and the kernel's view of their UDP sockets.

template <class Pred>
inline bool Eventually(Pred pred, int timeoutMs = 20000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// A tool run as a child, its standard output and error in files.
class Tool {
public:
    Tool(const std::vector<std::string>& args, const std::string& out, const std::string& err) : err_(err) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Tool() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Started() const { return pid_ > 0; }
    void Signal(int sig) { kill(pid_, sig); }
    // Waits for the tool to end; its exit status, or -1 when it did not end in time.
    int Wait(int timeoutMs = 20000) {
        int status = 0;
        bool done = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
        if (!done) return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string Errors() const { return ReadFile(err_); }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string err_;
};

// A tool run to its end; its standard output.
inline std::string RunTool(const std::vector<std::string>& args, const std::string& root) {
    Tool tool(args, root + "/run.out", root + "/run.err");
    EXPECT_TRUE(tool.Started()) << args[0];
    EXPECT_EQ(tool.Wait(), 0) << args[0] << ": " << tool.Errors();
    return ReadFile(root + "/run.out");
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The kernel's line of the UDP socket bound to `port`, empty while there is none.
inline std::string UdpSocketLine(uint16_t port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    for (const auto& line : Lines(ReadFile("/proc/net/udp"))) {
        size_t at = line.find(hex);
        if (at != std::string::npos && at < 20) return line;
    }
    return std::string();
}

// Whether the socket bound to `port` has read every datagram that reached it (rx_queue 0).
inline bool UdpQueueDrained(uint16_t port) {
    std::istringstream fields(UdpSocketLine(port));
    std::string sl, local, remote, state, queues;
    fields >> sl >> local >> remote >> state >> queues;
    return queues.size() == 17 && queues.substr(9) == "00000000";
}

inline std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.push_back("");
    return parts;
}

}  // namespace pyr::test
