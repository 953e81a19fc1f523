#include "cli/CommandSocketLimits.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/Logger.h"
#include "core/RecordRateLimit.h"
#include "core/ovs/OvsLibrary.h"

extern "C" {
struct pstream;
struct stream;
const char* pstream_get_name(const struct pstream* listener);

// The library's own calls, which the link-time wrappers below stand in front of.
int __real_pstream_accept(struct pstream* listener, struct stream** accepted);
int __real_stream_recv(struct stream* stream, void* buffer, size_t n);
int __real_stream_send(struct stream* stream, const void* buffer, size_t n);
void __real_stream_close(struct stream* stream);

int __wrap_pstream_accept(struct pstream* listener, struct stream** accepted);
int __wrap_stream_recv(struct stream* stream, void* buffer, size_t n);
int __wrap_stream_send(struct stream* stream, const void* buffer, size_t n);
void __wrap_stream_close(struct stream* stream);
}

namespace pyr::cli {
namespace {

struct Client {
    uint64_t lastActive;      // on the table's own clock: a larger value is more recent
    size_t requestBytes = 0;  // received since the last reply
    bool closing = false;     // its next receive or send fails, so the library closes it
};

// What the wrappers share; leaked, as the command-socket thread may use it while the process exits.
struct Limits {
    std::mutex mutex;  // everything below; taken by no other lock's holder, held across no call of the library
    std::string listenerName;
    std::unordered_map<const stream*, Client> clients;
    uint64_t clock = 0;
    std::atomic<uint64_t> idleClosed{0};
    std::atomic<uint64_t> longRefused{0};
    pyr::RecordRateLimit idleRecords{std::chrono::seconds(10)};
    pyr::RecordRateLimit longRecords{std::chrono::seconds(10)};
};

Limits& TheLimits() {
    static Limits* limits = new Limits();
    return *limits;
}

// Closes the longest-idle client but the newest to make room; under the mutex.
void CloseLongestIdle(Limits& limits, const stream* newest) {
    Client* oldest = nullptr;
    for (auto& entry : limits.clients) {
        Client& client = entry.second;
        if (entry.first == newest || client.closing) continue;
        if (oldest == nullptr || client.lastActive < oldest->lastActive) oldest = &client;
    }
    if (oldest != nullptr) oldest->closing = true;
}

size_t OpenClients(const Limits& limits) {
    size_t open = 0;
    for (const auto& entry : limits.clients) open += entry.second.closing ? 0 : 1;
    return open;
}

// The reply an over-long request gets in place of its own: its id is not known yet.
void SendRefusal(stream* client) {
    json* reply = json_object_create();
    json_object_put(reply, "result", json_null_create());
    char error[96];
    std::snprintf(error, sizeof error, "request over %zu bytes: connection closed",
                  CommandSocketLimits::kMaxRequestBytes);
    json_object_put_string(reply, "error", error);
    json_object_put(reply, "id", json_null_create());
    char* text = json_to_string(reply, 0);
    // At most what the socket takes now: the connection ends whatever the client reads.
    __real_stream_send(client, text, std::strlen(text));
    free(text);
    json_destroy(reply);
}

}  // namespace

void CommandSocketLimits::Watch(const std::string& listenerName) {
    Limits& limits = TheLimits();
    std::lock_guard<std::mutex> lock(limits.mutex);
    limits.listenerName = listenerName;
}

uint64_t CommandSocketLimits::IdleClientsClosed() { return TheLimits().idleClosed.load(); }

uint64_t CommandSocketLimits::LongRequestsRefused() { return TheLimits().longRefused.load(); }

}  // namespace pyr::cli

using pyr::cli::CommandSocketLimits;

int __wrap_pstream_accept(struct pstream* listener, struct stream** accepted) {
    const int error = __real_pstream_accept(listener, accepted);
    if (error != 0) return error;
    auto& limits = pyr::cli::TheLimits();
    bool closed = false;
    {
        std::lock_guard<std::mutex> lock(limits.mutex);
        if (limits.listenerName != pstream_get_name(listener)) return 0;
        limits.clients[*accepted] = pyr::cli::Client{++limits.clock};
        if (pyr::cli::OpenClients(limits) > CommandSocketLimits::kMaxClients) {
            pyr::cli::CloseLongestIdle(limits, *accepted);
            closed = true;
        }
    }
    if (closed) {
        limits.idleClosed.fetch_add(1);
        WriteRateLimited(limits.idleRecords, [](unsigned long long more) {
            PYR_LOG(3)
                .subcomp("agg-service")
                .put("Command socket has %zu clients: closing the longest idle (%llu more since the last record)",
                     CommandSocketLimits::kMaxClients, more);
        });
    }
    return 0;
}

int __wrap_stream_recv(struct stream* stream, void* buffer, size_t n) {
    auto& limits = pyr::cli::TheLimits();
    {
        std::lock_guard<std::mutex> lock(limits.mutex);
        auto it = limits.clients.find(stream);
        if (it == limits.clients.end()) return __real_stream_recv(stream, buffer, n);
        if (it->second.closing) return -ECONNRESET;
    }
    // The library reads a little at a time into its own buffer: no more than one chunk past the bound is kept.
    const int received = __real_stream_recv(stream, buffer, n);
    if (received <= 0) return received;
    {
        std::lock_guard<std::mutex> lock(limits.mutex);
        auto it = limits.clients.find(stream);
        if (it == limits.clients.end()) return received;
        it->second.lastActive = ++limits.clock;
        it->second.requestBytes += static_cast<size_t>(received);
        if (it->second.requestBytes <= CommandSocketLimits::kMaxRequestBytes) return received;
        it->second.closing = true;
    }
    pyr::cli::SendRefusal(stream);
    limits.longRefused.fetch_add(1);
    WriteRateLimited(limits.longRecords, [](unsigned long long more) {
        PYR_LOG(3)
            .subcomp("agg-service")
            .put("Command socket request over %zu bytes: closing its connection (%llu more since the last record)",
                 CommandSocketLimits::kMaxRequestBytes, more);
    });
    return -EMSGSIZE;
}

int __wrap_stream_send(struct stream* stream, const void* buffer, size_t n) {
    auto& limits = pyr::cli::TheLimits();
    {
        std::lock_guard<std::mutex> lock(limits.mutex);
        auto it = limits.clients.find(stream);
        if (it != limits.clients.end()) {
            if (it->second.closing) return -ECONNRESET;
            // A reply: the request it answers is over.
            it->second.lastActive = ++limits.clock;
            it->second.requestBytes = 0;
        }
    }
    return __real_stream_send(stream, buffer, n);
}

void __wrap_stream_close(struct stream* stream) {
    auto& limits = pyr::cli::TheLimits();
    {
        std::lock_guard<std::mutex> lock(limits.mutex);
        limits.clients.erase(stream);
    }
    __real_stream_close(stream);
}
