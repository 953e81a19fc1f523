#include "cli/CommonCliServer.h"

#include <sys/stat.h>

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include "cli/CliSleep.h"
#include "cli/OvsLibrary.h"
#include "core/HostPath.h"
#include "core/Logger.h"

namespace pyr::cli {
namespace {

constexpr unsigned kCreateRetrySeconds = 10;
constexpr unsigned kServePauseSeconds = 5;

CommonCliServer* g_instance = nullptr;
boost::mutex g_mutex;  // the instance's creation and `running`
std::string g_socketPath;

}  // namespace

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
        if (serving) {
            unixctl_server_wait(server_);
            poll_block();
        }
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
