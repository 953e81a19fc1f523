#include "verticals/logical/LogicalExporterUtil.h"

#include <cstdlib>
#include <mutex>

#include "core/HostPath.h"

extern "C" {
#include "config.h"
#include "lib/jsonrpc.h"
#include "lib/unixctl.h"
}

bool UnixctlTransact(const std::string& socketPath, const char* const* argv, int count, std::string* reply) {
    if (argv == nullptr || count < 1 || argv[0] == nullptr || reply == nullptr) {
        return false;
    }
    // The library initialises its own state lazily on first use, without telling the sanitizers or guarding a
    // first use from two threads at once; agent calls are rare, so they go one at a time.
    static std::mutex libraryMutex;
    std::lock_guard<std::mutex> lock(libraryMutex);
    struct jsonrpc* client = nullptr;
    if (unixctl_client_create(socketPath.c_str(), &client) != 0) {
        return false;
    }
    char* result = nullptr;
    char* error = nullptr;
    // The library takes the arguments as char* and does not change them.
    char** arguments = count > 1 ? const_cast<char**>(argv + 1) : nullptr;
    int status = unixctl_client_transact(client, argv[0], count - 1, arguments, &result, &error);
    jsonrpc_close(client);
    if (status != 0) {
        free(result);
        free(error);
        return false;
    }
    if (error != nullptr) {
        free(error);
        free(result);
        return false;
    }
    if (result == nullptr) {
        return false;
    }
    reply->assign(result);
    free(result);
    return true;
}

bool LogicalExporterUtil::RunMerrowCommand(const char* const* argv, int count, std::string* reply) {
    return UnixctlTransact(pyr::HostPath(kMerrowSocket), argv, count, reply);
}
