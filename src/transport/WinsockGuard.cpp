/*
 * Starts Winsock from a function-local static, so threads that ask at the same moment wait for one
 * start-up and then read the same stored result.
 */
#include "transport/WinsockGuard.h"

#include "common/Log.h"
#include "common/ScrambledText.h"
#include "platform/Sockets.h"

namespace common {

WinsockGuard::WinsockGuard() {
    SV_LOG1_AT("WinsockGuard.cpp", "WinsockGuard", "starting the network");
    // Low byte major, high byte minor: 0x0202 asks for 2.2.
    const int result = platform::WSAStartup(0x0202);
    started = result == 0;
    if (!started) {
        SV_LOG4F("network start-up failed: error %d", result);
    }
}

WinsockGuard::~WinsockGuard() {
    SV_LOG1_AT("WinsockGuard.cpp", "~WinsockGuard", "ending the network");
    platform::WSACleanup();
}

bool isWinsockStarted() {
    static const WinsockGuard guard;
    return guard.started;
}

int lastSocketError() { return platform::WSAGetLastError(); }

}  // namespace common
