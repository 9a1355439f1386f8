#include "platform/X11Connection.h"

#ifdef SVAPI_HAVE_X11

#include <map>
#include <mutex>

namespace platform {

namespace {

struct ConnectionState {
    bool broken = false;
    int lastError = 0;
};

std::mutex connectionsLock;
std::map<Display*, ConnectionState>& connections() {
    static auto* table = new std::map<Display*, ConnectionState>();  // lives until exit
    return *table;
}
XErrorHandler previousErrorHandler = nullptr;
XIOErrorHandler previousIOErrorHandler = nullptr;

int onX11Error(Display* display, XErrorEvent* event) {
    XErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(connectionsLock);
        auto it = connections().find(display);
        if (it != connections().end()) {
            it->second.lastError = event->error_code;
            return 0;
        }
        previous = previousErrorHandler;
    }
    return previous != nullptr ? previous(display, event) : 0;
}

// A lost server: our connections are marked broken and Xlib goes on to their
// exit handler (below), which returns instead of ending the process; other
// connections get the handler installed before ours.
int onX11IOError(Display* display) {
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(connectionsLock);
        auto it = connections().find(display);
        if (it != connections().end()) {
            it->second.broken = true;
            return 0;
        }
        previous = previousIOErrorHandler;
    }
    return previous != nullptr ? previous(display) : 0;
}

void onX11ConnectionLost(Display* display, void*) {
    std::lock_guard<std::mutex> guard(connectionsLock);
    auto it = connections().find(display);
    if (it != connections().end()) {
        it->second.broken = true;
    }
}

}  // namespace

Display* openX11Connection(const char* name) {
    static std::once_flag handlerInstalled;
    std::call_once(handlerInstalled, [] {
        XErrorHandler previous = XSetErrorHandler(onX11Error);
        XIOErrorHandler previousIO = XSetIOErrorHandler(onX11IOError);
        std::lock_guard<std::mutex> guard(connectionsLock);
        previousErrorHandler = previous;
        previousIOErrorHandler = previousIO;
    });
    Display* display = XOpenDisplay(name);
    if (display == nullptr) {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(connectionsLock);
        connections()[display] = ConnectionState{};
    }
    XSetIOErrorExitHandler(display, onX11ConnectionLost, nullptr);
    return display;
}

bool x11ConnectionBroken(Display* display) {
    std::lock_guard<std::mutex> guard(connectionsLock);
    auto it = connections().find(display);
    return it != connections().end() && it->second.broken;
}

int x11TakeLastError(Display* display) {
    std::lock_guard<std::mutex> guard(connectionsLock);
    auto it = connections().find(display);
    if (it == connections().end()) {
        return 0;
    }
    const int error = it->second.lastError;
    it->second.lastError = 0;
    return error;
}

void closeX11Connection(Display* display) {
    if (display == nullptr) {
        return;
    }
    XCloseDisplay(display);
    std::lock_guard<std::mutex> guard(connectionsLock);
    connections().erase(display);
}

}  // namespace platform

#endif
