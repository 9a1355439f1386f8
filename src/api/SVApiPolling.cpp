// The data thread, polling for the newest item, and the listeners.
#include "api/SVApiImpl.h"

#include "api/ListenerCall.h"

namespace svapi {

namespace {

// What a poll finds in the slot: true when it has its answer (the slot
// closed, or an item not handed out yet, which it now is).
template <typename T>
bool takeFromSlot(impl::LatestItemSlot<T>& slot, SVApi::ReturnNextData& result)
    SV_REQUIRES(slot.lock) {
    // Closed is tested before fresh, so a closed slot answers NextDataClosed even while an unread
    // item sits in it.
    if (slot.closed) {
        result = SVApi::NextDataClosed;
        return true;
    }
    if (slot.fresh) {
        // Clearing the mark hands an item out once: two polls with no store between them give
        // NextDataNew, then NextDataNone.
        slot.fresh = false;
        result = SVApi::NextDataNew;
        return true;
    }
    return false;
}

// What a slot holds, as the poll hands it out.
template <typename T>
const T& heldValue(const T& value) {
    return value;
}
// The more specialised overload wins for a slot that holds a shared pointer, so the poll copies
// out the image and not the pointer.
template <typename T>
const T& heldValue(const std::shared_ptr<const T>& value) {
    return *value;
}

}  // namespace

bool SVApi::Impl::dataLoop(impl::DataQueue& queue) {
    impl::DataQueueItem item = queue.next();
    if (item.empty()) {
        return false;  // stopped
    }
    if (item.gazeSample) {
        deliverData(gazeSampleSlot, *item.gazeSample, *item.gazeSample, &Impl::gazeSampleListener,
                    &SVGazeSampleCallback::onGazeSample);
    }
    if (item.eyeImage) {
        deliverData(eyeImageSlot, std::shared_ptr<const SVEyeImage>(item.eyeImage), *item.eyeImage,
                    &Impl::eyeImageListener, &SVEyeImageCallback::onEyeImage);
    }
    return true;
}

// The slot is filled before the listener runs, so polling works with no listener registered and a
// slow listener does not hold back a poll for this item.
template <typename Held, typename T, typename Listener>
void SVApi::Impl::deliverData(impl::LatestItemSlot<Held>& slot, const Held& held, const T& item,
                              Listener* Impl::*registered,
                              void (Listener::*onItem)(const T&)) {
    impl::storeLatest(slot, held);
    // Held during the callback: a register call from another thread waits until the callback
    // returns, while the listener itself may register again because the lock is recursive.
    common::RecursiveMutexLock guard(dataListenerLock);
    // Both data listeners are under dataListenerLock, which the analysis
    // cannot see through the member pointer.
    Listener* const listener = this->*registered;
    if (listener) {
        impl::callListener([&] { (listener->*onItem)(item); });
    }
}

template <typename Held, typename T>
SVApi::ReturnNextData SVApi::Impl::pollSlot(impl::LatestItemSlot<Held>& slot, T& out, int timeoutMs) {
    common::ScopedLock lock(slot.lock);
    ReturnNextData result = NextDataNone;
    // A timeout of 0 or less never waits. Otherwise there is one wait and one more look, so a
    // wake-up that brings no fresh item ends in NextDataNone, even before the time is up.
    if (!takeFromSlot(slot, result) && timeoutMs >= 1) {
        common::waitFor(slot.changed, lock,
                        common::Ticks{static_cast<std::int64_t>(timeoutMs) *
                                      common::kTicksPerMillisecond});
        takeFromSlot(slot, result);
    }
    // Written whatever the result, so after NextDataNone the caller gets the slot's old value
    // again. The copy is made under the slot's lock.
    out = heldValue(slot.value);
    return result;
}

SVApi::ReturnNextData SVApi::Impl::getNextGazeSample(SVGazeSample& out, int timeoutMs) {
    return pollSlot(gazeSampleSlot, out, timeoutMs);
}

SVApi::ReturnNextData SVApi::Impl::getNextEyeImage(SVEyeImage& out, int timeoutMs) {
    return pollSlot(eyeImageSlot, out, timeoutMs);
}

SVApi::ReturnNextData SVApi::Impl::getNextDeviceEvent(DeviceEvent& out, int timeoutMs) {
    return pollSlot(deviceEventSlot, out, timeoutMs);
}

// Null ends the delivery, since deliverData skips a null listener.
void SVApi::Impl::registerGazeSampleListener(SVGazeSampleCallback* listener) {
    common::RecursiveMutexLock guard(dataListenerLock);
    gazeSampleListener = listener;
}

void SVApi::Impl::registerEyeImageListener(SVEyeImageCallback* listener) {
    common::RecursiveMutexLock guard(dataListenerLock);
    eyeImageListener = listener;
}

// Event listeners have their own lock, so a long data callback does not block this call, but a
// running gaze event callback does.
void SVApi::Impl::registerDeviceEventListener(SVDeviceEventCallback* listener) {
    common::RecursiveMutexLock guard(eventListenerLock);
    deviceEventListener = listener;
}

void SVApi::Impl::registerGazeEventListener(SVGazeEventCallback* listener) {
    common::RecursiveMutexLock guard(eventListenerLock);
    gazeEventListener = listener;
}

}  // namespace svapi
