#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "verticals/logical/DlbAgentIf.h"

// The most recent status of every load-balancer service, kept by a fetcher thread of its own. The fetcher reads
// at once when it starts, and again only when asked (RequestRefresh): a reader takes the last snapshot and its
// request serves the next reader. A published list is never changed; a refresh swaps in a new one, so a reader
// holds a consistent snapshot for as long as it keeps the pointer. Once the fetcher has ended (it failed),
// GetStatus reads synchronously.
class DlbStatusCache {
public:
    // Starts the fetcher.
    explicit DlbStatusCache(boost::shared_ptr<DlbAgentIf> agent);
    // Stops and joins the fetcher.
    ~DlbStatusCache();
    DlbStatusCache(const DlbStatusCache&) = delete;
    DlbStatusCache& operator=(const DlbStatusCache&) = delete;

    // Never null.
    boost::shared_ptr<const DlbStatusList> GetStatus();
    void RequestRefresh();

private:
    void Fetch();

    boost::shared_ptr<DlbAgentIf> agent_;
    // The two mutexes are never held together.
    std::mutex listMutex_;  // guards list_ (and the synchronous read once the fetcher has ended)
    std::mutex waitMutex_;  // guards refresh_; wake_ waits on it
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};  // set by the destructor, or by the fetcher when it gives up
    bool refresh_ = false;
    boost::shared_ptr<const DlbStatusList> list_;
    std::thread fetcher_;  // last: it starts once everything above is built
};
