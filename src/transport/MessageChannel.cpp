#include "transport/MessageChannel.h"

#include <system_error>

#include "common/Assert.h"
#include "common/ScrambledText.h"
#include "common/WorkerThread.h"
#include "platform/Threads.h"

namespace common {

namespace {
constexpr auto kMissingHandlerText = scrambleLiteral<34>("MessageChannel: handler is missing");
constexpr auto kPumpName = scrambleLiteral<15>("SVApi msg pump ");
}  // namespace

MessageChannel::MessageChannel(std::unique_ptr<FramedConnection>&& connection,
                               MessageHandler onMessage, ClosedHandler onClosed)
    : onMessage_(std::move(onMessage)),
      onClosed_(std::move(onClosed)),
      connection_(std::move(connection)) {
    if (!onMessage_ || !onClosed_ || !connection_) {
        Assert::fail("", 0, StackText<34>(kMissingHandlerText).c_str());
    }
    pumpThread_ = std::thread([this] {
        registerThreadName(platform::currentThreadId(), StackText<15>(kPumpName).str());
        pump();
    });
}

MessageChannel::~MessageChannel() { stop(); }

bool MessageChannel::send(const std::vector<std::uint8_t>& payload) {
    return connection_->send(payload);
}

bool MessageChannel::isConnected() const { return connection_->isAlive(); }

void MessageChannel::pump() {
    while (!stopped_.load() && connection_->isAlive()) {
        std::optional<std::vector<std::uint8_t>> frame = connection_->receive(FramedConnection::kNoLimit);
        if (stopped_.load()) {
            return;  // a frame of this pass is dropped
        }
        if (frame) {
            onMessage_(*frame);
        } else if (!connection_->isAlive()) {
            break;
        }
    }
    // Set before the call, in one step with the test: a stop that came first
    // keeps the closed handler from running, and it never runs twice.
    if (!stopped_.exchange(true)) {
        onClosed_();
    }
}

void MessageChannel::stop() {
    MutexLock guard(stopLock_);
    stopped_.store(true);
    connection_->stop();
    if (pumpThread_.joinable()) {
        // Joining oneself can only fail: say so before trying.
        if (pumpThread_.get_id() == std::this_thread::get_id()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        pumpThread_.join();
        pumpThread_ = std::thread();
    }
}

}  // namespace common
