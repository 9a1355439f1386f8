/*
 * Emulates Winsock network events without a background thread: nothing is recorded when it
 * happens, the state of a socket is worked out when somebody asks. observe() combines a
 * zero-timeout poll with what the registry remembers; the wait calls it without taking anything,
 * the enumeration calls it with record set and so consumes what it reports. The eventfd in an
 * event carries only explicit WSASetEvent signals. Event and socket state point at each other
 * (socket and selected), and both ends change together under registry::lock(), which the wait
 * gives up before it blocks.
 */
#include "platform/SocketEvents.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/SocketEventObject.h"
#include "platform/SocketRegistry.h"

namespace platform {

namespace {

std::uint32_t waitFailed(int code) noexcept {
    WSASetLastError(code);
    return WSA_WAIT_FAILED;
}

int failWith(int code) noexcept {
    WSASetLastError(code);
    return SOCKET_ERROR;
}

// Polls with timeout 0, so it neither blocks nor consumes the signal: the eventfd counter stays as
// it is until WSAResetEvent reads it.
bool isSet(const EventObject* event) noexcept {
    pollfd p{event->descriptor, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & POLLIN) != 0;
}

// What a socket has to report now for the events in the mask, and which poll
// conditions could bring something new.
struct Observation {
    long events = 0;
    // Indexed by bit number (FD_CLOSE_BIT), not by mask value (FD_CLOSE); entries without an error
    // stay 0.
    int errors[FD_MAX_EVENTS] = {};
    short wanted = 0;   // poll conditions to wait for
    bool drop = false;  // poll would report the socket at once for ever: leave it out
};

// Reading SO_ERROR also clears it in the system, so observe() calls this only when it records. A
// mere look from the wait would otherwise lose the error before the enumeration could report it.
int pendingSocketError(SOCKET s) noexcept {
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return WSAENOTSOCK;
    }
    return error != 0 ? winsockErrorFromErrno(error) : 0;
}

// Runs under registry::lock(). With record set, the events reported are
// taken: FD_CLOSE, FD_WRITE and FD_CONNECT are then not reported again.
Observation observe(SOCKET s, registry::SocketState& state, long mask, bool record) noexcept {
    Observation out;
    // Timeout 0 keeps the time under the registry lock short. POLLERR, POLLHUP and POLLNVAL are
    // reported by poll without being asked for.
    pollfd p{s, static_cast<short>(POLLIN | POLLOUT | POLLRDHUP), 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    const short r = n > 0 ? p.revents : 0;
    // The descriptor is not open. Polling it again would return at once each time, so the wait
    // must leave it out.
    if ((r & POLLNVAL) != 0) {
        out.drop = true;
        return out;
    }

    int listening = 0;
    socklen_t length = sizeof(listening);
    // A listening socket can only report FD_ACCEPT; returning here keeps it out of the connection
    // logic below, where getpeername would fail for it.
    if (::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0) {
        if ((mask & FD_ACCEPT) != 0) {
            if ((r & POLLIN) != 0) {
                out.events |= FD_ACCEPT;
            } else {
                out.wanted |= POLLIN;
            }
        }
        return out;
    }

    if (state.stage == registry::ConnectStage::Pending) {
        if ((r & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            // A connect that ended well is writable without an error. POLLERR, or a hang-up
            // without POLLOUT, means that it failed.
            const bool failed = (r & POLLERR) != 0 || (r & POLLOUT) == 0;
            if ((mask & FD_CONNECT) != 0) {
                out.events |= FD_CONNECT;
            }
            if (!failed && (mask & FD_WRITE) != 0) {
                out.events |= FD_WRITE;
            }
            if (record) {
                const int error = pendingSocketError(s);
                // A failed connect must never be reported with code 0, so a missing system error
                // becomes WSAECONNREFUSED.
                out.errors[FD_CONNECT_BIT] = failed && error == 0 ? WSAECONNREFUSED : error;
                state.stage = failed ? registry::ConnectStage::None
                                     : registry::ConnectStage::Established;
                // If FD_WRITE goes out together with FD_CONNECT it is used up. With a mask of
                // FD_CONNECT alone it stays armed for a later look whose mask includes it.
                state.writeArmed = (out.events & FD_WRITE) == 0 && !failed;
            }
            if (out.events == 0) {
                // The connect has ended but the mask wants neither event; POLLHUP or POLLERR would
                // wake the wait again and again.
                out.drop = (r & (POLLHUP | POLLERR)) != 0;
            }
        } else if ((mask & (FD_CONNECT | FD_WRITE)) != 0) {
            out.wanted |= POLLOUT;
        }
        return out;
    }

    if (state.stage == registry::ConnectStage::None) {
        sockaddr_storage peer;
        socklen_t peerLength = sizeof(peer);
        if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            // Neither listening nor connected: nothing to record for it.
            out.drop = true;
            return out;
        }
        // A peer address proves the connection, even if no socket call told the registry about it.
        // This is stored without record too, because it takes no event away.
        state.stage = registry::ConnectStage::Established;
    }

    const bool error = (r & POLLERR) != 0;
    const bool hungUp = (r & POLLHUP) != 0;
    const bool peerClosed = (r & (POLLRDHUP | POLLHUP)) != 0;
    int available = 0;
    if (::ioctl(s, FIONREAD, &available) != 0) {
        available = 0;
    }
    // Unread bytes come before the close. If the peer sends 10 bytes and closes, available is 10
    // and FD_READ is reported; only after those are read does available drop to 0 and FD_CLOSE
    // follow.
    if (available > 0) {
        if ((mask & FD_READ) != 0) {
            out.events |= FD_READ;
        }
    } else if ((error || peerClosed) && !state.closeReported) {
        if ((mask & FD_CLOSE) != 0) {
            out.events |= FD_CLOSE;
            if (record) {
                // Code 0 stands for an orderly close; a connection in error gets the system's
                // error, or WSAECONNABORTED when that has been taken already.
                int code = 0;
                if (error) {
                    code = pendingSocketError(s);
                    if (code == 0) {
                        code = WSAECONNABORTED;
                    }
                    // Taking the error clears it in the system: recv and send
                    // report it from here on, as they would have.
                    state.storedError = code;
                }
                out.errors[FD_CLOSE_BIT] = code;
                state.closeReported = true;
            }
        }
    } else if (!peerClosed && !error && (mask & FD_READ) != 0) {
        out.wanted |= POLLIN;
    }
    if (!peerClosed && !error && !state.closeReported && (mask & FD_CLOSE) != 0) {
        out.wanted |= POLLRDHUP;
    }
    // FD_WRITE is given once per arming. A send that fails with WSAEWOULDBLOCK arms it again
    // through registry::onWouldBlockSend.
    if (state.writeArmed && (mask & FD_WRITE) != 0 && !error && !hungUp) {
        if ((r & POLLOUT) != 0) {
            out.events |= FD_WRITE;
            if (record) {
                state.writeArmed = false;
            }
        } else {
            out.wanted |= POLLOUT;
        }
    }
    // poll reports an error or hang-up even with no condition requested, so a socket with nothing
    // left to tell has to be left out entirely.
    if (out.events == 0 && (error || hungUp)) {
        out.drop = true;
    }
    return out;
}

}  // namespace

WSAEVENT WSACreateEvent() noexcept {
    // The counter starts at 0, which is not signalled. EFD_NONBLOCK lets WSAResetEvent read an
    // event that is not set without hanging.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        WSASetLastError(winsockErrorFromErrno(errno));
        return WSA_INVALID_EVENT;
    }
    EventObject* event = new (std::nothrow) EventObject;
    if (event == nullptr) {
        ::close(fd);
        WSASetLastError(WSAENOBUFS);
        return WSA_INVALID_EVENT;
    }
    event->descriptor = fd;
    return event;
}

