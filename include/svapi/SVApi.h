// SVApi: C++ client library for the eye-tracking server.
//
// One svapi::SVApi object is one client session with one server. It finds
// servers, connects, starts and stops tracking, hands out gaze samples, eye
// images and device events (by polling or through listeners), runs calibrations
// and validations while showing the calibration target itself, and reads the
// screens and the device configuration. A process may hold several sessions.
//
// Example: a complete program, a typical session against a server on this
// computer (sv-sim-server serves one on 127.0.0.1).
//
//     #include <svapi/SVApi.h>
//
//     #include <cstdio>
//
//     int main() {
//         svapi::SVApi session("my application");
//         if (session.connect() != svapi::SVApi::ConnectSuccess) {   // server on this computer
//             std::puts("no server found");
//             return 1;
//         }
//         // The primary monitor, before any calibration. The geometry's two
//         // values are the server's to interpret (sv-sim-server ignores them).
//         const svapi::SVApi::DeviceGeometry geometry = {0.0, 0.0};
//         if (session.setActiveScreen(nullptr, geometry) != svapi::SVApi::SetScreenSuccess) {
//             std::puts("no monitor chosen: no calibration target will be drawn");
//         }
//         session.requestTracking(0);   // 0: the server's to interpret
//         svapi::SVGazeSample sample;
//         if (session.getNextGazeSample(sample, 1000) == svapi::SVApi::NextDataNew) {
//             std::printf("gaze at (%.1f, %.1f)\n", sample.pair1[0], sample.pair1[1]);
//         }
//         if (session.calibrate(0) == svapi::SVApi::CalibrationSuccess) {   // until it ends
//             std::puts("calibrated");
//         }
//         session.disconnect();
//         return 0;
//     }
//
// Conventions:
//  1. Results are returned as the enumerations below, 0 meaning success. No
//     exception leaves a member function: a failure inside the library (no
//     memory, a thread that cannot be started) is returned as the member's
//     failure result. A broken rule of the library's own code ends the process
//     with exit status 1; nothing a server sends leads there.
//  2. Time-outs are milliseconds. A time-out below 1 means "do not wait".
//  3. Texts are NUL-terminated 8-bit texts. A null text is taken as the empty
//     text (the client name: the default name; a procedure path: no path),
//     except the screen id of setActiveScreen, where null selects the primary
//     monitor.
//  4. Every member except the constructor and the destructor may be called
//     from any number of threads at once. Requests to the server are served
//     one at a time: connect, connectRemote, requestServerList and every member
//     that sends a request wait while another thread's connect, server search
//     or request is in progress, and so do isConnected, getActiveScreen and
//     getDeviceConfig. A running calibration or validation does not hold the
//     others up while it waits for its end, except requestTracking and
//     setActiveScreen (see calibrate). The polls never wait for a request; a
//     listener registration waits only for a delivery in progress.
//  5. A request waits for the server's reply without a time limit of its own.
//     It ends when the reply comes, when the connection ends, or when another
//     thread calls disconnect(); it then returns the result its table gives
//     for a missing reply. A reply that breaks the protocol counts as a lost
//     connection (ConnectionLost follows).
//  6. Listeners are never owned: keep each one alive until it has been
//     unregistered (register a null pointer) or the session is destroyed. They
//     are called from the library's own threads; the references they receive
//     are valid during the call only. What a listener may call is listed above
//     the listener interfaces below.
//  7. Every absent value in a sample or a result equals svapi::SVInvalidValue.
//     The library passes the server's values through unchanged and gives them
//     no meaning of its own (a validation's deviations are only lengths it
//     computes from the server's offsets). Where the records below name a
//     value's meaning and units, those are the ones sv-sim-server, the
//     project's simulated server, gives it; the server's own documentation
//     has the last word on what a real server sends.
//  8. The records are a binary interface: their sizes and offsets are fixed
//     and checked at the end of this header.
//  9. The C library (SVApiC.h) returns int codes. For requestTracking,
//     calibrate and streamEyeImages they equal the values here; for connect,
//     validate, the polls and setActiveScreen they differ (each enumeration
//     below says how).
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
// A value is absent exactly when it compares equal to this constant.
SVAPI_EXPORT extern const double SVInvalidValue;

