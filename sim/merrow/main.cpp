// pyr-merrow-sim: the host configuration agent of a sample host. It serves the commands that the host's
// "merrowAgent" object lists on the agent's unixctl control socket, "/var/run/quorin/pyr-merrow/merrow-cli"
// below PYR_HOST_ROOT, until SIGTERM or SIGINT (which remove the socket).
//
//   pyr-merrow-sim [--host FILE] [--socket PATH]
//
// FILE defaults to the sample host's "/etc/pyr-sim/host.json" below PYR_HOST_ROOT. Once the socket listens the
// agent prints "listening on PATH" on standard output.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/HostPath.h"
#include "sim/merrow/MerrowAgentConfig.h"

extern "C" {
#include "config.h"
#include "lib/fatal-signal.h"
#include "lib/unixctl.h"
#include "openvswitch/poll-loop.h"
}

namespace {

using pyr::sim::MerrowCommand;

// Requests the agent is told never to answer; they stay open until it ends.
std::vector<struct unixctl_conn*> held;

void Serve(struct unixctl_conn* conn, int argc, const char* argv[], void* aux) {
    const auto* command = static_cast<const MerrowCommand*>(aux);
    switch (command->answer) {
        case MerrowCommand::kResult:
            unixctl_command_reply(conn, command->reply.c_str());
            break;
        case MerrowCommand::kError:
            unixctl_command_reply_error(conn, command->reply.c_str());
            break;
        case MerrowCommand::kEmpty:
            unixctl_command_reply(conn, "");
            break;
        case MerrowCommand::kNone:
            held.push_back(conn);
            std::printf("holding %s\n", argv[0]);
            std::fflush(stdout);
            break;
        case MerrowCommand::kArguments: {
            std::string text = std::to_string(argc - 1) + " arguments:";
            for (int i = 1; i < argc; ++i) {
                text += std::string(" ") + argv[i];
            }
            unixctl_command_reply(conn, text.c_str());
            break;
        }
    }
}

int Usage() {
    std::fprintf(stderr, "usage: pyr-merrow-sim [--host FILE] [--socket PATH]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string hostFile = pyr::HostPath("/etc/pyr-sim/host.json");
    std::string socketPath = pyr::HostPath("/var/run/quorin/pyr-merrow/merrow-cli");
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc) {
            return Usage();
        }
        if (option == "--host") {
            hostFile = argv[++i];
        } else if (option == "--socket") {
            socketPath = argv[++i];
        } else {
            return Usage();
        }
    }
    std::ifstream in(hostFile);
    if (!in) {
        std::fprintf(stderr, "pyr-merrow-sim: cannot read %s\n", hostFile.c_str());
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static pyr::sim::MerrowAgentConfig config;
    std::string error;
    if (!pyr::sim::ParseMerrowAgentConfig(text, config, error)) {
        std::fprintf(stderr, "pyr-merrow-sim: %s: %s\n", hostFile.c_str(), error.c_str());
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(socketPath).parent_path(), ec);
    fatal_signal_init();
    // A client that gave up before its answer must not end the agent when the answer is written.
    fatal_ignore_sigpipe();
    for (auto& [name, command] : config.commands) {
        unixctl_command_register(name.c_str(), "", 0, 64, Serve, &command);
    }
    struct unixctl_server* server = nullptr;
    if (int failure = unixctl_server_create(socketPath.c_str(), &server)) {
        std::fprintf(stderr, "pyr-merrow-sim: cannot listen on %s: %s\n", socketPath.c_str(), std::strerror(failure));
        return 1;
    }
    std::printf("listening on %s\n", socketPath.c_str());
    std::fflush(stdout);
    for (;;) {
        unixctl_server_run(server);
        unixctl_server_wait(server);
        // Ends the process on SIGTERM or SIGINT, after removing the socket.
        poll_block();
    }
}
