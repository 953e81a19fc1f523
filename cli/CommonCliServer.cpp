#include "cli/CommonCliServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>

#include "cli/CliSleep.h"
#include "cli/CommandSocketLimits.h"
#include "core/HostPath.h"
#include "core/Logger.h"
#include "core/RecordRateLimit.h"
#include "core/ovs/OvsLibrary.h"

namespace pyr::cli {
namespace {

constexpr unsigned kCreateRetrySeconds = 10;
constexpr unsigned kServePauseSeconds = 5;
// Out of descriptors, the library's accepts fail and leave the connection pending, so the listening socket stays
// ready and a wait on it would end at once, pass after pass: the thread waits this long instead.
constexpr int kAcceptBackOffMs = 100;

pyr::RecordRateLimit g_backOffRecords(std::chrono::seconds(10));
std::atomic<uint64_t> g_acceptBackOffs{0};
std::atomic<uint64_t> g_wakeUps{0};

CommonCliServer* g_instance = nullptr;
boost::mutex g_mutex;  // the instance's creation and `running`
std::string g_socketPath;

// The error that keeps a new descriptor from being made now (so an accept would fail), or 0.
int DescriptorShortage() {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        ::close(probe);
        return 0;
    }
    const int error = errno;
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ? error : 0;
}

// Waits out a shortage of descriptors, counted and recorded at a limited rate; the connections already accepted
// are served again after the wait.
void BackOff(int error) {
    g_acceptBackOffs.fetch_add(1);
    WriteRateLimited(g_backOffRecords, [&](unsigned long long more) {
        PYR_LOG(3)
            .subcomp("agg-service")
            .put("Command socket cannot accept: %s; retrying in %d ms (%llu more since the last record)",
                 std::strerror(error), kAcceptBackOffMs, more);
    });
    poll_timer_wait(kAcceptBackOffMs);
    poll_block();
    g_wakeUps.fetch_add(1);
}

}  // namespace

uint64_t CommonCliServer::AcceptBackOffs() { return g_acceptBackOffs.load(); }

uint64_t CommonCliServer::WakeUpsForTest() { return g_wakeUps.load(); }

CommonCliServer::CommonCliServer() { g_socketPath = HostPath(kSocketPath); }

CommonCliServer* CommonCliServer::GetInstance() {
    boost::lock_guard<boost::mutex> lock(g_mutex);
    if (g_instance == nullptr) {
        g_instance = new (std::nothrow) CommonCliServer();
        if (g_instance == nullptr) {
            PYR_LOG(3).subcomp("agg-service").put("Out of memory\n");
        }
    }
    return g_instance;
}

std::string CommonCliServer::SocketPath() const {
    boost::lock_guard<boost::mutex> lock(g_mutex);
    return g_socketPath;
}

void CommonCliServer::Run() {
    PYR_LOG(4).subcomp("agg-service").put("Start running cli server");
    Serve();
}

void CommonCliServer::Serve() {
    const std::string path = SocketPath();
    // The server's client and request bounds live outside this loop: the library owns its accepts and reads, so
    // CommandSocketLimits wraps the library's stream calls at link time (cli/CMakeLists.txt) and bounds every
    // stream accepted on the listener named here. Every program that links pyr_cli carries the wrappers; they act
    // on this listener only.
    CommandSocketLimits::Watch("punix:" + path);
    for (;;) {
        int error = unixctl_server_create(path.c_str(), &server_);
        if (error == 0) break;
        PYR_LOG(3)
            .subcomp("agg-service")
            .put("Cannot create exporter unixctl server:%s.Retrying", std::strerror(error));
        CliSleep(kCreateRetrySeconds);
    }
    if (chmod(path.c_str(), 0660) != 0) {
        int error = errno;
        PYR_LOG(3)
            .subcomp("agg-service")
            .put("Cannot change the permission of CLI socket %s: %s", path.c_str(), std::strerror(error));
    }
    {
        boost::lock_guard<boost::mutex> lock(g_mutex);
        running = true;
    }
    CliSleep(kServePauseSeconds);
    PYR_LOG(4).subcomp("agg-service").put("Exporter common cli server is running.");
    for (;;) ServePass();
}

void CommonCliServer::ServePass() {
    try {
        unixctl_server_run(server_);
        bool serving;
        {
            boost::lock_guard<boost::mutex> lock(g_mutex);
            serving = running;
        }
        if (!serving) {
            return;
        }
        if (int shortage = DescriptorShortage()) {
            BackOff(shortage);
            return;
        }
        unixctl_server_wait(server_);
        poll_block();
        g_wakeUps.fetch_add(1);
    } catch (const std::exception& e) {
        PYR_LOG(2).subcomp("agg-service").tag("errorCode:QENERR_INTERNAL_ERROR").put("Exception: %s\n.", e.what());
    } catch (...) {
        PYR_LOG(2)
            .subcomp("agg-service")
            .tag("errorCode:QENERR_INTERNAL_ERROR")
            .put("Unknown exception while trying to start common CLI server.\n");
    }
}

void* ExporterCommonCliThread(void*) {
    CommonCliServer* server = CommonCliServer::GetInstance();
    if (server != nullptr) server->Run();
    return nullptr;
}

}  // namespace pyr::cli
