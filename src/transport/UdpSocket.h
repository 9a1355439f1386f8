// One IPv4 datagram socket that several threads may use at once. Its blocking
// receive can be ended from another thread by close, which wakes the receiver
// with a datagram to the socket's own port.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace common {

// One received datagram: the sender (host byte order) and its bytes.
struct UdpDatagram {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> payload;
};

// One datagram holding the byte 0x00 from a fresh socket to address:port
// (127.0.0.1 when address is 0); true when it was handed to the system.
bool sendWakeDatagram(std::uint32_t address, std::uint16_t port);

class UdpSocket {
public:
    // The largest datagram received; send takes payloads below this size.
    static constexpr int kMaxDatagram = 64000;

    UdpSocket();
    virtual ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool open(bool broadcast);
    bool bind(std::uint32_t address, std::uint16_t port);
    std::uint16_t port() const;
    bool isBound() const;
    std::optional<UdpDatagram> receive();
    bool send(std::uint32_t address, std::uint16_t port, const std::vector<std::uint8_t>& payload);
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace common
