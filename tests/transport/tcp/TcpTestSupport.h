// Helpers of the TCP suite: a listener on 127.0.0.1 only, bounded accepts and
// reads on raw handles, and a peer that writes handshake bytes by hand.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/Globals.h"
#include "platform/Sockets.h"
#include "support/Bounds.h"
#include "support/Eventually.h"
#include "transport/FramedConnection.h"
#include "transport/TcpSocket.h"
#include "transport/TcpStream.h"

namespace tcptest {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kLoopback = 0x7F000001u;

inline bool readable(int fd, int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) > 0;
}

// A listening TcpSocket bound to 127.0.0.1 (the class itself binds to every
// address; the suite stays on loopback).
struct Listener {
    common::TcpSocket socket;
    std::uint16_t port = 0;

    explicit Listener(std::uint16_t wanted = 0) {
        EXPECT_TRUE(socket.create());
        EXPECT_TRUE(socket.setOption(common::TcpSocket::ReuseAddress, 1));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(wanted);
        a.sin_addr.s_addr = htonl(kLoopback);
        EXPECT_EQ(::bind(socket.handle(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t length = sizeof(a);
        ::getsockname(socket.handle(), reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        EXPECT_TRUE(socket.listen());
    }
    ~Listener() { socket.close(); }

    // Waits at most 5 s for a connection.
    std::optional<common::TcpSocket> accept() {
        if (!readable(socket.handle(), 5000)) {
            return std::nullopt;
        }
        return socket.accept();
    }
    std::unique_ptr<common::TcpStream> acceptStream() {
        auto accepted = accept();
        if (!accepted) {
            return nullptr;
        }
        return std::make_unique<common::TcpStream>(std::move(*accepted));
    }
};

// A loopback peer that never answers a connection attempt: a listener with
// room for one waiting connection, taken by a connection of its own that is
// never accepted, so that the system drops every further SYN without a word
// (what a host behind a dropping firewall does).
struct SilentListener {
    int listener = -1;
    int filler = -1;
    std::uint16_t port = 0;

    SilentListener() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        socklen_t length = sizeof(a);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
            ::listen(listener, 0) != 0) {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        port = ntohs(a.sin_port);
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            ADD_FAILURE() << "the listener's one place was not taken";
        }
    }
    ~SilentListener() { close(); }
    // Closes the listener: the next SYN the system retries is refused, so an
    // attempt that hangs on this peer ends within seconds.
    void close() {
        for (int* fd : {&filler, &listener}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // Whether a connection attempt is still unanswered after the time: the
    // premise of every test that uses this peer.
    bool staysSilent(int milliseconds = 200) const {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(kLoopback);
        const bool pending =
            ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EINPROGRESS;
        pollfd p{probe, POLLOUT, 0};
        const bool silent = pending && ::poll(&p, 1, milliseconds) == 0;
        ::close(probe);
        return silent;
    }
};

// Runs rescue on a thread of its own when it is not dismissed (destroyed)
// within the limit: a test whose call hangs on a silent peer ends that wait
// and fails instead of waiting for the system's retries.
class Rescue {
public:
    Rescue(std::chrono::milliseconds limit, std::function<void()> rescue)
        : deadline_(limit, [limit, rescue = std::move(rescue)] {
              ADD_FAILURE() << "still waiting after " << limit.count() << " ms; ending the wait";
              rescue();
          }) {}

private:
    svtest::Deadline deadline_;
};

// A port with nothing listening on it (bound once, then released).
inline std::uint16_t freePort() {
    Listener probe;
    return probe.port;
}

// Reads what arrives within the time, at most max bytes; empty on end of stream.
inline Bytes readSome(int fd, int milliseconds = 5000, std::size_t max = 65536) {
    if (!readable(fd, milliseconds)) {
        return {};
    }
    Bytes bytes(max);
    const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// Reads exactly count bytes within the time; fewer on time-out or end.
inline Bytes readExactly(int fd, std::size_t count, int milliseconds = 5000) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd, static_cast<int>(left.count()))) {
            break;
        }
        std::uint8_t buffer[65536];
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), count - out.size()), 0);
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

// True when the peer's end of stream arrives within the time.
inline bool seesEndOfStream(int fd, int milliseconds = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd, static_cast<int>(left.count()))) {
            return false;
        }
        std::uint8_t buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return true;
        }
    }
}

inline bool writeAll(int fd, const Bytes& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Makes the next close of the handle send a reset.
inline void resetOnClose(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

inline Bytes hello() { return common::makeHello(); }

inline Bytes handshakePacket(std::uint8_t magic0, std::int32_t version, std::int32_t valueBytes,
                             const std::vector<std::uint16_t>& values) {
    Bytes b{magic0, static_cast<std::uint8_t>(common::handshakeMagic[1])};
    for (std::int32_t v : {version, valueBytes}) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
        }
    }
    for (std::uint16_t v : values) {
        b.push_back(static_cast<std::uint8_t>(v & 0xFF));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return b;
}

inline std::uint8_t magic0() { return static_cast<std::uint8_t>(common::handshakeMagic[0]); }

inline Bytes frame(const Bytes& payload) {
    Bytes b = common::encodeFramePrefix(payload.size());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

}  // namespace tcptest
