// The host configuration agent's answer as a peer could send it: a unixctl peer on a real socket reads the
// client's request and answers with the input, "%ID%" standing for the request's id, then closes. The client
// either hands back a result or fails leaving the reply as it was.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "fuzz/support/Check.h"
#include "fuzz/support/HostRoot.h"
#include "verticals/logical/LogicalExporterUtil.h"

namespace {

int Listen(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) {
        std::abort();
    }
    path.copy(address.sun_path, path.size());
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        std::abort();
    }
    return fd;
}

// The request's text up to its closing brace (the command has no arguments, so no brace within a string).
std::string ReadRequest(int fd) {
    std::string text;
    int depth = 0;
    char buffer[512];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        for (ssize_t i = 0; i < n; ++i) {
            text.push_back(buffer[i]);
            depth += buffer[i] == '{' ? 1 : buffer[i] == '}' ? -1 : 0;
            if (depth == 0 && buffer[i] == '}') {
                return text;
            }
        }
    }
}

void Answer(int listener, const std::string& input) {
    // Bounded, so that a client that never connects cannot hold the run.
    pollfd ready{listener, POLLIN, 0};
    int polled;
    while ((polled = poll(&ready, 1, 10000)) < 0 && errno == EINTR) {
    }
    if (polled <= 0) {
        return;
    }
    int fd;
    while ((fd = accept(listener, nullptr, nullptr)) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        return;
    }
    std::string request = ReadRequest(fd);
    size_t at = request.find("\"id\":");
    std::string id = at == std::string::npos ? "0" : request.substr(at + 5, request.find_first_of(",}", at) - at - 5);
    std::string reply = input;
    for (size_t p = reply.find("%ID%"); p != std::string::npos; p = reply.find("%ID%", p + id.size())) {
        reply.replace(p, 4, id);
    }
    for (size_t sent = 0; sent < reply.size();) {
        ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = pyr::fuzz::HostRoot() + "/merrow.sock";
    static const int listener = Listen(path);
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::thread peer(Answer, listener, input);
    const char* argv[] = {"merrow/lport/status"};
    std::string reply = "before";
    bool answered = UnixctlTransact(path, argv, 1, &reply);
    peer.join();
    PYR_FUZZ_CHECK(answered || reply == "before");
    PYR_FUZZ_CHECK(!answered || reply.size() <= size);
    return 0;
}
