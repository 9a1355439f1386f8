// The short queue shared by both data dispatchers: it keeps the two newest
// items, hands them out oldest first, and once stopped stays empty.
#pragma once

#include <atomic>
#include <deque>

#include "api/DataQueueDispatcher.h"
#include "common/OwnerTrackingMutex.h"

namespace svapi {
namespace impl {

class DataQueue {
public:
    static constexpr std::size_t kCapacity = 2;

    // Adds the item unless stopped, dropping the oldest when full; returns
    // false when stopped.
    bool push(DataQueueItem item) {
        common::ScopedLock lock(lock_);
        if (stopped_) {
            return false;
        }
        if (items_.size() >= kCapacity) {
            items_.pop_front();
        }
        items_.push_back(std::move(item));
        signal_.notify_one();
        return true;
    }

    // Blocks until an item is queued or the queue is stopped; the empty item
    // once stopped.
    DataQueueItem next() {
        common::ScopedLock lock(lock_);
        while (items_.empty() && !stopped_) {
            common::wait(signal_, lock);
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
        common::ScopedLock lock(lock_);
        stopped_ = true;
        items_.clear();
        signal_.notify_one();
    }

private:
    common::OwnerTrackingMutex lock_;
    std::atomic<bool> stopped_{false};
    std::deque<DataQueueItem> items_;
    common::ConditionVariable signal_;
};

}  // namespace impl
}  // namespace svapi
