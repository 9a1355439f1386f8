#include "platform/X11Connection.h"

#include <X11/Xauth.h>
#include <xcb/xcbext.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ScrambledText.h"
#include "platform/Threads.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// Waits for the events on fd until the deadline, asking every 50 ms whether
// the caller gave up meanwhile; true when they came.
bool waitReady(int fd, short events, Clock::time_point deadline, const X11OpenAbandoned& abandoned = {}) {
    for (;;) {
        if (abandoned && abandoned()) {
            return false;
        }
        const int left = remainingMs(deadline);
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, abandoned ? std::min(left, 50) : left);
        if (ready == 1) {
            return true;
        }
        if ((ready < 0 && errno != EINTR) || left <= 0) {
            return false;
        }
    }
}

// --- reading a display name ---------------------------------------------------

// A decimal as strtoul reads it (blanks, then an optional '+', then digits),
// bounded; the end of the digits in end.
bool readNumber(const std::string& text, std::size_t from, std::size_t& end, long limit, int& out) {
    std::size_t i = from;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
        ++i;
    }
    if (i < text.size() && text[i] == '+') {
        ++i;
    }
    const std::size_t digits = i;
    long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        if (value > limit) {
            return false;
        }
        ++i;
    }
    if (i == digits) {
        return false;
    }
    end = i;
    out = static_cast<int>(value);
    return true;
}

// --- reaching the server's socket ---------------------------------------------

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
    hints.ai_flags = AI_NUMERICSERV;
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

int connectLoopback(int port, Clock::time_point deadline, const X11OpenAbandoned& abandoned) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (!finishConnect(fd, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), deadline,
                       abandoned)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

constexpr int kTcpPortBase = 6000;

// The server's socket as X reaches it.
int connectDisplaySocket(const X11DisplayAddress& address, Clock::time_point deadline,
                         const X11OpenAbandoned& abandoned) {
    const bool unixProtocol = address.protocol == "unix";
    const bool local = address.host.empty() || address.host == "unix" || unixProtocol;
    if (!local && address.host.front() == '/') {
        return connectLocal(address.host, false, deadline, abandoned);
    }
    if (!local) {
        std::string host = address.host;
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        return connectTcp(host, kTcpPortBase + address.number, deadline, abandoned);
    }
    const std::string file = SV_TEXT("/tmp/.X11-unix/X").str() + std::to_string(address.number);
    int fd = connectLocal(file, true, deadline, abandoned);
    if (fd < 0) {
        fd = connectLocal(file, false, deadline, abandoned);
    }
    if (fd < 0 && address.host.empty() && address.protocol.empty()) {
        fd = connectLoopback(kTcpPortBase + address.number, deadline, abandoned);
    }
    return fd;
}

// --- authorisation --------------------------------------------------------------

constexpr unsigned short kFamilyLocal = 256;
constexpr unsigned short kFamilyInternet = 0;
constexpr unsigned short kFamilyInternet6 = 6;

// The Xauthority entry for the server at the other end of fd, as X looks it
// up: a local socket or 127.0.0.1 by this machine's name, any other address
// by itself. Null when there is none.
Xauth* authorisationFor(int fd, int number) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        return nullptr;
    }
    unsigned short family = kFamilyLocal;
    const char* address = nullptr;
    int addressLength = 0;
    in_addr mapped{};
    if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            std::memcpy(&mapped, in6->sin6_addr.s6_addr + 12, sizeof mapped);
            if (mapped.s_addr != htonl(INADDR_LOOPBACK)) {
                family = kFamilyInternet;
                address = reinterpret_cast<const char*>(&mapped);
                addressLength = sizeof mapped;
            }
        } else if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
            family = kFamilyInternet6;
            address = reinterpret_cast<const char*>(&in6->sin6_addr);
            addressLength = sizeof in6->sin6_addr;
        }
    } else if (peer.ss_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&peer);
        if (in4->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
            family = kFamilyInternet;
            address = reinterpret_cast<const char*>(&in4->sin_addr);
            addressLength = sizeof in4->sin_addr;
        }
    } else if (peer.ss_family != AF_UNIX) {
        return nullptr;
    }
    char hostName[256] = {};
    if (family == kFamilyLocal) {
        if (::gethostname(hostName, sizeof hostName - 1) != 0) {
            return nullptr;
        }
        address = hostName;
        addressLength = static_cast<int>(std::strlen(hostName));
    }
    const std::string display = std::to_string(number);
    std::string cookie = SV_TEXT("MIT-MAGIC-COOKIE-1").str();
    char* names[1] = {cookie.data()};
    int lengths[1] = {static_cast<int>(cookie.size())};
    return XauGetBestAuthByAddr(family, static_cast<unsigned short>(addressLength), address,
                                static_cast<unsigned short>(display.size()), display.c_str(), 1, names, lengths);
}

