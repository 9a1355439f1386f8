/* SVApiC: C interface of the client library for the eye-tracking server.
 *
 * One process has at most one session. svInitApi builds it, svDestroyApi
 * destroys it; every other function works on that session.
 *
 * Example: a complete program, a typical session against a server on this
 * computer (sv-sim-server serves one on 127.0.0.1). It compiles as C11 and
 * as C++.
 *
 *     #include <svapi/SVApiC.h>
 *
 *     #include <stdio.h>
 *
 *     // Runs on the session's notification thread.
 *     static void onDeviceEvent(SVCDeviceEvent event) {
 *         if (event == SVC_DEVICE_EVENT_CONNECTION_LOST) {
 *             fputs("connection lost\n", stderr);
 *         }
 *     }
 *
 *     int main(void) {
 *         if (svInitApi("my application") != SVC_INIT_CREATED) {
 *             return 1;
 *         }
 *         svRegisterDeviceEventCallback(onDeviceEvent);
 *         if (svConnect() != SVC_CONNECT_SUCCESS) {   // a server on this computer
 *             fputs("no server found\n", stderr);
 *             svDestroyApi();
 *             return 1;
 *         }
 *         // The primary monitor, before any calibration or validation. The
 *         // geometry is the server's to interpret (sv-sim-server ignores it).
 *         SVCDeviceGeometry geometry = {0.0, 0.0};
 *         if (svSetActiveScreen(NULL, geometry) != SVC_SET_SCREEN_SUCCESS) {
 *             fputs("no monitor chosen: no target will be drawn\n", stderr);
 *         }
 *         svRequestTracking(0);   // 0: the server's to interpret
 *         SVCGazeSample sample;
 *         if (svGetNextGazeSample(&sample, 1000) == SVC_NEXT_DATA_NEW) {
 *             printf("gaze at (%.1f, %.1f)\n", sample.pair1[0], sample.pair1[1]);
 *         }
 *         SVCValidationResult result;   // blocks until the validation ends
 *         if (svValidate(&result) == SVC_VALIDATE_SUCCESS) {
 *             printf("point 1: left eye %.2f degrees off\n", result.values[0][2]);
 *         }
 *         svDisconnect();
 *         svDestroyApi();
 *         return 0;
 *     }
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
 *  5. Time-outs are milliseconds; below 1 means "do not wait". Texts are
 *     NUL-terminated 8-bit texts.
 *  6. svInitApi and svDestroyApi must not run while any other function of
 *     this interface runs or can start (callbacks included); all other
 *     functions may be called from several threads at once.
 *  7. Every absent value in a sample or a result equals SVCInvalidValue.
 *  8. The records are a binary interface: their sizes and offsets are fixed
 *     and checked below. They are twins of the records of SVApi.h, whose
 *     comments give each field's meaning and units (as sv-sim-server sends
 *     them; the server's own documentation has the last word).
 *  9. The values a function passes to the server unchanged (the tracking,
 *     calibration and procedure values, a procedure file's path, the two
 *     doubles of SVCDeviceGeometry) are the server's to interpret; the
 *     library gives them no meaning. Each function below says what
 *     sv-sim-server does with them.
 * 10. fork(): the child inherits the session, not its threads; the parent's
 *     session goes on untouched. In the child the inherited session is not
 *     connected: every function returns at once with its not-connected code
 *     (svConnect and svConnectRemote their failure code, the polls their
 *     closed code, svIsConnected false), the registrations do nothing, and
 *     svDestroyApi and exit() release nothing of the parent's. After
 *     svDestroyApi the child may svInitApi a session of its own.
 *
 * What blocks, and for how long:
 *  - Requests to the server are served one at a time: svConnect,
 *    svConnectRemote, svRequestServerList and every function that sends a
 *    request (svRequestTracking, svUnrequestTracking, svStreamEyeImages,
 *    svSetActiveScreen, svCalibrate..., svValidate..., svAbortCalibValidation)
 *    first wait while another thread's connect, search or request is in
 *    progress, and so do svIsConnected, svGetActiveScreen and
 *    svGetDeviceConfig.
 *  - A request then waits for the server's reply without a time limit of its
 *    own. It ends when the reply comes, when the connection ends, or when
 *    another thread calls svDisconnect, and then returns the code its table
 *    gives for a missing reply. A reply that breaks the protocol counts as a
 *    lost connection.
 *  - svConnect searches this computer for up to half a second (no server:
 *    SVC_CONNECT_FAILURE after about that long), then connects as
 *    svConnectRemote does: the connection attempt (about half a second at
 *    most), the server's handshake (as long again at most), then the reply
 *    to the connect request (no limit of its own). svDisconnect from another
 *    thread ends a connect at once (its search: at the search's end); the
 *    connect then returns SVC_CONNECT_FAILURE.
 *  - svCalibrate, svCalibrateCustom, svValidate and svValidateCustom block
 *    until the procedure ends, without a time-out: the server's end,
 *    svAbortCalibValidation or Escape in the target's window (the server
 *    then ends it), svDisconnect from another thread, or a lost connection.
 *    Meanwhile the other functions work: svAbortCalibValidation gets through,
 *    a second procedure returns ..._BUSY at once, and svRequestTracking and
 *    svSetActiveScreen wait until the procedure has ended.
 *  - The polls (svGetNext...) wait up to their time-out for a new item and
 *    never for a request or a callback. svRequestServerList waits up to its
 *    time-out (less once maxCount servers have answered).
 *    svGetAvailableScreens asks the X server, which cannot hold it beyond a
 *    short bound (a display that does not answer within 2 s counts as none).
 *  - svDisconnect returns once the callers waiting on the connection have
 *    left and the connection's threads have ended; it does not wait for the
 *    server. svDestroyApi does as svDisconnect, after waiting for any
 *    callback that is running, and ends the session's threads.
 *  - svInitApi contacts no server and returns at once, its notification
 *    thread started.
 *
 * Callbacks:
 *  - Gaze-sample and eye-image callbacks run on the session's data thread,
 *    which runs while connected; device-event and gaze-event callbacks on
 *    its notification thread, which runs from svInitApi to svDestroyApi.
 *    Each thread calls one callback at a time. An item is stored for the
 *    polls before its callback is called. The records a callback receives
 *    are valid during the call only.
 *  - A registration replaces the callback of its kind and waits only for a
 *    call of that kind in progress on another thread; once it returns, the
 *    previous callback is not called again.
 *  - A callback may call every function except:
 *    - from a device-event or gaze-event callback, svCalibrate...,
 *      svValidate..., svRequestTracking and svSetActiveScreen: they wait for
 *      a procedure's end, which that thread itself delivers, so they would
 *      wait until another thread calls svDisconnect (and no target would be
 *      drawn meanwhile);
 *    - a registration of a kind delivered on the other thread: a gaze-sample
 *      or eye-image callback must not register device-event or gaze-event
 *      callbacks, and the other way round. Registering its own thread's
 *      kinds, itself included, is fine, also while other threads register
 *      them;
 *    - svInitApi and svDestroyApi (convention 6). A callback that calls
 *      svDestroyApi all the same ends the session without waiting for
 *      anything: the session's threads stop after their calls in progress.
 *    svDisconnect, svConnect and svConnectRemote are allowed from every
 *    callback, as often as it likes; from a callback svDisconnect does not
 *    wait for the data thread, which ends after its call in progress.
 *  - Keep callbacks short: a long one delays the later calls of its thread.
 *    Meanwhile the data thread keeps only the two newest items (older ones
 *    are dropped), and the notification thread keeps up to 16 waiting
 *    notifications (later ones are dropped; the end of a procedure and the
 *    hiding of the target never are).
 *  - A connect waits until the SVC_DEVICE_EVENT_CONNECTION_LOST of the
 *    connection before has been passed to the device-event callback (not
 *    until that callback returns), so such a callback may wait for the
 *    application's reconnect.
 *  - A callback that calls exit() (or a broken rule of the library found on
 *    one of its threads) ends the process with that status, whatever the
 *    other threads are doing: nothing is destroyed that another thread may
 *    still be using, and the session's names in /dev/shm are removed. The
 *    library's threads never end the process otherwise.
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

/* Device geometry, passed unchanged to the server with the active screen
   (svSetActiveScreen). Its two values are the server's to interpret: the
   library gives them no meaning and checks nothing. sv-sim-server ignores
   them (any values, {0.0, 0.0} for example, do). */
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

