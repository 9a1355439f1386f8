// The exported C functions: check the pointers and the session, forward to
// one member of svapi::SVApi, convert the records and map the result to its C
// code. Nothing the session raises leaves a function: each returns its failure
// code instead (named in the header).
//
// Every entry point is one call through withSession, which gives the
// function's no-session result without a session and its failure result when
// anything is thrown (the registrations, which need no session here, and
// svInitApi go through catchAll alone). Pointer checks that come before the
// session check stand in front of that call.
#include "svapi/SVApiC.h"

#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/CatchAll.h"
#include "capi/CApiState.h"
#include "capi/CRecordCopies.h"
#include "capi/CReturnCodes.h"
#include "capi/CallbackAdapters.h"
#include "platform/Threads.h"
#include "svapi/SVApi.h"

using svapi::SVApi;
using svcapi::cApiState;
using svcapi::toCReturnCode;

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

// Gives call's result, or `thrown` when call throws anything (the session's
// own barrier, which the library's threads use too).
template <typename Call>
auto catchAll(std::invoke_result_t<Call> thrown, Call call) noexcept {
    std::invoke_result_t<Call> result = thrown;
    svapi::impl::catchAll([&result, &call] { result = call(); });
    return result;
}

// Runs call, dropping anything it throws.
template <typename Call>
void catchAll(Call call) noexcept {
    svapi::impl::catchAll(call);
}

// Gives call(session)'s result; `noSession` without a session, `thrown` when
// call throws anything.
template <typename Call>
auto withSession(std::invoke_result_t<Call, SVApi&> noSession,
                 std::invoke_result_t<Call, SVApi&> thrown, Call call) noexcept {
    SVApi* const api = session();
    if (api == nullptr) {
        return noSession;
    }
    return catchAll(thrown, [api, &call] { return call(*api); });
}

// Runs call(session) when there is a session, dropping anything it throws.
template <typename Call>
void withSession(Call call) noexcept {
    if (SVApi* const api = session()) {
        catchAll([api, &call] { call(*api); });
    }
}

// A list the session fills: an owned array of maxCount zero-filled records
// (none for 0) goes to fill(api, array, maxCount); the first records it
// reports, at most maxCount, are copied to the caller's list. The count
// copied, 0 for a negative maxCount.
template <typename CppRecord, typename CRecord, typename Fill>
int copyList(SVApi& api, CRecord* list, int maxCount, Fill fill,
             void (*copy)(const CppRecord&, CRecord&)) {
    if (maxCount < 0) {
        return 0;
    }
    std::vector<CppRecord> records(static_cast<std::size_t>(maxCount));
    int found = fill(api, maxCount != 0 ? records.data() : nullptr, maxCount);
    found = found < 0 ? 0 : (found > maxCount ? maxCount : found);
    for (int i = 0; i < found; ++i) {
        copy(records[static_cast<std::size_t>(i)], list[i]);
    }
    return found;
}

// A record the session always fills: true with the caller's record copied
// from the session's, else false with the caller's record all zero.
template <typename CppRecord, typename CRecord>
bool copyCurrent(CRecord* to, void (SVApi::*read)(CppRecord&) const,
                 void (*copy)(const CppRecord&, CRecord&)) noexcept {
    if (to == nullptr) {
        return false;
    }
    const bool copied = withSession(false, false, [to, read, copy](SVApi& api) {
        CppRecord current{};
        (api.*read)(current);
        copy(current, *to);
        return true;
    });
    if (!copied) {
        std::memset(to, 0, sizeof *to);
    }
    return copied;
}

// A poll: the caller's record is handed to poll as it is.
template <typename CRecord, typename Poll>
int pollInto(CRecord* record, Poll poll) noexcept {
    if (record == nullptr) {
        return SVC_NEXT_DATA_NULL_RECORD;
    }
    return withSession(SVC_NEXT_DATA_NO_SESSION, SVC_NEXT_DATA_NONE,
                       [record, &poll](SVApi& api) { return toCReturnCode(poll(api, *record)); });
}

