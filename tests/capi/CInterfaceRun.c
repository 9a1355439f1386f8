/* A C program against SVApiC.h alone: the session's life without a server.
 * It prints every failed check and ends with status 1 when any failed; it
 * returns with a session still present, which unload destroys. */
#include <float.h>
#include <stdio.h>
#include <string.h>

#include "svapi/SVApiC.h"

/* Drives the interface from plain C through two full rounds: no session, a session without a
   server, then the same again after destroying it. Running withoutSession and withSessionNoServer
   twice shows that svDestroyApi brings back the starting state and that a second session behaves
   like the first. Failed checks add to this counter and the run goes on, so one run reports them
   all. main then makes a last session with its callbacks registered and returns without destroying
   it. */
static int failures = 0;

/* Unlike assert it is not removed by NDEBUG, so calls with effects such as svInitApi may stand
   inside it; the condition is evaluated once. The do-while makes it a single statement that is
   safe in an if without braces. */
#define CHECK(condition)                                                   \
    do {                                                                   \
        if (!(condition)) {                                                \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

/* Compares as unsigned char, so padding counts as well and a value such as 0x5A is not affected by
   the sign of char. A size of 0 gives 1. */
static int allBytesAre(const void* data, size_t size, unsigned char value) {
    const unsigned char* bytes = (const unsigned char*)data;
    size_t i;
    for (i = 0; i < size; ++i) {
        if (bytes[i] != value) {
            return 0;
        }
    }
    return 1;
}

/* Raised by onDeviceEvent alone. main expects 0 after both sessions, since without a server no
   device event may be reported. */
static int deviceEvents = 0;
static void onDeviceEvent(SVCDeviceEvent event) {
    (void)event;
    ++deviceEvents;
}
/* The bodies are empty because no data is expected; these functions give the register calls
   something of the right C type to take. */
static void onGazeSample(const SVCGazeSample* sample) { (void)sample; }
static void onEyeImage(const SVCEyeImage* image) { (void)image; }
static void onGazeEventA(const SVCGazeEventA* event) { (void)event; }
static void onGazeEventB(const SVCGazeEventB* event) { (void)event; }

/* Every function without a session. */
static void withoutSession(void) {
    SVCServerInfo servers[2];
    SVCGazeSample sample;
    SVCScreenConfig screens[3];
    SVCDeviceConfig config;
    SVCValidationResult result;
    /* An arbitrary marker: without a session the poll must leave it at 7. */
    SVCDeviceEvent event = 7;
    SVCServerInfo server;
    SVCDeviceGeometry geometry = {1.0, 2.0};

    memset(&server, 0, sizeof server);
    strcpy(server.address, "127.0.0.1");
    server.port = 4444;

    CHECK(svConnect() == SVC_CONNECT_NO_SESSION);
    CHECK(svConnectRemote(server) == SVC_CONNECT_NO_SESSION);
    memset(servers, 0x5A, sizeof servers);
    CHECK(svRequestServerList(10, servers, 2) == 0);
    CHECK(allBytesAre(servers, sizeof servers, 0x5A));
    svDisconnect();
    CHECK(!svIsConnected());
    CHECK(svRequestTracking(1) == SVC_TRACKING_NOT_CONNECTED);
    svUnrequestTracking();
    CHECK(svStreamEyeImages(true) == SVC_STREAM_NOT_CONNECTED);
    memset(&sample, 0x5A, sizeof sample);
    CHECK(svGetNextGazeSample(&sample, 1000) == SVC_NEXT_DATA_NO_SESSION);
    CHECK(allBytesAre(&sample, sizeof sample, 0x5A));
    /* The record pointer is checked before the session, so NULL wins here. svValidateCustom below
       does it the other way round and reports the missing connection for a NULL result. */
    CHECK(svGetNextGazeSample(NULL, 1000) == SVC_NEXT_DATA_NULL_RECORD);
    CHECK(svGetNextEyeImage(NULL, 0) == SVC_NEXT_DATA_NULL_RECORD);
    CHECK(svGetNextDeviceEvent(&event, 0) == SVC_NEXT_DATA_NO_SESSION);
    CHECK(event == 7);
    /* Registering has no return value; without a session these calls just have to come back. */
    svRegisterDeviceEventCallback(onDeviceEvent);
    svRegisterGazeSampleCallback(onGazeSample);
    svRegisterEyeImageCallback(onEyeImage);
    svRegisterGazeEventCallback(onGazeEventA, onGazeEventB);
    CHECK(svCalibrate(1) == SVC_CALIBRATE_NOT_CONNECTED);
    CHECK(svCalibrateCustom(1, 2, NULL) == SVC_CALIBRATE_NOT_CONNECTED);
    memset(&result, 0x5A, sizeof result);
    CHECK(svValidate(&result) == SVC_VALIDATE_NOT_CONNECTED);
    CHECK(allBytesAre(&result, sizeof result, 0));
    CHECK(svValidateCustom(3, "", NULL) == SVC_VALIDATE_NOT_CONNECTED);
    svAbortCalibValidation();
    memset(screens, 0x5A, sizeof screens);
    CHECK(svGetAvailableScreens(screens, 3) == 0);
    CHECK(allBytesAre(&screens[0], sizeof screens[0], 0));
    CHECK(allBytesAre(&screens[1], 2 * sizeof screens[0], 0x5A));
    /* Element 0 was cleared by the call before. It gets the pattern again so that the zeros
       checked next can only come from svGetActiveScreen. */
    memset(screens, 0x5A, sizeof screens);
    CHECK(!svGetActiveScreen(&screens[0]));
    CHECK(allBytesAre(&screens[0], sizeof screens[0], 0));
    CHECK(svSetActiveScreen(NULL, geometry) == SVC_SET_SCREEN_NO_SESSION);
    memset(&config, 0x5A, sizeof config);
    CHECK(!svGetDeviceConfig(&config));
    CHECK(allBytesAre(&config, sizeof config, 0));
    CHECK(!svGetDeviceConfig(NULL));
}

/* A session that has no server: the not-connected results. */
static void withSessionNoServer(void) {
    SVCGazeSample sample;
    SVCDeviceEvent event = SVC_DEVICE_EVENT_DEVICE_NOTICE;
    SVCScreenConfig screen;
    SVCDeviceConfig config;
    SVCValidationResult result;
    SVCServerInfo server;
    SVCDeviceGeometry geometry = {0.5, 0.25};
    int i;

    memset(&server, 0, sizeof server);
    strcpy(server.address, "127.0.0.1");
    server.port = 1;

    CHECK(!svIsConnected());
    CHECK(svConnectRemote(server) == SVC_CONNECT_FAILURE);
    CHECK(svRequestTracking(1) == SVC_TRACKING_NOT_CONNECTED);
    CHECK(svStreamEyeImages(true) == SVC_STREAM_NOT_CONNECTED);
    CHECK(svCalibrate(0) == SVC_CALIBRATE_NOT_CONNECTED);
    CHECK(svCalibrateCustom(0, 112, NULL) == SVC_CALIBRATE_NOT_CONNECTED);
    memset(&result, 0x5A, sizeof result);
    CHECK(svValidate(&result) == SVC_VALIDATE_NOT_CONNECTED);
    /* Not connected: the session hands out the invalid result. */
    CHECK(result.values[0][0] == SVCInvalidValue && result.values[3][5] == SVCInvalidValue);
    /* The same NULL that gave SVC_VALIDATE_NOT_CONNECTED without a session is now reported itself,
       because the session check before it passes. */
    CHECK(svValidate(NULL) == SVC_VALIDATE_NULL_RESULT);
    CHECK(svValidateCustom(112, NULL, &result) == SVC_VALIDATE_NOT_CONNECTED);
    CHECK(svSetActiveScreen("no such screen", geometry) == SVC_SET_SCREEN_FAILURE);

    /* Nothing has arrived: the invalid sample, at once. */
    memset(&sample, 0x5A, sizeof sample);
    CHECK(svGetNextGazeSample(&sample, 0) == SVC_NEXT_DATA_NONE);
    CHECK(sample.stamp == 0 && sample.integer == -1);
    for (i = 0; i < 2; ++i) {
        CHECK(sample.pair1[i] == SVCInvalidValue && sample.pair4[i] == SVCInvalidValue);
    }
    CHECK(sample.single2 == SVCInvalidValue);
    CHECK(svGetNextDeviceEvent(&event, 1) == SVC_NEXT_DATA_NONE);
    /* The variable started as SVC_DEVICE_EVENT_DEVICE_NOTICE, so the poll has overwritten it
       although nothing arrived. */
    CHECK(event == SVC_DEVICE_EVENT_SCREEN_CHANGED);

    memset(&screen, 0x5A, sizeof screen);
    CHECK(svGetActiveScreen(&screen));
    CHECK(screen.localScreen == 0 && screen.id[0] == '\0' && screen.name[0] == '\0');
    CHECK(screen.pixelWidth == 0 && screen.widthMm == 0.0);
    memset(&config, 0x5A, sizeof config);
    CHECK(svGetDeviceConfig(&config));
    CHECK(config.value == 0 && config.count16 == 0 && config.values8[15] == 0);

    svRegisterDeviceEventCallback(onDeviceEvent);
    svRegisterGazeSampleCallback(onGazeSample);
    /* NULL is accepted as a callback, and in the next call for just one of the two gaze event
       callbacks. */
    svRegisterEyeImageCallback(NULL);
    svRegisterGazeEventCallback(onGazeEventA, NULL);
    svAbortCalibValidation();
    svUnrequestTracking();
    svDisconnect();
    CHECK(!svIsConnected());
}

int main(void) {
    /* The invalid value is compared with == throughout, which works because it is one exact double
       and not a NaN. */
    CHECK(SVCInvalidValue == -DBL_MAX);
    /* 300 x 270 pixels of one byte make 81000, so the record has no room for further fields or
       padding. A change of size would break callers compiled against the old layout. */
    CHECK(sizeof(SVCEyeImage) == 81000);

    withoutSession();

    CHECK(svInitApi("C interface run") == SVC_INIT_CREATED);
    CHECK(svInitApi(NULL) == SVC_INIT_ALREADY_PRESENT);
    withSessionNoServer();
    svDestroyApi();
    /* The second call finds no session and must do nothing. */
    svDestroyApi();
    withoutSession();

    CHECK(svInitApi(NULL) == SVC_INIT_CREATED);
    withSessionNoServer();
    svDestroyApi();

    /* Read after the destroy, so an event reported while the session was being torn down would
       count too. */
    CHECK(deviceEvents == 0);

    /* Left for unload: the session and its callbacks go at exit, the session
       first. */
    CHECK(svInitApi("left for unload") == SVC_INIT_CREATED);
    svRegisterDeviceEventCallback(onDeviceEvent);
    svRegisterGazeSampleCallback(onGazeSample);
    svRegisterEyeImageCallback(onEyeImage);
    svRegisterGazeEventCallback(onGazeEventA, onGazeEventB);

    /* Evaluated before the remaining session is torn down, so trouble during that step cannot show
       in this count, only in how the process ends. */
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("C interface run: ok\n");
    return 0;
}
