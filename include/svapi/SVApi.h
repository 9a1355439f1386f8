// SVApi: C++ client library for the eye-tracking server.
//
// One svapi::SVApi object is one client session with one server. It finds
// servers, connects, starts and stops tracking, hands out gaze samples, eye
// images and device events (by polling or through listeners), runs calibrations
// and validations while showing the calibration target itself, and reads the
// screens and the device configuration.
//
// Conventions:
//  1. Results are returned as the enumerations below, 0 meaning success; the
//     library reports none of its failures through exceptions.
//  2. Time-outs are milliseconds.
//  3. Texts are NUL-terminated 8-bit texts.
//  4. Listeners are never owned: keep each one alive until it has been
//     unregistered (register a null pointer) or the session is destroyed. They
//     are called from the library's own threads; the references they receive
//     are valid during the call only.
//  5. Every absent value in a sample or a result equals svapi::SVInvalidValue.
#ifndef SVAPI_SVAPI_H
#define SVAPI_SVAPI_H

#include <cstddef>
#include <cstdint>
#include <memory>

#if defined(_WIN32)
#define SVAPI_EXPORT __declspec(dllexport)
#else
#define SVAPI_EXPORT __attribute__((visibility("default")))
#endif

// The listeners' destructors are inline; libSVApiC (built with
// SVAPI_BUILDING_CLIBRARY) emits and exports them, libSVApi does not.
#if defined(SVAPI_BUILDING_CLIBRARY) && !defined(_WIN32)
#define SVAPI_LISTENER_DESTRUCTOR __attribute__((visibility("default"), used))
#else
#define SVAPI_LISTENER_DESTRUCTOR
#endif

namespace svapi {

// The lowest finite double, -1.7976931348623157e308: marks every absent value.
SVAPI_EXPORT extern const double SVInvalidValue;

// One gaze sample as the server streams it.
struct SVGazeSample {
    std::int64_t stamp;
    std::int32_t integer;
    double pair1[2];
    double pair2[2];
    double pair3[2];
    double triple1[3];
    double single1;
    double pair4[2];
    double triple2[3];
    double single2;
};

// One eye image: the opaque payload of an eye-image message.
struct SVEyeImage {
    std::uint8_t data[81000];
};

class SVAPI_EXPORT SVApi {
public:
    class Impl;

    // One eye-tracking server.
    struct ServerInfo {
        char address[16];    // dotted IPv4 text, NUL-terminated
        std::uint16_t port;  // command port, host byte order
    };

    // One screen.
    struct ScreenConfig {
        std::uint8_t localScreen;  // 1 for a monitor of this computer
        char id[32];
        char name[32];
        std::int32_t pixelWidth;
        std::int32_t pixelHeight;
        double widthMm;
        double heightMm;
    };

    // The tracking device's configuration as the server reports it.
    struct DeviceConfig {
        std::uint64_t value;
        char shortText[32];
        char longText[64];
        std::uint8_t flag;
        std::int32_t count16;
        std::uint16_t values16[16];
        std::int32_t count8;
        std::uint8_t values8[16];
    };

    // Device geometry, passed unchanged to the server with the active screen.
    struct DeviceGeometry {
        double first;
        double second;
    };

    // Four validation points times six values.
    struct SVValidationResult {
        double values[4][6];
    };

    struct Version {
        std::int32_t major;
        std::int32_t minor;
        std::int32_t patch;
    };

    // Gaze events of notifications 24 and 25.
    struct GazeEventA {
        std::int64_t stamp;
        std::int32_t integer;
        double real1;
        double real2;
    };
    struct GazeEventB {
        std::int64_t stamp2;
        std::int64_t stamp1;
        std::int32_t integer2;
        std::int32_t integer1;
        double real1;
        double real2;
    };

    enum ReturnConnect : std::int32_t {
        ConnectSuccess = 0,
        ConnectFailure = 1,
        ConnectRefused = 2,
    };

    enum ReturnStart : std::int32_t {
        StartSuccess = 0,
        StartNotConnected = 1,
        StartRefusedA = 2,
        StartRefusedB = 3,
        StartRefusedC = 4,
        StartFailure = 5,
    };

    enum ReturnCalibrate : std::int32_t {
        CalibrationSuccess = 0,
        CalibrationNotConnected = 1,
        CalibrationRefusedA = 2,
        CalibrationRefusedB = 3,
        CalibrationBusy = 4,
        CalibrationFailure = 5,
    };

    enum ReturnValidate : std::int32_t {
        ValidationSuccess = 0,
        ValidationNotConnected = 1,
        ValidationRefusedA = 2,
        ValidationRefusedB = 3,
        ValidationBusy = 4,
        ValidationFailure = 5,
    };