/* Connects to the server given: a dotted IPv4 address text and its command
   port. 127.0.0.1 is a server on this computer, whose data arrive through
   shared memory; any other address a remote server, whose gaze samples
   arrive as UDP datagrams (no eye images). For how long it blocks see "What
   blocks" above. SVCConnectCode. */
SVAPIC_EXPORT int svConnectRemote(SVCServerInfo server) SVC_NOEXCEPT;

/* Searches the network for servers for up to timeoutMs (a broadcast, which a
   server listening on 127.0.0.1 only does not receive; svConnect finds that
   one) and writes at most maxCount of them into list, each address up to its
   NUL (the bytes behind it keep their values). Returns the number written: 0
   without a session, for a NULL list or a maxCount of 0 or below (all three
   at once, without a search), and on failure. */
SVAPIC_EXPORT int svRequestServerList(int timeoutMs, SVCServerInfo* list, int maxCount) SVC_NOEXCEPT;

/* Ends the connection, from any thread, callbacks included (see "What blocks"
   above). A waiting request returns its no-reply code, a running procedure
   its failure code. No SVC_DEVICE_EVENT_CONNECTION_LOST is reported for it.
   Without a connection it returns at once. */
SVAPIC_EXPORT void svDisconnect(void) SVC_NOEXCEPT;

