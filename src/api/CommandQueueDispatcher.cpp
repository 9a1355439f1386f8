#include "api/CommandQueueDispatcher.h"

#include <algorithm>
#include <iterator>

#include "common/Trace.h"
#include "common/Version.h"
#include "transport/FramedConnection.h"
#include "transport/MessageChannel.h"

namespace svapi {

namespace {
constexpr common::Ticks kConnectTimeout{5000000};  // 0.5 s

// The notifications a full queue must not lose: the end of a calibration or
// a validation, which the procedure's caller waits for without a time limit,
// and the hiding of the target, without which the full-screen target window
// would stay up after the procedure.
bool keptWhenFull(common::ServerMessageCode code) {
    switch (code) {
        case common::ServerMessageCode::TargetHidden:
        case common::ServerMessageCode::CalibrationSucceeded:
        case common::ServerMessageCode::CalibrationFailed:
        case common::ServerMessageCode::ValidationResult:
        case common::ServerMessageCode::ValidationFailed: return true;
        default: return false;
    }
}

// The notifications the session knows. A code above the replies that is none
// of them breaks the protocol; sorted as a notification it would wait in the
// queue for the notification thread, which waits for the request that waits
// for this very reply.
bool knownNotification(common::ServerMessageCode code) {
    const auto value = static_cast<std::int32_t>(code);
    return value >= static_cast<std::int32_t>(common::ServerMessageCode::DeviceConfigCleared) &&
           value <= static_cast<std::int32_t>(common::ServerMessageCode::GazeEventSecond);
}
}  // namespace

CommandQueueDispatcher::CommandQueueDispatcher() = default;

CommandQueueDispatcher::CommandQueueDispatcher(std::uint32_t address, std::uint16_t port) {
    connect(address, port);
}

bool CommandQueueDispatcher::connect(std::uint32_t address, std::uint16_t port) {
    auto connection = std::make_unique<common::FramedConnection>();
    {
        common::ScopedLock lock(lock_);
        if (attempted_ || closed_) {
            return false;  // one attempt per dispatcher, none after a stop
        }
        attempted_ = true;
        attempt_ = connection.get();
    }
    // Without lock_: stop takes it to cancel the attempt.
    bool connected = false;
    try {
        connected = connection->connect(address, port, kConnectTimeout.count());
    } catch (...) {
        // Memory or a thread the system refused: stop must not reach the
        // attempt once it is gone.
        {
            common::ScopedLock lock(lock_);
            attempt_ = nullptr;
            closed_ = true;
        }
        throw;
    }
    common::ScopedLock lock(lock_);
    attempt_ = nullptr;
    if (!connected || closed_) {
        closed_ = true;
        lock.unlock();
        // Stopping a connection that got as far as the handshake may wait its
        // grace period; stop and the pump need lock_ meanwhile.
        connection.reset();
        return false;
    }
    // The pump thread starts here; its first message waits for lock_.
    channel_ = std::make_unique<common::MessageChannel>(
        std::move(connection), [this](std::vector<std::uint8_t>& payload) { onMessage(payload); },
        [this] { onDisconnected(); });
    return true;
}

CommandQueueDispatcher::~CommandQueueDispatcher() {
    stop();
    channel_.reset();
}

// Without lock_: only connect writes channel_, and only its caller asks this.
bool CommandQueueDispatcher::isConnected() SV_NO_THREAD_SAFETY_ANALYSIS {
    return channel_ && channel_->isConnected();
}

void CommandQueueDispatcher::closeAsLost() {
    if (!closed_) {
        notifications_.emplace_back(common::ServerMessageCode::ConnectionLost);
    }
    closed_ = true;
    notificationSignal_.notify_one();
    replySignal_.notify_one();
}

void CommandQueueDispatcher::onMessage(std::vector<std::uint8_t>& payload) {
    common::ScopedLock lock(lock_);
    if (closed_) {
        return;
    }
    std::optional<common::ServerMessage> message =
        common::decodeServerMessage(payload, common::protocolVersion());
    if (!message) {
        // A frame that is no server message: the peer no longer speaks the
        // protocol, so the connection counts as lost and waiting callers end.
        SV_TRACE("onMessage", "malformed server message, %zu bytes", payload.size());
        closeAsLost();
        return;
    }
    if (common::isNotificationCode(*message)) {
        if (!knownNotification(message->code)) {
            SV_TRACE("onMessage", "unknown server message code %d",
                     static_cast<int>(message->code));
            closeAsLost();
            return;
        }
        if (notifications_.size() >= kMaxQueuedNotifications && !makeRoomFor(*message)) {
            if (keptWhenFull(message->code)) {
                // A queue full of ends and hidings: no server sends so many
                // while a procedure can end only once. Dropping this one
                // would leave its caller waiting; the connection is lost.
                SV_TRACE("onMessage", "notification queue full of procedure ends");
                closeAsLost();
            }
            return;
        }
        notifications_.push_back(std::move(*message));
        notificationSignal_.notify_one();
    } else {
        reply_ = std::move(*message);
        replySignal_.notify_one();
    }
}

bool CommandQueueDispatcher::makeRoomFor(const common::ServerMessage& message) {
    if (!keptWhenFull(message.code)) {
        return false;
    }
    const auto dropped = std::find_if(
        notifications_.rbegin(), notifications_.rend(),
        [](const common::ServerMessage& queued) { return !keptWhenFull(queued.code); });
    if (dropped == notifications_.rend()) {
        return false;
    }
    notifications_.erase(std::next(dropped).base());
    return true;
}

void CommandQueueDispatcher::treatAsLost() {
    common::ScopedLock lock(lock_);
    closeAsLost();
}

void CommandQueueDispatcher::onDisconnected() {
    common::ScopedLock lock(lock_);
    SV_TRACE("onDisconnected", "command connection ended");
    closeAsLost();
}

std::optional<common::ServerMessage> CommandQueueDispatcher::nextNotification() {
    common::ScopedLock lock(lock_);
    while (notifications_.empty()) {
        if (closed_) {
            return std::nullopt;
        }
        common::wait(notificationSignal_, lock);
    }
    common::ServerMessage message = std::move(notifications_.front());
    notifications_.pop_front();
    return message;
}

std::optional<common::ServerMessage> CommandQueueDispatcher::sendRequest(
    const common::RequestMessage& request) {
    SV_TRACE("sendRequest", "request kind %d", static_cast<int>(request.kind));
    const std::vector<std::uint8_t> payload = common::encodeRequest(request);
    common::ScopedLock lock(lock_);
    // A reply that nobody asked for is stale by now: a request starts with an
    // empty reply slot.
    reply_.reset();
    // The socket is written without lock_, so that the pump's next message
    // and a stop never wait behind a send; a reply that comes before the wait
    // below begins stays in the slot. Only connect, before any request,
    // writes channel_.
    common::MessageChannel* const channel = channel_.get();
    lock.unlock();
    const bool sent = channel != nullptr && channel->send(payload);
    lock.lock();
    if (sent) {
        while (!closed_ && !reply_) {
            common::wait(replySignal_, lock);
        }
    }
    std::optional<common::ServerMessage> result;
    if (reply_) {
        result = std::move(reply_);
        reply_.reset();
    }
    SV_TRACE("sendRequest", "reply code %d",
                        result ? static_cast<int>(result->code) : -1);
    return result;
}

void CommandQueueDispatcher::stop() {
    common::MessageChannel* channel = nullptr;
    {
        common::ScopedLock lock(lock_);
        SV_TRACE("stop", "stopping the command dispatcher");
        closed_ = true;
        notificationSignal_.notify_one();
        replySignal_.notify_one();
        // A connect in progress on another thread ends at once; the attempt
        // cannot be freed while lock_ is held here.
        if (attempt_ != nullptr) {
            attempt_->cancelConnect();
        }
        channel = channel_.get();
    }
    // The channel lives as long as the dispatcher.
    if (channel != nullptr) {
        channel->stop();
    }
}

}  // namespace svapi
