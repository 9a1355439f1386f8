/* A C program using the eye-tracking server through SVApiC.
 *
 *     sv_c_demo              connects to the server on this computer
 *     sv_c_demo ADDRESS PORT connects to the server at ADDRESS:PORT
 *
 * It prints device events as they arrive, polls ten gaze samples and
 * disconnects. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "svapi/SVApiC.h"

static void onDeviceEvent(SVCDeviceEvent event) { printf("device event %d\n", event); }

static void printSample(const SVCGazeSample* sample) {
    if (sample->pair1[0] == SVCInvalidValue) {
        printf("sample %lld: no gaze\n", (long long)sample->stamp);
    } else {
        printf("sample %lld: %.1f %.1f\n", (long long)sample->stamp, sample->pair1[0],
               sample->pair1[1]);
    }
}

int main(int argc, char** argv) {
    int code;
    int received = 0;
    int attempt;
    SVCScreenConfig screen;

    if (svInitApi("SVApiC demo") != SVC_INIT_CREATED) {
        fprintf(stderr, "no session\n");
        return 1;
    }
    svRegisterDeviceEventCallback(onDeviceEvent);

    if (argc == 3) {
        SVCServerInfo server;
        memset(&server, 0, sizeof server);
        strncpy(server.address, argv[1], sizeof server.address - 1);
        server.port = (uint16_t)atoi(argv[2]);
        code = svConnectRemote(server);
    } else {
        code = svConnect();
    }
    if (code != SVC_CONNECT_SUCCESS) {
        fprintf(stderr, "connect failed: %d\n", code);
        svDestroyApi();
        return 1;
    }

    if (svGetActiveScreen(&screen)) {
        printf("active screen %.32s, %d x %d pixels\n", screen.id, screen.pixelWidth,
               screen.pixelHeight);
    }
    code = svRequestTracking(0);
    if (code != SVC_TRACKING_SUCCESS) {
        fprintf(stderr, "tracking refused: %d\n", code);
    }
    for (attempt = 0; attempt < 50 && received < 10; ++attempt) {
        SVCGazeSample sample;
        code = svGetNextGazeSample(&sample, 100);
        if (code == SVC_NEXT_DATA_NEW) {
            printSample(&sample);
            ++received;
        } else if (code == SVC_NEXT_DATA_CLOSED) {
            break;
        }
    }
    svUnrequestTracking();
    svDisconnect();
    svDestroyApi();
    return 0;
}
