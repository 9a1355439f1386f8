#include "transport/WinsockGuard.h"

#include "common/Log.h"
#include "common/ScrambledText.h"
#include "platform/Sockets.h"

namespace common {

WinsockGuard::WinsockGuard() {
    logLevel1At(SV_TEXT("WinsockGuard.cpp").c_str(), SV_TEXT("WinsockGuard").c_str(), __LINE__,
                SV_TEXT("starting the network").c_str());
    const int result = platform::WSAStartup(0x0202);
    started = result == 0;
    if (!started) {
        logLevel4f(SV_TEXT("network start-up failed: error %d").c_str(), result);
    }
}

WinsockGuard::~WinsockGuard() {
    logLevel1At(SV_TEXT("WinsockGuard.cpp").c_str(), SV_TEXT("~WinsockGuard").c_str(), __LINE__,
                SV_TEXT("ending the network").c_str());
    platform::WSACleanup();
}

bool isWinsockStarted() {
    static const WinsockGuard guard;
    return guard.started;
}

int lastSocketError() { return platform::WSAGetLastError(); }

}  // namespace common
