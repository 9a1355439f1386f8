// The exported class: boundary work, then the session operation.
#include "svapi/SVApi.h"

#include <string>

#include "api/SVApiImpl.h"
#include "common/Assert.h"
#include "common/OwnerTrackingMutex.h"
#include "common/Version.h"

namespace svapi {

namespace {
common::Ticks millisecondsToTicks(int timeoutMs) {
    return common::Ticks{static_cast<std::int64_t>(timeoutMs) * common::kTicksPerMillisecond};
}
}  // namespace

SVApi::SVApi(const char* clientName) : impl_(std::make_unique<Impl>(std::string(clientName))) {}

SVApi::~SVApi() {
    if (!impl_) {
        SV_FAIL("no impl !");
    }
    impl_.reset();
}

SVApi::ReturnConnect SVApi::connect() { return ConnectFailure; }

SVApi::ReturnConnect SVApi::connectRemote(ServerInfo) { return ConnectFailure; }

int SVApi::requestServerList(int timeoutMs, ServerInfo* list, int maxCount) {
    if (list == nullptr) {
        return 0;
    }
    (void)millisecondsToTicks(timeoutMs);
    (void)maxCount;
    return 0;
}

void SVApi::disconnect() { impl_->disconnect(); }
bool SVApi::isConnected() const { return impl_->isConnected(); }

SVApi::ReturnStart SVApi::requestTracking(int trackingValue) {
    return impl_->requestTracking(trackingValue);
}
void SVApi::unrequestTracking() { impl_->unrequestTracking(); }
SVApi::ReturnStreamEyeImages SVApi::streamEyeImages(bool enable) {
    return impl_->streamEyeImages(enable);
}

SVApi::ReturnNextData SVApi::getNextGazeSample(SVGazeSample& sample, int timeoutMs) {
    return impl_->getNextGazeSample(sample, timeoutMs);
}
SVApi::ReturnNextData SVApi::getNextEyeImage(SVEyeImage& image, int timeoutMs) {
    return impl_->getNextEyeImage(image, timeoutMs);
}
SVApi::ReturnNextData SVApi::getNextDeviceEvent(DeviceEvent& event, int timeoutMs) {
    return impl_->getNextDeviceEvent(event, timeoutMs);
}

void SVApi::registerDeviceEventListener(SVDeviceEventCallback* listener) {
    impl_->registerDeviceEventListener(listener);
}
void SVApi::registerEyeImageListener(SVEyeImageCallback* listener) {
    impl_->registerEyeImageListener(listener);
}
void SVApi::registerGazeEventListener(SVGazeEventCallback* listener) {
    impl_->registerGazeEventListener(listener);
}
void SVApi::registerGazeSampleListener(SVGazeSampleCallback* listener) {
    impl_->registerGazeSampleListener(listener);
}

SVApi::ReturnCalibrate SVApi::calibrate(int calibrationValue) {
    return impl_->calibrate(calibrationValue, 112, std::string());
}
SVApi::ReturnCalibrate SVApi::calibrateCustom(int calibrationValue, int procedureValue,
                                              const char* procedurePath) {
    return impl_->calibrate(calibrationValue, procedureValue, std::string(procedurePath));
}
SVApi::ReturnValidate SVApi::validate(SVValidationResult& result) {
    return impl_->validate(112, std::string(), result);
}
SVApi::ReturnValidate SVApi::validateCustom(int procedureValue, const char* procedurePath,
                                            SVValidationResult& result) {
    return impl_->validate(procedureValue, std::string(procedurePath), result);
}
void SVApi::abortCalibValidation() { impl_->abortCalibValidation(); }

int SVApi::getAvailableScreens(ScreenConfig* list, int maxCount) const {
    return impl_->getAvailableScreens(list, maxCount);
}
void SVApi::getActiveScreen(ScreenConfig& screen) const { impl_->getActiveScreen(screen); }
SVApi::ReturnSetActiveScreen SVApi::setActiveScreen(const char* screenId, DeviceGeometry geometry) {
    return impl_->setActiveScreen(screenId, geometry);
}
void SVApi::getDeviceConfig(DeviceConfig& config) const { impl_->getDeviceConfig(config); }

SVApi::Version SVApi::getApiVersion() {
    return Version{common::apiVersionMajor(), common::apiVersionMinor(), common::apiVersionPatch()};
}

}  // namespace svapi
