// A loopback TCP listener that speaks exactly the bytes a test chooses: it
// serves one client at a time, running the test's script for each accepted
// connection on its own thread. The script decides every byte the client sees
// (a broken handshake, frames of impossible lengths, replies nobody asked
// for, silence), so it can misbehave in ways the simulated server never does.
//
// Every wait here is bounded and ends early when the server is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/Version.h"
#include "protocol/RequestMessage.h"
#include "protocol/ServerMessage.h"

namespace svtest {

using Bytes = std::vector<std::uint8_t>;

// The 12-byte handshake packet with every field chosen by the caller.
inline Bytes handshakePacket(char magic0 = 'S', char magic1 = 'V', std::int32_t version = 12,
                             std::int32_t valueBytes = 2, const Bytes& values = {0, 0}) {
    Bytes packet = {static_cast<std::uint8_t>(magic0), static_cast<std::uint8_t>(magic1)};
    for (std::int32_t field : {version, valueBytes}) {
        for (int i = 0; i < 4; ++i) {
            packet.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(field) >> (8 * i)));
        }
    }
    packet.insert(packet.end(), values.begin(), values.end());
    return packet;
}

// A frame prefix announcing length, whatever follows.
inline Bytes framePrefix(std::uint64_t length) {
    if (length < 255) {
        return {static_cast<std::uint8_t>(length)};
    }
    Bytes prefix = {0xFF};
    for (int i = 0; i < 4; ++i) {
        prefix.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    }
    return prefix;
}

inline Bytes frame(const Bytes& payload) {
    Bytes bytes = framePrefix(payload.size());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

inline Bytes encoded(const common::ServerMessage& message) {
    return common::encodeServerMessage(message, common::protocolVersion());
}

// One accepted connection, as the script sees it.
class RawPeer {
public:
    RawPeer(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

    bool send(const Bytes& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool sendFrame(const Bytes& payload) { return send(frame(payload)); }
    bool sendMessage(const common::ServerMessage& message) { return sendFrame(encoded(message)); }

    // Exactly count bytes, or nothing when the client closed, the time ran out
    // or the server is being destroyed.
    std::optional<Bytes> read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (buffer_.size() < count) {
            if (!fill(deadline)) {
                return std::nullopt;
            }
        }
        Bytes taken(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
        return taken;
    }

    // The accepting side of the handshake: hello, the client's hello, confirm.
    bool handshake() {
        if (!send(handshakePacket())) {
            return false;
        }
        const auto hello = read(12);
        return hello && *hello == handshakePacket() && send(handshakePacket());
    }

    std::optional<Bytes> readFrame(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto first = read(1, limit);
        if (!first) {
            return std::nullopt;
        }
        std::size_t length = (*first)[0];
        if (length == 255) {
            const auto field = read(4, limit);
            if (!field) {
                return std::nullopt;
            }
            length = 0;
            for (int i = 3; i >= 0; --i) {
                length = (length << 8) | (*field)[static_cast<std::size_t>(i)];
            }
        }
        return read(length, limit);
    }

    std::optional<common::RequestMessage> readRequest(
        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto payload = readFrame(limit);
        if (!payload) {
            return std::nullopt;
        }
        return common::decodeRequest(*payload, common::protocolVersion());
    }

    // Handshake and the connect request, answered with the full reply 11.
    bool acceptSession() {
        if (!handshake()) {
            return false;
        }
        const auto request = readRequest();
        if (!request || request->kind != common::RequestKind::Connect) {
            return false;
        }
        connectRequest = *request;
        return sendMessage(fullConnectReply());
    }

    // Keeps the connection open, answering nothing, until the client closes
    // it, the time runs out or the server is destroyed. True when the client
    // closed.
    bool holdUntilClientCloses(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (fill(deadline)) {
            buffer_.clear();
        }
        return clientClosed_;
    }

    bool clientClosed() const { return clientClosed_; }
    int descriptor() const { return fd_; }

    std::optional<common::RequestMessage> connectRequest;

    static common::ServerMessage fullConnectReply() {
        common::ServerMessage reply(common::ServerMessageCode::ConnectAccepted);
        reply.deviceConfig = common::DeviceConfigPart{};
        reply.deviceConfig->firstText = "raw server";
        reply.screenConfig = common::ScreenConfigPart{};
        reply.screenConfig->width = 1920;
        reply.screenConfig->height = 1080;
        return reply;
    }

private:
    // Receives what is there, waiting in short steps; false at the end.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        while (!stopping_.load()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) {
                continue;
            }
            std::uint8_t chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                clientClosed_ = true;
                return false;
            }
            buffer_.insert(buffer_.end(), chunk, chunk + n);
            return true;
        }
        return false;
    }

    int fd_;
    const std::atomic<bool>& stopping_;
    Bytes buffer_;
    bool clientClosed_ = false;
};

class RawServer {
public:
    using Script = std::function<void(RawPeer&)>;

    RawServer(std::uint32_t address, Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(address);
        socklen_t length = sizeof local;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            return;
        }
        address_ = address;
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~RawServer() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }

    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    bool listening() const { return port_ != 0; }
    std::uint32_t address() const { return address_; }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    // Scripts that ran to their end.
    int finished() const { return finished_.load(); }

private:
    void run() {
        while (!stopping_.load()) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) {
                continue;
            }
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            ++accepted_;
            {
                RawPeer peer(fd, stopping_);
                script_(peer);
            }
            ::close(fd);
            ++finished_;
        }
    }

    Script script_;
    int listener_ = -1;
    std::uint32_t address_ = 0;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
    std::thread thread_;
};

}  // namespace svtest
