/* SVApiC: C interface of the client library for the eye-tracking server.
 *
 * One process has at most one session. svInitApi builds it, svDestroyApi
 * destroys it; every other function works on that session.
 *
 * Conventions:
 *  1. Functions return int codes (0 meaning success) from the tables below,
 *     one table per family of functions, or bool. Each function names its
 *     table.
 *  2. Without a session (before svInitApi or after svDestroyApi) every
 *     function returns at once with the code its table names for that case.
 *  3. Pointer arguments are checked: a NULL record returns the code its
 *     function names and writes nothing. A NULL text is taken as the empty
 *     text, except the screen id of svSetActiveScreen (NULL selects the
 *     primary monitor).
 *  4. No C++ exception crosses this interface: a failure the library raises
 *     internally (out of memory, a thread or lock that cannot be made) is
 *     returned as the failure code each function names below.
 *  5. Time-outs are milliseconds. Texts are NUL-terminated 8-bit texts.
 *  6. Callbacks run on the library's own threads; the records they receive
 *     are valid during the call only. A callback may register callbacks of
 *     the kinds delivered on its own thread, also while other threads
 *     register them (the current call completes normally; see the
 *     registration functions). svDisconnect, svConnect and svConnectRemote
 *     are allowed from every callback: from a callback svDisconnect waits for
 *     no data thread (it ends after its delivery in progress). A callback
 *     that calls exit() (or a broken rule of the library found on one of its
 *     threads) ends the process with that status, whatever the other threads
 *     are doing: nothing is destroyed that another thread may still be using,
 *     and the session's names in /dev/shm are removed. A callback should not
 *     call svDestroyApi; one that does ends the session as svapi::SVApi's
 *     destructor does from a listener (nothing waits, nothing is corrupted).
 *  7. svInitApi and svDestroyApi must not run while any other function of
 *     this interface runs or can start (callbacks included); all other
 *     functions may be called from several threads at once.
 *  8. Every absent value in a sample or a result equals SVCInvalidValue.
 *  9. The records are a binary interface: their sizes and offsets are fixed
 *     and checked below. They are twins of the records of SVApi.h, and each
 *     function behaves as the svapi::SVApi member it forwards to (blocking,
 *     threads, what a callback may call, field meanings and units); what
 *     differs is said here.
 * 10. fork(): the child inherits the session, not its threads; the parent's
 *     session goes on untouched. In the child the inherited session is not
 *     connected: every function returns at once with its not-connected code
 *     (svConnect and svConnectRemote their failure code, the polls their
 *     closed code, svIsConnected false), the registrations do nothing, and
 *     svDestroyApi and exit() release nothing of the parent's. After
 *     svDestroyApi the child may svInitApi a session of its own.
 */
#ifndef SVAPI_SVAPIC_H
#define SVAPI_SVAPIC_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#endif

#if defined(_WIN32)
#define SVAPIC_EXPORT __declspec(dllexport)
#else
#define SVAPIC_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define SVC_NOEXCEPT noexcept
#define SVC_STATIC_ASSERT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define SVC_NOEXCEPT
#define SVC_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* The lowest finite double, -1.7976931348623157e308: marks every absent value. */
SVAPIC_EXPORT extern const double SVCInvalidValue;

/* ---- Records ------------------------------------------------------------ */

/* One eye-tracking server. */
typedef struct SVCServerInfo {
    char address[16]; /* dotted IPv4 text, NUL-terminated */
    uint16_t port;    /* command port, host byte order */
} SVCServerInfo;

/* One screen. */
typedef struct SVCScreenConfig {
    uint8_t localScreen; /* 1 for a monitor of this computer */
    char id[32];         /* a 32-character id reported by the server has no NUL */
    char name[32];
    int32_t pixelWidth;
    int32_t pixelHeight;
    double widthMm;
    double heightMm;
} SVCScreenConfig;

/* The tracking device's configuration as the server reports it. */
typedef struct SVCDeviceConfig {
    uint64_t value;
    char shortText[32];
    char longText[64];
    uint8_t flag;
    int32_t count16;
    uint16_t values16[16];
    int32_t count8;
    uint8_t values8[16];
} SVCDeviceConfig;

/* Device geometry, passed unchanged to the server with the active screen. */
typedef struct SVCDeviceGeometry {
    double first;
    double second;
} SVCDeviceGeometry;

/* One gaze sample as the server streams it. */
typedef struct SVCGazeSample {
    int64_t stamp;
    int32_t integer;
    double pair1[2];
    double pair2[2];
    double pair3[2];
    double triple1[3];
    double single1;
    double pair4[2];
    double triple2[3];
    double single2;
} SVCGazeSample;