/* false without a session and on failure. */
SVAPIC_EXPORT bool svIsConnected(void) SVC_NOEXCEPT;

/* Asks the server to start tracking: first waits until a running calibration
   or validation has ended, then for the server's reply. trackingValue is
   passed unchanged and is the server's to interpret (sv-sim-server prints it
   and otherwise ignores it; 0 will do). SVCTrackingCode. */
SVAPIC_EXPORT int svRequestTracking(int trackingValue) SVC_NOEXCEPT;
/* Asks the server to stop tracking and waits for its reply; nothing without a
   connection. It does not wait for a running procedure. */
SVAPIC_EXPORT void svUnrequestTracking(void) SVC_NOEXCEPT;

/* Switches the streaming of eye images on or off (a server on this computer
   only) and waits for the server's reply; on a remote connection it returns
   SVC_STREAM_UNAVAILABLE and sends nothing. SVCStreamCode. */
SVAPIC_EXPORT int svStreamEyeImages(bool enable) SVC_NOEXCEPT;

/* The polls. Each waits up to timeoutMs (below 1: not at all) for an item no
   poll has handed out yet, once: when another thread's poll takes the new
   item first, it returns SVC_NEXT_DATA_NONE early. Each new item is handed
   out as SVC_NEXT_DATA_NEW to exactly one poll; of several items that arrive
   between two polls only the newest is. Whatever the code, the record is
   written with the newest item (before the first one: the invalid sample,
   81,000 zero bytes, or SVC_DEVICE_EVENT_SCREEN_CHANGED), so read it as new
   only with SVC_NEXT_DATA_NEW. Once a connection has ended every poll returns
   SVC_NEXT_DATA_CLOSED at once until the next successful connect; an item no
   poll took before that comes as new after it (for the device events, the
   SVC_DEVICE_EVENT_CONNECTION_LOST of a lost connection). A NULL record gives
   SVC_NEXT_DATA_NULL_RECORD, with or without a session. SVCNextDataCode. */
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

/* Run a calibration to its end (no time-out; see "What blocks" above).
   svCalibrate sends the procedure value 112 and no procedure file. The
   calibration value, the procedure value and the procedure file are the
   server's to interpret: the values are passed unchanged; the path (NULL or
   "": none) must name an existing file, is sent in its canonical absolute
   form and is neither opened nor read (one that cannot be resolved gives
   SVC_CALIBRATE_FAILURE at once, nothing sent). sv-sim-server prints them and
   otherwise ignores them: every calibration runs the same (0 and 112 will
   do). SVCCalibrateCode. */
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
   a NULL result. svValidate sends the procedure value 112 and no procedure
   file; the procedure value and path of svValidateCustom are the server's to
   interpret, as for svCalibrateCustom (sv-sim-server prints and otherwise
   ignores them). SVCValidateCode. */
SVAPIC_EXPORT int svValidate(SVCValidationResult* result) SVC_NOEXCEPT;
SVAPIC_EXPORT int svValidateCustom(int procedureValue, const char* procedurePath,
                                   SVCValidationResult* result) SVC_NOEXCEPT;

/* While a calibration or validation runs, asks the server to abort it and
   waits for the reply; the waiting call then returns its failure code.
   Without a running procedure it sends nothing and returns at once. */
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

/* Chooses the monitor on which calibration targets are drawn, by the id of a
   record of svGetAvailableScreens (NULL: the primary monitor), and tells the
   server its id and sizes with the geometry (the server's to interpret;
   sv-sim-server ignores it and places its targets by the pixel size). It
   waits until a running calibration or validation has ended, then for the
   server's reply. Call it after every connect and every
   SVC_DEVICE_EVENT_SCREEN_CHANGED, or no target is drawn. SVCSetScreenCode. */
SVAPIC_EXPORT int svSetActiveScreen(const char* screenId, SVCDeviceGeometry geometry) SVC_NOEXCEPT;

/* Writes the device configuration. false for a NULL record; false with the
   record set to all zero without a session and on failure. */
SVAPIC_EXPORT bool svGetDeviceConfig(SVCDeviceConfig* config) SVC_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SVAPI_SVAPIC_H */
