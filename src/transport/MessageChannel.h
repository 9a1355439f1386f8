// Turns an established FramedConnection into a push interface: a pump thread
// of its own hands every frame to the message handler and calls the closed
// handler once when the connection ends. Sending stays a direct call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/Mutex.h"
#include "common/ThreadSafety.h"
#include "transport/FramedConnection.h"

namespace common {

class MessageChannel {
public:
    using MessageHandler = std::function<void(std::vector<std::uint8_t>&)>;
    using ClosedHandler = std::function<void()>;

    // Both handlers must be set. Starts the pump thread.
    MessageChannel(std::unique_ptr<FramedConnection>&& connection, MessageHandler onMessage,
                   ClosedHandler onClosed);
    virtual ~MessageChannel();
    MessageChannel(const MessageChannel&) = delete;
    MessageChannel& operator=(const MessageChannel&) = delete;

    bool send(const std::vector<std::uint8_t>& payload);
    bool isConnected() const;
    // Stops the connection and joins the pump; two threads may call it at
    // once. Never from inside a handler.
    void stop();

private:
    void pump();

    MessageHandler onMessage_;
    ClosedHandler onClosed_;
    std::unique_ptr<FramedConnection> connection_;
    std::thread pumpThread_ SV_GUARDED_BY(stopLock_);
    std::atomic<bool> stopped_{false};
    // Serialises stop: one caller joins the pump, a second one waits for it.
    Mutex stopLock_;
};

}  // namespace common
