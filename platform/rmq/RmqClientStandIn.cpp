/*
 * Simulates the message-queue client in memory: the C functions record what the application does
 * and return scripted results, while the pyr::rmq functions set those scripts, read the records
 * and inject messages. Both sides share one State behind a mutex. An injected message is packed
 * into a single heap block and passed to a registered callback on a separate delivery thread, with
 * the injecting thread waiting for it to finish. The event-loop call delivers nothing; it only
 * blocks until a stop is requested.
 */
#include <bson/bson.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/rmq/RmqScript.h"
#include "platform/rmq/rmqClient.h"

namespace pyr::rmq {
namespace {

// Made only for a successful init that passed a callback; appName is what an injected record's
// appType is matched against.
struct Registration {
    int cookie;
    std::string appName;
    rmqClientRxCallback callback;
};

// The library's event-loop thread: runs deliveries one at a time, in order.
class LoopThread {
public:
    ~LoopThread() {
        {
            // The flag is set under the mutex so that Run cannot miss it between testing its
            // condition and going to sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void Post(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The thread starts with the first task, so a process that injects nothing never has one.
        // The new thread blocks on the mutex until this function returns.
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        tasks_.push_back(std::move(task));
        wake_.notify_one();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // An empty queue here means stopping_ is set. Tasks still queued at shutdown are
            // therefore run before the thread ends.
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // Unlocked while the task runs, so that others can post meanwhile, and the task itself
            // can too without deadlocking.
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// mutex guards the scripts, records and registrations; loopMutex guards only stopRequested, the
// condition that loopStopped signals.
struct State {
    std::mutex mutex;
    std::deque<int> initResults;
    int nextCookie = 1;
    int sendResult = 0;
    std::vector<InitCall> initCalls;
    std::vector<int> closed;
    std::vector<SentRecord> sent;
    std::vector<Registration> registrations;
    std::mutex loopMutex;
    std::condition_variable loopStopped;
    bool stopRequested = false;
};

State& S() {
    static State state;
    return state;
}

LoopThread& Loop() {
    static LoopThread loop;
    return loop;
}

// Lays the strings, payload and header bytes of a record out in one block.
class BlockBuilder {
public:
    // Returns an offset and not a pointer, since a later Add may move the bytes. "abc" with its
    // terminator takes 4 bytes and is padded to 8, so the next piece starts at offset 8.
    size_t Add(const void* data, size_t size, bool terminate) {
        size_t offset = bytes_.size();
        const auto* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        if (terminate) bytes_.push_back(0);
        // Keep every piece 8-byte aligned so the header can be read in place.
        while (bytes_.size() % 8 != 0) bytes_.push_back(0);
        return offset;
    }
    void* Release() {
        // Copied to malloc memory because the record's receive buffer is defined as a block to be
        // released with free. At least one byte is requested, so null means only that memory ran
        // out.
        void* block = std::malloc(bytes_.empty() ? 1 : bytes_.size());
        if (block && !bytes_.empty()) std::memcpy(block, bytes_.data(), bytes_.size());
        return block;
    }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace

void ScriptInitResults(std::vector<int> results) {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Replaces whatever was left of an earlier script.
    S().initResults.assign(results.begin(), results.end());
}

void SetSendResult(int result) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().sendResult = result;
}

std::vector<InitCall> InitCalls() {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Returns a copy made under the lock, so the caller can inspect it while other threads go on
    // recording.
    return S().initCalls;
}

std::vector<int> ClosedCookies() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().closed;
}

std::vector<SentRecord> SentRecords() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().sent;
}

bool InjectRecord(const InjectedRecord& record) {
    rmqClientRxCallback callback = nullptr;
    {
        // The lock covers only the lookup. The callback may call the client functions, which take
        // the same mutex, while this thread waits for it.
        std::lock_guard<std::mutex> lock(S().mutex);
        for (const auto& reg : S().registrations) {
            // The search does not stop at a match, so the latest registration under a name wins.
            if (reg.appName == record.appType) callback = reg.callback;
        }
        if (!callback && !S().registrations.empty()) callback = S().registrations.back().callback;
    }
    if (!callback) return false;

    BlockBuilder block;
    size_t appType = block.Add(record.appType.data(), record.appType.size(), true);
    std::optional<size_t> routingKey, contentType, payload, header;
    uint32_t headerLength = 0;
    if (record.routingKey) routingKey = block.Add(record.routingKey->data(), record.routingKey->size(), true);
    if (record.contentType) contentType = block.Add(record.contentType->data(), record.contentType->size(), true);
    if (record.payload) payload = block.Add(record.payload->data(), record.payload->size(), false);
    if (!record.header.empty()) {
        bson_t doc = BSON_INITIALIZER;
        for (const auto& [key, value] : record.header) {
            bson_append_utf8(&doc, key.c_str(), static_cast<int>(key.size()), value.c_str(),
                             static_cast<int>(value.size()));
        }
        // The document's bytes are copied into the block before bson_destroy frees them.
        header = block.Add(bson_get_data(&doc), doc.len, false);
        headerLength = doc.len;
        bson_destroy(&doc);
    }
    // From here the block no longer moves, so the offsets can become addresses.
    auto* base = static_cast<uint8_t*>(block.Release());
    if (!base) return false;

    auto msg = std::make_shared<rmqClientMessage>();
    std::memset(msg.get(), 0, sizeof(rmqClientMessage));
    msg->type = record.type;
    msg->cookie = record.cookie;
    msg->app_type = reinterpret_cast<char*>(base + appType);
    // Fields missing from the injected record stay null or 0 from the zeroing above.
    if (routingKey) msg->routing_key = reinterpret_cast<char*>(base + *routingKey);
    if (contentType) msg->content_type = reinterpret_cast<char*>(base + *contentType);
    if (payload) {
        msg->payload = base + *payload;
        msg->payload_len = record.payload->size();
    }
    if (header) {
        msg->header_bytes = base + *header;
        msg->header_bytes_len = headerLength;
    }
    msg->rx_buffer = base;

    std::promise<void> done;
    auto finished = done.get_future();
    // done can be captured by reference because this function waits for the task. Do not call it
    // from inside a callback: the delivery thread would wait for a task that only it can run.
    Loop().Post([msg, callback, &done] {
        callback(msg.get());
        done.set_value();
    });
    finished.wait();
    return true;
}

void Reset() {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().initResults.clear();
    S().nextCookie = 1;
    S().sendResult = 0;
    S().initCalls.clear();
    S().closed.clear();
    S().sent.clear();
    S().registrations.clear();
}

}  // namespace pyr::rmq

using namespace pyr::rmq;

extern "C" {

int rmqClient_NETEventLoop(void*) {
    std::unique_lock<std::mutex> lock(S().loopMutex);
    S().loopStopped.wait(lock, [] { return S().stopRequested; });
    // Cleared on the way out so that the next call blocks again. A stop requested before the loop
    // starts makes it return at once.
    S().stopRequested = false;
    return 0;
}

int rmqClient_InitNETClient(const char* appType, const char* appName, int initParam, rmqClientRxCallback callback) {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Every attempt is recorded, failed ones included, with null names stored as empty text.
    S().initCalls.push_back({appType ? appType : "", appName ? appName : "", initParam});
    int result;
    if (!S().initResults.empty()) {
        // A scripted result does not use up a cookie number: after the script -1, 5 the third call
        // returns 1 if no cookie was counted out before.
        result = S().initResults.front();
        S().initResults.pop_front();
    } else {
        result = S().nextCookie++;
    }
    // A negative result or a null callback leaves no registration, so no record can be delivered
    // through it.
    if (result >= 0 && callback) S().registrations.push_back({result, appName ? appName : "", callback});
    return result;
}

int rmqClient_InitNETClient_Custom(const char* appType, const char* appName, int initParam, void*,
                                   rmqClientRxCallbackCtx, const netClientInitSettings_t*) {
    // The daemon never uses the custom form; it registers without a callback of the plain kind.
    return rmqClient_InitNETClient(appType, appName, initParam, nullptr);
}

void rmqClient_CloseClient(int cookie) {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Recorded even when no registration has this cookie.
    S().closed.push_back(cookie);
    auto& regs = S().registrations;
    for (auto it = regs.begin(); it != regs.end(); ++it) {
        if (it->cookie == cookie) {
            regs.erase(it);
            break;
        }
    }
}

int rmqClient_SendToQLM(rmqClientMessage* msg) {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (!msg) return -2004;  // NULL_PTR
    // Only an accepted record is kept; with a non-zero scripted result the send leaves no trace.
    if (S().sendResult == 0) {
        SentRecord rec;
        rec.type = msg->type;
        if (msg->app_type) rec.appType = msg->app_type;
        if (msg->payload && msg->payload_len > 0) {
            // Copied by length and not as a C string, so zero bytes inside the payload are kept.
            rec.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payload_len));
        }
        S().sent.push_back(std::move(rec));
    }
    return S().sendResult;
}

void rmqClient_StopNETEventLoop(void) {
    {
        std::lock_guard<std::mutex> lock(S().loopMutex);
        S().stopRequested = true;
    }
    S().loopStopped.notify_all();
}

}  // extern "C"
