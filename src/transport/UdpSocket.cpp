/*
 * Sends and receives IPv4 datagrams on one socket, taking and giving addresses and ports in host
 * byte order. The lock guards the state but is not held during recvfrom, so a close can run while
 * a receive blocks. That receive marks itself with a flag; close takes the handle out of the
 * object, wakes the receive with a datagram to its own port, falls back on a shutdown, and frees
 * the handle once the flag is down. receive needs open and then bind; send needs only open.
 */
#include "transport/UdpSocket.h"

#include <chrono>
#include <condition_variable>

#include "common/Assert.h"
#include "common/Log.h"
#include "common/Mutex.h"
#include "common/ScrambledText.h"
#include "common/ThreadSafety.h"
#include "platform/Sockets.h"
#include "transport/WinsockGuard.h"

namespace common {

namespace {

// After the wake datagram, how long close waits before it shuts the socket's
// receiving direction, which ends a blocked receive as well (the wake may not
// have been sent, or may have been lost).
constexpr auto kWakeGrace = std::chrono::milliseconds(200);
// Pause between two shutdowns while close still waits for the receive to end.
constexpr auto kShutdownRepeat = std::chrono::milliseconds(100);

constexpr auto kSendToAnyText = scrambleLiteral<34>("UDP send to the unspecified addr 0");

// The ## drops the comma before an empty argument list, as in the "closing socket" message.
#define SV_UDP_LOG1(function, format, ...) \
    SV_LOG1_AT("UdpSocket.cpp", function, format, ##__VA_ARGS__)

void logSocketFailure4(int code) {
    SV_LOG4F("UDP socket call failed: %s (%d)", platform::socketErrorText(code), code);
}

// Converts host order to network order: port 5000 (0x1388) is stored as the bytes 13 88.
platform::SockAddrIn makeAddress(std::uint32_t address, std::uint16_t port) {
    platform::SockAddrIn a{};
    a.sin_family = static_cast<std::uint16_t>(platform::WS_AF_INET);
    a.sin_port = platform::hostToNetwork16(port);
    a.sin_addr = platform::hostToNetwork32(address);
    return a;
}

}  // namespace

struct UdpSocket::Impl {
    Mutex lock;
    // Signalled by receive when it ends; close waits on it.
    std::condition_variable changed;
    bool bound SV_GUARDED_BY(lock) = false;
    // A flag, not a count, so only one receive may run at a time.
    bool receiving SV_GUARDED_BY(lock) = false;
    // Set while close waits; it makes the receive that is ending drop its result.
    bool closing SV_GUARDED_BY(lock) = false;
    platform::SOCKET socket SV_GUARDED_BY(lock) = platform::INVALID_SOCKET;
    // Used by the one receiving thread alone, while `receiving` is set.
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kMaxDatagram);
    // Host order, as given to bind; 0 means all local interfaces.
    std::uint32_t boundAddress SV_GUARDED_BY(lock) = 0;
    std::uint16_t boundPort SV_GUARDED_BY(lock) = 0;
};

bool sendWakeDatagram(std::uint32_t address, std::uint16_t port) {
    const platform::SOCKET s = platform::socket(platform::WS_AF_INET, platform::WS_SOCK_DGRAM, 0);
    if (s == platform::INVALID_SOCKET) {
        return false;
    }
    const char byte = 0;
    const platform::SockAddrIn to = makeAddress(address != 0 ? address : 0x7F000001u, port);
    const int sent = platform::sendto(s, &byte, 1, 0, &to, sizeof(to));
    platform::closesocket(s);
    return sent != platform::SOCKET_ERROR;
}

UdpSocket::UdpSocket() : impl_(std::make_unique<Impl>()) {}

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::open(bool broadcast) {
    MutexLock guard(impl_->lock);
    // A socket that is already open stays as it is, and the broadcast argument then has no effect.
    if (impl_->socket != platform::INVALID_SOCKET) {
        SV_UDP_LOG1("open", "socket already open");
        return true;
    }
    if (!isWinsockStarted()) {
        SV_UDP_LOG1("open", "network not started");
        return false;
    }
    impl_->socket = platform::socket(platform::WS_AF_INET, platform::WS_SOCK_DGRAM, 0);
    if (impl_->socket == platform::INVALID_SOCKET) {
        logSocketFailure4(lastSocketError());
        return false;
    }
    impl_->closing = false;
    if (broadcast) {
        const char on = '1';
        // If the option is refused the socket is given up, so a true result for a new socket means
        // broadcast is on when it was asked for.
        if (platform::setsockopt(impl_->socket, platform::WS_SOL_SOCKET, platform::WS_SO_BROADCAST,
                                 &on, 1) == platform::SOCKET_ERROR) {
            SV_UDP_LOG1("open", "broadcast option refused: %d", platform::WSAGetLastError());
            platform::closesocket(impl_->socket);
            impl_->socket = platform::INVALID_SOCKET;
            return false;
        }
    }
    return true;
}

bool UdpSocket::bind(std::uint32_t address, std::uint16_t port) {
    MutexLock guard(impl_->lock);
    if (impl_->socket == platform::INVALID_SOCKET) {
        SV_UDP_LOG1("bind", "socket not open");
        return false;
    }
    if (impl_->bound) {
        SV_UDP_LOG1("bind", "socket already bound");
        return false;
    }
    // The error is read before closesocket, which may replace it. The socket is gone afterwards,
    // so another bind needs a new open first.
    auto closeAfterFailure = [this]() SV_REQUIRES(impl_->lock) {
        logSocketFailure4(lastSocketError());
        platform::closesocket(impl_->socket);
        impl_->socket = platform::INVALID_SOCKET;
        return false;
    };
    const platform::SockAddrIn local = makeAddress(address, port);
    if (platform::bind(impl_->socket, &local, sizeof(local)) == platform::SOCKET_ERROR) {
        return closeAfterFailure();
    }
    platform::SockAddrIn name{};
    int nameLength = sizeof(name);
    // Asks for the real port, because with port 0 the system chooses one: bind(0, 0) may yield
    // 50123, and port() and the wake datagram need that number.
    if (platform::getsockname(impl_->socket, &name, &nameLength) == platform::SOCKET_ERROR) {
        return closeAfterFailure();
    }
    impl_->boundAddress = address;
    impl_->boundPort = platform::networkToHost16(name.sin_port);
    impl_->bound = true;
    return true;
}

std::uint16_t UdpSocket::port() const {
    MutexLock guard(impl_->lock);
    return impl_->boundPort;
}

bool UdpSocket::isBound() const {
    MutexLock guard(impl_->lock);
    return impl_->bound;
}

std::optional<UdpDatagram> UdpSocket::receive() {
    platform::SOCKET s;
    {
        MutexLock guard(impl_->lock);
        if (impl_->socket == platform::INVALID_SOCKET || !impl_->bound) {
            SV_UDP_LOG1("receive", "socket not open or not bound");
            return std::nullopt;
        }
        // Raised in the same locked step that copies the handle. From here on close waits for the
        // flag before it frees the handle, even if recvfrom has not started yet.
        impl_->receiving = true;
        s = impl_->socket;
    }
    platform::SockAddrIn from{};
    int fromLength = sizeof(from);
    const int n = platform::recvfrom(s, reinterpret_cast<char*>(impl_->buffer.data()), kMaxDatagram,
                                     0, &from, &fromLength);
    // Read at once, since later calls on this thread may replace the code.
    const int error = n == platform::SOCKET_ERROR ? platform::WSAGetLastError() : 0;
    std::optional<UdpDatagram> datagram;
    if (n != platform::SOCKET_ERROR) {
        datagram.emplace();
        datagram->address = platform::networkToHost32(from.sin_addr);
        datagram->port = platform::networkToHost16(from.sin_port);
        // An empty datagram gives n = 0 and is still a result, with an empty payload.
        datagram->payload.assign(impl_->buffer.begin(), impl_->buffer.begin() + n);
    }
    // The receive ends here, after its last use of the buffer: a close waiting
    // for it may free the socket as soon as the lock is released.
    bool closing;
    {
        MutexLock guard(impl_->lock);
        impl_->receiving = false;
        closing = impl_->closing;
        // Notified under the lock, so a waiting close cannot return, and the object cannot be
        // destroyed, before this call is over. After this block only locals are used.
        impl_->changed.notify_all();
    }
    if (closing) {
        return std::nullopt;  // the datagram that woke us, whatever it is
    }
    if (n == platform::SOCKET_ERROR) {
        // A datagram longer than the buffer ends here too, and is lost.
        SV_UDP_LOG1("receive", "receive failed: %d", error);
        return std::nullopt;
    }
    return datagram;
}

bool UdpSocket::send(std::uint32_t address, std::uint16_t port,
                     const std::vector<std::uint8_t>& payload) {
    if (address == 0) {
        Assert::fail("", 0, StackText<34>(kSendToAnyText).c_str());
    }
    // The limit itself is refused: the longest payload that passes is kMaxDatagram - 1 bytes.
    if (static_cast<std::int32_t>(payload.size()) >= kMaxDatagram ||
        payload.size() >= static_cast<std::size_t>(kMaxDatagram)) {
        return false;
    }
    platform::SOCKET s;
    {
        MutexLock guard(impl_->lock);
        s = impl_->socket;
    }
    if (s == platform::INVALID_SOCKET) {
        SV_UDP_LOG1("send", "socket not open");
        return false;
    }
    if (payload.empty()) {
        const std::string message = SV_TEXT("UdpSocket::send: ").str() +
                                    SV_TEXT("the payload is empty").str();
        Assert::reportFatal("", 0, message.c_str());
    }
    const std::vector<std::uint8_t> bytes(payload);
    const platform::SockAddrIn to = makeAddress(address, port);
    if (platform::sendto(s, reinterpret_cast<const char*>(bytes.data()),
                         static_cast<int>(bytes.size()), 0, &to,
                         sizeof(to)) == platform::SOCKET_ERROR) {
        SV_UDP_LOG1("send", "send failed: %d", platform::WSAGetLastError());
        return false;
    }
    return true;
}

void UdpSocket::close() {
    MutexLock lock(impl_->lock);
    if (impl_->socket == platform::INVALID_SOCKET) {
        return;
    }
    SV_UDP_LOG1("close", "closing socket");
    const platform::SOCKET old = impl_->socket;
    const std::uint32_t address = impl_->boundAddress;
    const std::uint16_t port = impl_->boundPort;
    // Without a running receive there is nothing to wake, and the wait below ends at once because
    // its condition already holds.
    const bool wake = impl_->bound && impl_->receiving && port != 0;
    impl_->closing = true;
    // From here a second close returns at once and a new receive finds no socket; only the local
    // copy still holds the handle.
    impl_->socket = platform::INVALID_SOCKET;
    impl_->bound = false;
    impl_->boundAddress = 0;
    impl_->boundPort = 0;
    lock.unlock();

    // Sent without the lock, which the receive needs to report its end. If recvfrom has not
    // started yet, the datagram waits in the socket's queue and ends it then.
    if (wake && !sendWakeDatagram(address, port)) {
        SV_UDP_LOG1("close", "wake datagram not sent: %d", platform::WSAGetLastError());
    }

    lock.lock();
    const auto receiveEnded = [this]() SV_REQUIRES(impl_->lock) { return !impl_->receiving; };
    if (!impl_->changed.wait_for(lock.native(), kWakeGrace, receiveEnded)) {
        // The wake did not end the receive: shutting the receiving direction
        // does, also on a socket that was never connected.
        SV_UDP_LOG1("close", "receive still blocked; shutting it down");
        // Has no upper time limit: closing the handle under a running recvfrom could let the
        // system reuse its number. With a lost wake the first shutdown comes after about 200 ms
        // and the next ones about every 100 ms. The lock is free during the call and the wait, so
        // the receive can lower its flag.
        do {
            lock.unlock();
            platform::shutdown(old, platform::SD_RECEIVE);
            lock.lock();
        } while (!impl_->changed.wait_for(lock.native(), kShutdownRepeat, receiveEnded));
    }
    // Cleared only after the receive has ended, or it could hand out the wake datagram as data.
    impl_->closing = false;
    lock.unlock();
    platform::closesocket(old);
}

}  // namespace common
