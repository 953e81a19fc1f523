#pragma once

#include <boost/make_shared.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "verticals/logical/DlbAgentIf.h"

namespace dlbtest {

// An agent whose status reads a test steers: each read of every service returns `services` statuses that all
// carry the read's generation as their ready count, so a list mixed from two reads shows. A read can be held
// until released, and the next reads can be made to throw.
class FakeAgent : public DlbAgentIf {
public:
    boost::shared_ptr<DlbStats> GetLbStats(const std::string&) override { return nullptr; }
    boost::shared_ptr<DlbStats> GetVirtualServersStats(const std::string&) override { return nullptr; }
    boost::shared_ptr<DlbStats> GetVirtualServerStats(const std::string&, const std::string&) override {
        return nullptr;
    }
    boost::shared_ptr<DlbStats> GetPoolsStats(const std::string&) override { return nullptr; }
    boost::shared_ptr<DlbStats> GetPoolStats(const std::string&, const std::string&) override { return nullptr; }
    bool IsLbServiceActive(const std::string&) override { return false; }

    void GetLbStatus(const std::string&, DlbStatusList& list) override {
        std::unique_lock<std::mutex> lock(mutex_);
        uint32_t generation = ++reads_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        if (throws_ > 0) {
            --throws_;
            throw std::runtime_error("forced");
        }
        for (size_t i = 0; i < services_; ++i) {
            auto status = boost::make_shared<DlbStatus>();
            status->uuid = std::to_string(i);
            status->readyCnt = generation;
            list.push_back(status);
        }
    }

    // Reads begun so far.
    uint32_t Reads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }
    bool WaitForReads(uint32_t reads) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ >= reads; });
    }
    void Hold(bool held) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }
    void ThrowNext(int reads) {
        std::lock_guard<std::mutex> lock(mutex_);
        throws_ = reads;
    }
    void SetServices(size_t services) {
        std::lock_guard<std::mutex> lock(mutex_);
        services_ = services;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t reads_ = 0;
    bool held_ = false;
    int throws_ = 0;
    size_t services_ = 3;
};

// Whether every status of the snapshot comes from one read.
inline bool OneRead(const DlbStatusList& list) {
    for (const auto& status : list) {
        if (!status || status->readyCnt != list.front()->readyCnt) {
            return false;
        }
    }
    return true;
}

}  // namespace dlbtest
