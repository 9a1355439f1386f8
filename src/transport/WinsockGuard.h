// The process-wide network start-up. Every socket user asks isWinsockStarted
// before its first socket call; the first call starts the network (once: a
// failed start is not retried) and the guard ends it when the process exits.
#pragma once

namespace common {

class WinsockGuard {
public:
    WinsockGuard();
    ~WinsockGuard();
    WinsockGuard(const WinsockGuard&) = delete;
    WinsockGuard& operator=(const WinsockGuard&) = delete;

    bool started = false;
};

bool isWinsockStarted();

// The calling thread's last socket error, as the Winsock code.
int lastSocketError();

}  // namespace common
