/*
 * Surrounds an AggServiceClient with in-memory fakes, so a test can steer its surroundings and
 * read back what it did. TestClient hands its RecordingSender to the client during setup, replies
 * then collect in that sender, and registrations collect in FakeStatusSource. Replies come from
 * the dispatcher thread, so the list and the closed flag share one mutex and are read as copies
 * through WaitFor, All and Closed. The knobs openResult and refuseAfter are read without a lock or
 * changed without one, so set them before the call they should affect.
 */
#pragma once

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "aggsvc/AggServiceClient.h"
#include "monitoring/StatusSource.h"

namespace aggtest {

// A status source that keeps what is registered with it and answers as told.
class FakeStatusSource : public pyr::StatusSource::StatusSource {
public:
    struct Registration {
        std::string vertical;
        std::string msgType;
        pyr::StatusSource::StatusGetter getter;
        pyr::StatusSource::StatusComparer comparer;
    };

    bool RegisterStatusCallback(const std::string& vertical, const std::string& msgType,
                                const pyr::StatusSource::StatusGetter& getter,
                                const pyr::StatusSource::StatusComparer& comparer) override {
        std::lock_guard<std::mutex> lock(mutex);
        registrations.push_back({vertical, msgType, getter, comparer});
        // The new entry is already counted: with refuseAfter at 2, sizes 1 and 2 are accepted and
        // 3 is refused, though it stays in the list. A value of 0 refuses all.
        return refuseAfter < 0 || static_cast<int>(registrations.size()) <= refuseAfter;
    }
    bool OnVigFullSyncRequest() override { return true; }
    void RequestFullSync() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++fullSyncRequests;
    }
    void Start() override {}
    void Stop() override {}
    bool IsProviderAlive() override { return true; }

    std::mutex mutex;
    // Appended to under the mutex; a test that reads it without the lock must do so while no
    // registration can be running.
    std::vector<Registration> registrations;
    int refuseAfter = -1;  // registrations beyond this many are refused; -1 accepts all
    int fullSyncRequests = 0;
};

// A sender that records every reply; the dispatcher thread calls it.
class RecordingSender : public QenMessageSender {
public:
    struct Reply {
        std::string payload;
        std::string typeId;
        std::string correlationId;
        std::string replyTo;
        bool closedBefore;
    };

    bool SendMsgToQenWrapper(const std::string& payload, const std::string& typeId, const std::string& correlationId,
                             const std::string& replyTo) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reading closed_ under the lock that Close takes places each reply clearly before or
        // after the closing.
        sent_.push_back({payload, typeId, correlationId, replyTo, closed_});
        changed_.notify_all();
        return true;
    }
    void SetAggServiceClient(const boost::shared_ptr<AggServiceClient>& client) override { client_ = client; }
    bool SendMsg(const char*, int, const std::string&, const std::string&, const std::string&) override { return true; }
    bool Open() override { return openResult; }
    void Close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    int ForwardRecord(rmqClientMessage*) override { return 0; }
    bool SendToPYRWrapper(rmqClientMessage*) override { return true; }

    // Waits until at least n replies were sent (or a generous bound passed) and returns all of them.
    std::vector<Reply> WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers replies sent before the wait began as well as spurious wakeups. The
        // result is ignored, so after a timeout fewer than n replies come back and the caller has
        // to check the size.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return sent_.size() >= n; });
        return sent_;
    }
    std::vector<Reply> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    bool Closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }
    // Weak, because TestClient owns its sender: a shared pointer back would form a cycle and
    // neither would be destroyed.
    boost::weak_ptr<AggServiceClient> client_;
    bool openResult = true;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Reply> sent_;
    bool closed_ = false;
};

// A vertical whose Register runs what the test gives it.
class TestVertical : public Vertical {
public:
    explicit TestVertical(const std::string& name, bool skipFirstDelta = true) : Vertical(name, skipFirstDelta) {}
    const char* GetName() override { return name.c_str(); }
    void Register(const boost::shared_ptr<AggServiceClient>& client) override {
        ++registerCalls;
        // Calling an empty std::function throws, so a vertical without a callback only counts the
        // call.
        if (onRegister) {
            onRegister(client);
        }
    }
    std::function<void(const boost::shared_ptr<AggServiceClient>&)> onRegister;
    int registerCalls = 0;
};

// A client whose messaging client is the recording sender.
class TestClient : public AggServiceClient {
public:
    using AggServiceClient::AggServiceClient;
    boost::shared_ptr<QenMessageSender> RegisterVertical(pyr::AsioPyrProvider*, pyr::AsioPyrProvider*) override {
        return sender;
    }
    // Exists from construction on, so a test can set openResult before setup and can still read
    // the replies after Stop.
    boost::shared_ptr<RecordingSender> sender = boost::make_shared<RecordingSender>();
};

}  // namespace aggtest
