// The short queue shared by both data dispatchers: it keeps the two newest
// items, hands them out oldest first, and once stopped stays empty.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "api/DataQueueDispatcher.h"
#include "common/OwnerTrackingMutex.h"
#include "common/ThreadSafety.h"

namespace svapi {
namespace impl {

// The item signal: a condition variable usable with any lock, as
// std::condition_variable_any is, except that a notify lets go of the
// signal's own mutex before it wakes the waiter. The standard one wakes while
// holding it, so a data thread that wakes at once (as it does when items come
// quickly) finds that mutex still taken and goes back to sleep until the
// notifier lets go: every such item costs two wake-ups instead of one.
class ItemSignal {
public:
    // Lets go of the caller's lock and takes it again: held on entry and on
    // return, which the analysis cannot see through a lock passed by reference.
    template <typename Lock>
    void wait(Lock& lock) SV_NO_THREAD_SAFETY_ANALYSIS {
        std::unique_lock<std::mutex> own(mutex_);
        lock.unlock();
        // Registered as a waiter before the notifier can take `own`: a notify
        // that follows a change made under `lock` cannot be missed.
        condition_.wait(own);
        own.unlock();
        lock.lock();
    }

    void notifyOne() {
        {
            std::lock_guard<std::mutex> own(mutex_);
        }
        condition_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
};

class DataQueue {
public:
    static constexpr std::size_t kCapacity = 2;

    // Adds the item unless stopped, dropping the oldest when full; returns
    // false when stopped.
    bool push(DataQueueItem item) {
        {
            common::ScopedLock lock(lock_);
            if (stopped_) {
                return false;
            }
            if (items_.size() >= kCapacity) {
                items_.pop_front();
            }
            items_.push_back(std::move(item));
        }
        // After the lock is released, so that the woken data thread finds it free.
        signal_.notifyOne();
        return true;
    }

    // Blocks until an item is queued or the queue is stopped; the empty item
    // once stopped.
    DataQueueItem next() {
        common::ScopedLock lock(lock_);
        while (items_.empty() && !stopped_) {
            signal_.wait(lock);
        }
        if (items_.empty()) {
            return DataQueueItem{};
        }
        DataQueueItem item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // Read without the lock by a receiving thread between its waits.
    bool stopped() const noexcept { return stopped_.load(); }

    void stop() {
        {
            common::ScopedLock lock(lock_);
            stopped_ = true;
            items_.clear();
        }
        signal_.notifyOne();
    }

private:
    common::OwnerTrackingMutex lock_;
    // Set under lock_; read without it by stopped().
    std::atomic<bool> stopped_{false};
    std::deque<DataQueueItem> items_ SV_GUARDED_BY(lock_);
    ItemSignal signal_;
};

}  // namespace impl
}  // namespace svapi
