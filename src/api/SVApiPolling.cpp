// The data thread, polling for the newest item, and the listeners.
#include "api/SVApiImpl.h"

#include "api/ListenerCall.h"

namespace svapi {

namespace {

// Under the lock that the listener's deliveries hold: once this returns, the
// listener replaced is no longer being called (unless this is done from
// inside its own call).
template <typename Listener>
void setListener(std::recursive_mutex& lock, Listener*& registered, Listener* listener) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    registered = listener;
}

}  // namespace

bool SVApi::Impl::dataLoop(impl::DataQueueDispatcher& dispatcher) {
    impl::DataQueueItem item = dispatcher.nextData();
    if (item.gazeSample) {
        deliverData(gazeSampleSlot, *item.gazeSample, gazeSampleListener,
                    &SVGazeSampleCallback::onGazeSample);
    }
    if (item.eyeImage) {
        deliverData(eyeImageSlot, *item.eyeImage, eyeImageListener,
                    &SVEyeImageCallback::onEyeImage);
    }
    return true;
}

template <typename T, typename Listener>
void SVApi::Impl::deliverData(impl::LatestItemSlot<T>& slot, const T& item,
                              Listener* const& listener, void (Listener::*onItem)(const T&)) {
    impl::storeLatest(slot, item);
    std::lock_guard<std::recursive_mutex> guard(dataListenerLock);
    if (listener) {
        const impl::DataDelivery delivery(this);
        impl::callListener([&] { (listener->*onItem)(item); });
    }
}

template <typename T>
SVApi::ReturnNextData SVApi::Impl::pollSlot(impl::LatestItemSlot<T>& slot, T& out, int timeoutMs) {
    common::ScopedLock lock(slot.lock);
    ReturnNextData result = NextDataNone;
    auto take = [&slot, &result]() {
        if (slot.closed) {
            result = NextDataClosed;
            return true;
        }
        if (slot.fresh) {
            slot.fresh = false;
            result = NextDataNew;
            return true;
        }
        return false;
    };
    if (!take() && timeoutMs >= 1) {
        common::waitFor(slot.changed, lock,
                        common::Ticks{static_cast<std::int64_t>(timeoutMs) *
                                      common::kTicksPerMillisecond});
        take();
    }
    out = slot.value;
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

void SVApi::Impl::registerGazeSampleListener(SVGazeSampleCallback* listener) {
    setListener(dataListenerLock, gazeSampleListener, listener);
}

void SVApi::Impl::registerEyeImageListener(SVEyeImageCallback* listener) {
    setListener(dataListenerLock, eyeImageListener, listener);
}

void SVApi::Impl::registerDeviceEventListener(SVDeviceEventCallback* listener) {
    setListener(eventListenerLock, deviceEventListener, listener);
}

void SVApi::Impl::registerGazeEventListener(SVGazeEventCallback* listener) {
    setListener(eventListenerLock, gazeEventListener, listener);
}

}  // namespace svapi
