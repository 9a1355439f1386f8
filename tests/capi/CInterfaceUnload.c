/* Loads libSVApiC.so at run time, leaves a session with callbacks in it and
 * unloads the library: the session goes with it, and nothing of the library
 * is left to run at process exit. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "svapi/SVApiC.h"

typedef int (*InitFunction)(const char*);
typedef void (*RegisterDeviceEvent)(SVCDeviceEventCallback);
typedef bool (*IsConnectedFunction)(void);

static void onDeviceEvent(SVCDeviceEvent event) { (void)event; }

/* Whether a library whose path contains name is mapped. */
static int isMapped(const char* name) {
    char line[4096];
    int found = 0;
    FILE* maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) {
        return -1;
    }
    while (fgets(line, sizeof line, maps) != NULL) {
        if (strstr(line, name) != NULL) {
            found = 1;
        }
    }
    fclose(maps);
    return found;
}

int main(void) {
    void* library = dlopen(SVAPIC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    InitFunction init;
    RegisterDeviceEvent registerDeviceEvent;
    IsConnectedFunction isConnected;
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    /* Object to function pointer through memcpy: ISO C has no such cast. */
    {
        void* symbol = dlsym(library, "svInitApi");
        memcpy(&init, &symbol, sizeof init);
        symbol = dlsym(library, "svRegisterDeviceEventCallback");
        memcpy(&registerDeviceEvent, &symbol, sizeof registerDeviceEvent);
        symbol = dlsym(library, "svIsConnected");
        memcpy(&isConnected, &symbol, sizeof isConnected);
    }
    if (init == NULL || registerDeviceEvent == NULL || isConnected == NULL) {
        fprintf(stderr, "dlsym failed\n");
        return 1;
    }
    if (init("unload") != SVC_INIT_CREATED || isConnected()) {
        fprintf(stderr, "no session\n");
        return 1;
    }
    registerDeviceEvent(onDeviceEvent);
    if (dlclose(library) != 0) {
        fprintf(stderr, "dlclose: %s\n", dlerror());
        return 1;
    }
    if (isMapped("libSVApiC.so") != 0) {
        fprintf(stderr, "libSVApiC.so is still mapped\n");
        return 1;
    }
    printf("unload: ok\n");
    return 0;
}
