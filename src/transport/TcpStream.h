// One connected TCP byte stream on a TcpSocket it owns. A small state records
// which directions are still open; the raw results of receive and send become
// the outcomes the framed connection acts on; the stream shuts itself down
// when the peer closes it or the network loses it, and logs failures.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "transport/TcpSocket.h"

namespace common {

class TcpStream {
public:
    enum class State : std::int32_t { NotConnected = 0, Connected = 1, ReceiveShut = 2, SendShut = 3 };
    enum class ReceiveResult : int { Data = 0, Closed = 1, Error = 2 };

    // Connecting side: a fresh socket, created at once.
    TcpStream();
    // Accepting side: a socket from TcpSocket::accept, already connected.
    explicit TcpStream(TcpSocket&& accepted);
    virtual ~TcpStream();
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    bool connect(std::uint32_t address, std::uint16_t port);
    // The same, waiting at most timeoutTicks (0 or less: as long as the system
    // tries) and ended at once by the cancel event (TcpSocket::connect). When
    // the wait ended before the system gave up, the stream closes that socket
    // and takes a fresh one, so that it stays NotConnected and may try again.
    bool connect(std::uint32_t address, std::uint16_t port, std::int64_t timeoutTicks,
                 platform::WSAEVENT cancel);
    ReceiveResult receive(std::vector<std::uint8_t>& buffer, int maxBytes);
    bool send(const std::vector<std::uint8_t>& bytes);
    void shutdown(int direction);
    void shutdownSend();
    bool isConnected() const;
    std::uint32_t peerAddress() const;
    std::uint16_t peerPort() const;

    State state() const { return state_.load(); }
    platform::SOCKET handle() const { return socket_.handle(); }
    int lastError() const { return socket_.lastError(); }

private:
    TcpSocket socket_;
    std::atomic<State> state_{State::NotConnected};
};

}  // namespace common