/* One eye image: the opaque payload of an eye-image message. */
typedef struct SVCEyeImage {
    uint8_t data[81000];
} SVCEyeImage;

/* A device event: one of the SVC_DEVICE_EVENT_* values. */
typedef int SVCDeviceEvent;

enum SVCDeviceEventValue {
    SVC_DEVICE_EVENT_SCREEN_CHANGED = 0,         /* the server changed the active screen */
    SVC_DEVICE_EVENT_CONNECTION_LOST = 1,        /* the session has disconnected */
    SVC_DEVICE_EVENT_DEVICE_CONFIG_RECEIVED = 2, /* a new device configuration is stored */
    SVC_DEVICE_EVENT_DEVICE_CONFIG_CLEARED = 3,  /* the device configuration is all zero */
    SVC_DEVICE_EVENT_DEVICE_NOTICE = 4           /* a notice without data */
};

/* Four validation points (rows) times six values. */
typedef struct SVCValidationResult {
    double values[4][6];
} SVCValidationResult;

/* Gaze events of the first and the second kind. */
typedef struct SVCGazeEventA {
    int64_t stamp;
    int32_t integer;
    double real1;
    double real2;
} SVCGazeEventA;

typedef struct SVCGazeEventB {
    int64_t stamp2;
    int64_t stamp1;
    int32_t integer2;
    int32_t integer1;
    double real1;
    double real2;
} SVCGazeEventB;

SVC_STATIC_ASSERT(sizeof(SVCServerInfo) == 18, "SVCServerInfo size");
SVC_STATIC_ASSERT(offsetof(SVCServerInfo, address) == 0, "SVCServerInfo layout");
SVC_STATIC_ASSERT(offsetof(SVCServerInfo, port) == 16, "SVCServerInfo layout");

SVC_STATIC_ASSERT(sizeof(SVCScreenConfig) == 96, "SVCScreenConfig size");
SVC_STATIC_ASSERT(offsetof(SVCScreenConfig, localScreen) == 0, "SVCScreenConfig layout");
SVC_STATIC_ASSERT(offsetof(SVCScreenConfig, id) == 1, "SVCScreenConfig layout");
SVC_STATIC_ASSERT(offsetof(SVCScreenConfig, name) == 33, "SVCScreenConfig layout");
SVC_STATIC_ASSERT(offsetof(SVCScreenConfig, pixelWidth) == 68, "SVCScreenConfig layout");
SVC_STATIC_ASSERT(offsetof(SVCScreenConfig, pixelHeight) == 72, "SVCScreenConfig layout");
SVC_STATIC_ASSERT(offsetof(SVCScreenConfig, widthMm) == 80, "SVCScreenConfig layout");
SVC_STATIC_ASSERT(offsetof(SVCScreenConfig, heightMm) == 88, "SVCScreenConfig layout");

SVC_STATIC_ASSERT(sizeof(SVCDeviceConfig) == 168, "SVCDeviceConfig size");
SVC_STATIC_ASSERT(offsetof(SVCDeviceConfig, value) == 0, "SVCDeviceConfig layout");
SVC_STATIC_ASSERT(offsetof(SVCDeviceConfig, shortText) == 8, "SVCDeviceConfig layout");
SVC_STATIC_ASSERT(offsetof(SVCDeviceConfig, longText) == 40, "SVCDeviceConfig layout");
SVC_STATIC_ASSERT(offsetof(SVCDeviceConfig, flag) == 104, "SVCDeviceConfig layout");
SVC_STATIC_ASSERT(offsetof(SVCDeviceConfig, count16) == 108, "SVCDeviceConfig layout");
SVC_STATIC_ASSERT(offsetof(SVCDeviceConfig, values16) == 112, "SVCDeviceConfig layout");
SVC_STATIC_ASSERT(offsetof(SVCDeviceConfig, count8) == 144, "SVCDeviceConfig layout");
SVC_STATIC_ASSERT(offsetof(SVCDeviceConfig, values8) == 148, "SVCDeviceConfig layout");

SVC_STATIC_ASSERT(sizeof(SVCDeviceGeometry) == 16, "SVCDeviceGeometry size");
SVC_STATIC_ASSERT(offsetof(SVCDeviceGeometry, first) == 0, "SVCDeviceGeometry layout");
SVC_STATIC_ASSERT(offsetof(SVCDeviceGeometry, second) == 8, "SVCDeviceGeometry layout");