// One gaze sample as the server streams it.
//
// The sixteen doubles come in groups (pair1, pair2, pair3, triple1, pair4,
// triple2); a group the server marks absent holds SVInvalidValue in each of
// its doubles, for example while no eye is found. single1 and single2 have no
// absence mark of their own and are taken as sent. Before the first sample of
// a session a poll hands out the invalid sample: stamp 0, integer -1 and all
// sixteen doubles SVInvalidValue.
//
// On a connection to a server on this computer only samples whose stamp is
// newer than the last one delivered on that connection reach the application
// (a stamp of 0 or below never does); from a remote server every sample
// arrives, in the order received.
struct SVGazeSample {
    std::int64_t stamp;      // the server's time stamp of the sample, in microseconds
                             // (sv-sim-server: since it started)
    std::int32_t integer;    // a 32-bit value the server sends with every sample
                             // (sv-sim-server: 3, both eyes found)
    double pair1[2];         // the gaze point x, y, in pixels of the server's screen
                             // (the pixel size getActiveScreen reports)
    double pair2[2];         // the left eye's gaze point x, y, same pixels
    double pair3[2];         // the right eye's gaze point x, y, same pixels
    double triple1[3];       // the left eye's position x, y, z, in millimetres from
                             // the device (z: its distance)
    double single1;          // the left pupil's diameter, in millimetres
    double pair4[2];         // the pupil's centre x, y in the eye image, in its pixels
    double triple2[3];       // the right eye's position x, y, z, in millimetres
    double single2;          // the right pupil's diameter, in millimetres
};