bool WSACloseEvent(WSAEVENT event) noexcept {
    if (event == nullptr) {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    {
        // Breaks the link from the socket's state before the object is freed; otherwise a later
        // selection or closesocket would write through a dangling pointer.
        std::lock_guard<std::mutex> guard(registry::lock());
        if (event->socket != INVALID_SOCKET) {
            registry::SocketState* state = registry::find(event->socket);
            if (state != nullptr && state->selected == event) {
                state->selected = nullptr;
            }
        }
    }
    ::close(event->descriptor);
    delete event;
    return true;
}

bool WSASetEvent(WSAEVENT event) noexcept {
    if (event == nullptr) {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    // Each set adds 1 to the counter, and anything above 0 makes the descriptor readable.
    const std::uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(event->descriptor, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
    // A counter that is full is set already.
    if (n < 0 && errno != EAGAIN) {
        WSASetLastError(winsockErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool WSAResetEvent(WSAEVENT event) noexcept {
    if (event == nullptr) {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    // One read returns the whole counter and zeroes it, so three sets need a single reset. EAGAIN
    // means the counter was 0 already, which counts as success.
    std::uint64_t value;
    ssize_t n;
    do {
        n = ::read(event->descriptor, &value, sizeof(value));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN) {
        WSASetLastError(winsockErrorFromErrno(errno));
        return false;
    }
    return true;
}

int WSAEventSelect(SOCKET s, WSAEVENT event, long networkEvents) noexcept {
    int type = 0;
    socklen_t length = sizeof(type);
    // Asking for SO_TYPE changes nothing and fails for a descriptor that is closed or is no
    // socket.
    if (s < 0 || ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        return failWith(WSAENOTSOCK);
    }
    if (event == nullptr && networkEvents != 0) {
        return failWith(WSAEINVAL);
    }
    std::lock_guard<std::mutex> guard(registry::lock());
    // Cancelling uses find, not findOrCreate, so a socket that was never selected does not get a
    // state. Cancelling twice succeeds.
    if (event == nullptr) {
        registry::SocketState* state = registry::find(s);
        if (state != nullptr && state->selected != nullptr) {
            state->selected->socket = INVALID_SOCKET;
            state->selected->mask = 0;
            state->selected = nullptr;
        }
        return 0;
    }
    registry::SocketState* state = registry::findOrCreate(s);
    if (state == nullptr) {
        return failWith(WSAENOBUFS);
    }
    // The socket had another event: detach that one, so that it no longer reports this socket.
    if (state->selected != nullptr && state->selected != event) {
        state->selected->socket = INVALID_SOCKET;
        state->selected->mask = 0;
    }
    // The event served another socket: clear that socket's pointer too, but only if it still
    // points here. Both steps keep the pairing one to one.
    if (event->socket != INVALID_SOCKET && event->socket != s) {
        if (registry::SocketState* other = registry::find(event->socket)) {
            if (other->selected == event) {
                other->selected = nullptr;
            }
        }
    }
    if (state->stage == registry::ConnectStage::None) {
        // Connected before the layer kept a state for it: learn it now, while
        // the peer is still there to be seen.
        sockaddr_storage peer;
        socklen_t peerLength = sizeof(peer);
        if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
            state->stage = registry::ConnectStage::Established;
        }
    }
    event->socket = s;
    event->mask = networkEvents;
    state->selected = event;
    // A new selection starts afresh: a close reported under the old one is reported again, and
    // FD_WRITE is due as soon as the socket can send.
    state->closeReported = false;
    state->writeArmed = true;
    return 0;
}

// Each round looks at the sockets and events, returns the lowest signalled index if there is one,
// and otherwise sleeps in ppoll until something may have changed. Results of ppoll are not read;
// the next round finds out for itself. Waiting for all events is not supported, and the last
// parameter is ignored.
std::uint32_t WSAWaitForMultipleEvents(std::uint32_t count, const WSAEVENT* events, bool waitAll,
                                       std::uint32_t timeoutMilliseconds, bool) noexcept {
    if (count == 0 || count > WSA_MAXIMUM_WAIT_EVENTS || events == nullptr || waitAll) {
        return waitFailed(WSAEINVAL);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (events[i] == nullptr) {
            return waitFailed(WSAEINVAL);
        }
    }
    using Clock = std::chrono::steady_clock;
    const bool limited = timeoutMilliseconds != WSA_INFINITE;
    // Fixed once, so that wake-ups without a result do not lengthen the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMilliseconds : 0);

    // Two slots per event: 2 * i for its own descriptor, 2 * i + 1 for its socket. Event 3 uses
    // slots 6 and 7. A slot with descriptor -1 is skipped by poll.
    pollfd polls[2 * WSA_MAXIMUM_WAIT_EVENTS];
    for (;;) {
        // The value count means that nothing has been found yet.
        std::uint32_t reportable = count;
        {
            std::lock_guard<std::mutex> guard(registry::lock());
            for (std::uint32_t i = 0; i < count; ++i) {
                polls[2 * i] = pollfd{events[i]->descriptor, POLLIN, 0};
                polls[2 * i + 1] = pollfd{-1, 0, 0};
                const SOCKET s = events[i]->socket;
                if (s == INVALID_SOCKET) {
                    continue;
                }
                registry::SocketState* state = registry::findOrCreate(s);
                if (state == nullptr) {
                    continue;
                }
                // record is false: waiting must leave the events for WSAEnumNetworkEvents to take.
                const Observation seen = observe(s, *state, events[i]->mask, false);
                if (seen.events != 0 && i < reportable) {
                    reportable = i;
                }
                if (!seen.drop && seen.wanted != 0) {
                    polls[2 * i + 1] = pollfd{s, seen.wanted, 0};
                }
            }
        }
        // The lowest index wins: look at the event descriptors below it.
        for (std::uint32_t i = 0; i < reportable; ++i) {
            if (isSet(events[i])) {
                reportable = i;
                break;
            }
        }
        if (reportable < count) {
            return WSA_WAIT_EVENT_0 + reportable;
        }

        timespec wait{};
        if (limited) {
            const auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            // Checked after the look above, so a timeout of 0 still reports an event that is
            // signalled already.
            if (left <= 0) {
                return WSA_WAIT_TIMEOUT;
            }
            wait.tv_sec = static_cast<time_t>(left / 1000000000);
            wait.tv_nsec = static_cast<long>(left % 1000000000);
        }
        const int n = ::ppoll(polls, 2 * count, limited ? &wait : nullptr, nullptr);
        if (n < 0 && errno != EINTR) {
            return waitFailed(winsockErrorFromErrno(errno));
        }
        // Something changed, a signal came or the time is up: look again.
    }
}

int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, WSANETWORKEVENTS* result) noexcept {
    if (result == nullptr) {
        return failWith(WSAEFAULT);
    }
    int type = 0;
    socklen_t length = sizeof(type);
    if (s < 0 || ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        return failWith(WSAENOTSOCK);
    }
    // A socket without a selection thus yields no events and no errors, and the call still
    // succeeds.
    std::memset(result, 0, sizeof(*result));
    {
        std::lock_guard<std::mutex> guard(registry::lock());
        registry::SocketState* state = registry::find(s);
        if (state != nullptr && state->selected != nullptr) {
            // The mask comes from the socket's own selection; the event parameter only says which
            // event to reset.
            const Observation seen = observe(s, *state, state->selected->mask, true);
            result->lNetworkEvents = seen.events;
            std::memcpy(result->iErrorCode, seen.errors, sizeof(result->iErrorCode));
        }
    }
    if (event != nullptr) {
        WSAResetEvent(event);
    }
    return 0;
}

}  // namespace platform
