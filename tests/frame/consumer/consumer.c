/* An application of the installed C library: consumer ADDRESS PORT connects to
   the server there, waits for one gaze sample and disconnects. It prints
   "ok" and ends with 0 when all of it worked. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <svapi/SVApiC.h>

int main(int argc, char** argv) {
    SVCServerInfo server;
    SVCGazeSample sample;
    int code;

    if (argc != 3) {
        fprintf(stderr, "usage: consumer ADDRESS PORT\n");
        return 2;
    }
    if (svInitApi("C consumer") != SVC_INIT_CREATED) {
        fprintf(stderr, "no session\n");
        return 1;
    }
    memset(&server, 0, sizeof server);
    strncpy(server.address, argv[1], sizeof server.address - 1);
    server.port = (uint16_t)atoi(argv[2]);
    code = svConnectRemote(server);
    if (code != SVC_CONNECT_SUCCESS || !svIsConnected()) {
        fprintf(stderr, "svConnectRemote: %d\n", code);
        svDestroyApi();
        return 1;
    }
    code = svGetNextGazeSample(&sample, 5000);
    svDisconnect();
    svDestroyApi();
    if (code != SVC_NEXT_DATA_NEW) {
        fprintf(stderr, "svGetNextGazeSample: %d\n", code);
        return 1;
    }
    printf("ok\n");
    return 0;
}
