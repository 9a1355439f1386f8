// The data thread, polling for the newest item, and the listeners.
#include <cstring>

#include "api/ListenerCall.h"
#include "api/SVApiImpl.h"

namespace svapi {

bool SVApi::Impl::dataLoop(impl::DataQueueDispatcher& dispatcher) {
    impl::DataQueueItem item = dispatcher.nextData();
    if (item.gazeSample) {
        {
            common::ScopedLock lock(gazeSampleSlot.lock);
            gazeSampleSlot.value = *item.gazeSample;
            gazeSampleSlot.fresh = true;
            gazeSampleSlot.changed.notify_all();
        }
        std::lock_guard<std::recursive_mutex> guard(dataListenerLock);
        if (gazeSampleListener) {
            const impl::DataDelivery delivery(this);
            impl::callListener([&] { gazeSampleListener->onGazeSample(*item.gazeSample); });
        }
    }
    if (item.eyeImage) {
        {
            common::ScopedLock lock(eyeImageSlot.lock);
            std::memcpy(eyeImageSlot.value.data, item.eyeImage->data,
                        sizeof eyeImageSlot.value.data);
            eyeImageSlot.fresh = true;
            eyeImageSlot.changed.notify_all();
        }
        std::lock_guard<std::recursive_mutex> guard(dataListenerLock);
        if (eyeImageListener) {
            const impl::DataDelivery delivery(this);
            impl::callListener([&] { eyeImageListener->onEyeImage(*item.eyeImage); });
        }
    }
    return true;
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
    std::lock_guard<std::recursive_mutex> guard(dataListenerLock);
    gazeSampleListener = listener;
}

void SVApi::Impl::registerEyeImageListener(SVEyeImageCallback* listener) {
    std::lock_guard<std::recursive_mutex> guard(dataListenerLock);
    eyeImageListener = listener;
}

void SVApi::Impl::registerDeviceEventListener(SVDeviceEventCallback* listener) {
    std::lock_guard<std::recursive_mutex> guard(eventListenerLock);
    deviceEventListener = listener;
}

void SVApi::Impl::registerGazeEventListener(SVGazeEventCallback* listener) {
    std::lock_guard<std::recursive_mutex> guard(eventListenerLock);
    gazeEventListener = listener;
}

}  // namespace svapi
