// The exported class: boundary work, then the session operation.
#include "svapi/SVApi.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "api/CatchAll.h"
#include "api/SVApiImpl.h"
#include "api/ValidationValues.h"
#include "common/Assert.h"
#include "common/OwnerTrackingMutex.h"
#include "common/Version.h"
#include "transport/Ipv4Address.h"

namespace svapi {

namespace {
// A validation reports on exactly four points.
void checkDefaultValidationPoints() {
    SV_CHECK_EQ(unsigned long long, impl::defaultValidationPoints().size(), 4ull);
}

common::Ticks millisecondsToTicks(int timeoutMs) {
    return common::Ticks{static_cast<std::int64_t>(timeoutMs) * common::kTicksPerMillisecond};
}

// A null text is the empty text, as in the C interface.
std::string textOrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Runs one member's session call. Nothing the session raises (memory, a
// thread or a lock the system refuses) leaves a member: the member returns its
// failure result instead. A thread being cancelled unwinds as it must.
template <typename Result, typename Call>
Result guarded(Result failure, Call&& call) {
    Result result = failure;
    impl::catchAll([&] { result = call(); });
    return result;
}

template <typename Call>
void guarded(Call&& call) {
    impl::catchAll(call);
}

// A member's guarded session call. In a child of fork(), a session made
// before the fork is the parent's: the member gives inChild, its
// not-connected result, at once and before any lock (Impl::inheritedByFork).
template <typename Session, typename Result, typename Call>
Result forwarded(const Session& session, Result inChild, Result failure, Call&& call) {
    if (session.inheritedByFork()) {
        return inChild;
    }
    return guarded(std::move(failure), call);
}

template <typename Session, typename Call>
void forwarded(const Session& session, Call&& call) {
    if (!session.inheritedByFork()) {
        guarded(call);
    }
}
}  // namespace

SVApi::SVApi(const char* clientName) : impl_(std::make_unique<Impl>(textOrEmpty(clientName))) {}

SVApi::~SVApi() {
    if (!impl_) {
        SV_FAIL("no impl !");
    }
    // The session is taken down while impl_ still leads to it: a listener
    // that is being called meanwhile may still call any member. Only then is
    // the object itself released.
    bool tornDown = false;
    try {
        tornDown = impl_->shutdown();
    } catch (...) {
        tornDown = true;
    }
    if (!tornDown) {
        // Destroyed from one of its own threads (its last one deletes it),
        // inherited by a child of fork(), or the process ending from inside a
        // session call on this thread: the session is not deleted here.
        static_cast<void>(impl_.release());
        return;
    }
    impl_.reset();
}

SVApi::ReturnConnect SVApi::connect() {
    return forwarded(*impl_, ConnectFailure, ConnectFailure, [this] {
        // The local computer only, for half a second, the first server that
        // answers. A disconnect from another thread meanwhile ends the connect.
        const std::uint64_t disconnects = impl_->disconnectsSoFar();
        const auto found = impl_->requestServerList(common::Ticks{5000000}, 1, false);
        if (found.empty()) {
            return ConnectFailure;
        }
        return impl_->connect(found.front().address, found.front().port, disconnects);
    });
}

SVApi::ReturnConnect SVApi::connectRemote(ServerInfo server) {
    return forwarded(*impl_, ConnectFailure, ConnectFailure, [this, &server] {
        // The text ends at its NUL or at the end of the 16-byte field.
        const char* end = std::find(server.address, server.address + sizeof server.address, '\0');
        const std::optional<std::uint32_t> address =
            common::addressFromString(std::string(static_cast<const char*>(server.address), end));
        if (!address) {
            return ConnectFailure;
        }
        return impl_->connect(*address, server.port);
    });
}

int SVApi::requestServerList(int timeoutMs, ServerInfo* list, int maxCount) {
    if (list == nullptr) {
        return 0;
    }
    using Found = std::vector<common::ServerEndpoint>;
    const Found found = forwarded(*impl_, Found(), Found(), [&] {
        return impl_->requestServerList(millisecondsToTicks(timeoutMs), maxCount, true);
    });
    int count = 0;
    for (const auto& server : found) {
        if (count >= maxCount) {
            break;
        }
        const std::string text = common::addressToString(server.address);
        if (text.size() > 15) {
            SV_FAIL("address text too long");
        }
        ServerInfo& entry = list[count++];
        std::memset(entry.address, 0, sizeof entry.address);
        std::memcpy(entry.address, text.data(), text.size());
        entry.port = server.port;
    }
    return count;
}

void SVApi::disconnect() {
    forwarded(*impl_, [this] { impl_->disconnect(); });
}
bool SVApi::isConnected() const {
    return forwarded(*impl_, false, false, [this] { return impl_->isConnected(); });
}

SVApi::ReturnStart SVApi::requestTracking(int trackingValue) {
    return forwarded(*impl_, StartNotConnected, StartFailure,
                     [&] { return impl_->requestTracking(trackingValue); });
}
void SVApi::unrequestTracking() {
    forwarded(*impl_, [this] { impl_->unrequestTracking(); });
}
SVApi::ReturnStreamEyeImages SVApi::streamEyeImages(bool enable) {
    return forwarded(*impl_, StreamNotConnected, StreamNoReply,
                     [&] { return impl_->streamEyeImages(enable); });
}

SVApi::ReturnNextData SVApi::getNextGazeSample(SVGazeSample& sample, int timeoutMs) {
    return forwarded(*impl_, NextDataClosed, NextDataNone,
                     [&] { return impl_->getNextGazeSample(sample, timeoutMs); });
}
SVApi::ReturnNextData SVApi::getNextEyeImage(SVEyeImage& image, int timeoutMs) {
    return forwarded(*impl_, NextDataClosed, NextDataNone,
                     [&] { return impl_->getNextEyeImage(image, timeoutMs); });
}
SVApi::ReturnNextData SVApi::getNextDeviceEvent(DeviceEvent& event, int timeoutMs) {
    return forwarded(*impl_, NextDataClosed, NextDataNone,
                     [&] { return impl_->getNextDeviceEvent(event, timeoutMs); });
}

void SVApi::registerDeviceEventListener(SVDeviceEventCallback* listener) {
    forwarded(*impl_, [&] { impl_->registerDeviceEventListener(listener); });
}
void SVApi::registerEyeImageListener(SVEyeImageCallback* listener) {
    forwarded(*impl_, [&] { impl_->registerEyeImageListener(listener); });
}
void SVApi::registerGazeEventListener(SVGazeEventCallback* listener) {
    forwarded(*impl_, [&] { impl_->registerGazeEventListener(listener); });
}
void SVApi::registerGazeSampleListener(SVGazeSampleCallback* listener) {
    forwarded(*impl_, [&] { impl_->registerGazeSampleListener(listener); });
}

SVApi::ReturnCalibrate SVApi::calibrate(int calibrationValue) {
    return forwarded(*impl_, CalibrationNotConnected, CalibrationFailure,
                   [&] { return impl_->calibrate(calibrationValue, 112, std::string()); });
}
SVApi::ReturnCalibrate SVApi::calibrateCustom(int calibrationValue, int procedureValue,
                                              const char* procedurePath) {
    return forwarded(*impl_, CalibrationNotConnected, CalibrationFailure, [&] {
        return impl_->calibrate(calibrationValue, procedureValue, textOrEmpty(procedurePath));
    });
}
SVApi::ReturnValidate SVApi::validate(SVValidationResult& result) {
    checkDefaultValidationPoints();
    return forwarded(*impl_, ValidationNotConnected, ValidationFailure,
                     [&] { return impl_->validate(112, std::string(), result); });
}
SVApi::ReturnValidate SVApi::validateCustom(int procedureValue, const char* procedurePath,
                                            SVValidationResult& result) {
    checkDefaultValidationPoints();
    return forwarded(*impl_, ValidationNotConnected, ValidationFailure, [&] {
        return impl_->validate(procedureValue, textOrEmpty(procedurePath), result);
    });
}
void SVApi::abortCalibValidation() {
    forwarded(*impl_, [this] { impl_->abortCalibValidation(); });
}

int SVApi::getAvailableScreens(ScreenConfig* list, int maxCount) const {
    return forwarded(*impl_, 0, 0, [&] { return impl_->getAvailableScreens(list, maxCount); });
}
void SVApi::getActiveScreen(ScreenConfig& screen) const {
    if (impl_->inheritedByFork()) {
        std::memset(&screen, 0, sizeof screen);
        return;
    }
    guarded([&] { impl_->getActiveScreen(screen); });
}
SVApi::ReturnSetActiveScreen SVApi::setActiveScreen(const char* screenId, DeviceGeometry geometry) {
    return forwarded(*impl_, SetScreenFailure, SetScreenFailure,
                     [&] { return impl_->setActiveScreen(screenId, geometry); });
}
void SVApi::getDeviceConfig(DeviceConfig& config) const {
    if (impl_->inheritedByFork()) {
        std::memset(&config, 0, sizeof config);
        return;
    }
    guarded([&] { impl_->getDeviceConfig(config); });
}

SVApi::Version SVApi::getApiVersion() {
    return Version{common::apiVersionMajor(), common::apiVersionMinor(), common::apiVersionPatch()};
}

}  // namespace svapi