SVC_STATIC_ASSERT(sizeof(SVCGazeSample) == 144, "SVCGazeSample size");
SVC_STATIC_ASSERT(offsetof(SVCGazeSample, stamp) == 0, "SVCGazeSample layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeSample, integer) == 8, "SVCGazeSample layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeSample, pair1) == 16, "SVCGazeSample layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeSample, pair2) == 32, "SVCGazeSample layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeSample, pair3) == 48, "SVCGazeSample layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeSample, triple1) == 64, "SVCGazeSample layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeSample, single1) == 88, "SVCGazeSample layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeSample, pair4) == 96, "SVCGazeSample layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeSample, triple2) == 112, "SVCGazeSample layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeSample, single2) == 136, "SVCGazeSample layout");

SVC_STATIC_ASSERT(sizeof(SVCEyeImage) == 81000, "SVCEyeImage size");
SVC_STATIC_ASSERT(sizeof(SVCDeviceEvent) == 4, "SVCDeviceEvent size");

SVC_STATIC_ASSERT(sizeof(SVCValidationResult) == 192, "SVCValidationResult size");
SVC_STATIC_ASSERT(offsetof(SVCValidationResult, values) == 0, "SVCValidationResult layout");

SVC_STATIC_ASSERT(sizeof(SVCGazeEventA) == 32, "SVCGazeEventA size");
SVC_STATIC_ASSERT(offsetof(SVCGazeEventA, stamp) == 0, "SVCGazeEventA layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeEventA, integer) == 8, "SVCGazeEventA layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeEventA, real1) == 16, "SVCGazeEventA layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeEventA, real2) == 24, "SVCGazeEventA layout");

SVC_STATIC_ASSERT(sizeof(SVCGazeEventB) == 40, "SVCGazeEventB size");
SVC_STATIC_ASSERT(offsetof(SVCGazeEventB, stamp2) == 0, "SVCGazeEventB layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeEventB, stamp1) == 8, "SVCGazeEventB layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeEventB, integer2) == 16, "SVCGazeEventB layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeEventB, integer1) == 20, "SVCGazeEventB layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeEventB, real1) == 24, "SVCGazeEventB layout");
SVC_STATIC_ASSERT(offsetof(SVCGazeEventB, real2) == 32, "SVCGazeEventB layout");

/* ---- Result codes ------------------------------------------------------- */

/* svInitApi. */
enum SVCInitCode {
    SVC_INIT_CREATED = 0,         /* a new session was built */
    SVC_INIT_ALREADY_PRESENT = 1, /* a session existed; nothing changed */
    SVC_INIT_FAILED = 2           /* the session could not be built (no session) */
};

/* svConnect, svConnectRemote. Failure code: SVC_CONNECT_FAILURE.
   The numbers differ from svapi::SVApi::ReturnConnect, whose ConnectFailure
   is 1: here 1 means no session and a failure is 3. */
enum SVCConnectCode {
    SVC_CONNECT_SUCCESS = 0,
    SVC_CONNECT_NO_SESSION = 1,
    SVC_CONNECT_REFUSED = 2, /* the server refused the connection */
    SVC_CONNECT_FAILURE = 3  /* no server, bad address, already connected, no reply, ... */
};

/* svRequestTracking. Failure code: SVC_TRACKING_FAILURE.
   The same numbers as svapi::SVApi::ReturnStart. */
enum SVCTrackingCode {
    SVC_TRACKING_SUCCESS = 0,
    SVC_TRACKING_NOT_CONNECTED = 1, /* also: no session */
    SVC_TRACKING_REFUSED_A = 2,
    SVC_TRACKING_REFUSED_B = 3,
    SVC_TRACKING_REFUSED_C = 4,
    SVC_TRACKING_FAILURE = 5
};

/* svCalibrate, svCalibrateCustom. Failure code: SVC_CALIBRATE_FAILURE.
   The same numbers as svapi::SVApi::ReturnCalibrate. */
enum SVCCalibrateCode {
    SVC_CALIBRATE_SUCCESS = 0,
    SVC_CALIBRATE_NOT_CONNECTED = 1, /* also: no session */
    SVC_CALIBRATE_REFUSED_A = 2,
    SVC_CALIBRATE_REFUSED_B = 3,
    SVC_CALIBRATE_BUSY = 4, /* a calibration or validation is running */
    SVC_CALIBRATE_FAILURE = 5
};

/* svValidate, svValidateCustom. Failure code: SVC_VALIDATE_FAILURE.
   0 to 4 are the numbers of svapi::SVApi::ReturnValidate; its
   ValidationFailure is 5, which here means a NULL result, and a failure is 6. */
