/*
 * A background loop fills a new list from the agent, publishes it by swapping a shared pointer
 * under listMutex_, then sleeps until a refresh request or the stop flag wakes it. GetStatus
 * copies that pointer and does not wait for a read under way. RequestRefresh sets a flag, so
 * several requests made during one read lead to a single further read.
 */
#include "verticals/logical/DlbStatusCache.h"

#include <boost/make_shared.hpp>
#include <chrono>

#include "aggsvc/AggSvcLog.h"

using namespace aggsvc_log;

DlbStatusCache::DlbStatusCache(boost::shared_ptr<DlbAgentIf> agent)
    : agent_(std::move(agent)), list_(boost::make_shared<const DlbStatusList>()), fetcher_([this] { Fetch(); }) {}

DlbStatusCache::~DlbStatusCache() {
    {
        // Although stop_ is atomic, it is set under the mutex: otherwise it could change between
        // the fetcher's check and its sleep, and the wake-up would be lost.
        std::lock_guard<std::mutex> lock(waitMutex_);
        stop_ = true;
    }
    wake_.notify_one();
    // The thread uses agent_ and list_, so it must end before they are released.
    fetcher_.join();
    list_.reset();
    agent_.reset();
}

boost::shared_ptr<const DlbStatusList> DlbStatusCache::GetStatus() {
    std::lock_guard<std::mutex> lock(listMutex_);
    if (stop_) {
        auto list = boost::make_shared<DlbStatusList>();
        agent_->GetLbStatus("", *list);
        list_ = list;
    }
    return list_;
}

void DlbStatusCache::RequestRefresh() {
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        refresh_ = true;
    }
    wake_.notify_one();
}

void DlbStatusCache::Fetch() {
    AGG_LOG(kInfo).put("[DLBExporter][%s] DLB Status cache fetcher thread started", __func__);
    if (stop_) {
        return;
    }
    try {
        for (;;) {
            auto list = boost::make_shared<DlbStatusList>();
            auto start = std::chrono::steady_clock::now();
            agent_->GetLbStatus("", *list);
            auto elapsed =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
            AGG_LOG(kInfo).put("[DLBExporter][%s] DLB Status cache gets status in %f ms", __func__,
                               static_cast<double>(elapsed.count()) / 1000000.0);
            {
                std::lock_guard<std::mutex> lock(listMutex_);
                list_ = list;
            }
            {
                std::unique_lock<std::mutex> lock(waitMutex_);
                if (!stop_) {
                    wake_.wait(lock, [this] { return refresh_ || stop_; });
                }
                // Cleared before the next read starts, so a request arriving during that read
                // causes another.
                refresh_ = false;
            }
            if (stop_) {
                return;
            }
        }
    } catch (...) {
        AGG_LOG(kError)
            .tag("errorCode:QEN12003")
            .put("[DLBExporter][%s] DLB failed to start status fetch thread", __func__);
        stop_ = true;
    }
}
