// The exported C functions: check the pointers and the session, forward to
// one member of svapi::SVApi, convert the records and map the result to its C
// code. Nothing the session raises leaves a function: each returns its failure
// code instead (named in the header).
#include "svapi/SVApiC.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "capi/CApiState.h"
#include "capi/CRecordCopies.h"
#include "capi/CReturnCodes.h"
#include "capi/CallbackAdapters.h"
#include "svapi/SVApi.h"

using svapi::SVApi;
using svcapi::cApiState;

namespace {

SVApi* session() { return cApiState().apiInstance.get(); }

const char* textOrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The polled records are handed to the session as they are: the C records
// are twins of the C++ ones.
static_assert(sizeof(SVCGazeSample) == sizeof(svapi::SVGazeSample) &&
                  offsetof(SVCGazeSample, single2) == offsetof(svapi::SVGazeSample, single2),
              "gaze sample twins");
static_assert(sizeof(SVCEyeImage) == sizeof(svapi::SVEyeImage), "eye image twins");
static_assert(sizeof(SVCDeviceEvent) == sizeof(SVApi::DeviceEvent), "device event twins");

// The steps both validations share; run is the session call.
template <typename Run>
int validateInto(SVCValidationResult* result, Run run) noexcept {
    if (result != nullptr) {
        std::memset(result, 0, sizeof *result);
    }
    SVApi* const api = session();
    if (api == nullptr) {
        return SVC_VALIDATE_NOT_CONNECTED;
    }
    if (result == nullptr) {
        return SVC_VALIDATE_NULL_RESULT;
    }
    try {
        // Some outcomes leave the session's record unwritten: they give an
        // all-zero result.
        SVApi::SVValidationResult values{};
        const SVApi::ReturnValidate outcome = run(*api, values);
        svcapi::fillValidationResult(values, *result);
        return svcapi::toCReturnCode(outcome);
    } catch (...) {
        return SVC_VALIDATE_FAILURE;
    }
}

}  // namespace

