#include "platform/X11Connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#ifdef SVAPI_HAVE_XRANDR
#include <X11/extensions/Xrandr.h>
#endif

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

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

// Opening and closing a display change what Xlib and its extensions keep for
// the whole process; one thread at a time does either. An open waits for it
// with a bound, so that it never waits long behind a close that a silent
// server holds up. (A flag under a plain mutex: the sanitizers follow it.)
class ProcessLock {
public:
    bool lockWithin(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!free_.wait_for(guard, limit, [&] { return !held_; })) {
            return false;
        }
        held_ = true;
        return true;
    }
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        free_.wait(guard, [&] { return !held_; });
        held_ = true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            held_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
};

ProcessLock& processLock() {
    static auto* lock = new ProcessLock();  // lives until exit
    return *lock;
}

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

// --- reaching the server's socket -------------------------------------------

// Where a display name ([protocol/]host:number[.screen]) leads.
struct DisplayAddress {
    bool local = true;     // the server's socket on this machine
    std::string path;      // local: a socket path given in the name itself
    std::string host;      // otherwise: the TCP host
    int number = 0;
};

std::optional<DisplayAddress> parseDisplayName(const std::string& name) {
    std::string rest = name;
    std::string protocol;
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos && slash != 0 && slash < rest.find(':')) {
        protocol = rest.substr(0, slash);
        rest = rest.substr(slash + 1);
    }
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    DisplayAddress address;
    std::string host = rest.substr(0, colon);
    const std::string tail = rest.substr(colon + 1);
    std::size_t digits = 0;
    while (digits < tail.size() && tail[digits] >= '0' && tail[digits] <= '9') {
        ++digits;
    }
    if (digits == 0 || digits > 6 || (digits < tail.size() && tail[digits] != '.')) {
        return std::nullopt;
    }
    address.number = std::atoi(tail.substr(0, digits).c_str());
    if (!host.empty() && host.back() == ':') {
        return std::nullopt;  // DECnet: not ours to reach
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty() || host == "unix" || protocol == "unix") {
        address.local = true;
    } else if (host.front() == '/') {
        address.local = true;
        address.path = host;
    } else {
        address.local = false;
        address.host = host;
    }
    return address;
}

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the events on fd until the deadline, looking every 50 ms whether
// the caller gave up meanwhile; true when they came.
bool waitReady(int fd, short events, Clock::time_point deadline, const X11OpenAbandoned& abandoned) {
    for (;;) {
        const int left = remainingMs(deadline);
        if (left <= 0 || (abandoned && abandoned())) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, std::min(left, 50));
        if (ready == 1) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Waits until the non-blocking connect of fd has ended; true when it reached
// the peer.
bool finishConnect(int fd, int result, Clock::time_point deadline, const X11OpenAbandoned& abandoned) {
    if (result == 0) {
        return true;
    }
    if (errno != EINPROGRESS && errno != EAGAIN) {
        return false;
    }
    if (!waitReady(fd, POLLOUT, deadline, abandoned)) {
        return false;
    }
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

int connectLocal(const std::string& path, bool abstract, Clock::time_point deadline,
                 const X11OpenAbandoned& abandoned) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                             (abstract ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (!finishConnect(fd, ::connect(fd, reinterpret_cast<sockaddr*>(&address), size), deadline, abandoned)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectTcp(const std::string& host, int port, Clock::time_point deadline, const X11OpenAbandoned& abandoned) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0 && remainingMs(deadline) > 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && !finishConnect(fd, ::connect(fd, a->ai_addr, a->ai_addrlen), deadline, abandoned)) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// The X server's socket as Xlib would reach it: a local display's abstract
// socket first, then its socket file.
int connectDisplaySocket(const DisplayAddress& address, Clock::time_point deadline,
                         const X11OpenAbandoned& abandoned) {
    if (!address.local) {
        return connectTcp(address.host, 6000 + address.number, deadline, abandoned);
    }
    if (!address.path.empty()) {
        return connectLocal(address.path, false, deadline, abandoned);
    }
    const std::string file = "/tmp/.X11-unix/X" + std::to_string(address.number);
    const int fd = connectLocal(file, true, deadline, abandoned);
    return fd >= 0 ? fd : connectLocal(file, false, deadline, abandoned);
}

constexpr int kNoAnswer = -1;
constexpr int kNotProbed = -2;

// A connection to the server named that has answered a connection set-up
// within the time, or kNoAnswer; kNotProbed for a name of a form we do not
// reach ourselves (Xlib decides). The caller keeps it open until its own
// connection is made: a server started without -noreset resets once its last
// client leaves, and the probe must not be that client.
int probeDisplay(const char* name, int timeoutMs, const X11OpenAbandoned& abandoned) {
    const char* text = name != nullptr ? name : std::getenv("DISPLAY");
    if (text == nullptr || *text == '\0') {
        return kNoAnswer;
    }
    const std::optional<DisplayAddress> address = parseDisplayName(text);
    if (!address) {
        return kNotProbed;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = connectDisplaySocket(*address, deadline, abandoned);
    if (fd < 0) {
        return kNoAnswer;
    }
    // A connection set-up without authorisation: little-endian, protocol
    // 11.0. Any answer (accepted, refused, asks for more) shows a live server.
    static const unsigned char kSetup[12] = {0x6C, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool answered = false;
    if (::send(fd, kSetup, sizeof kSetup, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kSetup)) {
        unsigned char first = 0;
        answered = waitReady(fd, POLLIN, deadline, abandoned) && ::recv(fd, &first, 1, 0) == 1;
    }
    if (!answered) {
        ::close(fd);
        return kNoAnswer;
    }
    return fd;
}

}  // namespace

Display* openX11Connection(const char* name, const X11OpenAbandoned& abandoned) {
    static std::once_flag initialised;
    std::call_once(initialised, [] {
        // Before any other Xlib call of ours: every connection made from now
        // on carries its own lock, and Xlib's process-wide data its own.
        XInitThreads();
        XErrorHandler previous = XSetErrorHandler(onX11Error);
        XIOErrorHandler previousIO = XSetIOErrorHandler(onX11IOError);
        std::lock_guard<std::mutex> guard(connectionsLock);
        previousErrorHandler = previous;
        previousIOErrorHandler = previousIO;
    });
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kX11OpenTimeoutMs);
    const int probe = probeDisplay(name, kX11OpenTimeoutMs, abandoned);
    if (probe == kNoAnswer) {
        return nullptr;
    }
    if (!processLock().lockWithin(std::chrono::milliseconds(remainingMs(deadline)))) {
        if (probe >= 0) {
            ::close(probe);
        }
        return nullptr;
    }
    std::unique_lock<ProcessLock> process(processLock(), std::adopt_lock);
    Display* display = XOpenDisplay(name);
    if (probe >= 0) {
        ::close(probe);
    }
    if (display == nullptr) {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(connectionsLock);
        connections()[display] = ConnectionState{};
    }
    XSetIOErrorExitHandler(display, onX11ConnectionLost, nullptr);
#ifdef SVAPI_HAVE_XRANDR
    // The extension's record of this display is made now, with the others'.
    int eventBase = 0;
    int errorBase = 0;
    XRRQueryExtension(display, &eventBase, &errorBase);
#endif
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
    // What is still to be sent goes out first, outside the process lock: a
    // server that stopped answering holds up this thread only.
    if (!x11ConnectionBroken(display)) {
        XSync(display, False);
    }
    std::lock_guard<ProcessLock> process(processLock());
    XCloseDisplay(display);
    // Still under the process lock: the next open may get the same address.
    std::lock_guard<std::mutex> guard(connectionsLock);
    connections().erase(display);
}

}  // namespace platform
