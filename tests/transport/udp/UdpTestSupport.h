// A raw sender for the UDP suite, not limited to what UdpSocket::send accepts.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Sockets.h"

namespace udptest {

// Sends one datagram from a socket opened just for this call and closed again before the result is
// judged. Address and port are given in host byte order. True means the stack took the whole
// payload, not that a receiver got it.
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

}  // namespace udptest