extern "C" {

int svInitApi(const char* clientName) noexcept {
    svcapi::CApiState& state = cApiState();
    if (state.apiInstance) {
        return SVC_INIT_ALREADY_PRESENT;
    }
    try {
        state.apiInstance = std::make_unique<SVApi>(textOrEmpty(clientName));
        svcapi::releaseAtExit();
        return SVC_INIT_CREATED;
    } catch (...) {
        return SVC_INIT_FAILED;
    }
}

void svDestroyApi(void) noexcept {
    // Emptied first: whatever runs while the session is being destroyed finds
    // no session.
    std::unique_ptr<SVApi> taken = std::move(cApiState().apiInstance);
    taken.reset();
}

int svConnect(void) noexcept {
    SVApi* const api = session();
    if (api == nullptr) {
        return SVC_CONNECT_NO_SESSION;
    }
    try {
        return svcapi::toCReturnCode(api->connect());
    } catch (...) {
        return SVC_CONNECT_FAILURE;
    }
}

int svConnectRemote(SVCServerInfo server) noexcept {
    SVApi* const api = session();
    if (api == nullptr) {
        return SVC_CONNECT_NO_SESSION;
    }
    try {
        SVApi::ServerInfo info{};
        svcapi::copyServerInfo(server, info);
        return svcapi::toCReturnCode(api->connectRemote(info));
    } catch (...) {
        return SVC_CONNECT_FAILURE;
    }
}

int svRequestServerList(int timeoutMs, SVCServerInfo* list, int maxCount) noexcept {
    SVApi* const api = session();
    if (api == nullptr || list == nullptr || maxCount < 0) {
        return 0;
    }
    try {
        std::vector<SVApi::ServerInfo> servers(static_cast<std::size_t>(maxCount));
        int found = api->requestServerList(timeoutMs, maxCount != 0 ? servers.data() : nullptr,
                                           maxCount);
        found = found < 0 ? 0 : (found > maxCount ? maxCount : found);
        for (int i = 0; i < found; ++i) {
            svcapi::copyServerInfo(servers[static_cast<std::size_t>(i)], list[i]);
        }
        return found;
    } catch (...) {
        return 0;
    }
}

void svDisconnect(void) noexcept {
    if (SVApi* const api = session()) {
        try {
            api->disconnect();
        } catch (...) {
        }
    }
}

bool svIsConnected(void) noexcept {
    SVApi* const api = session();
    if (api == nullptr) {
        return false;
    }
    try {
        return api->isConnected();
    } catch (...) {
        return false;
    }
}

int svRequestTracking(int trackingValue) noexcept {
    SVApi* const api = session();
    if (api == nullptr) {
        return SVC_TRACKING_NOT_CONNECTED;
    }
    try {
        return svcapi::toCReturnCode(api->requestTracking(trackingValue));
    } catch (...) {
        return SVC_TRACKING_FAILURE;
    }
}

void svUnrequestTracking(void) noexcept {
    if (SVApi* const api = session()) {
        try {
            api->unrequestTracking();
        } catch (...) {
        }
    }
}

int svStreamEyeImages(bool enable) noexcept {
    SVApi* const api = session();
    if (api == nullptr) {
        return SVC_STREAM_NOT_CONNECTED;
    }
    try {
        return svcapi::streamCode(api->streamEyeImages(enable));
    } catch (...) {
        return SVC_STREAM_NO_REPLY;
    }
}

int svGetNextGazeSample(SVCGazeSample* sample, int timeoutMs) noexcept {
    if (sample == nullptr) {
        return SVC_NEXT_DATA_NULL_RECORD;
    }
    SVApi* const api = session();
    if (api == nullptr) {
        return SVC_NEXT_DATA_NO_SESSION;
    }
    try {
        return svcapi::nextDataCode(
            api->getNextGazeSample(*reinterpret_cast<svapi::SVGazeSample*>(sample), timeoutMs));
    } catch (...) {
        return SVC_NEXT_DATA_NONE;
    }
}

int svGetNextEyeImage(SVCEyeImage* image, int timeoutMs) noexcept {
    if (image == nullptr) {
        return SVC_NEXT_DATA_NULL_RECORD;
    }
    SVApi* const api = session();
    if (api == nullptr) {
        return SVC_NEXT_DATA_NO_SESSION;
    }
    try {
        return svcapi::nextDataCode(
            api->getNextEyeImage(*reinterpret_cast<svapi::SVEyeImage*>(image), timeoutMs));
    } catch (...) {
        return SVC_NEXT_DATA_NONE;
    }
}

int svGetNextDeviceEvent(SVCDeviceEvent* event, int timeoutMs) noexcept {
    if (event == nullptr) {
        return SVC_NEXT_DATA_NULL_RECORD;
    }
    SVApi* const api = session();
    if (api == nullptr) {
        return SVC_NEXT_DATA_NO_SESSION;
    }
    try {
        // The enumeration and the int share size and values; the value passes
        // through a local of the session's type.
        SVApi::DeviceEvent value = static_cast<SVApi::DeviceEvent>(*event);
        const int code = svcapi::nextDataCode(api->getNextDeviceEvent(value, timeoutMs));
        *event = static_cast<SVCDeviceEvent>(value);
        return code;
    } catch (...) {
        return SVC_NEXT_DATA_NONE;
    }
}

void svRegisterGazeSampleCallback(SVCGazeSampleCallback callback) noexcept {
    try {
        svcapi::registerGazeSampleCallback(cApiState(), callback);
    } catch (...) {
    }
}

void svRegisterEyeImageCallback(SVCEyeImageCallback callback) noexcept {
    try {
        svcapi::registerEyeImageCallback(cApiState(), callback);
    } catch (...) {
    }
}

void svRegisterDeviceEventCallback(SVCDeviceEventCallback callback) noexcept {
    try {
        svcapi::registerDeviceEventCallback(cApiState(), callback);
    } catch (...) {
    }
}

void svRegisterGazeEventCallback(SVCGazeEventACallback callbackA,
                                 SVCGazeEventBCallback callbackB) noexcept {
    try {
        svcapi::registerGazeEventCallback(cApiState(), callbackA, callbackB);
    } catch (...) {
    }
}

int svCalibrate(int calibrationValue) noexcept {
    SVApi* const api = session();
    if (api == nullptr) {
        return SVC_CALIBRATE_NOT_CONNECTED;
    }
    try {
        return svcapi::toCReturnCode(api->calibrate(calibrationValue));
    } catch (...) {
        return SVC_CALIBRATE_FAILURE;
    }
}

int svCalibrateCustom(int calibrationValue, int procedureValue,
                      const char* procedurePath) noexcept {
    SVApi* const api = session();
    if (api == nullptr) {
        return SVC_CALIBRATE_NOT_CONNECTED;
    }
    try {
        return svcapi::toCReturnCode(
            api->calibrateCustom(calibrationValue, procedureValue, textOrEmpty(procedurePath)));
    } catch (...) {
        return SVC_CALIBRATE_FAILURE;
    }
}

int svValidate(SVCValidationResult* result) noexcept {
    return validateInto(result, [](SVApi& api, SVApi::SVValidationResult& values) {
        return api.validate(values);
    });
}

int svValidateCustom(int procedureValue, const char* procedurePath,
                     SVCValidationResult* result) noexcept {
    const char* const path = textOrEmpty(procedurePath);
    return validateInto(result, [procedureValue, path](SVApi& api,
                                                       SVApi::SVValidationResult& values) {
        return api.validateCustom(procedureValue, path, values);
    });
}

void svAbortCalibValidation(void) noexcept {
    if (SVApi* const api = session()) {
        try {
            api->abortCalibValidation();
        } catch (...) {
        }
    }
}

int svGetAvailableScreens(SVCScreenConfig* list, int maxCount) noexcept {
    if (list == nullptr) {
        return 0;
    }
    SVApi* const api = session();
    if (api == nullptr) {
        if (maxCount >= 1) {
            std::memset(list, 0, sizeof *list);
        }
        return 0;
    }
    if (maxCount < 0) {
        return 0;
    }
    try {
        std::vector<SVApi::ScreenConfig> screens(static_cast<std::size_t>(maxCount));
        int found = api->getAvailableScreens(maxCount != 0 ? screens.data() : nullptr, maxCount);
        found = found < 0 ? 0 : (found > maxCount ? maxCount : found);
        for (int i = 0; i < found; ++i) {
            svcapi::copyScreenConfig(screens[static_cast<std::size_t>(i)], list[i]);
        }
        return found;
    } catch (...) {
        return 0;
    }
}

bool svGetActiveScreen(SVCScreenConfig* screen) noexcept {
    if (screen == nullptr) {
        return false;
    }
    SVApi* const api = session();
    if (api != nullptr) {
        try {
            SVApi::ScreenConfig active{};
            api->getActiveScreen(active);
            svcapi::copyScreenConfig(active, *screen);
            return true;
        } catch (...) {
        }
    }
    std::memset(screen, 0, sizeof *screen);
    return false;
}

int svSetActiveScreen(const char* screenId, SVCDeviceGeometry geometry) noexcept {
    SVApi* const api = session();
    if (api == nullptr) {
        return SVC_SET_SCREEN_NO_SESSION;
    }
    try {
        return svcapi::setScreenCode(
            api->setActiveScreen(screenId, svcapi::toDeviceGeometry(geometry)));
    } catch (...) {
        return SVC_SET_SCREEN_FAILURE;
    }
}

bool svGetDeviceConfig(SVCDeviceConfig* config) noexcept {
    if (config == nullptr) {
        return false;
    }
    SVApi* const api = session();
    if (api != nullptr) {
        try {
            SVApi::DeviceConfig current{};
            api->getDeviceConfig(current);
            svcapi::copyDeviceConfig(current, *config);
            return true;
        } catch (...) {
        }
    }
    std::memset(config, 0, sizeof *config);
    return false;
}

}  // extern "C"
