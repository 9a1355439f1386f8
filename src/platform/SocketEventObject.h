// Inside the platform layer only: the object behind a WSAEVENT.
#pragma once

#include "platform/Sockets.h"

namespace platform {

struct EventObject {
    int descriptor = -1;            // an eventfd: readable while the event is set
    // Guarded by registry::lock():
    SOCKET socket = INVALID_SOCKET; // the socket whose network events it records
    long mask = 0;
};

}  // namespace platform
