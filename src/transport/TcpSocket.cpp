/*
 * Wraps a Winsock TCP socket for the connecting and the listening side. create makes the handle;
 * then either connect, or bind, listen and accept, must come before send and receive. Outcomes are
 * kept as a Winsock code, 0 for success, which lastError returns. For event-driven use
 * selectEvents has to run before waitForEvent, since it makes the two events waited on: one for
 * the network, one that wake sets to end the wait. probeConnect uses a short-lived socket to test
 * whether an endpoint can be reached within a time limit.
 */
#include "transport/TcpSocket.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

#include "common/Assert.h"
#include "common/Log.h"
#include "common/OwnerTrackingMutex.h"
#include "common/ScrambledText.h"
#include "transport/WinsockGuard.h"

namespace common {

namespace {

// Each number is the text's count of characters without a closing zero, 9 for "shutdown?", and the
// StackText that reads it back names the same number; a changed text needs both changed.
constexpr auto kReceiveShortText = scrambleLiteral<50>("TcpSocket::receive: a buffer shorter than maxBytes");
constexpr auto kBadDirectionText = scrambleLiteral<9>("shutdown?");
constexpr auto kIndexText =
    scrambleLiteral<71>("TcpSocket::waitForEvent: the wait returned an index beyond both events.");
constexpr auto kForeignEventText =
    scrambleLiteral<52>("TcpSocket::waitForEvent: signalled event is neither.");
constexpr auto kWakeNoSocketText = scrambleLiteral<24>("TcpSocket::wake: no sock");

// The only place where an endpoint changes from host to network byte order for a call: port 8080,
// 0x1F90, is laid out as the bytes 1F 90. Callers pass host order, or the conversion would be
// applied twice.
platform::SockAddrIn makeAddress(std::uint32_t address, std::uint16_t port) {
    platform::SockAddrIn a{};
    a.sin_family = static_cast<std::uint16_t>(platform::WS_AF_INET);
    a.sin_port = platform::hostToNetwork16(port);
    a.sin_addr = platform::hostToNetwork32(address);
    return a;
}

int toShutdownMode(int direction) {
    switch (direction) {
        case Receive: return platform::SD_RECEIVE;
        case Send: return platform::SD_SEND;
        case Both: return platform::SD_BOTH;
        // No value is returned on this path, so it relies on reportFatal not coming back.
        default: Assert::reportFatal("", 0, StackText<9>(kBadDirectionText).c_str());
    }
}

// Read also covers FD_ACCEPT, so a listener waits with the same selection as a stream, and Write
// covers FD_CONNECT. The three named selections include FD_CLOSE, so the end of a connection is
// seen whichever is chosen. Another value gives 0, which selects no network event.
long selectionMask(int selection) {
    switch (selection) {
        case TcpSocket::Read: return platform::FD_READ | platform::FD_ACCEPT | platform::FD_CLOSE;
        case TcpSocket::Write: return platform::FD_WRITE | platform::FD_CONNECT | platform::FD_CLOSE;
        case TcpSocket::All:
            return platform::FD_READ | platform::FD_WRITE | platform::FD_ACCEPT |
                   platform::FD_CONNECT | platform::FD_CLOSE;
        default: return 0;
    }
}

}  // namespace

// Tells a connection that is gone from an error that leaves it usable, such as WSAEWOULDBLOCK. Two
// of the codes also come from this class itself: WSAETIMEDOUT from a timed connect that ran out,
// and WSAECONNABORTED from a send that moved nothing.
bool isConnectionLostError(int code) {
    switch (code) {
        case platform::WSAENETDOWN:
        case platform::WSAENETRESET:
        case platform::WSAECONNABORTED:
        case platform::WSAECONNRESET:
        case platform::WSAETIMEDOUT:
        case platform::WSAEHOSTDOWN:
            return true;
        default:
            return false;
    }
}

// Frees the two events that selectEvents made, either of which is null if it never ran. The socket
// handle is not closed here; that is what close() does.
TcpSocket::Impl::~Impl() {
    if (networkEvent != nullptr) {
        platform::WSACloseEvent(networkEvent);
    }
    if (wakeEvent != nullptr) {
        platform::WSACloseEvent(wakeEvent);
    }
}

TcpSocket::TcpSocket() : impl_(std::make_unique<Impl>()) {}

TcpSocket::TcpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// On failure it reads the calling thread's last Winsock error, so it must follow the failed call
// directly: another call in between could replace the code. On success the stored code becomes 0.
bool TcpSocket::record(bool ok) {
    impl_->lastError.store(ok ? 0 : platform::WSAGetLastError());
    return ok;
}

bool TcpSocket::create() {
    if (!isWinsockStarted()) {
        return record(false);
    }
    impl_->socket = platform::socket(platform::WS_AF_INET, platform::WS_SOCK_STREAM, 0);
    return record(impl_->socket != platform::INVALID_SOCKET);
}

bool TcpSocket::connect(const ServerEndpoint& endpoint) {
    const platform::SockAddrIn to = makeAddress(endpoint.address, endpoint.port);
    // On a socket set to NonBlocking, a connection still under way also counts as a failure here,
    // with WSAEWOULDBLOCK in lastError(); probeConnect relies on that. The endpoint is stored only
    // after a success.
    const bool ok = platform::connect(impl_->socket, &to, sizeof(to)) == 0;
    if (ok) {
        impl_->endpoint = endpoint;
    }
    return record(ok);
}

// Rounds up, so that a wait never ends before the ticks have passed: one tick more than 2 ms gives
// 3, where rounding down could make a caller spin on waits of 0. The result stops at WSA_INFINITE
// - 1, because the next value would mean no limit at all.
std::uint32_t eventWaitMilliseconds(std::int64_t ticks) {
    constexpr std::int64_t longest = platform::WSA_INFINITE - 1;
    const std::int64_t ms = ticks / kTicksPerMillisecond + (ticks % kTicksPerMillisecond != 0 ? 1 : 0);
    return static_cast<std::uint32_t>(std::min(ms, longest));
}

bool TcpSocket::connect(const ServerEndpoint& endpoint, std::int64_t timeoutTicks,
                        platform::WSAEVENT cancel) {
    // A separate event for this one attempt, so the events of selectEvents are not touched. From
    // here on there is one way out of attempt(), and the event is closed after it.
    const platform::WSAEVENT connected = platform::WSACreateEvent();
    if (connected == platform::WSA_INVALID_EVENT) {
        return record(false);
    }
    const platform::SOCKET s = impl_->socket;
    // The outcome as a Winsock code, 0 for a connection.
    const auto attempt = [&]() -> int {
        std::uint32_t nonBlocking = 1;
        // The selection is made before the connect starts, so its outcome cannot be missed.
        if (platform::WSAEventSelect(s, connected, platform::FD_CONNECT) != 0 ||
            platform::ioctlsocket(s, platform::WS_FIONBIO, &nonBlocking) != 0) {
            return platform::WSAGetLastError();
        }
        const platform::SockAddrIn to = makeAddress(endpoint.address, endpoint.port);
        if (platform::connect(s, &to, sizeof(to)) == 0) {
            return 0;
        }
        // WSAEWOULDBLOCK means that the attempt is under way; any other code is its final result.
        if (platform::WSAGetLastError() != platform::WSAEWOULDBLOCK) {
            return platform::WSAGetLastError();
        }
        using Clock = std::chrono::steady_clock;
        const bool limited = timeoutTicks > 0;
        // A fixed end time, from which each pass works out what is left, so repeated waits do not
        // lengthen the whole. Without a limit it is not used.
        const auto deadline = Clock::now() + Ticks{limited ? timeoutTicks : 0};
        const platform::WSAEVENT events[2] = {connected, cancel};
        for (;;) {
            std::uint32_t wait = platform::WSA_INFINITE;
            if (limited) {
                const auto left = std::chrono::duration_cast<Ticks>(deadline - Clock::now()).count();
                if (left <= 0) {
                    return platform::WSAETIMEDOUT;
                }
                wait = eventWaitMilliseconds(left);
            }
            // The cancel event joins the wait only when there is one. If both are signalled, the
            // lower index is returned, so a finished attempt wins over a cancel.
            const std::uint32_t result = platform::WSAWaitForMultipleEvents(
                cancel != nullptr ? 2 : 1, events, false, wait, false);
            if (result == platform::WSA_WAIT_TIMEOUT) {
                return platform::WSAETIMEDOUT;
            }
            if (result == platform::WSA_WAIT_FAILED) {
                return platform::WSAGetLastError();
            }
            if (result != platform::WSA_WAIT_EVENT_0) {
                return platform::WSAEINTR;  // cancelled
            }
            platform::WSANETWORKEVENTS seen{};
            // Also resets the event, so a wake-up without FD_CONNECT leads to a real wait in the
            // next pass and not to a busy loop.
            if (platform::WSAEnumNetworkEvents(s, connected, &seen) != 0) {
                return platform::WSAGetLastError();
            }
            if ((seen.lNetworkEvents & platform::FD_CONNECT) != 0) {
                // The connect's own outcome: 0 when it succeeded, otherwise the code of the
                // failure.
                return seen.iErrorCode[platform::FD_CONNECT_BIT];
            }
        }
    };
    const int error = attempt();
    // Back to the plain blocking socket without a selection that the stream
    // reads and writes.
    platform::WSAEventSelect(s, nullptr, 0);
    // This has to come after the selection is cleared: Winsock refuses to make a socket blocking
    // while an event selection is active.
    std::uint32_t blocking = 0;
    platform::ioctlsocket(s, platform::WS_FIONBIO, &blocking);
    platform::WSACloseEvent(connected);
    if (error != 0) {
        // The calls that restore the socket may have changed the thread's last error, so the saved
        // code is put back for record to read.
        platform::WSASetLastError(error);
        return record(false);
    }
    impl_->endpoint = endpoint;
    return record(true);
}

// Sends the whole buffer or reports failure: when a later chunk fails, the result is nothing,
// although earlier chunks may already have gone out. An empty buffer skips the loop and gives 0.
std::optional<int> TcpSocket::send(const std::vector<std::uint8_t>& bytes) {
    // Counts are signed 32-bit: a larger buffer would pass as nothing sent.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
        platform::WSASetLastError(platform::WSAEMSGSIZE);
        record(false);
        return std::nullopt;
    }
    const auto size = static_cast<std::int32_t>(bytes.size());
    std::int32_t total = 0;
    std::int32_t offset = 0;
    while (offset < size) {
        // A call may take less than the chunk offered; the loop goes on from what was really sent,
        // so a short send loses nothing.
        const int chunk = std::min(size - offset, kSendChunk);
        const int n = platform::send(impl_->socket, reinterpret_cast<const char*>(bytes.data()) + offset,
                                     chunk, 0);
        if (n == platform::SOCKET_ERROR) {
            record(false);
            return std::nullopt;
        }
        if (n == 0) {
            // A blocking send moves at least one byte; nothing moving would loop for ever.
            platform::WSASetLastError(platform::WSAECONNABORTED);
            record(false);
            return std::nullopt;
        }
        total += n;
        offset += n;
    }
    record(true);
    return total;
}