// The steps both validations share; run is the session call.
template <typename Run>
int validateInto(SVCValidationResult* result, Run run) noexcept {
    if (result != nullptr) {
        std::memset(result, 0, sizeof *result);
    }
    return withSession(SVC_VALIDATE_NOT_CONNECTED, SVC_VALIDATE_FAILURE,
                       [result, &run](SVApi& api) -> int {
                           if (result == nullptr) {
                               return SVC_VALIDATE_NULL_RESULT;
                           }
                           // Some outcomes leave the session's record
                           // unwritten: they give an all-zero result.
                           SVApi::SVValidationResult values{};
                           const SVApi::ReturnValidate outcome = run(api, values);
                           svcapi::fillValidationResult(values, *result);
                           return toCReturnCode(outcome);
                       });
}

}  // namespace

extern "C" {

int svInitApi(const char* clientName) noexcept {
    svcapi::CApiState& state = cApiState();
    if (state.apiInstance) {
        return SVC_INIT_ALREADY_PRESENT;
    }
    return catchAll(SVC_INIT_FAILED, [&state, clientName]() -> int {
        state.sessionGeneration = platform::forkGeneration();
        state.apiInstance = std::make_unique<SVApi>(textOrEmpty(clientName));
        svcapi::releaseAtExit();
        return SVC_INIT_CREATED;
    });
}

void svDestroyApi(void) noexcept {
    // Emptied first: whatever runs while the session is being destroyed finds
    // no session.
    std::unique_ptr<SVApi> taken = cApiState().apiInstance.take();
    taken.reset();
}

int svConnect(void) noexcept {
    return withSession(SVC_CONNECT_NO_SESSION, SVC_CONNECT_FAILURE,
                       [](SVApi& api) { return toCReturnCode(api.connect()); });
}

int svConnectRemote(SVCServerInfo server) noexcept {
    return withSession(SVC_CONNECT_NO_SESSION, SVC_CONNECT_FAILURE, [&server](SVApi& api) {
        SVApi::ServerInfo info{};
        svcapi::copyServerInfo(server, info);
        return toCReturnCode(api.connectRemote(info));
    });
}

int svRequestServerList(int timeoutMs, SVCServerInfo* list, int maxCount) noexcept {
    if (list == nullptr) {
        return 0;
    }
    return withSession(0, 0, [timeoutMs, list, maxCount](SVApi& api) {
        return copyList<SVApi::ServerInfo>(
            api, list, maxCount, [timeoutMs](SVApi& on, SVApi::ServerInfo* to, int count) {
                return on.requestServerList(timeoutMs, to, count);
            },
            svcapi::copyServerInfo);
    });
}

void svDisconnect(void) noexcept {
    withSession([](SVApi& api) { api.disconnect(); });
}

bool svIsConnected(void) noexcept {
    return withSession(false, false, [](SVApi& api) { return api.isConnected(); });
}

int svRequestTracking(int trackingValue) noexcept {
    return withSession(SVC_TRACKING_NOT_CONNECTED, SVC_TRACKING_FAILURE,
                       [trackingValue](SVApi& api) {
                           return toCReturnCode(api.requestTracking(trackingValue));
                       });
}

void svUnrequestTracking(void) noexcept {
    withSession([](SVApi& api) { api.unrequestTracking(); });
}

int svStreamEyeImages(bool enable) noexcept {
    return withSession(SVC_STREAM_NOT_CONNECTED, SVC_STREAM_NO_REPLY, [enable](SVApi& api) {
        return toCReturnCode(api.streamEyeImages(enable));
    });
}

int svGetNextGazeSample(SVCGazeSample* sample, int timeoutMs) noexcept {
    return pollInto(sample, [timeoutMs](SVApi& api, SVCGazeSample& record) {
        return api.getNextGazeSample(reinterpret_cast<svapi::SVGazeSample&>(record), timeoutMs);
    });
}

int svGetNextEyeImage(SVCEyeImage* image, int timeoutMs) noexcept {
    return pollInto(image, [timeoutMs](SVApi& api, SVCEyeImage& record) {
        return api.getNextEyeImage(reinterpret_cast<svapi::SVEyeImage&>(record), timeoutMs);
    });
}

int svGetNextDeviceEvent(SVCDeviceEvent* event, int timeoutMs) noexcept {
    return pollInto(event, [timeoutMs](SVApi& api, SVCDeviceEvent& record) {
        // The enumeration and the int share size and values; the value passes
        // through a local of the session's type.
        SVApi::DeviceEvent value = static_cast<SVApi::DeviceEvent>(record);
        const SVApi::ReturnNextData outcome = api.getNextDeviceEvent(value, timeoutMs);
        record = static_cast<SVCDeviceEvent>(value);
        return outcome;
    });
}

void svRegisterGazeSampleCallback(SVCGazeSampleCallback callback) noexcept {
    catchAll([callback] { svcapi::registerGazeSampleCallback(cApiState(), callback); });
}

void svRegisterEyeImageCallback(SVCEyeImageCallback callback) noexcept {
    catchAll([callback] { svcapi::registerEyeImageCallback(cApiState(), callback); });
}

void svRegisterDeviceEventCallback(SVCDeviceEventCallback callback) noexcept {
    catchAll([callback] { svcapi::registerDeviceEventCallback(cApiState(), callback); });
}

void svRegisterGazeEventCallback(SVCGazeEventACallback callbackA,
                                 SVCGazeEventBCallback callbackB) noexcept {
    catchAll([callbackA, callbackB] {
        svcapi::registerGazeEventCallback(cApiState(), callbackA, callbackB);
    });
}

int svCalibrate(int calibrationValue) noexcept {
    return withSession(SVC_CALIBRATE_NOT_CONNECTED, SVC_CALIBRATE_FAILURE,
                       [calibrationValue](SVApi& api) {
                           return toCReturnCode(api.calibrate(calibrationValue));
                       });
}

int svCalibrateCustom(int calibrationValue, int procedureValue,
                      const char* procedurePath) noexcept {
    const char* const path = textOrEmpty(procedurePath);
    return withSession(SVC_CALIBRATE_NOT_CONNECTED, SVC_CALIBRATE_FAILURE,
                       [calibrationValue, procedureValue, path](SVApi& api) {
                           return toCReturnCode(
                               api.calibrateCustom(calibrationValue, procedureValue, path));
                       });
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
    withSession([](SVApi& api) { api.abortCalibValidation(); });
}

int svGetAvailableScreens(SVCScreenConfig* list, int maxCount) noexcept {
    if (list == nullptr) {
        return 0;
    }
    // Without a session the caller's first record, when there is room for
    // one, reads as no screen.
    if (session() == nullptr && maxCount >= 1) {
        std::memset(list, 0, sizeof *list);
    }
    return withSession(0, 0, [list, maxCount](SVApi& api) {
        return copyList<SVApi::ScreenConfig>(
            api, list, maxCount, [](SVApi& on, SVApi::ScreenConfig* to, int count) {
                return on.getAvailableScreens(to, count);
            },
            svcapi::copyScreenConfig);
    });
}

bool svGetActiveScreen(SVCScreenConfig* screen) noexcept {
    return copyCurrent(screen, &SVApi::getActiveScreen, svcapi::copyScreenConfig);
}

int svSetActiveScreen(const char* screenId, SVCDeviceGeometry geometry) noexcept {
    return withSession(SVC_SET_SCREEN_NO_SESSION, SVC_SET_SCREEN_FAILURE,
                       [screenId, &geometry](SVApi& api) {
                           return toCReturnCode(
                               api.setActiveScreen(screenId, svcapi::toDeviceGeometry(geometry)));
                       });
}

bool svGetDeviceConfig(SVCDeviceConfig* config) noexcept {
    return copyCurrent(config, &SVApi::getDeviceConfig, svcapi::copyDeviceConfig);
}

}  // extern "C"