    enum ReturnNextData : std::int32_t {
        NextDataNew = 0,     // a new item was handed out
        NextDataNone = 1,    // no new item before the time-out
        NextDataClosed = 2,  // the connection that fed the item has ended
    };

    enum ReturnSetActiveScreen : std::int32_t {
        SetScreenSuccess = 0,
        SetScreenNotFound = 1,
        SetScreenFailure = 2,
    };

    enum ReturnStreamEyeImages : std::int32_t {
        StreamSuccess = 0,
        StreamNotConnected = 1,
        StreamUnavailable = 2,  // remote connection: eye images are local only
        StreamNoReply = 3,
    };

    enum DeviceEvent : std::int32_t {
        ScreenChanged = 0,
        ConnectionLost = 1,
        DeviceConfigReceived = 2,
        DeviceConfigCleared = 3,
        DeviceNotice = 4,
    };

    // Listeners. A listener that throws: the library catches the exception on
    // its own thread, drops it and goes on delivering; the listener stays
    // registered.
    class SVAPI_EXPORT SVDeviceEventCallback {
    public:
        SVAPI_LISTENER_DESTRUCTOR virtual ~SVDeviceEventCallback() {}
        virtual void onDeviceEvent(DeviceEvent event) = 0;
    };

    class SVAPI_EXPORT SVGazeSampleCallback {
    public:
        SVAPI_LISTENER_DESTRUCTOR virtual ~SVGazeSampleCallback() {}
        virtual void onGazeSample(const SVGazeSample& sample) = 0;
    };

    class SVAPI_EXPORT SVEyeImageCallback {
    public:
        SVAPI_LISTENER_DESTRUCTOR virtual ~SVEyeImageCallback() {}
        virtual void onEyeImage(const SVEyeImage& image) = 0;
    };

    class SVAPI_EXPORT SVGazeEventCallback {
    public:
        SVAPI_LISTENER_DESTRUCTOR virtual ~SVGazeEventCallback() {}
        virtual void onGazeEventA(const GazeEventA& event) = 0;
        virtual void onGazeEventB(const GazeEventB& event) = 0;
    };

    // An empty or null name means the default client name; longer than 32
    // characters is cut to the first 32. A null text passed to any member is
    // the empty text (a null procedure path is the empty path), except the
    // screen id of setActiveScreen, where null selects the primary monitor.
    explicit SVApi(const char* clientName);
    ~SVApi();
    SVApi(const SVApi&) = delete;
    SVApi& operator=(const SVApi&) = delete;
    SVApi(SVApi&&) = delete;
    SVApi& operator=(SVApi&&) = delete;

    // Searches the local computer and connects to the first server found.
    ReturnConnect connect();
    ReturnConnect connectRemote(ServerInfo server);
    // Broadcast search; fills at most maxCount entries and returns how many.
    int requestServerList(int timeoutMs, ServerInfo* list, int maxCount);
    void disconnect();
    bool isConnected() const;

    ReturnStart requestTracking(int trackingValue);
    void unrequestTracking();
    ReturnStreamEyeImages streamEyeImages(bool enable);

    ReturnNextData getNextGazeSample(SVGazeSample& sample, int timeoutMs);
    ReturnNextData getNextEyeImage(SVEyeImage& image, int timeoutMs);
    ReturnNextData getNextDeviceEvent(DeviceEvent& event, int timeoutMs);

    void registerDeviceEventListener(SVDeviceEventCallback* listener);
    void registerEyeImageListener(SVEyeImageCallback* listener);
    void registerGazeEventListener(SVGazeEventCallback* listener);
    void registerGazeSampleListener(SVGazeSampleCallback* listener);

    ReturnCalibrate calibrate(int calibrationValue);
    ReturnCalibrate calibrateCustom(int calibrationValue, int procedureValue,
                                    const char* procedurePath);
    ReturnValidate validate(SVValidationResult& result);
    ReturnValidate validateCustom(int procedureValue, const char* procedurePath,
                                  SVValidationResult& result);
    void abortCalibValidation();

    int getAvailableScreens(ScreenConfig* list, int maxCount) const;
    void getActiveScreen(ScreenConfig& screen) const;
    ReturnSetActiveScreen setActiveScreen(const char* screenId, DeviceGeometry geometry);
    void getDeviceConfig(DeviceConfig& config) const;

