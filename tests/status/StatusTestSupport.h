#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Logger.h"
#include "monitoring/ProviderCommunicatorFacade.h"
#include "monitoring/StatusSource.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

namespace pyr::test {

using StatusSource::GenericRuntimeStatusUpdateMsg;
using StatusSource::StatusPtr;

// A host root of the test's own (PYR_HOST_ROOT) and verbose logging, for the test's life.
class StatusTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/pyr-status-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        setenv("PYR_HOST_ROOT", root_.c_str(), 1);
        savedLevel_ = Logger::logLevel.load();
        Logger::logLevel = 5;
    }
    void TearDown() override {
        Logger::logLevel = savedLevel_;
        unsetenv("PYR_HOST_ROOT");
        boost::system::error_code ignored;
        boost::filesystem::remove_all(root_, ignored);
    }
    // Writes a file below the host root, with the given modification time when one is given.
    void WriteHostFile(const std::string& path, const std::string& content, std::time_t modified = 0) {
        boost::filesystem::path full(root_ + path);
        boost::filesystem::create_directories(full.parent_path());
        std::ofstream(full.string(), std::ios::trunc) << content;
        if (modified != 0) boost::filesystem::last_write_time(full, modified);
    }

    std::string root_;
    LogCapture log_;
    int savedLevel_ = 4;
};

// Provider options with the test's manual clock.
inline AsioPyrProvider::Options OnClock(const std::shared_ptr<ManualClock>& clock) {
    AsioPyrProvider::Options options;
    options.manualClock = clock;
    return options;
}

// Runs on the provider's thread and waits for it to finish there.
template <class Work>
void RunOn(AsioPyrProvider& provider, Work work) {
    std::promise<void> done;
    provider.dispatcher().Post([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

// Moves the manual clock and waits until the timers it made due have run.
inline void AdvanceAndSettle(ManualClock& clock, AsioPyrProvider& provider, std::chrono::nanoseconds by) {
    clock.Advance(by);
    RunOn(provider, [] {});
}

inline StatusPtr MakeStatus(uint64_t timestamp) {
    auto status = boost::make_shared<GenericRuntimeStatusUpdateMsg>();
    status->set_timestamp(timestamp);
    return status;
}

// Keeps what the status source hands to the provider link; answers with the result set.
class CapturingFacade : public StatusSource::ProviderCommunicatorFacade {
public:
    bool SendStatusSourceMsg(const quorin::pyr::monitoring::MonitoringStatusSourceMsg& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(message);
        return result_;
    }
    std::vector<quorin::pyr::monitoring::MonitoringStatusSourceMsg> Sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    void SetResult(bool result) {
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = result;
    }

private:
    std::mutex mutex_;
    std::vector<quorin::pyr::monitoring::MonitoringStatusSourceMsg> sent_;
    bool result_ = true;
};

}  // namespace pyr::test