// One eye image: the opaque payload of an eye-image message, 81,000 bytes
// copied unchanged (sv-sim-server: 300 x 270 8-bit grey pixels, row by row).
// The image's stamp is not handed out; as with gaze samples, only an image
// whose stamp is newer than the last one's reaches the application. Eye
// images arrive only on a connection to a server on this computer, after
// streamEyeImages(true). Before the first image a poll hands out 81,000 zero
// bytes.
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

    // One screen: a monitor of this computer (getAvailableScreens, and the
    // active screen after setActiveScreen), or the screen as the server
    // describes it (the active screen after a connect or a ScreenChanged).
    struct ScreenConfig {
        std::uint8_t localScreen;  // 1 for a monitor of this computer. In the active
                                   // screen record: 0 until setActiveScreen has
                                   // succeeded once; the server's screen description
                                   // does not change it.
        char id[32];               // a local monitor: the X server's name for it (for
                                   // example "DP-1"), at most 31 characters,
                                   // NUL-terminated. As the server reports it: up to
                                   // 32 characters, NUL-padded; an id of 32
                                   // characters has no NUL (print it with "%.32s").
        char name[32];             // a local monitor: its description (the monitor's
                                   // own name, else the output's), at most 31
                                   // characters, NUL-terminated; may be empty. The
                                   // server's screen description does not change it.
        std::int32_t pixelWidth;   // width in pixels of the current display mode
        std::int32_t pixelHeight;  // height in pixels
        double widthMm;            // physical width in millimetres
        double heightMm;           // physical height in millimetres
    };

    // The tracking device's configuration as the server reports it. The
    // meaning of each value is the server's; the library copies them.
    // All zero before the first connect and after DeviceConfigCleared.
    struct DeviceConfig {
        std::uint64_t value;         // the server's 64-bit value
        char shortText[32];          // a short text (sv-sim-server: "SIM-0001"), at most
                                     // 31 characters, NUL-terminated
        char longText[64];           // the device's description (sv-sim-server:
                                     // "Simulated eye tracker"), at most 63 characters,
                                     // NUL-terminated
        std::uint8_t flag;           // 0 or 1
        std::int32_t count16;        // how many of values16 are used, 0 to 5
        std::uint16_t values16[16];  // the server's 16-bit values up to the first 0
                                     // among its five; the rest 0
        std::int32_t count8;         // how many of values8 are used, 0 to 5
        std::uint8_t values8[16];    // the server's 8-bit values, likewise
    };

    // Device geometry, passed unchanged to the server with the active screen
    // (setActiveScreen). Its two values are the server's to interpret: the
    // library gives them no meaning and checks nothing. sv-sim-server ignores
    // them (any values, {0.0, 0.0} for example, do).
    struct DeviceGeometry {
        double first;
        double second;
    };

    // Four validation points (rows, in the server's order) times six values.
    // For each point:
    //   [0], [1]  the point's position x, y, in pixels of the server's screen,
    //             as the server reports it (may be SVInvalidValue);
    //   [2]       the left eye's deviation from the point, in degrees;
    //   [3]       the left eye's deviation from the point, in pixels;
    //   [4]       the right eye's deviation from the point, in degrees;
    //   [5]       the right eye's deviation from the point, in pixels.
    // Each deviation is the length of the offset vector the server reports for
    // that eye (the square root of x * x + y * y). [2] and [3] are SVInvalidValue
    // when the server reports no offset for the left eye, [4] and [5] likewise
    // for the right eye.
    struct SVValidationResult {
        double values[4][6];
    };

    // The library's version: 1.2.2.
    struct Version {
        std::int32_t major;
        std::int32_t minor;
        std::int32_t patch;
    };

    // Gaze events: the server's two kinds of event record, passed to
    // SVGazeEventCallback with their fields as the server sent them. The
    // second kind carries a second stamp and integer beside the first ones.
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

    // connect, connectRemote. svConnect and svConnectRemote return 3 for
    // ConnectFailure (their 1 means no session) and 2 for ConnectRefused.
    enum ReturnConnect : std::int32_t {
        ConnectSuccess = 0,  // connected: isConnected() is true until disconnect or a
                             // lost connection
        ConnectFailure = 1,  // not connected: no server found (connect), the address
                             // text is no address (connectRemote), already connected
                             // (the connection held stays as it was), no connection
                             // within its time, the connection ended before the
                             // server answered (disconnect from another thread
                             // included), the session's data channel could not be
                             // made, or the server reported a failure
        ConnectRefused = 2,  // the server refused this client
    };

    // requestTracking. The C library returns the same numbers.
    enum ReturnStart : std::int32_t {
        StartSuccess = 0,       // the server started tracking
        StartNotConnected = 1,  // not connected, the connection ended before the reply,
                                // the server says this client is not connected, or
                                // its reply broke the protocol
        StartRefusedA = 2,      // the server refused, for the first of its three
        StartRefusedB = 3,      // reasons, the second,
        StartRefusedC = 4,      // or the third (their meaning is the server's)
        StartFailure = 5,       // the server reported a failure
    };

    // calibrate, calibrateCustom. The C library returns the same numbers.
    enum ReturnCalibrate : std::int32_t {
        CalibrationSuccess = 0,       // the server ran the calibration to its successful end
        CalibrationNotConnected = 1,  // not connected or a disconnect under way, the
                                      // connection ended before the server's reply, or
                                      // the server says this client is not connected;
                                      // no calibration ran
        CalibrationRefusedA = 2,      // the server refused to start, for its first reason
        CalibrationRefusedB = 3,      // or for its second reason
        CalibrationBusy = 4,          // a calibration or validation of this session is
                                      // already running (returned at once), or the server
                                      // is busy
        CalibrationFailure = 5,       // the path cannot be resolved (nothing was sent), the
                                      // server reported a failure to start, or the
                                      // calibration ended without success: the server's
                                      // failure end, an abort (Escape,
                                      // abortCalibValidation), disconnect or a lost
                                      // connection while it ran; also a reply that
                                      // broke the protocol
    };

    // validate, validateCustom. svValidate and svValidateCustom return 6 for
    // ValidationFailure (their 5 means a NULL result pointer); 0 to 4 are the
    // same numbers.
    enum ReturnValidate : std::int32_t {
        ValidationSuccess = 0,       // the validation ended successfully; the result holds
                                     // its values
        ValidationNotConnected = 1,  // as CalibrationNotConnected
        ValidationRefusedA = 2,      // the server refused to start, for its first reason
        ValidationRefusedB = 3,      // or for its second reason
        ValidationBusy = 4,          // as CalibrationBusy
        ValidationFailure = 5,       // as CalibrationFailure
    };

    // getNextGazeSample, getNextEyeImage, getNextDeviceEvent. The C polls
    // return 3 for NextDataNone and 4 for NextDataClosed (their 1 means a NULL
    // record, 2 no session); 0 is NextDataNew in both.
    enum ReturnNextData : std::int32_t {
        NextDataNew = 0,     // a new item was handed out
        NextDataNone = 1,    // no new item before the time-out
        NextDataClosed = 2,  // the connection that fed the item has ended
    };

    // setActiveScreen. svSetActiveScreen returns 2 for SetScreenNotFound and 3
    // for SetScreenFailure (its 1 means no session); 0 is success in both.
    enum ReturnSetActiveScreen : std::int32_t {
        SetScreenSuccess = 0,   // the server accepted the screen: it is the active
                                // screen, and calibration targets are drawn on it
        SetScreenNotFound = 1,  // no local monitor has that id (with a null id: there
                                // is no monitor, for example no X display); nothing
                                // was sent
        SetScreenFailure = 2,   // not connected, no reply, or the server refused; the
                                // active screen is unchanged
    };

    // streamEyeImages. The C library returns the same numbers.
    enum ReturnStreamEyeImages : std::int32_t {
        StreamSuccess = 0,       // the server answered (whatever its answer)
        StreamNotConnected = 1,  // not connected
        StreamUnavailable = 2,   // remote connection: eye images are local only
        StreamNoReply = 3,       // the connection ended before the server answered
    };

    // Device events, handed out by getNextDeviceEvent and the device-event
    // listener. Each is reported after the session has acted on it.
    enum DeviceEvent : std::int32_t {
        ScreenChanged = 0,         // the server changed its screen: the active screen
                                   // record now holds the server's id and sizes (name and
                                   // localScreen unchanged), and no local monitor is
                                   // known. Call setActiveScreen again before the next
                                   // calibration or validation, or no target is drawn.
        ConnectionLost = 1,        // the server or the network ended the connection (or
                                   // the server broke the protocol). The session has
                                   // disconnected already: isConnected() is false, polls
                                   // return NextDataClosed, a running calibration or
                                   // validation has ended with its failure result. Not
                                   // reported for the application's own disconnect().
                                   // getNextDeviceEvent shows it as the value with
                                   // NextDataClosed, and hands it out as NextDataNew only
                                   // after the next successful connect (see the polls):
                                   // a poll that returns NextDataNew with ConnectionLost
                                   // right after a connect reports the connection before.
        DeviceConfigReceived = 2,  // a new device configuration is stored (getDeviceConfig)
        DeviceConfigCleared = 3,   // the device configuration is all zero
        DeviceNotice = 4,          // a notice without data; nothing changed
    };

    // ---- Listeners ---------------------------------------------------------
    //
    // Threads. Gaze samples and eye images are delivered on the session's data
    // thread, which runs while connected; device events and gaze events on its
    // notification thread, which runs from construction to destruction. Each
    // thread delivers one item at a time. The polls see the same items: an item
    // is stored for the polls before its listener is called.
    //
    // Registration. Each register member replaces the listener of its kind; a
    // null pointer stops the deliveries of that kind. Listeners stay registered
    // across disconnect and connect. While the thread that delivers a kind is
    // inside a listener, a registration of that thread's kinds from any other
    // thread waits for that listener to return; once a registration has
    // returned, the previous listener is not called again.
    //
    // What a listener may call: every member, except
    //  - calibrate, calibrateCustom, validate and validateCustom, from a
    //    device-event or gaze-event listener: they wait for the procedure's end,
    //    which the notification thread delivers, and that thread is the one
    //    running the listener. The call would wait until another thread calls
    //    disconnect() (and then return its failure result), and no target would
    //    be drawn meanwhile. requestTracking and setActiveScreen wait for a
    //    running procedure to end in the same way: do not call them from those
    //    listeners either.
    //  - a register member of the other thread's kinds: a gaze-sample or
    //    eye-image listener must not register device-event or gaze-event
    //    listeners, and the other way round (the two threads could wait for
    //    each other). Registering listeners of its own thread's kinds, itself
    //    included, is fine.
    // disconnect() and connect()/connectRemote() are allowed from every
    // listener, in any order and as often as it likes. From a listener,
    // disconnect() never waits for the data thread (on the data thread it
    // ends once the listener has returned; from the notification thread it is
    // told to stop and ends after its delivery in progress); the data threads
    // so left are joined once they have ended, by the session's next connect,
    // disconnect or notification.
    // Destroying the session from one of its listeners works too: the
    // destructor then ends the connection as disconnect() does, waits for no
    // listener, and returns; the session's threads stop (a delivery in
    // progress on the other thread finishes, no new one starts) and the last
    // of them to end frees what is left of the session. Listeners are not
    // called after those deliveries, but keep a listener alive until then.
    // A connect waits until the ConnectionLost of the connection before (when
    // the server or the network ended it) is being delivered: the listener has
    // been called with it before the connect can complete. It does not wait
    // for that listener to return, so a ConnectionLost listener may wait for
    // the application's reconnect.
    //
    // Keep listeners short: a listener that takes long delays the later
    // deliveries of its thread. Meanwhile the data thread keeps only the two
    // newest items (older ones are dropped, not delayed), and the notification
    // thread keeps up to 16 waiting notifications (later ones are dropped,
    // the calibration target's moves among them). The end of a procedure and
    // the hiding of the target are never the ones dropped: they take the
    // place of the newest waiting notification of another kind, so calibrate
    // and validate still return and the target does not stay up. A server
    // that sends so many of them that all 16 waiting ones are such breaks the
    // protocol: the connection counts as lost (ConnectionLost follows).
    // A request made from a listener waits for the server's reply like any
    // other.
    //
    // Exceptions. A listener that throws: the library catches the exception on
    // the thread that called the listener and drops it; the listener stays
    // registered and the deliveries go on.
    //
    // Example: a complete program that counts gaze samples with a listener
    // and hears of a lost connection.
    //
    //     #include <svapi/SVApi.h>
    //
    //     #include <atomic>
    //     #include <chrono>
    //     #include <cstdio>
    //     #include <thread>
    //
    //     // Called on the session's data thread.
    //     class SampleCounter : public svapi::SVApi::SVGazeSampleCallback {
    //     public:
    //         void onGazeSample(const svapi::SVGazeSample&) override { ++count; }
    //         std::atomic<long> count{0};
    //     };
    //
    //     // Called on the session's notification thread.
    //     class LossWatcher : public svapi::SVApi::SVDeviceEventCallback {
    //     public:
    //         void onDeviceEvent(svapi::SVApi::DeviceEvent event) override {
    //             if (event == svapi::SVApi::ConnectionLost) {
    //                 lost = true;
    //             }
    //         }
    //         std::atomic<bool> lost{false};
    //     };
    //
    //     int main() {
    //         SampleCounter counter;   // both outlive the session that calls them
    //         LossWatcher watcher;
    //         svapi::SVApi session("");
    //         session.registerGazeSampleListener(&counter);
    //         session.registerDeviceEventListener(&watcher);
    //         if (session.connect() != svapi::SVApi::ConnectSuccess) {
    //             return 1;
    //         }
    //         std::this_thread::sleep_for(std::chrono::seconds(1));
    //         session.registerGazeSampleListener(nullptr);   // no call after this returns
    //         std::printf("%ld samples in a second%s\n", counter.count.load(),
    //                     watcher.lost ? ", then the connection was lost" : "");
    //         session.disconnect();
    //         return 0;
    //     }

    // Called on the notification thread with each device event.
    class SVAPI_EXPORT SVDeviceEventCallback {
    public:
        SVAPI_LISTENER_DESTRUCTOR virtual ~SVDeviceEventCallback() {}
        virtual void onDeviceEvent(DeviceEvent event) = 0;
    };

    // Called on the data thread with each gaze sample delivered.
    class SVAPI_EXPORT SVGazeSampleCallback {
    public:
        SVAPI_LISTENER_DESTRUCTOR virtual ~SVGazeSampleCallback() {}
        virtual void onGazeSample(const SVGazeSample& sample) = 0;
    };

    // Called on the data thread with each eye image delivered.
    class SVAPI_EXPORT SVEyeImageCallback {
    public:
        SVAPI_LISTENER_DESTRUCTOR virtual ~SVEyeImageCallback() {}
        virtual void onEyeImage(const SVEyeImage& image) = 0;
    };

    // Called on the notification thread with each gaze event of either kind.
    class SVAPI_EXPORT SVGazeEventCallback {
    public:
        SVAPI_LISTENER_DESTRUCTOR virtual ~SVGazeEventCallback() {}
        virtual void onGazeEventA(const GazeEventA& event) = 0;
        virtual void onGazeEventB(const GazeEventB& event) = 0;
    };

    // ---- Session ------------------------------------------------------------

    // Builds the session and starts its notification thread; it does not
    // contact any server and returns at once. A null or empty name means the
    // default client name ("SVApi C++ Client"); a name longer than 32
    // characters is cut to the first 32. The name is sent to the server with
    // every connect.
    explicit SVApi(const char* clientName);
    // Unregisters the four listeners (waiting for a delivery in progress),
    // disconnects (see disconnect) and ends the session's threads. It waits
    // for the listeners and callers that are inside the session to return, not
    // for the server. It must not run while another application thread may
    // still call this session. From one of the session's listeners it waits
    // for nothing (see the listeners above); so does a destruction that
    // exit() runs inside a listener (a session at namespace scope), which
    // ends the connection and leaves the rest to the ending process.
    //
    // fork(): a child of a process with a session inherits the session but
    // not its threads, and shares its sockets and shared memory with the
    // parent, whose session goes on untouched. In the child that session is
    // not connected: every member returns at once with its not-connected
    // result (connect and connectRemote ConnectFailure, requestTracking
    // StartNotConnected, the polls NextDataClosed, getActiveScreen and
    // getDeviceConfig an all-zero record, isConnected false, a registration
    // does nothing), and destroying it releases nothing of the parent's (its
    // memory goes with the child). A child may make sessions of its own.
    ~SVApi();
    SVApi(const SVApi&) = delete;
    SVApi& operator=(const SVApi&) = delete;
    SVApi(SVApi&&) = delete;
    SVApi& operator=(SVApi&&) = delete;

    // ---- Connecting ----------------------------------------------------------

    // Searches this computer for a server and connects to the first one that
    // answers. The search asks the local computer only (no broadcast) and
    // lasts up to half a second, less when a server answers; then the
    // connection is made as connectRemote makes it. With no server on this
    // computer it returns ConnectFailure after about half a second. While
    // connected it still searches first and then returns ConnectFailure.
    // The search itself is not cut short: a disconnect() from another thread
    // during it waits for its end (half a second at most), and connect() then
    // returns ConnectFailure.
    ReturnConnect connect();
    // Connects to the server given: address is a dotted IPv4 text (read up to
    // its NUL, within its 16 bytes), port the server's command port. An
    // address that is no address text (or is 255.255.255.255) returns
    // ConnectFailure at once without touching the session. 127.0.0.1 means a
    // server on this computer, whose data arrive through shared memory; any
    // other address a remote server, whose gaze samples arrive as UDP
    // datagrams (no eye images).
    // Blocks for the connection attempt, about half a second at most (a host
    // that never answers gives ConnectFailure after about 0.5 s; a port where
    // nothing listens is tried again until then), then for the server's
    // handshake, again about half a second at most, then for the server's
    // answer to the connect request, which has no time limit of its own.
    // disconnect() from another thread ends a connect in progress at once; it
    // then returns ConnectFailure. A failed connect leaves the session as it
    // was before the call, and the session can connect again.
    // On success the device configuration and the server's screen are stored
    // (getDeviceConfig, getActiveScreen), the polls reopen, and no local
    // monitor is known yet: call setActiveScreen before calibrating.
    ReturnConnect connectRemote(ServerInfo server);
    // Broadcasts a server search on the local network and collects the
    // servers that answer, each address and port once, in the order they
    // answered. Blocks up to timeoutMs (below 1: no wait, so in practice
    // nothing is found), less once maxCount servers have answered; meanwhile
    // the session's other requests wait (convention 4). A server that listens
    // only on 127.0.0.1 is not reached by the broadcast; connect() finds it.
    // Writes entries 0 to n - 1 of list whole (address NUL-padded, port) and
    // returns n, at most maxCount; later entries are untouched. A null list
    // returns 0 at once without a search; a maxCount below 1 searches for the
    // whole time-out and returns 0. Needs no connection.
    int requestServerList(int timeoutMs, ServerInfo* list, int maxCount);
    // Ends the connection, from any thread, listeners included. A request
    // waiting for its reply returns its no-reply result, a connect in progress
    // returns ConnectFailure, a running calibration or validation returns its
    // failure result, the target is hidden, and the polls return
    // NextDataClosed until the next successful connect. It returns once those
    // callers have left and the connection's threads have ended (from a
    // listener: without waiting for the data thread, which ends after its
    // delivery in progress); it does not wait for the server and reports no
    // ConnectionLost. Without a connection it returns at once.
    void disconnect();
    // True from a successful connect until disconnect() or a lost connection.
    // After the server or the network ended the connection it stays true until
    // the session has handled that (it is false when ConnectionLost is
    // reported). Waits while another thread's request is in progress
    // (convention 4).
    bool isConnected() const;

    // ---- Tracking and eye images ---------------------------------------------

    // Asks the server to start tracking. trackingValue is passed unchanged and
    // is the server's to interpret (sv-sim-server prints it and otherwise
    // ignores it; 0 will do). Waits first until a running calibration or
    // validation has ended, then for the server's reply (convention 5).
    ReturnStart requestTracking(int trackingValue);
    // Asks the server to stop tracking and waits for its reply, whose content
    // is ignored. Does nothing without a connection. Does not wait for a
    // running procedure.
    void unrequestTracking();
    // Switches the streaming of eye images on or off (local connections only)
    // and waits for the server's reply. On a remote connection it returns
    // StreamUnavailable at once and sends nothing.
    ReturnStreamEyeImages streamEyeImages(bool enable);

    // ---- Polling -------------------------------------------------------------
    //
    // Each poll waits up to timeoutMs for an item that no poll has handed out
    // yet (below 1: not at all; any int is a valid time-out). It waits once: when
    // another thread's poll takes the new item first, it returns NextDataNone
    // before the time-out has run out. Each new item is handed out as
    // NextDataNew to exactly one poll; when several items arrive between two
    // polls, only the newest is handed out.
    // In every case, NextDataNone and NextDataClosed included, the poll writes
    // the newest item into the record, whether or not it was handed out
    // before: before the first item that is the invalid sample, 81,000 zero
    // bytes, or the value 0 (ScreenChanged) for device events, so read the
    // record as new only with NextDataNew. Once a connection has ended
    // (disconnect() or a lost connection) every poll returns NextDataClosed at
    // once until the next successful connect; before the first connect the
    // polls simply time out.
    // NextDataClosed does not hand an item out: an item that arrived before
    // the connection ended and that no poll took stays new, and the first poll
    // after the next successful connect returns it as NextDataNew (a gaze
    // sample or eye image of the connection before; after a lost connection,
    // for getNextDeviceEvent, ConnectionLost itself).
    // The polls never wait for a request, and listeners do not hold them up.
    ReturnNextData getNextGazeSample(SVGazeSample& sample, int timeoutMs);
    // Copies the whole image (81,000 bytes) on every call.
    ReturnNextData getNextEyeImage(SVEyeImage& image, int timeoutMs);
    // ConnectionLost is stored after the session has disconnected: a poll then
    // returns NextDataClosed with the value ConnectionLost.
    ReturnNextData getNextDeviceEvent(DeviceEvent& event, int timeoutMs);

    // ---- Listeners (see above the listener interfaces) -----------------------

    void registerDeviceEventListener(SVDeviceEventCallback* listener);
    void registerEyeImageListener(SVEyeImageCallback* listener);
    void registerGazeEventListener(SVGazeEventCallback* listener);
    void registerGazeSampleListener(SVGazeSampleCallback* listener);

    // ---- Calibration and validation ------------------------------------------
    //
    // The server runs the procedure while the user looks at targets; the
    // session draws each target itself: a white disk with a red centre dot in
    // a top-most full-screen window (grey background) on the active screen's
    // monitor. A target is drawn only when setActiveScreen has succeeded since
    // the last connect and since the last ScreenChanged; otherwise the
    // procedure runs with nothing drawn. Pressing Escape in that window asks
    // the server to abort, as abortCalibValidation does. Without an X display
    // nothing is drawn and the procedure still runs.
    //
    // calibrate and validate block until the procedure ends, without a
    // time-out: the server's end, disconnect() from another thread, or a lost
    // connection; abortCalibValidation (or Escape) makes the server end it.
    // While one waits, the session's other members work: abortCalibValidation
    // gets through, a second calibrate or validate returns ...Busy at once, and
    // requestTracking and setActiveScreen wait until the procedure has ended.
    // Do not call calibrate or validate from a device-event or gaze-event
    // listener (see above the listener interfaces).

    // Runs a calibration with the procedure value 112 and no procedure file.
    // calibrationValue is passed unchanged and is the server's to interpret
    // (sv-sim-server prints it and otherwise ignores it: every calibration runs
    // the same; 0 will do).
    ReturnCalibrate calibrate(int calibrationValue);
    // As calibrate, with the procedure value and the path of a procedure file
    // (an existing path, sent in its canonical absolute form; a null or empty
    // path: none). A path that cannot be resolved returns CalibrationFailure
    // at once and sends nothing. The procedure value and the file are the
    // server's to interpret: the library passes the value unchanged and
    // neither opens nor reads the file. sv-sim-server prints both and
    // otherwise ignores them (it opens no file).
    ReturnCalibrate calibrateCustom(int calibrationValue, int procedureValue,
                                    const char* procedurePath);
    // Runs a validation with the procedure value 112 and no procedure file.
    // What it writes into result:
    //  - ValidationSuccess: the six values of each point;
    //  - all 24 values SVInvalidValue: not connected, no reply, and every
    //    answer of the server that does not start the validation (its
    //    ...NotConnected, ...RefusedA, ...RefusedB, ...Busy or ...Failure);
    //  - nothing, result keeps its values: ValidationBusy because this session
    //    already runs a procedure, ValidationFailure for a path that cannot be
    //    resolved, and ValidationFailure for a validation that started but
    //    ended without success (failure end, abort, disconnect, lost
    //    connection).
    ReturnValidate validate(SVValidationResult& result);
    // As validate, with the procedure value and a procedure file path (as in
    // calibrateCustom: the server's to interpret; sv-sim-server prints them and
    // otherwise ignores them).
    ReturnValidate validateCustom(int procedureValue, const char* procedurePath,
                                  SVValidationResult& result);
    // While this session runs a calibration or validation, asks the server to
    // abort it and waits for the server's reply; the waiting calibrate or
    // validate then returns its failure result once the server has ended the
    // procedure. Without a running procedure it sends nothing and returns at
    // once.
    void abortCalibValidation();

    // ---- Screens and device configuration ------------------------------------

    // Lists the monitors of this computer (the X display named by DISPLAY,
    // through XRandR) and writes at most maxCount of them into list, in the
    // order the X server lists them: localScreen 1, id, name and sizes, every
    // text NUL-terminated. Returns the number written; later entries are
    // untouched. A null list or a maxCount below 1 returns 0 at once. No
    // display, a display that does not answer (counted as no display), and a
    // monitor shown by two or more outputs at once (a cloned display) all give
    // an empty list. Exactly one listed monitor is the primary one: the one
    // the X server marks primary, else the first listed (the records do not
    // show which; setActiveScreen(nullptr) selects it). Needs no connection;
    // it blocks while it asks the X server, which a display that does not
    // answer cannot prolong beyond a short bound.
    int getAvailableScreens(ScreenConfig* list, int maxCount) const;
    // Writes the active screen record (all 96 bytes): all zero before the
    // first connect; after a connect or ScreenChanged the server's id and
    // sizes (name and localScreen as they were); after a successful
    // setActiveScreen the local monitor's record. Never fails; waits while
    // another thread's request is in progress (convention 4).
    void getActiveScreen(ScreenConfig& screen) const;
    // Chooses the monitor on which calibration targets are drawn and tells the
    // server its id, pixel size and physical size, together with geometry
    // (passed unchanged, the server's to interpret; sv-sim-server ignores it
    // and places its targets by the pixel size). screenId is the id of a record of getAvailableScreens
    // (same length, same bytes; a monitor whose X name is longer than 31
    // characters cannot be chosen by id, its record holding the name cut);
    // null selects the primary monitor: the one the X server marks primary,
    // else the first one listed. It lists the monitors first, without holding
    // up the session's other members (not connected, it returns
    // SetScreenFailure after that listing), waits until a running calibration
    // or validation has ended (then lists them again), and waits for the
    // server's reply (convention 5). On SetScreenSuccess the active screen is
    // that monitor's record; on any other result it is unchanged. Call it
    // after every connect and after every ScreenChanged.
    ReturnSetActiveScreen setActiveScreen(const char* screenId, DeviceGeometry geometry);
    // Writes the device configuration (all 168 bytes): all zero before the
    // first connect and after DeviceConfigCleared, else the one the server
    // reported last (at connect, or with DeviceConfigReceived). It keeps the
    // last values after a disconnect. Never fails; waits while another
    // thread's request is in progress (convention 4).
    void getDeviceConfig(DeviceConfig& config) const;

    // {1, 2, 2}. Needs no connection and never blocks.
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
