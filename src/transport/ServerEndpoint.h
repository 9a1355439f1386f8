// An IPv4 endpoint: the element of a discovery result and what the TCP
// socket connects to.
#pragma once

#include <cstdint>

namespace common {

struct ServerEndpoint {
    std::uint32_t address = 0;  // host byte order
    std::uint16_t port = 0;     // host byte order
};

inline bool operator==(const ServerEndpoint& a, const ServerEndpoint& b) noexcept {
    return a.address == b.address && a.port == b.port;
}
inline bool operator!=(const ServerEndpoint& a, const ServerEndpoint& b) noexcept {
    return !(a == b);
}

}  // namespace common
