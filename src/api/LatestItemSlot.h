// The session's holder of the newest gaze sample, eye image or device event.
#pragma once

#include "common/OwnerTrackingMutex.h"

namespace svapi {
namespace impl {

template <typename T>
struct LatestItemSlot {
    explicit LatestItemSlot(const T& initial) : value(initial) {}
    LatestItemSlot() : value() {}

    // Guards value, fresh and closed; changed is notified under it. (Not
    // annotated: the session's poll reads them in a lambda under this lock.)
    common::OwnerTrackingMutex lock;
    common::ConditionVariable changed;
    T value;
    bool fresh = false;   // value not handed out by a poll yet
    bool closed = false;  // the connection that fed the slot has ended
};

}  // namespace impl
}  // namespace svapi
