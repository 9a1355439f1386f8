/*
 * Turns the socket's raw results into a state that only moves forward: NotConnected until a
 * connect succeeds or an accepted socket is taken over, then Connected, then ReceiveShut or
 * SendShut. When receive or send finds the connection lost, it shuts both directions itself before
 * it reports to the caller. A reader, a sender and a stop may work on different threads; they meet
 * in the atomic state, which shutdown alone moves on once the stream is connected.
 */
#include "transport/TcpStream.h"

#include "common/Assert.h"
#include "common/Log.h"
#include "common/ScrambledText.h"

namespace common {

namespace {

// 43 is the length of the text without its terminator. The StackText<43> uses repeat the number,
// so both change together with the text.
constexpr auto kWrongStateText = scrambleLiteral<43>("TcpStream: operation in the wrong state now");
constexpr auto kNoSocketText = scrambleLiteral<19>("TcpStream no socket");

#define SV_STREAM_LOG1(function, format, ...) \
    SV_LOG1_AT("TcpStream.cpp", function, format, ##__VA_ARGS__)

}  // namespace

TcpStream::TcpStream() {
    // A failed creation leaves an invalid socket, which the operations report.
    socket_.create();
}

TcpStream::TcpStream(TcpSocket&& accepted) : socket_(std::move(accepted)) {
    // accept left its outcome here, and a usable socket must carry 0.
    const int error = socket_.lastError();
    if (error != 0) {
        const int zero = 0;
        Assert::assertEqualLocal<int>(error, zero, "", 0, SV_TEXT("socket.lastError() 0").c_str(),
                                      SV_TEXT("0").c_str());
    }
    state_.store(State::Connected);
    // Each frame leaves in one send; without Nagle's delay it leaves at once.
    socket_.setNoDelay();
}

// Destroying a TcpSocket closes its events but not the socket, so this close is what gives the
// handle back.
TcpStream::~TcpStream() {
    if (socket_.isValid()) {
        shutdown(Both);
        socket_.close();
    }
}

bool TcpStream::connect(std::uint32_t address, std::uint16_t port) {
    if (state_.load() != State::NotConnected) {
        Assert::fail("", 0, StackText<43>(kWrongStateText).c_str());
    }
    if (!socket_.isValid()) {
        SV_STREAM_LOG1("connect", "no socket: %d", socket_.lastError());
        return false;
    }
    if (socket_.connect(ServerEndpoint{address, port})) {
        // Set before the state leaves NotConnected, the state in which send is a broken rule.
        socket_.setNoDelay();
        state_.store(State::Connected);
        return true;
    }
    SV_STREAM_LOG1("connect", "connect of %d failed: %d", socket_.handle(), socket_.lastError());
    return false;
}

bool TcpStream::connect(std::uint32_t address, std::uint16_t port, std::int64_t timeoutTicks,
                        platform::WSAEVENT cancel) {
    if (state_.load() != State::NotConnected) {
        Assert::fail("", 0, StackText<43>(kWrongStateText).c_str());
    }
    if (!socket_.isValid()) {
        SV_STREAM_LOG1("connect", "no socket: %d", socket_.lastError());
        return false;
    }
    if (socket_.connect(ServerEndpoint{address, port}, timeoutTicks, cancel)) {
        socket_.setNoDelay();
        state_.store(State::Connected);
        return true;
    }
    // Copied first: the move below replaces the object that holds the code, and lastError() then
    // tells how the new socket's creation went, not why this connect ended.
    const int error = socket_.lastError();
    SV_STREAM_LOG1("connect", "connect of %d failed: %d", socket_.handle(), error);
    if (error == platform::WSAETIMEDOUT || error == platform::WSAEINTR) {
        // The system may still be trying on that socket: a later attempt gets
        // a fresh one (a failed creation leaves an invalid socket, which the
        // next connect reports).
        socket_.close();
        TcpSocket fresh;
        fresh.create();
        socket_ = std::move(fresh);
    }
    return false;
}

// The buffer is sized to maxBytes for the call and then cut to what arrived: with maxBytes 4096
// and 10 bytes received it ends with size 10. A count of 0 is read as the peer's close and shuts
// only the receiving direction, so sending may go on. A lost connection, such as 10054, shuts both
// and is also Closed; other failures are Error and leave the state alone.
TcpStream::ReceiveResult TcpStream::receive(std::vector<std::uint8_t>& buffer, int maxBytes) {
    if (state_.load() == State::NotConnected) {
        Assert::fail("", 0, StackText<43>(kWrongStateText).c_str());
    }
    if (!socket_.isValid()) {
        Assert::fail("", 0, StackText<19>(kNoSocketText).c_str());
    }
    buffer.resize(static_cast<std::size_t>(maxBytes < 0 ? 0 : maxBytes));
    const std::optional<int> count = socket_.receive(buffer, maxBytes);
    if (count && *count > 0) {
        buffer.resize(static_cast<std::size_t>(*count));
        return ReceiveResult::Data;
    }
    if (count) {
        shutdown(Receive);
        buffer.clear();
        return ReceiveResult::Closed;
    }
    // Kept in a local because the shutdown below records its own outcome over it.
    const int error = socket_.lastError();
    SV_STREAM_LOG1("receive", "receive on %d failed: %d", socket_.handle(), error);
    buffer.clear();
    if (isConnectionLostError(error)) {
        shutdown(Both);
        return ReceiveResult::Closed;
    }
    return ReceiveResult::Error;
}

bool TcpStream::send(const std::vector<std::uint8_t>& bytes) {
    if (state_.load() == State::NotConnected) {
        Assert::fail("", 0, StackText<43>(kWrongStateText).c_str());
    }
    if (!socket_.isValid()) {
        Assert::fail("", 0, StackText<19>(kNoSocketText).c_str());
    }
    if (state_.load() == State::SendShut) {
        return false;
    }
    // This tests whether there is a result, not its value, so a count of 0 is a success as well.
    if (socket_.send(bytes)) {
        return true;
    }
    const int error = socket_.lastError();
    SV_STREAM_LOG1("send", "send on %d failed: %d", socket_.handle(), error);
    if (isConnectionLostError(error)) {
        shutdown(Both);
    }
    return false;
}

// SendShut wins over ReceiveShut, so it does not tell whether receiving is still open. Say a
// reader computes ReceiveShut from Connected while a sender stores SendShut: the exchange fails,
// current reloads as SendShut, and the next round keeps it. Calling this before a connect also
// leaves NotConnected, after which connect is a broken rule.
void TcpStream::shutdown(int direction) {
    if (!socket_.isValid()) {
        return;
    }
    // The reader, a sender and a stop may shut directions at once: the new
    // state is computed from the current one in one step, so a shut sending
    // direction is never undone.
    State current = state_.load();
    State next;
    do {
        next = (direction == Send || direction == Both || current == State::SendShut)
                   ? State::SendShut
                   : State::ReceiveShut;
    } while (!state_.compare_exchange_weak(current, next));
    if (!socket_.shutdown(direction)) {
        SV_STREAM_LOG1("shutdown", "shutdown of %d failed: %d", socket_.handle(), socket_.lastError());
    }
}

void TcpStream::shutdownSend() { shutdown(Send); }

// False as soon as one direction is shut, even though a stream in ReceiveShut can still send.
bool TcpStream::isConnected() const { return state_.load() == State::Connected; }

std::uint32_t TcpStream::peerAddress() const { return socket_.peer().address; }

std::uint16_t TcpStream::peerPort() const { return socket_.peer().port; }

}  // namespace common