    Version getApiVersion();

private:
    std::unique_ptr<Impl> impl_;
};

// The records are a binary interface: sizes and offsets are exact.
static_assert(sizeof(SVGazeSample) == 144, "SVGazeSample size");
static_assert(offsetof(SVGazeSample, stamp) == 0, "SVGazeSample layout");
static_assert(offsetof(SVGazeSample, integer) == 8, "SVGazeSample layout");
static_assert(offsetof(SVGazeSample, pair1) == 16, "SVGazeSample layout");
static_assert(offsetof(SVGazeSample, pair2) == 32, "SVGazeSample layout");
static_assert(offsetof(SVGazeSample, pair3) == 48, "SVGazeSample layout");
static_assert(offsetof(SVGazeSample, triple1) == 64, "SVGazeSample layout");
static_assert(offsetof(SVGazeSample, single1) == 88, "SVGazeSample layout");
static_assert(offsetof(SVGazeSample, pair4) == 96, "SVGazeSample layout");
static_assert(offsetof(SVGazeSample, triple2) == 112, "SVGazeSample layout");
static_assert(offsetof(SVGazeSample, single2) == 136, "SVGazeSample layout");
static_assert(sizeof(SVEyeImage) == 81000, "SVEyeImage size");

static_assert(sizeof(SVApi::ServerInfo) == 18 && alignof(SVApi::ServerInfo) == 2, "ServerInfo");
static_assert(offsetof(SVApi::ServerInfo, port) == 16, "ServerInfo layout");

static_assert(sizeof(SVApi::ScreenConfig) == 96, "ScreenConfig size");
static_assert(offsetof(SVApi::ScreenConfig, id) == 1, "ScreenConfig layout");
static_assert(offsetof(SVApi::ScreenConfig, name) == 33, "ScreenConfig layout");
static_assert(offsetof(SVApi::ScreenConfig, pixelWidth) == 68, "ScreenConfig layout");
static_assert(offsetof(SVApi::ScreenConfig, pixelHeight) == 72, "ScreenConfig layout");
static_assert(offsetof(SVApi::ScreenConfig, widthMm) == 80, "ScreenConfig layout");
static_assert(offsetof(SVApi::ScreenConfig, heightMm) == 88, "ScreenConfig layout");

static_assert(sizeof(SVApi::DeviceConfig) == 168, "DeviceConfig size");
static_assert(offsetof(SVApi::DeviceConfig, shortText) == 8, "DeviceConfig layout");
static_assert(offsetof(SVApi::DeviceConfig, longText) == 40, "DeviceConfig layout");
static_assert(offsetof(SVApi::DeviceConfig, flag) == 104, "DeviceConfig layout");
static_assert(offsetof(SVApi::DeviceConfig, count16) == 108, "DeviceConfig layout");
static_assert(offsetof(SVApi::DeviceConfig, values16) == 112, "DeviceConfig layout");
static_assert(offsetof(SVApi::DeviceConfig, count8) == 144, "DeviceConfig layout");
static_assert(offsetof(SVApi::DeviceConfig, values8) == 148, "DeviceConfig layout");

static_assert(sizeof(SVApi::DeviceGeometry) == 16, "DeviceGeometry size");
static_assert(offsetof(SVApi::DeviceGeometry, second) == 8, "DeviceGeometry layout");
static_assert(sizeof(SVApi::SVValidationResult) == 192, "SVValidationResult size");
static_assert(sizeof(SVApi::Version) == 12, "Version size");
static_assert(offsetof(SVApi::Version, minor) == 4 && offsetof(SVApi::Version, patch) == 8,
              "Version layout");

static_assert(sizeof(SVApi::GazeEventA) == 32, "GazeEventA size");
static_assert(offsetof(SVApi::GazeEventA, integer) == 8, "GazeEventA layout");
static_assert(offsetof(SVApi::GazeEventA, real1) == 16, "GazeEventA layout");
static_assert(offsetof(SVApi::GazeEventA, real2) == 24, "GazeEventA layout");
static_assert(sizeof(SVApi::GazeEventB) == 40, "GazeEventB size");
static_assert(offsetof(SVApi::GazeEventB, stamp1) == 8, "GazeEventB layout");
static_assert(offsetof(SVApi::GazeEventB, integer2) == 16, "GazeEventB layout");
static_assert(offsetof(SVApi::GazeEventB, integer1) == 20, "GazeEventB layout");
static_assert(offsetof(SVApi::GazeEventB, real1) == 24, "GazeEventB layout");
static_assert(offsetof(SVApi::GazeEventB, real2) == 32, "GazeEventB layout");

static_assert(sizeof(SVApi::ReturnConnect) == 4 && sizeof(SVApi::DeviceEvent) == 4,
              "enumerations are 32-bit");

}  // namespace svapi

#endif  // SVAPI_SVAPI_H
