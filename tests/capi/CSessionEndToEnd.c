/* A whole session through SVApiC.h against the simulated server program
 * (sv-sim-server), started by with_sim_server.sh, which passes its address and
 * port:
 *
 *     test_capi_session ADDRESS PORT
 *
 * 127.0.0.1 is a local server (data through shared memory, eye images too),
 * any other loopback address a remote one (data as UDP datagrams). The server
 * streams at 250 Hz from the connect on, sends the device configuration after
 * a tracking request, and runs each calibration and validation as a script
 * with fixed values. Every wait below is bounded. The program prints every
 * failed check and ends with status 1 when any failed. */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "svapi/SVApiC.h"

static int failures = 0;

#define CHECK(condition)                                                            \
    do {                                                                            \
        if (!(condition)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                             \
        }                                                                           \
    } while (0)

static void sleepMs(long ms) {
    struct timespec pause;
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&pause, NULL);
}

/* The server's screen of the connect reply. */
enum { kScreenWidth = 2560, kScreenHeight = 1440 };

/* ---- Callbacks, on the library's threads -------------------------------- */

static atomic_int samplesSeen;
static atomic_int samplesOutOfOrder;
static atomic_llong lastCallbackStamp;
static atomic_int eventsSeen;     /* bit per device event */
static atomic_int eventCallbacks;

static void onGazeSample(const SVCGazeSample* sample) {
    const long long previous = atomic_exchange(&lastCallbackStamp, (long long)sample->stamp);
    if (sample->stamp <= previous) {
        atomic_fetch_add(&samplesOutOfOrder, 1);
    }
    atomic_fetch_add(&samplesSeen, 1);
}

static void onDeviceEvent(SVCDeviceEvent event) {
    if (event >= 0 && event < 16) {
        atomic_fetch_or(&eventsSeen, 1 << event);
    }
    atomic_fetch_add(&eventCallbacks, 1);
}

/* ---- Checks of what arrives ---------------------------------------------- */

/* A streamed sample: its gaze point drifts within 0.2 to 0.8 of the screen. */
static int plausibleSample(const SVCGazeSample* sample) {
    return sample->stamp > 0 && sample->integer == 3 && sample->pair1[0] >= 0.2 * kScreenWidth - 1 &&
           sample->pair1[0] <= 0.8 * kScreenWidth + 1 && sample->pair1[1] >= 0.2 * kScreenHeight - 1 &&
           sample->pair1[1] <= 0.8 * kScreenHeight + 1 && sample->single1 > 3.0 && sample->single1 < 4.5;
}

static int closeTo(double a, double b) { return fabs(a - b) < 1e-9 * (1.0 + fabs(b)); }

/* The simulated server's validation: point k at (0.25 or 0.75 of the
   screen), then 0.5 f, 15 f, 0.4 f, 13 f with f = 1 + k / 4. */
