#pragma once

#include <cstdint>
#include <string>

extern "C" {
struct unixctl_server;
}

namespace pyr::cli {

// The operator command socket: creates the control socket, opens it to owner and group and serves it on the
// command-socket thread for the life of the process. The handlers are those CliServer registered. Its bounds on
// clients and requests are CommandSocketLimits, wrapped around the library's stream calls at link time.
class CommonCliServer {
public:
    static constexpr const char* kSocketPath = "/var/run/quorin/exporter/common-exporter-cli";

    virtual ~CommonCliServer() = default;
    CommonCliServer(const CommonCliServer&) = delete;
    CommonCliServer& operator=(const CommonCliServer&) = delete;

    // Created on first use (any thread); null when it cannot be allocated.
    static CommonCliServer* GetInstance();
    void Run();
    // Does not return while the process runs.
    void Serve();

    // The socket's path below the host root.
    std::string SocketPath() const;
    // The waits serving took because descriptors had run out.
    static uint64_t AcceptBackOffs();
    // The serving thread's returns from its waits, back-offs included.
    static uint64_t WakeUpsForTest();

private:
    CommonCliServer();

    // One pass: accept, read, run handlers and reply, then wait for the socket's descriptors, or, when no new
    // descriptor can be had, a while. Exceptions that escape it are logged and serving goes on.
    void ServePass();

    unixctl_server* server_ = nullptr;
    bool running = false;  // guarded by the module mutex
};

// Body of the detached command-socket thread, started once the command table is registered.
void* ExporterCommonCliThread(void* unused);

}  // namespace pyr::cli
