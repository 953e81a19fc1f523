#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ExitRecorder.h"
#include "LogCapture.h"
#include "core/ProcessExit.h"
#include "keeldb/KeelDbClient.h"
#include "sim/keeldb/KeelDbServer.h"

namespace pyr::keeldb::test {

namespace kdb = quorin::pyr::keeldb;

// Waits (real time, bounded) for something the client's thread or the server does over loopback.
inline bool Eventually(const std::function<bool()>& predicate, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return predicate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline kdb::MonitorStatementMsg Statement(kdb::ObjectType type, const std::vector<std::string>& equals = {}) {
    kdb::MonitorStatementMsg statement;
    statement.mutable_statement()->set_object_type(type);
    for (const std::string& value : equals) {
        kdb::WhereMsg* where = statement.mutable_statement()->add_where();
        where->set_op(kdb::WhereMsg::EQUAL);
        where->set_value(value);
    }
    statement.set_initial(true);
    return statement;
}

inline kdb::ModifyRequestMsg Put(kdb::ObjectType type, const std::string& id, const std::string& value,
                                 const std::vector<uint32_t>& vdbs = {}) {
    kdb::ModifyRequestMsg request;
    kdb::PutMsg* put = request.add_modifies()->mutable_put();
    put->mutable_object()->set_object_type(type);
    put->mutable_object()->set_id(id);
    put->mutable_object()->set_value(value);
    for (uint32_t vdb : vdbs) {
        put->add_vdb_ids(vdb);
    }
    return request;
}

// What one module saw, in order: "u:<id>" per update, "b" per barrier.
class ModuleRecorder {
public:
    boost::function<void(const kdb::MonitorUpdateMsg&)> Update() {
        return [this](const kdb::MonitorUpdateMsg& update) { Add("u:" + update.id()); };
    }
    boost::function<void()> Barrier() {
        return [this]() { Add("b"); };
    }
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    size_t Size() { return Events().size(); }
    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

using pyr::test::ExitRecorder;

// An in-process server on a free loopback port and a client on a provider of its own with a manual clock.
class KeelDbFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ExitRecorder::calls = 0;
        ExitRecorder::status = -1;
        previousExit_ = SetExitFunction(&ExitRecorder::Record);
        previousLibraryLevel_ = library_log_level;
        previousLevel_ = Logger::logLevel.load();
        library_log_level = 5;
        Logger::logLevel = 5;
        server_ = std::make_unique<sim::KeelDbServer>();
        ASSERT_TRUE(server_->Start());
        clock_ = std::make_shared<ManualClock>();
        AsioPyrProvider::Options options;
        options.manualClock = clock_;
        provider_ = std::make_unique<AsioPyrProvider>(options, "keeldb-test");
        provider_->RunAsync(1);
    }

    void TearDown() override {
        // The client goes first (its callbacks refer to the test's locals); then the server, so that the calls
        // still open end with the lost connection and free their observers before the provider stops.
        boost::weak_ptr<KeelDbClient> gone = client_;
        client_.reset();
        // A callback running on the provider thread may hold the client a moment longer; once it is gone
        // nothing reconnects.
        Eventually([&gone] { return gone.expired(); });
        server_->Stop();
        Eventually([this] { return provider_->rpc().transport().OpenConnectionCount() == 0; });
        OnClientThread([]() {});
        provider_->StopAndWait(true);
        provider_.reset();
        server_.reset();
        SetExitFunction(previousExit_);
        library_log_level = previousLibraryLevel_;
        Logger::logLevel = previousLevel_;
    }

    void MakeClient(bool checkServerSchema = false, bool createDefault = true, bool enableCreation = true) {
        client_ = boost::make_shared<KeelDbClient>("stats-exporter", net::Endpoint(server_->Endpoint()), *provider_,
                                                   nullptr, createDefault, enableCreation, checkServerSchema);
    }

    void Connect(bool checkServerSchema = false) {
        MakeClient(checkServerSchema);
        client_->Start();
        ASSERT_EQ(client_->GetState(), KeelDbClient::CONNECTED);
    }

    // A fresh client after the server was restarted. The provider may still hold the old connection for a
    // moment; a stub request on it fails and is retried on the manual clock.
    void ConnectAgain(bool checkServerSchema) {
        boost::weak_ptr<KeelDbClient> gone = client_;
        client_.reset();
        Eventually([&gone] { return gone.expired(); });
        Eventually([this] { return provider_->rpc().transport().OpenConnectionCount() == 0; });
        MakeClient(checkServerSchema);
        client_->StartAsync();
        ASSERT_TRUE(ReconnectWithClock());
    }

    // Drops the server's side of every connection and waits until the client has seen the loss: until then it
    // still reads CONNECTED, which would let ReconnectWithClock return before any reconnection.
    void DropConnectionsAndWaitForLoss() {
        size_t losses = log_.Count("KeelDbClient is disconnected");
        server_->DropConnections();
        ASSERT_TRUE(Eventually([&] { return log_.Count("KeelDbClient is disconnected") > losses; }));
    }

    // Moves the manual clock past the 5 s retry of a failed stub request until the client is connected.
    bool ReconnectWithClock(int rounds = 20) {
        for (int i = 0; i < rounds; ++i) {
            if (Eventually([this] { return client_->GetState() == KeelDbClient::CONNECTED; }, 200)) {
                return true;
            }
            clock_->Advance(std::chrono::seconds(5));
        }
        return client_->GetState() == KeelDbClient::CONNECTED;
    }

    // Runs on the client's provider thread and waits: the client's own callbacks run there too.
    void OnClientThread(const std::function<void()>& function) {
        std::promise<void> done;
        provider_->dispatcher().Post([&]() {
            function();
            done.set_value();
        });
        done.get_future().wait();
    }

    pyr::test::LogCapture log_;
    std::unique_ptr<sim::KeelDbServer> server_;
    std::shared_ptr<ManualClock> clock_;
    std::unique_ptr<AsioPyrProvider> provider_;
    boost::shared_ptr<KeelDbClient> client_;
    ExitFunction previousExit_ = nullptr;
    int previousLibraryLevel_ = 4;
    int previousLevel_ = 4;
};

}  // namespace pyr::keeldb::test