enum SVCValidateCode {
    SVC_VALIDATE_SUCCESS = 0,
    SVC_VALIDATE_NOT_CONNECTED = 1, /* also: no session */
    SVC_VALIDATE_REFUSED_A = 2,
    SVC_VALIDATE_REFUSED_B = 3,
    SVC_VALIDATE_BUSY = 4,        /* a calibration or validation is running */
    SVC_VALIDATE_NULL_RESULT = 5, /* the result pointer is NULL */
    SVC_VALIDATE_FAILURE = 6
};

/* svGetNextGazeSample, svGetNextEyeImage, svGetNextDeviceEvent.
   Failure code: SVC_NEXT_DATA_NONE.
   The numbers differ from svapi::SVApi::ReturnNextData (0 new, 1 none,
   2 closed): here none is 3 and closed is 4. */
enum SVCNextDataCode {
    SVC_NEXT_DATA_NEW = 0,         /* a new item was written */
    SVC_NEXT_DATA_NULL_RECORD = 1, /* the record pointer is NULL */
    SVC_NEXT_DATA_NO_SESSION = 2,
    SVC_NEXT_DATA_NONE = 3,   /* nothing new before the time-out */
    SVC_NEXT_DATA_CLOSED = 4  /* the connection that fed the item has ended */
};

/* svSetActiveScreen. Failure code: SVC_SET_SCREEN_FAILURE.
   The numbers differ from svapi::SVApi::ReturnSetActiveScreen (0 success,
   1 not found, 2 failure): here 1 means no session, not found is 2 and a
   failure is 3. */
enum SVCSetScreenCode {
    SVC_SET_SCREEN_SUCCESS = 0,
    SVC_SET_SCREEN_NO_SESSION = 1,
    SVC_SET_SCREEN_NOT_FOUND = 2, /* no local monitor has that id */
    SVC_SET_SCREEN_FAILURE = 3    /* not connected, no reply, or refused */
};

/* svStreamEyeImages. Failure code: SVC_STREAM_NO_REPLY.
   The same numbers as svapi::SVApi::ReturnStreamEyeImages. */
enum SVCStreamCode {
    SVC_STREAM_SUCCESS = 0,
    SVC_STREAM_NOT_CONNECTED = 1, /* also: no session */
    SVC_STREAM_UNAVAILABLE = 2,   /* remote connection: eye images are local only */
    SVC_STREAM_NO_REPLY = 3
};

/* ---- Callbacks ------------------------------------------------------------ */

typedef void (*SVCDeviceEventCallback)(SVCDeviceEvent event);
typedef void (*SVCGazeSampleCallback)(const SVCGazeSample* sample);
typedef void (*SVCEyeImageCallback)(const SVCEyeImage* image);
typedef void (*SVCGazeEventACallback)(const SVCGazeEventA* event);
typedef void (*SVCGazeEventBCallback)(const SVCGazeEventB* event);

/* ---- Functions ------------------------------------------------------------ */

/* Builds the session with the client name (NULL or "" selects the default
   name, more than 32 characters are cut). With a session present nothing
   happens and the name is ignored. SVCInitCode. */
SVAPIC_EXPORT int svInitApi(const char* clientName) SVC_NOEXCEPT;

/* Destroys the session: its callbacks are unregistered, it disconnects and its
   threads end. Callbacks do not carry over to a later session. */
SVAPIC_EXPORT void svDestroyApi(void) SVC_NOEXCEPT;

/* Connects to the first server found on this computer: a search of up to
   half a second (no server: SVC_CONNECT_FAILURE after about that long), then
   the connection as svConnectRemote makes it. SVCConnectCode. */
SVAPIC_EXPORT int svConnect(void) SVC_NOEXCEPT;

/* Connects to the server given. SVCConnectCode. */
SVAPIC_EXPORT int svConnectRemote(SVCServerInfo server) SVC_NOEXCEPT;

/* Searches the network for servers for up to timeoutMs (a broadcast, which a
   server listening on 127.0.0.1 only does not receive; svConnect finds that
   one) and writes at most maxCount of them into list, each address up to its
   NUL (the bytes behind it keep their values). Returns the number written: 0
   without a session, for a NULL list or a maxCount of 0 or below (all three
   at once, without a search), and on failure. */
SVAPIC_EXPORT int svRequestServerList(int timeoutMs, SVCServerInfo* list, int maxCount) SVC_NOEXCEPT;

SVAPIC_EXPORT void svDisconnect(void) SVC_NOEXCEPT;

/* false without a session and on failure. */
SVAPIC_EXPORT bool svIsConnected(void) SVC_NOEXCEPT;

/* SVCTrackingCode. */
SVAPIC_EXPORT int svRequestTracking(int trackingValue) SVC_NOEXCEPT;
SVAPIC_EXPORT void svUnrequestTracking(void) SVC_NOEXCEPT;

