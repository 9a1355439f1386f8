#include "api/SVApiImpl.h"

#include <cstring>

#include "common/Assert.h"
#include "common/Log.h"

namespace svapi {

namespace {
constexpr std::size_t kMaxClientNameLength = 32;
}  // namespace

SVGazeSample makeInvalidGazeSample() {
    SVGazeSample sample{};
    sample.stamp = 0;
    sample.integer = -1;
    double* groups[] = {sample.pair1, sample.pair2, sample.pair3, sample.pair4};
    for (double* pair : groups) {
        pair[0] = SVInvalidValue;
        pair[1] = SVInvalidValue;
    }
    for (int i = 0; i < 3; ++i) {
        sample.triple1[i] = SVInvalidValue;
        sample.triple2[i] = SVInvalidValue;
    }
    sample.single1 = SVInvalidValue;
    sample.single2 = SVInvalidValue;
    return sample;
}

SVApi::Impl::Impl(const std::string& name)
    : gazeSampleSlot(makeInvalidGazeSample()), deviceEventSlot(ScreenChanged), clientName(name) {
    common::installDefaultFatalHandler();
    if (clientName.empty()) {
        clientName = SV_TEXT("SVApi C++ Client").str();
    } else if (clientName.size() > kMaxClientNameLength) {
        clientName.resize(kMaxClientNameLength);
    }
    notificationWorker = std::make_unique<common::WorkerThread>(
        [this] { return notificationLoop(); }, SV_TEXT("sv-notification").str());
    notificationWorker->start();
}

SVApi::Impl::~Impl() {
    registerDeviceEventListener(nullptr);
    registerGazeEventListener(nullptr);
    registerGazeSampleListener(nullptr);
    registerEyeImageListener(nullptr);

    disconnect();

    {
        common::ScopedLock lock(mainLock);
        if (calibrationRunning || !disconnected) {
            common::Assert::fail("", 0,
                                 (SV_TEXT("session destroyed ").str() +
                                  SV_TEXT("while still in service").c_str())
                                     .c_str());
        }
        stopping = true;
        dispatcherReady.notify_all();
    }
    if (!notificationWorker) {
        SV_FAIL("no notifier !");
    }
    notificationWorker->stop();
    {
        common::ScopedLock lock(mainLock);
        notificationWorker.reset();
        common::setFatalHandler(nullptr, 0);
    }
}

std::string SVApi::Impl::clientNameText() {
    common::ScopedLock lock(mainLock);
    return clientName;
}

bool SVApi::Impl::notificationLoop() {
    common::ScopedLock lock(mainLock);
    while (!commandDispatcher) {
        if (stopping) {
            return false;
        }
        common::wait(dispatcherReady, lock);
    }
    if (stopping) {
        return false;
    }
    // A command dispatcher exists only once connecting has landed; until then
    // the loop stays parked above.
    return true;
}

// --- connecting -------------------------------------------------------------

SVApi::ReturnConnect SVApi::Impl::connect(std::uint32_t, std::uint16_t) {
    common::ScopedLock lock(mainLock);
    return ConnectFailure;
}

void SVApi::Impl::disconnect() {
    common::ScopedLock lock(mainLock);
    disconnected = true;
    calibrateResult = CalibrationFailure;
    validateResult = ValidationFailure;
    procedureDone.notify_all();
    while (calibrationRunning) {
        common::wait(procedureDone, lock);
    }
}

bool SVApi::Impl::isConnected() {
    common::ScopedLock lock(mainLock);
    return commandDispatcher != nullptr;
}

// --- tracking, screens, device configuration --------------------------------

SVApi::ReturnStart SVApi::Impl::requestTracking(int) {
    common::ScopedLock lock(mainLock);
    return StartNotConnected;
}

void SVApi::Impl::unrequestTracking() { common::ScopedLock lock(mainLock); }

SVApi::ReturnStreamEyeImages SVApi::Impl::streamEyeImages(bool) {
    common::ScopedLock lock(mainLock);
    return StreamNotConnected;
}

int SVApi::Impl::getAvailableScreens(ScreenConfig*, int) { return 0; }

void SVApi::Impl::getActiveScreen(ScreenConfig& screen) {
    common::ScopedLock lock(mainLock);
    screen = activeScreen;
}

SVApi::ReturnSetActiveScreen SVApi::Impl::setActiveScreen(const char*, DeviceGeometry) {
    common::ScopedLock lock(mainLock);
    return SetScreenFailure;
}

void SVApi::Impl::getDeviceConfig(DeviceConfig& config) {
    common::ScopedLock lock(mainLock);
    config = deviceConfig;
}

// --- calibration and validation ---------------------------------------------

SVApi::ReturnCalibrate SVApi::Impl::calibrate(int, int, const std::string&) {
    common::ScopedLock lock(mainLock);
    return CalibrationNotConnected;
}

SVApi::ReturnValidate SVApi::Impl::validate(int, const std::string&, SVValidationResult&) {
    common::ScopedLock lock(mainLock);
    return ValidationNotConnected;
}

void SVApi::Impl::abortCalibValidation() { common::ScopedLock lock(mainLock); }

// --- polling and listeners --------------------------------------------------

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
