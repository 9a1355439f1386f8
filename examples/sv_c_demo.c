/* A session with the eye-tracking server through SVApiC, the C interface.
 *
 *     sv_c_demo              finds the server on this computer and connects
 *     sv_c_demo ADDRESS PORT connects to the server at ADDRESS:PORT
 *
 * It prints device events as they arrive, polls a few gaze samples, counts the
 * samples a callback receives for half a second, runs a validation (the
 * library draws the target on the primary monitor), prints
 * its values and disconnects. sv-sim-server stands in for the server where
 * there is none. */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "svapi/SVApiC.h"

static atomic_int samplesReceived;

static const char* eventName(SVCDeviceEvent event) {
    switch (event) {
        case SVC_DEVICE_EVENT_SCREEN_CHANGED: return "the server's screen changed";
        case SVC_DEVICE_EVENT_CONNECTION_LOST: return "connection lost";
        case SVC_DEVICE_EVENT_DEVICE_CONFIG_RECEIVED: return "device configuration received";
        case SVC_DEVICE_EVENT_DEVICE_CONFIG_CLEARED: return "device configuration cleared";
        case SVC_DEVICE_EVENT_DEVICE_NOTICE: return "device notice";
        default: return "unknown";
    }
}

/* Both callbacks run on the library's threads. */
static void onDeviceEvent(SVCDeviceEvent event) {
    printf("  (device event: %s)\n", eventName(event));
    fflush(stdout);
}

static void onGazeSample(const SVCGazeSample* sample) {
    (void)sample;
    atomic_fetch_add(&samplesReceived, 1);
}

static void printSample(const SVCGazeSample* sample) {
    if (sample->pair1[0] == SVCInvalidValue) {
        printf("  polled sample at %.3f s: no gaze\n", (double)sample->stamp / 1e6);
    } else {
        printf("  polled sample at %.3f s: gaze at (%.1f, %.1f)\n", (double)sample->stamp / 1e6,
               sample->pair1[0], sample->pair1[1]);
    }
}

int main(int argc, char** argv) {
    int code;
    int polled = 0;
    int attempt;
    int failures = 0;
    int point;
    SVCScreenConfig screen;
    SVCDeviceConfig device;
    SVCValidationResult result;
    SVCDeviceGeometry geometry = {0.0, 0.0};
    const struct timespec halfSecond = {0, 500000000L};

    if (argc != 1 && argc != 3) {
        fprintf(stderr, "usage: sv_c_demo [ADDRESS PORT]\n");
        return 2;
    }
    if (svInitApi("SVApiC demo") != SVC_INIT_CREATED) {
        fprintf(stderr, "no session\n");
        return 1;
    }
    printf("SVApiC: C demo\n");
    svRegisterDeviceEventCallback(onDeviceEvent);

    if (argc == 3) {
        SVCServerInfo server;
        memset(&server, 0, sizeof server);
        strncpy(server.address, argv[1], sizeof server.address - 1);
        server.port = (uint16_t)atoi(argv[2]);
        code = svConnectRemote(server);
        printf("svConnectRemote(%s:%u): %d\n", server.address, (unsigned)server.port, code);
    } else {
        code = svConnect();
        printf("svConnect: %s\n",
               code == SVC_CONNECT_SUCCESS ? "found the server on this computer and connected" : "failed");
    }
    if (code != SVC_CONNECT_SUCCESS) {
        fprintf(stderr, "no server (is sv-sim-server running?)\n");
        svDestroyApi();
        return 1;
    }

    if (svGetDeviceConfig(&device)) {
        printf("device: %s (%s)\n", device.longText, device.shortText);
    }
    if (svGetActiveScreen(&screen)) {
        printf("server's screen: %.32s, %d x %d pixels\n", screen.id, screen.pixelWidth,
               screen.pixelHeight);
    }
    code = svRequestTracking(0);
    printf("svRequestTracking: %s\n", code == SVC_TRACKING_SUCCESS ? "started" : "refused");
    failures += code != SVC_TRACKING_SUCCESS;

    for (attempt = 0; attempt < 50 && polled < 5; ++attempt) {
        SVCGazeSample sample;
        code = svGetNextGazeSample(&sample, 200);
        if (code == SVC_NEXT_DATA_NEW) {
            printSample(&sample);
            ++polled;
        } else if (code == SVC_NEXT_DATA_CLOSED) {
            break;
        }
    }
    failures += polled < 5;

    svRegisterGazeSampleCallback(onGazeSample);
    nanosleep(&halfSecond, NULL);
    svRegisterGazeSampleCallback(NULL);
    printf("callback: %d samples in 0.5 s\n", atomic_load(&samplesReceived));
    failures += atomic_load(&samplesReceived) == 0;

    /* The target is drawn on the active screen: here the primary monitor. */
    code = svSetActiveScreen(NULL, geometry);
    if (code == SVC_SET_SCREEN_SUCCESS && svGetActiveScreen(&screen)) {
        printf("active screen: %.32s (%d x %d): the target is drawn there\n", screen.id,
               screen.pixelWidth, screen.pixelHeight);
    } else {
        printf("active screen: no local monitor (no X display?): the target is not drawn\n");
    }
    code = svValidate(&result);
    printf("svValidate: %s\n", code == SVC_VALIDATE_SUCCESS ? "success" : "failed");
    failures += code != SVC_VALIDATE_SUCCESS;
    if (code == SVC_VALIDATE_SUCCESS) {
        for (point = 0; point < 4; ++point) {
            const double* v = result.values[point];
            printf("  point %d at (%.0f, %.0f): %.2f %.2f %.2f %.2f\n", point + 1, v[0], v[1], v[2],
                   v[3], v[4], v[5]);
        }
    }

    svUnrequestTracking();
    svDisconnect();
    svDestroyApi();
    printf("disconnected%s\n", failures == 0 ? "" : " (with failures)");
    return failures == 0 ? 0 : 1;
}
