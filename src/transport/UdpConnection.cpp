/*
 * Runs one receive thread around a UDP socket and calls the handler on that thread for each
 * datagram. The thread sleeps until a bind succeeds, then blocks in the socket's receive. To end
 * it, stop sets the flag, wakes a sleeping loop, closes the socket to end a blocked receive, and
 * joins.
 */
#include "transport/UdpConnection.h"

#include <system_error>

#include "common/Assert.h"
#include "common/ScrambledText.h"
#include "common/WorkerThread.h"
#include "platform/Threads.h"

namespace common {

namespace {
constexpr auto kThreadName = scrambleLiteral<15>("SVApi UDP recv ");
constexpr auto kOpenAfterStopText = scrambleLiteral<15>("UDP open: stop ");
}  // namespace

UdpConnection::UdpConnection(Handler handler) : handler_(std::move(handler)) {
    // Started in the body, not in the initializer list: the loop uses stopped_, bindLock_ and
    // bindChanged_ at once, and they are declared after receiveThread_.
    receiveThread_ = std::thread([this] {
        registerThreadName(platform::currentThreadId(), StackText<15>(kThreadName).str());
        receiveLoop();
    });
}

UdpConnection::~UdpConnection() { stop(); }

bool UdpConnection::open(bool broadcast) {
    if (stopped_.load()) {
        Assert::fail("", 0, StackText<15>(kOpenAfterStopText).c_str());
    }
    return socket_.open(broadcast);
}

bool UdpConnection::bind(std::uint32_t address, std::uint16_t port) {
    const bool bound = socket_.bind(address, port);
    // The socket is already bound here, so the loop either sees that in its check under this lock
    // or is waiting and gets the notification.
    ScopedLock lock(bindLock_);
    bindChanged_.notify_all();
    return bound;
}

bool UdpConnection::send(std::uint32_t address, std::uint16_t port,
                         const std::vector<std::uint8_t>& payload) {
    return socket_.send(address, port, payload);
}

std::uint16_t UdpConnection::port() const { return socket_.port(); }

void UdpConnection::stop() {
    // Set before the close, so that the empty receive it causes ends the loop.
    stopped_.exchange(true);
    {
        ScopedLock lock(bindLock_);
        bindChanged_.notify_all();
    }
    socket_.close();
    if (receiveThread_.joinable()) {
        // Joining oneself can only fail: say so before trying.
        if (receiveThread_.get_id() == std::this_thread::get_id()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        receiveThread_.join();
        receiveThread_ = std::thread();
    }
}

void UdpConnection::receiveLoop() {
    while (!stopped_.load()) {
        std::optional<ClientData> datagram = socket_.receive();
        if (stopped_.load()) {
            return;
        }
        if (datagram) {
            handler_(*datagram);
            continue;
        }
        if (!socket_.isBound()) {
            ScopedLock lock(bindLock_);
            while (!stopped_.load() && !socket_.isBound()) {
                wait(bindChanged_, lock);
            }
        }
    }
}

}  // namespace common
