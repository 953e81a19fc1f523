#include "verticals/logical/LogicalExporterUtil.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "aggsvc/AggSvcLog.h"
#include "core/HostPath.h"
#include "core/RecordRateLimit.h"
#include "core/ovs/OvsLibrary.h"

namespace {

// A stalled agent is asked on every pull; one record per interval says so.
pyr::RecordRateLimit& TimeoutRecords() {
    static auto* limit = new pyr::RecordRateLimit(std::chrono::seconds(10));
    return *limit;
}

// Waits, without the mutex, for what the calling thread has registered with the poll loop or the deadline.
void WaitUnlocked(std::unique_lock<std::mutex>& lock, long long deadline) {
    poll_timer_wait_until(deadline);
    lock.unlock();
    poll_block();
    lock.lock();
}

void RecordTimeout(const std::string& socketPath, const char* command, int timeoutMs) {
    pyr::WriteRateLimited(TimeoutRecords(), [&](unsigned long long more) {
        AGG_LOG(aggsvc_log::kError)
            .put(
                "[LogicalExporterUtil][%s] No answer to %s from %s within %d ms; connection dropped (%llu more "
                "since the last record)",
                "UnixctlTransact", command, socketPath.c_str(), timeoutMs, more);
    });
}

// Connects within the deadline; null when there is no agent or it does not accept in time.
struct stream* Connect(std::unique_lock<std::mutex>& lock, const std::string& socketPath, long long deadline,
                       bool* expired) {
    const std::string name = "unix:" + socketPath;
    struct stream* stream = nullptr;
    if (stream_open(name.c_str(), &stream, DSCP_DEFAULT) != 0) {
        return nullptr;
    }
    for (;;) {
        stream_run(stream);
        int error = stream_connect(stream);
        if (error == 0) {
            return stream;
        }
        if (error != EAGAIN || time_msec() >= deadline) {
            *expired = error == EAGAIN;
            stream_close(stream);
            return nullptr;
        }
        stream_run_wait(stream);
        stream_connect_wait(stream);
        WaitUnlocked(lock, deadline);
    }
}

// The answer to the request with that id, or null when the exchange broke or the deadline passed first.
struct jsonrpc_msg* AwaitReply(std::unique_lock<std::mutex>& lock, struct jsonrpc* rpc, const struct json* id,
                               long long deadline, bool* expired) {
    for (;;) {
        jsonrpc_run(rpc);
        struct jsonrpc_msg* msg = nullptr;
        int error = jsonrpc_recv(rpc, &msg);
        if (error == 0) {
            if ((msg->type == JSONRPC_REPLY || msg->type == JSONRPC_ERROR) && msg->id != nullptr &&
                json_equal(msg->id, id)) {
                return msg;
            }
            jsonrpc_msg_destroy(msg);
            continue;
        }
        if (error != EAGAIN || time_msec() >= deadline) {
            *expired = error == EAGAIN;
            return nullptr;
        }
        jsonrpc_wait(rpc);
        jsonrpc_recv_wait(rpc);
        WaitUnlocked(lock, deadline);
    }
}

// The request's text arguments as the array the agent takes.
struct json* Arguments(const char* const* argv, int count) {
    struct json* params = json_array_create_empty();
    for (int i = 1; i < count; ++i) {
        json_array_add(params, json_string_create(argv[i] != nullptr ? argv[i] : ""));
    }
    return params;
}

}  // namespace

bool UnixctlTransact(const std::string& socketPath, const char* const* argv, int count, std::string* reply,
                     int timeoutMs) {
    if (argv == nullptr || count < 1 || argv[0] == nullptr || reply == nullptr) {
        return false;
    }
    // Before any wait: the wait would otherwise set up the library's signal handling on its first use, without
    // the daemon's dispositions kept.
    pyr::ovs::InitOvsLibrary();
    // Only the wait for the agent runs outside the library's mutex, so that one stalled agent call never holds up
    // another caller.
    std::unique_lock<std::mutex> lock(pyr::ovs::LibraryMutex());
    const long long deadline = time_msec() + timeoutMs;
    bool expired = false;
    struct stream* stream = Connect(lock, socketPath, deadline, &expired);
    if (stream == nullptr) {
        if (expired) {
            RecordTimeout(socketPath, argv[0], timeoutMs);
        }
        return false;
    }
    struct jsonrpc* rpc = jsonrpc_open(stream);
    struct json* id = nullptr;
    struct jsonrpc_msg* request = jsonrpc_create_request(argv[0], Arguments(argv, count), &id);
    struct jsonrpc_msg* answer = nullptr;
    if (jsonrpc_send(rpc, request) == 0) {
        answer = AwaitReply(lock, rpc, id, deadline, &expired);
    }
    json_destroy(id);
    // Given up on or done, the connection goes: the next command makes a new one.
    jsonrpc_close(rpc);
    if (answer == nullptr) {
        if (expired) {
            RecordTimeout(socketPath, argv[0], timeoutMs);
        }
        return false;
    }
    bool answered = answer->type == JSONRPC_REPLY && answer->result != nullptr && answer->result->type == JSON_STRING;
    if (answered) {
        reply->assign(json_string(answer->result));
    }
    jsonrpc_msg_destroy(answer);
    return answered;
}

bool LogicalExporterUtil::RunMerrowCommand(const char* const* argv, int count, std::string* reply) {
    return UnixctlTransact(pyr::HostPath(kMerrowSocket), argv, count, reply);
}