static void checkValidationValues(const SVCValidationResult* result) {
    static const double fractions[4][2] = {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
    int k;
    for (k = 0; k < 4; ++k) {
        const double f = 1.0 + k / 4.0;
        const double* v = result->values[k];
        CHECK(closeTo(v[0], fractions[k][0] * kScreenWidth));
        CHECK(closeTo(v[1], fractions[k][1] * kScreenHeight));
        CHECK(closeTo(v[2], 0.5 * f));
        CHECK(closeTo(v[3], 15.0 * f));
        CHECK(closeTo(v[4], 0.4 * f));
        CHECK(closeTo(v[5], 13.0 * f));
    }
}

/* ---- A calibration ended from another thread ----------------------------- */

static atomic_int calibrationDone;
static int calibrationResult = -1;

static void* runCalibration(void* argument) {
    (void)argument;
    calibrationResult = svCalibrate(0);
    atomic_store(&calibrationDone, 1);
    return NULL;
}

static void abortedCalibration(void) {
    pthread_t caller;
    int rounds;
    atomic_store(&calibrationDone, 0);
    if (pthread_create(&caller, NULL, runCalibration, NULL) != 0) {
        CHECK(!"thread created");
        return;
    }
    /* The abort reaches the server only while the calibration runs; it is
       repeated until the caller returns (an abort without a running procedure
       sends nothing). */
    for (rounds = 0; rounds < 200 && !atomic_load(&calibrationDone); ++rounds) {
        sleepMs(50);
        svAbortCalibValidation();
    }
    pthread_join(caller, NULL);
    CHECK(calibrationResult == SVC_CALIBRATE_FAILURE);
}

/* ---- The session ---------------------------------------------------------- */

int main(int argc, char** argv) {
    SVCServerInfo server;
    SVCDeviceConfig config;
    SVCScreenConfig screen;
    SVCGazeSample sample;
    SVCValidationResult result;
    SVCDeviceEvent event = -1;
    SVCEyeImage* image;
    long long previousStamp = 0;
    int polled = 0;
    int attempt;
    int local;

    if (argc != 3) {
        fprintf(stderr, "usage: test_capi_session ADDRESS PORT\n");
        return 2;
    }
    local = strcmp(argv[1], "127.0.0.1") == 0;
    image = (SVCEyeImage*)malloc(sizeof *image);
    if (image == NULL) {
        return 1;
    }

    CHECK(svInitApi("C end-to-end") == SVC_INIT_CREATED);
    svRegisterDeviceEventCallback(onDeviceEvent);
    svRegisterGazeSampleCallback(onGazeSample);

    memset(&server, 0, sizeof server);
    strncpy(server.address, argv[1], sizeof server.address - 1);
    server.port = (uint16_t)atoi(argv[2]);
    CHECK(svConnectRemote(server) == SVC_CONNECT_SUCCESS);
    CHECK(svIsConnected());
    CHECK(svConnectRemote(server) == SVC_CONNECT_FAILURE); /* connected already */

    /* What the connect reply carried. */
    CHECK(svGetDeviceConfig(&config));
    CHECK(strcmp(config.longText, "Simulated eye tracker") == 0);
    CHECK(strcmp(config.shortText, "SIM-0001") == 0);
    CHECK(config.count16 == 3 && config.values16[2] == 250);
    CHECK(svGetActiveScreen(&screen));
    CHECK(strncmp(screen.id, "SIMULATED-SCREEN", sizeof screen.id) == 0);
    CHECK(screen.pixelWidth == kScreenWidth && screen.pixelHeight == kScreenHeight);
    CHECK(screen.localScreen == 0);

    /* Tracking; the server answers it with the device configuration, which
       arrives as a device event through the callback and the poll. */
    CHECK(svRequestTracking(0) == SVC_TRACKING_SUCCESS);
    for (attempt = 0; attempt < 500 && !(atomic_load(&eventsSeen) & (1 << SVC_DEVICE_EVENT_DEVICE_CONFIG_RECEIVED));
         ++attempt) {
        sleepMs(10);
    }
    CHECK(atomic_load(&eventsSeen) == (1 << SVC_DEVICE_EVENT_DEVICE_CONFIG_RECEIVED));
    CHECK(svGetNextDeviceEvent(&event, 1000) == SVC_NEXT_DATA_NEW);
    CHECK(event == SVC_DEVICE_EVENT_DEVICE_CONFIG_RECEIVED);
    CHECK(svGetNextDeviceEvent(&event, 0) == SVC_NEXT_DATA_NONE);

    /* Polling: each new sample is newer than the one before. */
    for (attempt = 0; attempt < 100 && polled < 20; ++attempt) {
        const int code = svGetNextGazeSample(&sample, 500);
        if (code == SVC_NEXT_DATA_NEW) {
            CHECK(plausibleSample(&sample));
            CHECK(sample.stamp > previousStamp);
            previousStamp = sample.stamp;
            ++polled;
        } else {
            CHECK(code == SVC_NEXT_DATA_NONE);
        }
    }
    CHECK(polled == 20);

    /* The callback gets every sample, in order. */
    for (attempt = 0; attempt < 500 && atomic_load(&samplesSeen) < 50; ++attempt) {
        sleepMs(10);
    }
    CHECK(atomic_load(&samplesSeen) >= 50);
    CHECK(atomic_load(&samplesOutOfOrder) == 0);

    /* Eye images travel through the shared memory of a local connection only. */
    if (local) {
        int got = 0;
        CHECK(svStreamEyeImages(true) == SVC_STREAM_SUCCESS);
        for (attempt = 0; attempt < 50 && !got; ++attempt) {
            got = svGetNextEyeImage(image, 100) == SVC_NEXT_DATA_NEW;
        }
        CHECK(got);
        if (got) {
            /* 300 x 270 grey pixels: the light background in the corner, the
               pupil and the glint somewhere. */
            int pupil = 0, glint = 0, i;
            for (i = 0; i < (int)sizeof image->data; ++i) {
                pupil += image->data[i] == 20;
                glint += image->data[i] == 255;
            }
            CHECK(image->data[0] == 190);
            CHECK(pupil > 100 && glint > 5);
        }
        CHECK(svStreamEyeImages(false) == SVC_STREAM_SUCCESS);
    } else {
        CHECK(svStreamEyeImages(true) == SVC_STREAM_UNAVAILABLE);
        CHECK(svGetNextEyeImage(image, 0) == SVC_NEXT_DATA_NONE);
    }

    /* The scripted procedures. Without setActiveScreen no target is drawn. */
    CHECK(svCalibrate(0) == SVC_CALIBRATE_SUCCESS);
    memset(&result, 0, sizeof result);
    CHECK(svValidate(&result) == SVC_VALIDATE_SUCCESS);
    checkValidationValues(&result);
    abortedCalibration();
    /* After the abort the session still works. */
    memset(&result, 0, sizeof result);
    CHECK(svValidate(&result) == SVC_VALIDATE_SUCCESS);
    checkValidationValues(&result);

    svUnrequestTracking();
    svDisconnect();
    CHECK(!svIsConnected());
    CHECK(svGetNextGazeSample(&sample, 1000) == SVC_NEXT_DATA_CLOSED);
    CHECK(sample.stamp >= previousStamp); /* the newest sample stays readable */
    /* Only the one device event: a disconnect of our own reports none. */
    CHECK(atomic_load(&eventCallbacks) == 1);

    svRegisterGazeSampleCallback(NULL);
    svRegisterDeviceEventCallback(NULL);
    svDestroyApi();
    free(image);
    if (failures == 0) {
        printf("C session against %s:%s: all checks passed\n", argv[1], argv[2]);
    }
    return failures == 0 ? 0 : 1;
}