// --- the set-up's deadline ----------------------------------------------------

// XCB awaits the server's answer to the connection set-up without a bound;
// this watch shuts the socket once the deadline passes (or the caller gives
// up), which ends that wait. It acts on a duplicate of its own, so the
// number it shuts is never another file's.
class SetupWatch {
public:
    SetupWatch(int fd, Clock::time_point deadline, const X11OpenAbandoned& abandoned)
        : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), deadline_(deadline), abandoned_(abandoned) {
        if (fd_ < 0) {
            return;
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            ::shutdown(fd_, SHUT_RDWR);  // no watch: no set-up either
        }
    }
    ~SetupWatch() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();  // it waits only on changed_, at most 50 ms a round
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    SetupWatch(const SetupWatch&) = delete;
    SetupWatch& operator=(const SetupWatch&) = delete;

    bool usable() const { return fd_ >= 0; }

private:
    void run() {
        nameThread(currentThreadId(), SV_TEXT("sv-x-setup").c_str());
        std::unique_lock<std::mutex> guard(lock_);
        while (!done_) {
            if (Clock::now() >= deadline_ || (abandoned_ && abandoned_())) {
                ::shutdown(fd_, SHUT_RDWR);
                return;
            }
            changed_.wait_for(guard, std::min<Clock::duration>(deadline_ - Clock::now(),
                                                                 std::chrono::milliseconds(50)));
        }
    }

    int fd_;
    Clock::time_point deadline_;
    const X11OpenAbandoned& abandoned_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

const xcb_visualtype_t* findVisual(const xcb_screen_t* screen) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0; xcb_depth_next(&depths)) {
        for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == screen->root_visual) {
                return v.data;
            }
        }
    }
    return nullptr;
}

}  // namespace

bool parseX11DisplayName(const std::string& name, X11DisplayAddress& out) {
    X11DisplayAddress address;
    std::string rest = name;
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos && slash != 0 && slash < rest.find(':')) {
        address.protocol = rest.substr(0, slash);
        rest = rest.substr(slash + 1);
    }
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    address.host = rest.substr(0, colon);
    if (!address.host.empty() && address.host.back() == ':') {
        return false;  // DECnet: not ours to reach
    }
    std::size_t end = 0;
    // Beyond this the TCP port would not exist.
    if (!readNumber(rest, colon + 1, end, 65535 - kTcpPortBase, address.number)) {
        return false;
    }
    if (end < rest.size()) {
        if (rest[end] != '.' || !readNumber(rest, end + 1, end, 65535, address.screen) || end != rest.size()) {
            return false;
        }
    }
    out = address;
    return true;
}

std::string X11Connection::displayName(const char* name) {
    const char* text = name != nullptr ? name : std::getenv(SV_TEXT("DISPLAY").c_str());
    return text != nullptr ? text : "";
}