std::optional<int> TcpSocket::receive(std::vector<std::uint8_t>& buffer, int maxBytes) {
    // maxBytes widened with its sign and compared without: negative is too large.
    if (buffer.size() < static_cast<std::uint64_t>(static_cast<std::int64_t>(maxBytes))) {
        Assert::fail("", 0, StackText<50>(kReceiveShortText).c_str());
    }
    return receive(buffer.data(), maxBytes);
}

// One recv call, which may give fewer bytes than asked for; a caller that needs an exact count has
// to loop. A result of 0 for a size above 0 means that the peer has ended its side, and is not an
// error.
std::optional<int> TcpSocket::receive(std::uint8_t* buffer, int size) {
    const int n = platform::recv(impl_->socket, reinterpret_cast<char*>(buffer), size, 0);
    if (n == platform::SOCKET_ERROR) {
        record(false);
        return std::nullopt;
    }
    record(true);
    return n;
}

bool TcpSocket::shutdown(int direction) {
    const int mode = toShutdownMode(direction);
    return record(platform::shutdown(impl_->socket, mode) == 0);
}

bool TcpSocket::close() { return record(platform::closesocket(impl_->socket) == 0); }

bool TcpSocket::isValid() const { return impl_->socket != platform::INVALID_SOCKET; }

