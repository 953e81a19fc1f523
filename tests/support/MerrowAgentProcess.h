#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

namespace pyr::test {

// The simulated host configuration agent (sim/merrow) as a child process serving the "merrowAgent" object of
// `hostJson` on its socket below the host root `root`. Ready once Started(); its later lines ("holding ...")
// come from WaitForLine.
class MerrowAgentProcess {
public:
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
        lines_ = fdopen(out[0], "r");
        started_ = WaitForLine("listening on ");
    }
    ~MerrowAgentProcess() {
        Stop();
        if (lines_ != nullptr) {
            std::fclose(lines_);
        }
    }
    MerrowAgentProcess(const MerrowAgentProcess&) = delete;
    MerrowAgentProcess& operator=(const MerrowAgentProcess&) = delete;

    bool Started() const { return started_; }
    const std::string& Socket() const { return socket_; }

    // Reads the agent's output up to a line that begins with `prefix`; false when the agent ended first.
    bool WaitForLine(const std::string& prefix) {
        char line[512];
        while (lines_ != nullptr) {
            errno = 0;
            if (std::fgets(line, sizeof line, lines_) == nullptr) {
                if (errno == EINTR) {
                    clearerr(lines_);
                    continue;
                }
                return false;
            }
            if (std::string(line).compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        return false;
    }

    // Sends the agent a signal (SIGSTOP stalls it, SIGCONT resumes it); false when it has ended.
    bool Signal(int signo) { return pid_ > 0 && kill(pid_, signo) == 0; }

    // Ends the agent (SIGTERM, which removes its socket) and reaps it.
    void Stop() {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, SIGTERM);
        // A stalled agent takes the SIGTERM once it runs again.
        kill(pid_, SIGCONT);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    FILE* lines_ = nullptr;
    bool started_ = false;
    std::string socket_;
};

}  // namespace pyr::test