std::unique_ptr<X11Connection> X11Connection::open(const char* name, const X11OpenAbandoned& abandoned) {
    const std::string text = displayName(name);
    if (text.empty()) {
        return nullptr;
    }
    X11DisplayAddress address;
    if (!parseX11DisplayName(text, address)) {
        return nullptr;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kX11OpenTimeoutMs);
    const int fd = connectDisplaySocket(address, deadline, abandoned);
    if (fd < 0) {
        return nullptr;
    }
    xcb_auth_info_t auth{};
    Xauth* entry = authorisationFor(fd, address.number);
    if (entry != nullptr) {
        auth.namelen = entry->name_length;
        auth.name = entry->name;
        auth.datalen = entry->data_length;
        auth.data = entry->data;
    }
    xcb_connection_t* c = nullptr;
    {
        SetupWatch watch(fd, deadline, abandoned);
        if (watch.usable()) {
            c = xcb_connect_to_fd(fd, entry != nullptr ? &auth : nullptr);  // owns fd from here on
        } else {
            ::close(fd);
        }
    }
    if (entry != nullptr) {
        XauDisposeAuth(entry);
    }
    if (c == nullptr) {
        return nullptr;
    }
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return nullptr;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto roots = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < address.screen && roots.rem > 0; ++i) {
        xcb_screen_next(&roots);
    }
    if (roots.rem <= 0 || roots.data == nullptr) {
        xcb_disconnect(c);
        return nullptr;
    }
    std::unique_ptr<X11Connection> connection(new X11Connection());
    connection->connection_ = c;
    connection->fd_ = xcb_get_file_descriptor(c);
    connection->name_ = text;
    connection->screen_ = roots.data;
    connection->visual_ = findVisual(roots.data);
    return connection;
}

X11Connection::~X11Connection() {
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);  // closes the socket; sends nothing, awaits nothing
    }
}

bool X11Connection::broken() const noexcept { return broken_ || xcb_connection_has_error(connection_) != 0; }

bool X11Connection::serves() noexcept {
    while (!broken()) {
        xcb_generic_event_t* event = xcb_poll_for_event(connection_);
        if (event == nullptr) {
            break;
        }
        std::free(event);
    }
    return !broken();
}

bool X11Connection::writable() const noexcept {
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

bool X11Connection::flush(int timeoutMs) {
    if (broken()) {
        return false;
    }
    // XCB writes without a bound: it is handed the requests only once the
    // socket takes them.
    if (!waitReady(fd_, POLLOUT, Clock::now() + std::chrono::milliseconds(timeoutMs))) {
        return false;
    }
    return xcb_flush(connection_) > 0;
}

void* X11Connection::reply(unsigned int sequence, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!flush(timeoutMs)) {
        broken_ = true;
        return nullptr;
    }
    for (;;) {
        void* answer = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(connection_, sequence, &answer, &error) != 0) {
            std::free(error);
            return answer;  // null for an error or a lost server
        }
        if (xcb_connection_has_error(connection_) != 0) {
            return nullptr;
        }
        if (!waitReady(fd_, POLLIN, deadline)) {
            broken_ = true;
            return nullptr;
        }
    }
}

void X11ReplyFree::operator()(void* p) const noexcept { std::free(p); }

std::vector<xcb_atom_t> internAtoms(X11Connection& connection, const std::vector<std::string>& names,
                                    bool onlyIfExists) {
    std::vector<unsigned int> cookies;
    for (const auto& name : names) {
        cookies.push_back(xcb_intern_atom(connection.get(), onlyIfExists ? 1 : 0,
                                          static_cast<std::uint16_t>(name.size()), name.c_str())
                              .sequence);
    }
    std::vector<xcb_atom_t> atoms;
    for (const unsigned int cookie : cookies) {
        auto reply = awaitReply<xcb_intern_atom_reply_t>(connection, cookie);
        atoms.push_back(reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE));
    }
    return atoms;
}

X11QuietPipe::X11QuietPipe() noexcept {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
    sigset_t pending;
    sigemptyset(&pending);
    wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

X11QuietPipe::~X11QuietPipe() {
    if (!wasPending_) {
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec now{0, 0};
            sigtimedwait(&pipe, nullptr, &now);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace platform