int TcpSocket::lastError() const { return impl_->lastError.load(); }

platform::SOCKET TcpSocket::handle() const { return impl_->socket; }

// The remote end after a connect or an accept; after bind it is the loopback address with the
// bound port.
ServerEndpoint TcpSocket::peer() const { return impl_->endpoint; }

// Turns off Nagle's algorithm, so small writes go out without waiting for earlier ones to be
// acknowledged. The outcome is only returned: lastError() keeps the code of the call before.
bool TcpSocket::setNoDelay() {
    const int on = 1;
    return platform::setsockopt(impl_->socket, platform::WS_IPPROTO_TCP, platform::WS_TCP_NODELAY,
                                reinterpret_cast<const char*>(&on), sizeof(on)) == 0;
}

bool TcpSocket::bind(std::uint16_t port) {
    const platform::SockAddrIn local = makeAddress(platform::WS_INADDR_ANY, port);
    if (platform::bind(impl_->socket, &local, sizeof(local)) != 0) {
        return record(false);
    }
    impl_->endpoint.address = 0x7F000001u;
    if (port != 0) {
        impl_->endpoint.port = port;
        return record(true);
    }
    platform::SockAddrIn name{};
    int length = sizeof(name);
    // With port 0 the system picks a free port, and asking the socket for its name is how the
    // number is learned.
    if (platform::getsockname(impl_->socket, &name, &length) != 0 ||
        name.sin_family != platform::WS_AF_INET || length != static_cast<int>(sizeof(name))) {
        return record(false);
    }
    impl_->endpoint.port = platform::networkToHost16(name.sin_port);
    return record(true);
}

