#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "ChildWait.h"

namespace pyr::test {

// The simulated host configuration agent (sim/merrow) as a child process serving the "merrowAgent" object of
// `hostJson` on its socket below the host root `root`. Ready once Started(); its later lines ("holding ...")
// come from WaitForLine. Every wait on it is bounded.
class MerrowAgentProcess {
public:
    static constexpr int kWaitMs = 10000;

    MerrowAgentProcess(const std::string& binary, const std::string& root, const std::string& hostJson) {
        const std::string hostFile = root + "/merrow-host.json";
        std::ofstream(hostFile) << hostJson;
        socket_ = root + "/var/run/quorin/pyr-merrow/merrow-cli";
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl(binary.c_str(), binary.c_str(), "--host", hostFile.c_str(), "--socket", socket_.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        lines_ = std::make_unique<ChildLines>(out[0]);
        started_ = WaitForLine("listening on ");
    }
    ~MerrowAgentProcess() { Stop(); }
    MerrowAgentProcess(const MerrowAgentProcess&) = delete;
    MerrowAgentProcess& operator=(const MerrowAgentProcess&) = delete;

    bool Started() const { return started_; }
    const std::string& Socket() const { return socket_; }

    // Reads the agent's output up to a line that begins with `prefix`; false when the agent ended first or the
    // line did not come within the bound.
    bool WaitForLine(const std::string& prefix, int timeoutMs = kWaitMs) {
        return lines_ != nullptr && lines_->NextBeginningWith(prefix, timeoutMs);
    }

    // Sends the agent a signal (SIGSTOP stalls it, SIGCONT resumes it); false when it has ended.
    bool Signal(int signo) { return pid_ > 0 && kill(pid_, signo) == 0; }

    // Ends the agent (SIGTERM, which removes its socket) and reaps it; one that has not ended within the bound is
    // killed, and the test fails.
    void Stop() {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, SIGTERM);
        // A stalled agent takes the SIGTERM once it runs again.
        kill(pid_, SIGCONT);
        if (!WaitForChild(pid_, nullptr, kWaitMs)) {
            ADD_FAILURE() << "the host configuration agent did not end within " << kWaitMs << " ms of SIGTERM";
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::unique_ptr<ChildLines> lines_;
    bool started_ = false;
    std::string socket_;
};

}  // namespace pyr::test
