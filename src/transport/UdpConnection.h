// One UDP socket and one receive thread that hands every datagram to the
// handler given at construction. The system's only way of receiving UDP: the
// data channel of a remote session and server discovery stand on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "common/OwnerTrackingMutex.h"
#include "transport/UdpSocket.h"

namespace common {

class UdpConnection {
public:
    using ClientData = UdpDatagram;
    using Handler = std::function<void(const ClientData&)>;

    // Starts the receive thread at once; it delivers datagrams from a
    // successful bind until stop.
    explicit UdpConnection(Handler handler);
    virtual ~UdpConnection();
    UdpConnection(const UdpConnection&) = delete;
    UdpConnection& operator=(const UdpConnection&) = delete;

    bool open(bool broadcast);  // after stop: a broken rule
    bool bind(std::uint32_t address, std::uint16_t port);
    bool send(std::uint32_t address, std::uint16_t port, const std::vector<std::uint8_t>& payload);
    std::uint16_t port() const;

    // Ends the receive thread and joins it. Never from inside the handler.
    void stop();

private:
    void receiveLoop();

    Handler handler_;
    UdpSocket socket_;
    std::thread receiveThread_;
    std::atomic<bool> stopped_{false};
    // While the socket is not bound the loop sleeps here instead of asking the
    // socket again and again; bind and stop wake it.
    OwnerTrackingMutex bindLock_;
    ConditionVariable bindChanged_;
};

}  // namespace common