bool TcpSocket::listen() { return record(platform::listen(impl_->socket, platform::WS_SOMAXCONN) == 0); }

std::optional<TcpSocket> TcpSocket::accept() {
    platform::SockAddrIn from{};
    int length = sizeof(from);
    const platform::SOCKET s = platform::accept(impl_->socket, &from, &length);
    if (s == platform::INVALID_SOCKET) {
        record(false);
        return std::nullopt;
    }
    // The accepted socket must not keep an event selection of the listener.
    if (platform::WSAEventSelect(s, nullptr, 0) != 0) {
        // Saved before the log and closesocket calls, either of which could replace the thread's
        // last error.
        const int error = platform::WSAGetLastError();
        impl_->lastError.store(error);
        SV_LOG1_AT("TcpSocket.cpp", "accept", "event selection of %d (accepted %d) failed: %d",
                   impl_->socket, s, error);
        // No TcpSocket owns the accepted handle yet, so it has to be closed here.
        platform::closesocket(s);
        return std::nullopt;
    }
    impl_->lastError.store(0);
    auto accepted = std::make_unique<Impl>();
    accepted->socket = s;
    accepted->endpoint.address = platform::networkToHost32(from.sin_addr);
    accepted->endpoint.port = platform::networkToHost16(from.sin_port);
    return TcpSocket(std::move(accepted));
}

bool TcpSocket::setOption(int option, int value) {
    if (option == ReuseAddress) {
        return record(platform::setsockopt(impl_->socket, platform::WS_SOL_SOCKET,
                                           platform::WS_SO_REUSEADDR,
                                           reinterpret_cast<const char*>(&value),
                                           sizeof(value)) == 0);
    }
    if (option == NonBlocking) {
        // Any value other than 0 makes the socket non-blocking, and 0 makes it blocking again.
        std::uint32_t word = static_cast<std::uint32_t>(value);
        return record(platform::ioctlsocket(impl_->socket, platform::WS_FIONBIO, &word) == 0);
    }
    return record(false);
}

bool TcpSocket::selectEvents(int selection) {
    // A second selection reuses the events of the first.
    if (impl_->networkEvent == nullptr) {
        impl_->networkEvent = platform::WSACreateEvent();
    }
    if (impl_->wakeEvent == nullptr) {
        impl_->wakeEvent = platform::WSACreateEvent();
    }
    // The network event stands first, so when both are signalled waitForEvent handles the network
    // event before the wake.
    impl_->waitEvents[0] = impl_->networkEvent;
    impl_->waitEvents[1] = impl_->wakeEvent;
    if (impl_->networkEvent == nullptr || impl_->wakeEvent == nullptr) {
        return record(false);
    }
    // Also makes the socket non-blocking, as WSAEventSelect does, so later sends and receives can
    // fail with WSAEWOULDBLOCK.
    return record(platform::WSAEventSelect(impl_->socket, impl_->networkEvent,
                                           selectionMask(selection)) == 0);
}

