// A thin object over one IPv4 stream socket. Every operation is one or two
// socket calls; the object records the Winsock code of the last operation so
// that its owner can classify a failure afterwards. No lock, no thread, no
// retries.
//
// The last-error rule: an operation that reaches the socket calls ends by
// recording its outcome: 0 after a success, the calling thread's last socket
// error after a failure. An operation that gives up before any socket call
// records the failure the same way (the thread's last error, whatever it is).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/SocketEvents.h"
#include "platform/Sockets.h"
#include "transport/ServerEndpoint.h"

namespace common {

// Directions of shutdown, passed as int.
enum ShutdownDirection : int { Receive = 0, Send = 1, Both = 2 };

// True exactly for the codes that mean the connection is gone: 10050, 10052,
// 10053, 10054, 10060 and 10064.
bool isConnectionLostError(int code);

// Whether a TCP connection to the endpoint opens within the time (ms).
bool probeConnect(std::uint32_t address, std::uint16_t port, int milliseconds);

// An event wait in whole milliseconds that is never shorter than the ticks
// asked for (and never the untimed wait).
std::uint32_t eventWaitMilliseconds(std::int64_t ticks);

class TcpSocket {
public:
    enum Option : int { ReuseAddress = 0, NonBlocking = 1 };
    enum EventSelection : int { Read = 0, Write = 1, All = 2 };
    enum class Event : int { Readable = 0, Writable = 1, Closed = 2, Error = 3 };

    // The largest piece handed to one socket send.
    static constexpr int kSendChunk = 0x100000;

    struct Impl {
        platform::SOCKET socket = platform::INVALID_SOCKET;
        std::atomic<int> lastError{0};
        ServerEndpoint endpoint;
        platform::WSAEVENT networkEvent = nullptr;
        platform::WSAEVENT wakeEvent = nullptr;
        platform::WSAEVENT waitEvents[2] = {nullptr, nullptr};

        Impl() = default;
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;
        // Closes the events, never the socket.
        ~Impl();
    };

    TcpSocket();
    explicit TcpSocket(std::unique_ptr<Impl> impl);
    TcpSocket(TcpSocket&& other) noexcept = default;
    TcpSocket& operator=(TcpSocket&& other) noexcept = default;
    ~TcpSocket() = default;

    // Connecting side.
    bool create();
    bool connect(const ServerEndpoint& endpoint);
    // A connect that waits at most timeoutTicks (100-ns ticks; 0 or less: as
    // long as the system tries) and that another thread ends at once by setting
    // the cancel event (null: no cancel). The attempt runs non-blocking and the
    // socket is blocking again afterwards. A failure records the system's code
    // (WSAECONNREFUSED, ...), WSAETIMEDOUT when the time ran out first or
    // WSAEINTR when the cancel event was set; after these two the system may
    // still be trying on this socket, which is then only fit to be closed.
    bool connect(const ServerEndpoint& endpoint, std::int64_t timeoutTicks,
                 platform::WSAEVENT cancel);
    std::optional<int> send(const std::vector<std::uint8_t>& bytes);
    std::optional<int> receive(std::vector<std::uint8_t>& buffer, int maxBytes);
    std::optional<int> receive(std::uint8_t* buffer, int size);
    bool shutdown(int direction);
    bool close();  // the handle value stays stored: isValid stays true
    bool isValid() const;
    int lastError() const;
    platform::SOCKET handle() const;
    ServerEndpoint peer() const;

    // Sends without Nagle's delay (TCP_NODELAY); records nothing.
    bool setNoDelay();

    // Accepting side and event wait.
    bool bind(std::uint16_t port);
    bool listen();
    std::optional<TcpSocket> accept();
    bool setOption(int option, int value);
    bool selectEvents(int selection);
    std::optional<Event> waitForEvent();

    // Three forms of the wake that ends a waitForEvent on another thread:
    // this one records its outcome, the const one only reports it, and the
    // static one works on the impl and logs a failure.
    bool wake();
    bool wake() const;
    static void wake(Impl& impl);

private:
    bool record(bool ok);

    std::unique_ptr<Impl> impl_;
};

}  // namespace common
