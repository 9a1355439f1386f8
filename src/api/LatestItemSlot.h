// The session's holder of the newest gaze sample, eye image or device event.
#pragma once

#include "common/OwnerTrackingMutex.h"
#include "common/ThreadSafety.h"

namespace svapi {
namespace impl {

template <typename T>
struct LatestItemSlot {
    explicit LatestItemSlot(const T& initial) : value(initial) {}
    LatestItemSlot() : value() {}

    // Guards value, fresh and closed; changed is notified under it.
    common::OwnerTrackingMutex lock;
    common::ConditionVariable changed;
    T value SV_GUARDED_BY(lock);
    bool fresh SV_GUARDED_BY(lock) = false;   // value not handed out by a poll yet
    bool closed SV_GUARDED_BY(lock) = false;  // the connection that fed the slot has ended
};

// A new item replaces the one held and wakes the polls that wait.
template <typename T>
void storeLatest(LatestItemSlot<T>& slot, const T& item) {
    common::ScopedLock lock(slot.lock);
    slot.value = item;
    slot.fresh = true;
    slot.changed.notify_all();
}

// A connection's slots open when it is up and close when it ends; closing
// wakes the polls that wait.
template <typename T>
void reopenSlot(LatestItemSlot<T>& slot) {
    common::ScopedLock lock(slot.lock);
    slot.closed = false;
}

template <typename T>
void closeSlot(LatestItemSlot<T>& slot) {
    common::ScopedLock lock(slot.lock);
    slot.closed = true;
    slot.changed.notify_all();
}

}  // namespace impl
}  // namespace svapi