std::optional<TcpSocket::Event> TcpSocket::waitForEvent() {
    const std::uint32_t result = platform::WSAWaitForMultipleEvents(
        2, impl_->waitEvents, false, platform::WSA_INFINITE, false);
    if (result == platform::WSA_WAIT_FAILED) {
        impl_->lastError.store(platform::WSAGetLastError());
        return Event::Error;
    }
    const std::uint32_t index = result - platform::WSA_WAIT_EVENT_0;
    if (index > 1) {
        Assert::fail("", 0, StackText<71>(kIndexText).c_str());
    }
    const platform::WSAEVENT signalled = impl_->waitEvents[index];
    if (signalled == impl_->wakeEvent) {
        // Manual reset and never reset here: every later wait ends at once.
        impl_->lastError.store(0);
        return Event::Closed;
    }
    if (signalled != impl_->networkEvent) {
        Assert::fail("", 0, StackText<52>(kForeignEventText).c_str());
    }
    platform::WSANETWORKEVENTS events{};
    // Fetches the recorded events and resets the network event in one step, so that the next wait
    // blocks until something new happens.
    if (platform::WSAEnumNetworkEvents(impl_->socket, impl_->networkEvent, &events) != 0) {
        impl_->lastError.store(platform::WSAGetLastError());
        return Event::Error;
    }
    const long bits = events.lNetworkEvents;
    // An event that carries an error code does not count as happened: a close caused by a reset,
    // for example, falls through to Event::Error below.
    auto happened = [&](long bit, int index) {
        return (bits & bit) != 0 && events.iErrorCode[index] == 0;
    };
    // Tested first, so a wait that reports a close together with readable data gives Closed.
    if (happened(platform::FD_CLOSE, platform::FD_CLOSE_BIT)) {
        impl_->lastError.store(0);
        return Event::Closed;
    }
    if (happened(platform::FD_ACCEPT, platform::FD_ACCEPT_BIT) ||
        happened(platform::FD_READ, platform::FD_READ_BIT)) {
        impl_->lastError.store(0);
        return Event::Readable;
    }
    if (happened(platform::FD_CONNECT, platform::FD_CONNECT_BIT) ||
        happened(platform::FD_WRITE, platform::FD_WRITE_BIT)) {
        impl_->lastError.store(0);
        return Event::Writable;
    }
    impl_->lastError.store(platform::WSAGetLastError());
    constexpr long five = platform::FD_READ | platform::FD_WRITE | platform::FD_ACCEPT |
                          platform::FD_CONNECT | platform::FD_CLOSE;
    // One of the selected events came but with an error. With none of the five bits set the
    // wake-up had no cause to report, and the caller gets nothing and can wait again.
    if ((bits & five) != 0) {
        return Event::Error;
    }
    return std::nullopt;
}

bool TcpSocket::wake() { return record(platform::WSASetEvent(impl_->wakeEvent)); }

// Leaves lastError as it was, unlike the overload above, so only the returned value tells of a
// failure.
bool TcpSocket::wake() const { return platform::WSASetEvent(impl_->wakeEvent); }

// For a caller that holds only the Impl. It has no result to return, so a failure is logged.
void TcpSocket::wake(Impl& impl) {
    if (impl.socket == platform::INVALID_SOCKET) {
        Assert::fail("", 0, StackText<24>(kWakeNoSocketText).c_str());
    }
    if (!platform::WSASetEvent(impl.wakeEvent)) {
        SV_LOG1_AT("TcpSocket.cpp", "wake", "waking socket %d failed: %d", impl.socket,
                   platform::WSAGetLastError());
    }
}

// Starts a non-blocking connect and lets select wait for its end within the limit. The result is
// true only when the connection was really made; it is closed again at once.
bool probeConnect(std::uint32_t address, std::uint16_t port, int milliseconds) {
    TcpSocket socket;
    if (!socket.create()) {
        return false;
    }
    auto fail = [&socket] {
        socket.close();
        return false;
    };
    if (!socket.setOption(TcpSocket::ReuseAddress, 1) || !socket.setOption(TcpSocket::NonBlocking, 1)) {
        return fail();
    }
    // A connect that succeeds at once skips the error test and goes on to select, which then finds
    // the socket writable.
    if (!socket.connect(ServerEndpoint{address, port})) {
        const int error = socket.lastError();
        if (error != platform::WSAEINVAL && error != platform::WSAEWOULDBLOCK &&
            error != platform::WSAEINPROGRESS) {
            return fail();
        }
    }
    platform::FdSet writeSet;
    platform::FdSet exceptSet;
    platform::fdSet(socket.handle(), &writeSet);
    platform::fdSet(socket.handle(), &exceptSet);
    // The limit is split into seconds and microseconds: 1500 ms gives 1 and 500000.
    const platform::TimeVal limit{milliseconds / 1000, (milliseconds % 1000) * 1000L};
    // Winsock reports a finished connect as writable and a failed one in the except set, so both
    // are watched. A result of 0 is the time running out.
    if (platform::select(0, nullptr, &writeSet, &exceptSet, &limit) <= 0) {
        return fail();
    }
    // select also returns above 0 for a refused connection, so the socket's own error decides.
    // Starting at -1 keeps a value that was not filled in from passing as success.
    int error = -1;
    int length = sizeof(error);
    if (platform::getsockopt(socket.handle(), platform::WS_SOL_SOCKET, platform::WS_SO_ERROR,
                             reinterpret_cast<char*>(&error), &length) != 0 ||
        error != 0) {
        return fail();
    }
    socket.shutdown(Both);
    socket.close();
    return true;
}

}  // namespace common
