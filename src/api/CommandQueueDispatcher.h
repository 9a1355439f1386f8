// The command side of one connection: opens the framed command connection
// inside a message channel, sorts the server's messages into the single reply
// slot (codes up to 11) and the notification queue (codes 12 and up), and
// sends requests, blocking the sender until the reply or the end of the
// connection.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/OwnerTrackingMutex.h"
#include "common/ThreadSafety.h"
#include "protocol/RequestMessage.h"
#include "protocol/ServerMessage.h"

namespace common {
class FramedConnection;
class MessageChannel;
}

namespace svapi {

class CommandQueueDispatcher {
public:
    // The most notifications from the server held while nobody takes them.
    // Beyond it the newest is dropped, unless it ends a procedure or hides the
    // target: then the newest queued one that does neither makes room for it
    // (a procedure's caller waits for its end; the target would stay up).
    // A queue full of such messages is a server that breaks the protocol:
    // the connection counts as lost, as it does for a code above the replies
    // that is no notification the session knows.
    static constexpr std::size_t kMaxQueuedNotifications = 16;

    // Blocks for the connection attempt (0.5 s at most).
    CommandQueueDispatcher(std::uint32_t address, std::uint16_t port);
    // Not connected yet: connect makes the attempt, so that the dispatcher can
    // be handed to whoever may stop it before the attempt begins.
    CommandQueueDispatcher();
    ~CommandQueueDispatcher();
    CommandQueueDispatcher(const CommandQueueDispatcher&) = delete;
    CommandQueueDispatcher& operator=(const CommandQueueDispatcher&) = delete;

    // The connection attempt (0.5 s at most), once per dispatcher. A stop from
    // another thread ends it at once; false then, and when it failed.
    bool connect(std::uint32_t address, std::uint16_t port);
    bool isConnected();
    // The reply, or nothing when the send failed or the connection ended first.
    std::optional<common::ServerMessage> sendRequest(const common::RequestMessage& request);
    // A notification, or nothing once closed and drained.
    std::optional<common::ServerMessage> nextNotification();
    // Ends every wait and a connect in progress; callable from any thread but
    // the pump, by two at once.
    void stop();
    // The server broke the protocol: close as if the connection had been
    // lost, queueing the connection-lost notification once.
    void treatAsLost();

    void onMessage(std::vector<std::uint8_t>& payload);
    void onDisconnected();

private:
    // Closes and queues the connection-lost notification once.
    void closeAsLost() SV_REQUIRES(lock_);
    // With the queue full: makes room for a message that must not be lost
    // by dropping the newest queued one that may; false when nothing was
    // dropped.
    bool makeRoomFor(const common::ServerMessage& message) SV_REQUIRES(lock_);

    common::OwnerTrackingMutex lock_;
    bool closed_ SV_GUARDED_BY(lock_) = false;
    std::deque<common::ServerMessage> notifications_ SV_GUARDED_BY(lock_);
    common::ConditionVariable notificationSignal_;
    std::optional<common::ServerMessage> reply_ SV_GUARDED_BY(lock_);
    common::ConditionVariable replySignal_;
    // Set once by connect; stop reads it from any thread.
    std::unique_ptr<common::MessageChannel> channel_ SV_GUARDED_BY(lock_);
    // The connection while connect makes it, for stop to cancel.
    common::FramedConnection* attempt_ SV_GUARDED_BY(lock_) = nullptr;
    bool attempted_ SV_GUARDED_BY(lock_) = false;
};

}  // namespace svapi
