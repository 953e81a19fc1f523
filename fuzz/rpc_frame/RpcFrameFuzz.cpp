// The bytes a peer sends on an RPC connection (length prefixes, frames, channels, calls of every kind, routing
// ids), over a real loopback connection to a server of the configuration-database services. The server must
// survive every input and close the connection once the peer's bytes end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sim/keeldb/KeelDbServer.h"

namespace {

uint16_t ServerPort() {
    // Never destroyed: its provider threads serve every input until the process ends.
    static pyr::sim::KeelDbServer* server = [] {
        auto* started = new pyr::sim::KeelDbServer();
        if (!started->Start()) {
            std::fprintf(stderr, "rpc_frame: the server does not start\n");
            std::abort();
        }
        return started;
    }();
    return server->Port();
}

bool AwaitConnected(int fd) {
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&waiting, 1, -1);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return false;
    }
    errno = error;
    return error == 0;
}

int Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0) {
        std::perror("rpc_frame: socket");
        std::abort();
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The fuzzer's timers interrupt a connect, which then completes in the background: wait for its result.
        if (errno != EINTR || !AwaitConnected(fd)) {
            std::perror("rpc_frame: connect");
            std::abort();
        }
    }
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = Connect(ServerPort());
    // The server may close early (a malformed frame ends the connection): then the rest is not sent.
    for (size_t sent = 0; sent < size;) {
        ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Its answers are read until it closes; a server that keeps a connection whose peer has gone hangs the input,
    // which the fuzzer reports as a time-out.
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
    }
    ::close(fd);
    return 0;
}
