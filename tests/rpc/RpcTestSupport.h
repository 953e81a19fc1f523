#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/AsioPyrProvider.h"
#include "rpc/StubCreator.h"
#include "tests/rpc/EchoTestService.h"

namespace pyr::test {

using quorin::pyr::rpctest::EchoRequestMsg;
using quorin::pyr::rpctest::EchoResponseMsg;
using quorin::pyr::rpctest::EchoTest;

// Waits (a bounded time, never a sleep) until a condition holds.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs a function on the provider and waits until it ran (and so did everything posted before it).
void Sync(AsioPyrProvider& provider);

// Records what an observer sees, in order; thread-safe.
template <class T>
class RecordingObserver : public rpc::CallObserver<T> {
public:
    void Next(const T& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back("next");
        messages_.push_back(message);
        if (throwOnNext_) throw std::runtime_error("observer refused");
    }
    void RemoteStatus(const rpc::Status& status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back("remote:" + std::to_string(status.code()));
    }
    void CallStatus(const rpc::Status& status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back("status:" + std::to_string(status.code()));
        statuses_.push_back(status);
        cond_.notify_all();
    }

    bool WaitDone(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, limit, [this]() { return !statuses_.empty(); });
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<T> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<rpc::Status> statuses() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_.size();
    }
    void set_throw_on_next(bool value) { throwOnNext_ = value; }

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> events_;
    std::vector<T> messages_;
    std::vector<rpc::Status> statuses_;
    bool throwOnNext_ = false;
};

// The echo service: Echo answers once, Repeat `count` times, Sum answers the joined texts once the caller is
// done, Chat echoes each request.
class EchoService : public EchoTest::Service {
public:
    void Echo(const rpc::ServerContext& c, const EchoRequestMsg& r, rpc::CallHandlePtr<EchoResponseMsg> h) override;
    void Repeat(const rpc::ServerContext& c, const EchoRequestMsg& r, rpc::CallHandlePtr<EchoResponseMsg> h) override;
    rpc::CallObserver<EchoRequestMsg>* Sum(const rpc::ServerContext& c, rpc::CallHandlePtr<EchoResponseMsg> h) override;
    rpc::CallObserver<EchoRequestMsg>* Chat(const rpc::ServerContext& c,
                                            rpc::CallHandlePtr<EchoResponseMsg> h) override;

    // Calls kept open by a Repeat with count 0 (so a test can end them by dropping the connection).
    std::vector<rpc::CallHandlePtr<EchoResponseMsg>> held() const;
    std::vector<std::string> requestObserverEnds() const;
    // The joined request texts of each ended Sum and Chat, in the order of requestObserverEnds.
    std::vector<std::string> requestObserverTexts() const;
    void NoteEnd(const std::string& what, const std::string& joined);

private:
    mutable std::mutex mutex_;
    std::vector<rpc::CallHandlePtr<EchoResponseMsg>> held_;
    std::vector<std::string> ends_;
    std::vector<std::string> joined_;
};

// A server provider with the echo service on a loopback port and a client provider, both running.
class EchoFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string target() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    // A stub through the stub factory; fails the test when none arrives.
    boost::optional<EchoTest::Stub> MakeStub(AsioPyrProvider& provider, const std::string& target);

    // What SetUp builds the providers with; a derived fixture sets them in its constructor.
    AsioPyrProvider::Options serverOptions_;
    AsioPyrProvider::Options clientOptions_;
    std::unique_ptr<AsioPyrProvider> server_;
    std::unique_ptr<AsioPyrProvider> client_;
    EchoService service_;
    std::unique_ptr<rpc::Server> rpcServer_;
    uint16_t port_ = 0;
};

}  // namespace pyr::test
