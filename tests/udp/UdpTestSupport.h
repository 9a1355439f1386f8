// Small helpers of the UDP suites: a raw sender that is not limited to what
// UdpSocket::send accepts, and a bounded wait for a condition.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "platform/Sockets.h"

namespace udptest {

inline bool sendRaw(std::uint32_t address, std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
    const platform::SOCKET s = platform::socket(platform::WS_AF_INET, platform::WS_SOCK_DGRAM, 0);
    if (s == platform::INVALID_SOCKET) {
        return false;
    }
    platform::SockAddrIn to{};
    to.sin_family = static_cast<std::uint16_t>(platform::WS_AF_INET);
    to.sin_port = platform::hostToNetwork16(port);
    to.sin_addr = platform::hostToNetwork32(address);
    const int n = platform::sendto(s, reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<int>(bytes.size()), 0, &to, sizeof(to));
    platform::closesocket(s);
    return n == static_cast<int>(bytes.size());
}

// Polls the condition every 2 ms for at most the limit; true when it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace udptest
