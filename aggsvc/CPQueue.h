#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <deque>

// A bounded producer/consumer queue. With blocking push clear, a full queue refuses the item so that a producer on
// the message agent's delivery thread never waits on a slow consumer.
template <typename T>
class CPQueue {
public:
    explicit CPQueue(uint32_t capacity, bool blockingPush = false)
        : capacity_(capacity), blockingPush_(blockingPush ? 1u : 0u) {}
    CPQueue(const CPQueue&) = delete;
    CPQueue& operator=(const CPQueue&) = delete;

    bool Push(const T& item) {
        boost::unique_lock<boost::mutex> lock(mutex_);
        if (blockingPush_) {
            while (queue_.size() >= capacity_) notFull_.wait(lock);
        } else if (queue_.size() >= capacity_) {
            return false;
        }
        bool wasEmpty = queue_.empty();
        queue_.push_back(item);
        if (wasEmpty) notEmpty_.notify_one();
        return true;
    }

    // Blocks while empty; the wait is an interruption point of the calling boost::thread.
    T Pop() {
        boost::unique_lock<boost::mutex> lock(mutex_);
        while (queue_.empty()) notEmpty_.wait(lock);
        T item = queue_.front();
        queue_.pop_front();
        if (queue_.size() + 1 == capacity_) notFull_.notify_one();
        return item;
    }

    size_t Size() {
        boost::lock_guard<boost::mutex> lock(mutex_);
        return queue_.size();
    }

private:
    uint32_t capacity_;
    uint32_t blockingPush_;
    std::deque<T> queue_;
    boost::condition_variable notEmpty_;
    boost::condition_variable notFull_;
    boost::mutex mutex_;
};