/* SVCStreamCode. */
SVAPIC_EXPORT int svStreamEyeImages(bool enable) SVC_NOEXCEPT;

/* Waits up to timeoutMs (below 1: not at all) for a new item and writes the
   latest item into the record, as the polls of svapi::SVApi do (an item no
   poll took before its connection ended comes as new after the next
   connect). A NULL record gives SVC_NEXT_DATA_NULL_RECORD, with or without a
   session. SVCNextDataCode. */
SVAPIC_EXPORT int svGetNextGazeSample(SVCGazeSample* sample, int timeoutMs) SVC_NOEXCEPT;
SVAPIC_EXPORT int svGetNextEyeImage(SVCEyeImage* image, int timeoutMs) SVC_NOEXCEPT;
SVAPIC_EXPORT int svGetNextDeviceEvent(SVCDeviceEvent* event, int timeoutMs) SVC_NOEXCEPT;

/* Each registration replaces the previous callback of its kind; it has no
   effect without a session. NULL stops the deliveries of that kind. A
   registration that returns while a delivery of its kind runs on another
   thread has waited for that delivery: the previous callback is not called
   afterwards. For gaze events each of the two functions may be NULL.
   A callback may register callbacks of the kinds delivered on its own thread
   (device and gaze events; gaze samples and eye images), also while other
   threads register the same kinds; it must not register a kind delivered on
   the other thread. */
SVAPIC_EXPORT void svRegisterGazeSampleCallback(SVCGazeSampleCallback callback) SVC_NOEXCEPT;
SVAPIC_EXPORT void svRegisterEyeImageCallback(SVCEyeImageCallback callback) SVC_NOEXCEPT;
SVAPIC_EXPORT void svRegisterDeviceEventCallback(SVCDeviceEventCallback callback) SVC_NOEXCEPT;
SVAPIC_EXPORT void svRegisterGazeEventCallback(SVCGazeEventACallback callbackA,
                                               SVCGazeEventBCallback callbackB) SVC_NOEXCEPT;

/* Run a calibration to its end (no time-out). A NULL path is the empty path.
   SVCCalibrateCode. */
SVAPIC_EXPORT int svCalibrate(int calibrationValue) SVC_NOEXCEPT;
SVAPIC_EXPORT int svCalibrateCustom(int calibrationValue, int procedureValue,
                                    const char* procedurePath) SVC_NOEXCEPT;

/* Run a validation to its end (no time-out). The result is first set to all
   zero, then filled from the session's result: the six values of each point
   on success; all SVCInvalidValue when not connected, without a reply and
   when the server does not start the validation; all zero where the C++
   validate leaves its record as it was (a procedure already running, a path
   that cannot be resolved, a validation that started and ended without
   success). Without a session it returns SVC_VALIDATE_NOT_CONNECTED, also for
   a NULL result. A NULL path is the empty path. SVCValidateCode. */
SVAPIC_EXPORT int svValidate(SVCValidationResult* result) SVC_NOEXCEPT;
SVAPIC_EXPORT int svValidateCustom(int procedureValue, const char* procedurePath,
                                   SVCValidationResult* result) SVC_NOEXCEPT;

SVAPIC_EXPORT void svAbortCalibValidation(void) SVC_NOEXCEPT;

/* Writes at most maxCount local screens into list and returns the number
   written: 0 for a NULL list, a maxCount of 0 or below, and on failure.
   Without a session the first record is set to all zero when maxCount is at
   least 1. Texts are copied up to their NUL; the bytes behind it keep their
   values. */
SVAPIC_EXPORT int svGetAvailableScreens(SVCScreenConfig* list, int maxCount) SVC_NOEXCEPT;

/* Writes the active screen. Its texts are copied up to their NUL (a 32-
   character id reported by the server has none); the bytes behind it keep
   their values. false for a NULL record; false with the record set to all
   zero without a session and on failure. */
SVAPIC_EXPORT bool svGetActiveScreen(SVCScreenConfig* screen) SVC_NOEXCEPT;

/* Chooses the active screen by id (NULL: the primary monitor) and sends the
   geometry to the server. SVCSetScreenCode. */
SVAPIC_EXPORT int svSetActiveScreen(const char* screenId, SVCDeviceGeometry geometry) SVC_NOEXCEPT;

/* Writes the device configuration. false for a NULL record; false with the
   record set to all zero without a session and on failure. */
SVAPIC_EXPORT bool svGetDeviceConfig(SVCDeviceConfig* config) SVC_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SVAPI_SVAPIC_H */
