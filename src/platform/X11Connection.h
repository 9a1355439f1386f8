// Connections of the libraries to an X server, on XCB.
//
// Each connection is the library's own: XCB reports every error and every
// I/O failure to the connection that caused it and installs nothing for the
// process, so what an application does with Xlib or XCB itself (its error
// handlers, its extension records, XInitThreads or not) and what the library
// does never meet. The socket is made here, so every wait on the server has
// a deadline and a connection can be shut from another thread.
//
// X11Connection::open(name, abandoned): a connection of our own (name null:
//   DISPLAY), or null when there is no server. The name is read as X reads
//   it: [protocol/][host]:number[.screen], the number as a decimal that may
//   carry blanks or a plus sign before it (":0000714" and ": 714" are display
//   714); a name of any other form is refused (no display). An empty host or
//   "unix" is the local socket (the abstract one first, then the socket
//   file); when neither is there for an empty host, 127.0.0.1 at port
//   6000 + number (as Xlib and XCB do; only the loopback address). A host
//   that starts with '/' is the path of a socket. Any other host is reached
//   over TCP. The connection, the authorisation read from the Xauthority file
//   (MIT-MAGIC-COOKIE-1) and the whole connection set-up are given
//   kX11OpenTimeoutMs together: a server that does not complete them in that
//   time (a stale forwarded display, a stopped server, one that answers one
//   byte and falls silent) counts as none. abandoned, when given, is asked
//   every 50 ms meanwhile whether to give up (no display then).
// reply(sequence, timeoutMs): what the server answered to the request with
//   that sequence number (malloc'ed, the caller frees it), or null for an
//   error, a lost server or no answer within the time; no answer in time
//   marks the connection broken (it serves no more requests).
// flush(timeoutMs): sends what is queued once the socket takes it within the
//   time (false, and nothing sent, otherwise; a broken connection: false).
// writable(): the socket takes more now (a round of requests queues without
//   waiting).
// broken(): the server is gone, cut off or did not answer in time.
// serves(): reads what the server sent meanwhile (events are dropped) and
//   says whether the connection still serves, without waiting.
// screen(): the screen the name chose; root(), rootVisual() and depth() of it.
// fd(): the socket, for poll; it belongs to the connection.
// The destructor closes the socket without waiting for anything.
//
// Each connection is used by one thread at a time.
#pragma once

#include <signal.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

inline constexpr int kX11OpenTimeoutMs = 2000;
inline constexpr int kX11ReplyTimeoutMs = 2000;

using X11OpenAbandoned = std::function<bool()>;

class X11Connection {
public:
    // The display a name stands for: the name, or without one $DISPLAY
    // (empty when unset).
    static std::string displayName(const char* name);
    static std::unique_ptr<X11Connection> open(const char* name, const X11OpenAbandoned& abandoned = {});
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const noexcept { return connection_; }
    int fd() const noexcept { return fd_; }
    const std::string& name() const noexcept { return name_; }
    bool broken() const noexcept;
    void markBroken() noexcept { broken_ = true; }
    bool serves() noexcept;

    void* reply(unsigned int sequence, int timeoutMs = kX11ReplyTimeoutMs);
    bool flush(int timeoutMs = kX11ReplyTimeoutMs);
    bool writable() const noexcept;

    const xcb_screen_t* screen() const noexcept { return screen_; }
    xcb_window_t root() const noexcept { return screen_->root; }
    std::uint8_t depth() const noexcept { return screen_->root_depth; }
    // The visual of the root window (null when the server lists none).
    const xcb_visualtype_t* rootVisual() const noexcept { return visual_; }

private:
    X11Connection() = default;

    xcb_connection_t* connection_ = nullptr;
    int fd_ = -1;
    std::string name_;
    const xcb_screen_t* screen_ = nullptr;
    const xcb_visualtype_t* visual_ = nullptr;
    bool broken_ = false;
};

// A reply of XCB as an owner: freed with free().
struct X11ReplyFree {
    void operator()(void* p) const noexcept;
};
template <typename T>
using X11Reply = std::unique_ptr<T, X11ReplyFree>;

template <typename T>
X11Reply<T> awaitReply(X11Connection& connection, unsigned int sequence, int timeoutMs = kX11ReplyTimeoutMs) {
    return X11Reply<T>(static_cast<T*>(connection.reply(sequence, timeoutMs)));
}

// The atoms of those names, all asked for before the first reply is awaited
// (one round trip); XCB_ATOM_NONE for one without a reply, and with
// onlyIfExists for one the server does not know yet.
std::vector<xcb_atom_t> internAtoms(X11Connection& connection, const std::vector<std::string>& names,
                                    bool onlyIfExists);

// While it lives, a write of the calling thread to a connection the server
// closed fails with EPIPE instead of raising SIGPIPE (XCB writes with
// writev); a SIGPIPE raised meanwhile is taken away unless one was pending
// before. For X calls on application threads (the screen listings).
class X11QuietPipe {
public:
    X11QuietPipe() noexcept;
    ~X11QuietPipe();
    X11QuietPipe(const X11QuietPipe&) = delete;
    X11QuietPipe& operator=(const X11QuietPipe&) = delete;

private:
    sigset_t previous_;  // the thread's signal mask before
    bool wasPending_ = false;
};

// The part of a display name that X reads, for the tests of that reading.
struct X11DisplayAddress {
    std::string protocol;  // before a '/', if any
    std::string host;      // empty: this machine
    int number = 0;
    int screen = 0;
};
bool parseX11DisplayName(const std::string& name, X11DisplayAddress& out);

}  // namespace platform
