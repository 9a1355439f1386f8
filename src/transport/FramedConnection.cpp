/*
 * Carries length-prefixed frames over a TCP stream once a short handshake is done. The accepting
 * side sends a hello, the client answers with the same packet, and the acceptor's second copy
 * confirms it. A reader thread appends what arrives to buffer_, moves the state on and wakes
 * waiters, while receive cuts frames out of the same buffer under lock_. connect holds
 * connectLock_ throughout, so that stop, which ends and joins the reader, does not touch the
 * stream while an attempt is using it.
 */
#include "transport/FramedConnection.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/Assert.h"
#include "common/Globals.h"
#include "common/Log.h"
#include "common/ScrambledText.h"
#include "common/Version.h"
#include "common/WorkerThread.h"
#include "platform/Threads.h"
#include "protocol/BinaryPrimitives.h"
#include "protocol/TupleCodec.h"

namespace common {

namespace {

// The template number is the text's length without its terminator, 20 here, and the StackText that
// reads the text back names the same number.
constexpr auto kAcceptorConnectText = scrambleLiteral<20>("connect on acceptor.");
constexpr auto kFrameTooLargeText = scrambleLiteral<94>(
    "FramedConnection::send: the payload does not fit a frame (4,294,967,295 bytes or more refused)");
constexpr auto kReaderName = scrambleLiteral<15>("SVApi TCP read ");

// The ## before __VA_ARGS__ drops the comma when a message has no arguments, as in readerLoop.
#define SV_FRAMED_LOG1(function, format, ...) \
    SV_LOG1_AT("FramedConnection.cpp", function, format, ##__VA_ARGS__)

constexpr std::uint8_t kLongPrefix = 0xFF;
constexpr std::uint32_t kBrokenLength = 0xFFFFFFFFu;

// A deque does not keep its bytes in one contiguous block, so they are gathered in a local array
// before being read as one value.
template <typename T>
T readFromBuffer(const std::deque<std::uint8_t>& buffer, std::size_t offset) {
    std::uint8_t bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = buffer[offset + i];
    }
    // The caller has checked that the bytes are there.
    return *tryReadRaw<T>(bytes, bytes + sizeof(T));
}

}  // namespace

std::vector<std::uint8_t> encodeHandshakePacket(std::uint8_t magic0, std::uint8_t magic1,
                                                std::int32_t version, std::int32_t valueBytes,
                                                std::uint16_t value) {
    return encodeTuple(magic0, magic1, version, valueBytes, value);
}

std::vector<std::uint8_t> makeHello() {
    return encodeHandshakePacket(static_cast<std::uint8_t>(handshakeMagic[0]),
                                 static_cast<std::uint8_t>(handshakeMagic[1]), kHelloVersion, 2, 0);
}

// An absent result means that more bytes are needed, and the buffer is then untouched. A result
// that is not valid means the peer is refused. A good packet is removed from the front, and bytes
// behind it stay for the next step.
std::optional<HandshakeResult> parseHandshake(std::deque<std::uint8_t>& buffer) {
    if (buffer.size() < kHandshakeHeaderSize) {
        return std::nullopt;
    }
    std::uint8_t head[kHandshakeHeaderSize];
    for (std::size_t i = 0; i < kHandshakeHeaderSize; ++i) {
        head[i] = buffer[i];
    }
    // This decoder is fatal on a short range, which the size check above rules out.
    const auto [magic0, magic1, version, valueBytes] = decodeHandshakeHeader(head, head + sizeof(head));
    if (magic0 != static_cast<std::uint8_t>(handshakeMagic[0]) ||
        magic1 != static_cast<std::uint8_t>(handshakeMagic[1]) || valueBytes % 2 != 0 ||
        valueBytes < 0) {
        SV_FRAMED_LOG1("parseHandshake", "bad handshake header: %u %u %d", magic0, magic1, valueBytes);
        return HandshakeResult{};
    }
    // Only a higher version is refused here; an equal or lower one passes.
    if (version > protocolVersion()) {
        SV_FRAMED_LOG1("parseHandshake", "handshake version above %d: %d (we send %d)",
                       protocolVersion(), version, kHelloVersion);
        return HandshakeResult{};
    }
    // Checked before waiting for the values, so that a huge announced size is refused at once
    // instead of letting the buffer grow towards it.
    if (valueBytes > kMaxHandshakeValueBytes) {
        SV_FRAMED_LOG1("parseHandshake", "handshake announces %d value bytes", valueBytes);
        return HandshakeResult{};
    }
    const std::size_t packetSize = kHandshakeHeaderSize + static_cast<std::size_t>(valueBytes);
    if (buffer.size() < packetSize) {
        SV_FRAMED_LOG1("parseHandshake", "handshake incomplete: %zu of %zu bytes", buffer.size(),
                       packetSize);
        return std::nullopt;
    }
    buffer.erase(buffer.begin(), buffer.begin() + kHandshakeHeaderSize);
    HandshakeResult result;
    for (std::int32_t i = 0; i < valueBytes / 2; ++i) {
        result.values.push_back(readFromBuffer<std::uint16_t>(buffer, 0));
        buffer.erase(buffer.begin(), buffer.begin() + 2);
    }
    // Exactly one value, and that value 0, is accepted, which is what makeHello sends. An
    // announced size of 0 gives an empty list and is refused as well.
    if (result.values.size() == 1 && result.values[0] == 0) {
        result.valid = true;
    } else {
        result.values.clear();
    }
    return result;
}

// A payload of 254 bytes gets the single byte 254. One of 255 bytes gets 0xFF and a 32-bit length,
// 5 bytes in all, because 0xFF marks the long form. The size must fit 32 bits, which send ensures.
std::vector<std::uint8_t> encodeFramePrefix(std::uint64_t payloadSize) {
    if (payloadSize < kLongPrefix) {
        return encodeTuple(static_cast<std::uint8_t>(payloadSize));
    }
    return encodeTuple(kLongPrefix, static_cast<std::uint32_t>(payloadSize));
}

// Looks at the frame starting at offset without changing the buffer. total is set only once the
// whole prefix is there and its length is accepted, so callers use it only after Complete.
FrameCheck checkFrameAt(const std::deque<std::uint8_t>& buffer, std::size_t offset,
                        std::uint64_t* total) {
    if (offset >= buffer.size()) {
        return FrameCheck::Incomplete;
    }
    const std::size_t available = buffer.size() - offset;
    std::uint64_t headerLength = 1;
    std::uint64_t payloadLength = buffer[offset];
    if (payloadLength == kLongPrefix) {
        if (available < 5) {
            return FrameCheck::Incomplete;
        }
        const auto length = readFromBuffer<std::uint32_t>(buffer, offset + 1);
        // A bad length is reported as soon as the 5 prefix bytes are there, without waiting for
        // the payload. The long form is also accepted for lengths below 255.
        if (length == kBrokenLength || length > kMaxFrameLength) {
            return FrameCheck::Broken;
        }
        headerLength = 5;
        payloadLength = length;
    }
    *total = headerLength + payloadLength;
    return available < *total ? FrameCheck::Incomplete : FrameCheck::Complete;
}

// Steps over complete frames and leaves offset at the first one that is not, so the next call goes
// on from there. With the bytes 2, a, b, 3, c the first frame takes 3 bytes; the second needs 4
// but has 2, so offset stays at 3 and the result is false. A frame with no payload still takes 1
// byte, so the loop moves forward.
bool bufferedFrameBroken(const std::deque<std::uint8_t>& buffer, std::size_t* offset) {
    for (;;) {
        std::uint64_t total = 0;
        switch (checkFrameAt(buffer, *offset, &total)) {
            case FrameCheck::Complete:
                *offset += static_cast<std::size_t>(total);
                break;
            case FrameCheck::Incomplete:
                return false;
            case FrameCheck::Broken:
                return true;
        }
    }
}

std::optional<std::vector<std::uint8_t>> extractFrame(std::deque<std::uint8_t>& buffer) {
    std::uint64_t total = 0;
    if (checkFrameAt(buffer, 0, &total) != FrameCheck::Complete) {
        return std::nullopt;
    }
    // Must match the header length checkFrameAt counted into total: 5 behind a 0xFF byte,
    // otherwise 1.
    const std::size_t headerLength = buffer[0] == kLongPrefix ? 5 : 1;
    std::vector<std::uint8_t> payload(buffer.begin() + static_cast<std::ptrdiff_t>(headerLength),
                                      buffer.begin() + static_cast<std::ptrdiff_t>(total));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(total));
    return payload;
}

FramedConnection::FramedConnection()
    : stream_(std::make_unique<TcpStream>()), isClient_(true), state_(State::Idle) {
    // Made last, once no member can fail any more: a constructor that fails
    // runs no destructor body, which is what closes the event.
    cancel_ = platform::WSACreateEvent();
}

// An accepted stream is already connected, so the reader starts right here and waits for the
// client's hello. No cancel event is created on this side.
FramedConnection::FramedConnection(std::unique_ptr<TcpStream>&& stream)
    : stream_(std::move(stream)), isClient_(false), state_(State::AwaitHello) {
    startReader();
    stream_->send(makeHello());
}

// stop still sets the cancel event, so the event is closed only afterwards.
FramedConnection::~FramedConnection() {
    stop();
    if (cancel_ != nullptr) {
        platform::WSACloseEvent(cancel_);
    }
}

void FramedConnection::startReader() {
    reader_ = std::thread([this] {
        registerThreadName(platform::currentThreadId(), StackText<15>(kReaderName).str());
        readerLoop();
    });
}

void FramedConnection::notifyBoth() {
    stateCv_.notify_all();
    dataCv_.notify_all();
}

// Called by the reader with lock_ held. The state changes before the waiters are woken, so that
// they find Closed when they look.
void FramedConnection::readerSideClose() {
    stream_->shutdownSend();
    state_.store(State::Closed);
    notifyBoth();
}

// Returns whether the reader should go on; an incomplete packet counts as yes. On the acceptor the
// packet sent here is the confirmation that the client's confirmStep waits for, so the acceptor is
// Established at once while the client still has one packet to read.
bool FramedConnection::helloStep() {
    const std::optional<HandshakeResult> hello = parseHandshake(buffer_);
    if (!hello) {
        return true;
    }
    if (hello->valid && stream_->send(makeHello())) {
        state_.store(isClient_ ? State::AwaitConfirm : State::Established);
        stateCv_.notify_all();
        return true;
    }
    readerSideClose();
    return false;
}

bool FramedConnection::confirmStep() {
    const std::optional<HandshakeResult> confirm = parseHandshake(buffer_);
    if (!confirm) {
        return true;
    }
    if (confirm->valid) {
        state_.store(State::Established);
        stateCv_.notify_all();
        return true;
    }
    readerSideClose();
    return false;
}

void FramedConnection::readerLoop() {
    std::vector<std::uint8_t> chunk(1024);
    for (;;) {
        if (stopped_.load()) {
            ScopedLock lock(lock_);
            notifyBoth();
            break;
        }
        // Blocks without lock_, so that receive, connect and stop can take the lock while no data
        // comes.
        const TcpStream::ReceiveResult result = stream_->receive(chunk, 1024);
        ScopedLock lock(lock_);
        if (result != TcpStream::ReceiveResult::Data) {
            readerSideClose();
            break;
        }
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
        bool goOn = true;
        switch (state_.load()) {
            case State::Idle:
            case State::AwaitHello: goOn = helloStep(); break;
            case State::AwaitConfirm: goOn = confirmStep(); break;
            case State::Established: break;
            case State::Closed:
                notifyBoth();
                goOn = false;
                break;
        }
        // The state is read again because the step above may just have reached Established, and
        // the same chunk may hold frames behind the handshake packet.
        if (goOn && state_.load() == State::Established) {
            if (bufferedFrameBroken(buffer_, &checkedBytes_)) {
                SV_FRAMED_LOG1("readerLoop", "frame length out of bounds; ending the connection");
                readerSideClose();
                goOn = false;
            } else {
                dataCv_.notify_all();
            }
        }
        if (!goOn) {
            break;
        }
    }
    // Leaving the loop has released the lock taken inside it, so it can be taken again here. stop
    // waits for readerDone_ with a time limit, which a plain join does not offer.
    ScopedLock lock(lock_);
    readerDone_ = true;
    stateCv_.notify_all();
}

// Waits 10 ms or the time left, whichever is shorter: with 25 ms left it waits 10, with 4 ms left
// it waits 4. Setting the cancel event ends the wait early.
void FramedConnection::pauseBeforeRetry(std::int64_t ticksLeft) {
    const std::int64_t ticks = std::min<std::int64_t>(ticksLeft, 10 * kTicksPerMillisecond);
    if (ticks <= 0) {
        return;
    }
    if (cancel_ == nullptr) {
        std::this_thread::sleep_for(Ticks{ticks});
        return;
    }
    platform::WSAWaitForMultipleEvents(1, &cancel_, false, eventWaitMilliseconds(ticks), false);
}

bool FramedConnection::connect(std::uint32_t address, std::uint16_t port, std::int64_t timeout) {
    // The TCP stage runs without lock_, so that a stop or cancelConnect from
    // another thread is not held up by it; connectLock_ keeps stop away from
    // the stream until this call is done with it.
    std::lock_guard<std::mutex> attempt(connectLock_);
    // A failed TCP stage leaves the state Idle, so connect may be called again; once the handshake
    // has begun it may not.
    if (state_.load() != State::Idle || connectEnded()) {
        return false;
    }
    if (!isClient_) {
        Assert::fail("", 0, StackText<20>(kAcceptorConnectText).c_str());
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto left = [&start, timeout] {
        return timeout - std::chrono::duration_cast<Ticks>(Clock::now() - start).count();
    };
    // Every attempt waits at most the time left, and the cancel event ends it.
    bool connected = stream_->connect(address, port, timeout > 0 ? timeout : 0, cancel_);
    while (!connected && timeout > 0 && !connectEnded() && left() > 0) {
        pauseBeforeRetry(left());
        // The pause may have used up the time or been cut short by a cancel, so both are checked
        // before another attempt.
        if (connectEnded() || left() <= 0) {
            break;
        }
        connected = stream_->connect(address, port, left(), cancel_);
    }
    if (!connected) {
        return false;
    }
    ScopedLock lock(lock_);
    if (connectEnded()) {
        // Connected, but stopped meanwhile: the owner's stop ends the stream.
        return false;
    }
    // The state is set and the reader started under lock_. The reader cannot handle its first
    // chunk until the wait below releases the lock, so no change of state is missed.
    state_.store(State::AwaitHello);
    // The handshake gets the full timeout again: with 50,000,000 ticks (5 s) the two stages
    // together may take about 10 s. A timeout of 0 or below waits for the handshake without a
    // limit.
    const auto handshakeStart = Clock::now();
    startReader();
    // The move from AwaitHello to AwaitConfirm also wakes this wait, so the state is checked again
    // after each wake.
    while (!connectEnded() &&
           (state_.load() == State::AwaitHello || state_.load() == State::AwaitConfirm)) {
        if (timeout > 0) {
            const std::int64_t waitLeft =
                timeout - std::chrono::duration_cast<Ticks>(Clock::now() - handshakeStart).count();
            if (waitLeft <= 0) {
                break;
            }
            waitFor(stateCv_, lock, Ticks{waitLeft});
        } else {
            wait(stateCv_, lock);
        }
    }
    return state_.load() == State::Established;
}

void FramedConnection::cancelConnect() {
    cancelled_.store(true);
    if (cancel_ != nullptr) {
        platform::WSASetEvent(cancel_);
    }
    // Taking the lock before notifying closes the gap between a waiter's check and its sleep: it
    // either sees the flag or is already waiting when the notice comes.
    ScopedLock lock(lock_);
    stateCv_.notify_all();
}

std::optional<std::vector<std::uint8_t>> FramedConnection::receive(std::int64_t timeout) {
    ScopedLock lock(lock_);
    // Removing a frame shifts the buffer's front, so the reader's check position moves back with
    // it. With 30 bytes checked and a 10-byte frame taken, checkedBytes_ becomes 20.
    const auto take = [this]() SV_REQUIRES(lock_) {
        const std::size_t before = buffer_.size();
        std::optional<std::vector<std::uint8_t>> frame = extractFrame(buffer_);
        const std::size_t consumed = before - buffer_.size();
        checkedBytes_ = checkedBytes_ > consumed ? checkedBytes_ - consumed : 0;
        return frame;
    };
    std::optional<std::vector<std::uint8_t>> frame = take();
    // Frames that arrived before the connection ended are still handed out; the wait is skipped
    // once the stream is no longer connected.
    if (frame || !stream_->isConnected()) {
        return frame;
    }
    if (timeout == kNoLimit) {
        wait(dataCv_, lock);
    } else {
        waitFor(dataCv_, lock, Ticks{timeout});
    }
    // There is one wait and no loop, so a wake without a complete frame gives an absent result,
    // just as a time-out does.
    return take();
}

bool FramedConnection::send(const std::vector<std::uint8_t>& payload) {
    if (stopped_.load() || state_.load() != State::Established) {
        return false;
    }
    // A length of 0xFFFFFFFF is one that checkFrameAt treats as broken, and larger ones do not fit
    // the 32-bit field.
    if (payload.size() >= kBrokenLength) {
        Assert::fail("", 0, StackText<94>(kFrameTooLargeText).c_str());
    }
    // Prefix and payload go out in one stream call: 3 payload bytes make a 4-byte frame, 255 make
    // 260.
    std::vector<std::uint8_t> frame = encodeFramePrefix(payload.size());
    frame.reserve(frame.size() + payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return stream_->send(frame);
}

void FramedConnection::stop() {
    // The first call does the work; a later one returns at once, even while the first is still
    // waiting for the reader.
    if (stopped_.exchange(true)) {
        return;
    }
    // A connect in progress on another thread ends at once (its TCP wait on
    // the cancel event, its handshake wait on stateCv_); the stream and the
    // reader are touched only once it has returned.
    if (cancel_ != nullptr) {
        platform::WSASetEvent(cancel_);
    }
    {
        ScopedLock lock(lock_);
        stateCv_.notify_all();
    }
    { std::lock_guard<std::mutex> attempt(connectLock_); }
    // The peer sees the end of our data and closes its side, which ends the
    // reader's blocking receive.
    stream_->shutdownSend();
    {
        ScopedLock lock(lock_);
        notifyBoth();
    }
    // A client that never got past the TCP stage has no reader to wait for.
    if (!reader_.joinable()) {
        return;
    }
    // A thread cannot join itself, so a stop called on the reader thread throws instead of
    // hanging.
    if (reader_.get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    // A peer that never closes its side would keep the reader blocked: after
    // the grace period the receiving direction is shut, which ends the receive
    // (and, should even that not do, both directions after another period).
    const auto readerEnded = [this](std::int64_t ticks) {
        ScopedLock lock(lock_);
        const auto deadline = std::chrono::steady_clock::now() + Ticks{ticks};
        while (!readerDone_) {
            const auto left = std::chrono::duration_cast<Ticks>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            waitFor(stateCv_, lock, left);
        }
        return readerDone_;
    };
    // A peer that has not completed the handshake is owed no orderly end: a
    // connect ended during its handshake ends without the grace period (a
    // closed connection's reader is ending by itself).
    const State reached = state_.load();
    const std::int64_t grace =
        reached == State::Established || reached == State::Closed ? kStopGraceTicks : 0;
    // With a grace of 0 this only asks whether the reader has already finished; if not, the
    // receiving direction is shut straight away.
    if (!readerEnded(grace)) {
        SV_FRAMED_LOG1("stop", "peer did not close within the grace period");
        stream_->shutdown(Receive);
        if (!readerEnded(kStopGraceTicks)) {
            stream_->shutdown(Both);
        }
    }
    reader_.join();
    reader_ = std::thread();
}

// The state is asked as well because a refused handshake or a broken frame sets Closed after
// shutting only the sending direction of the stream.
bool FramedConnection::isAlive() const {
    return state_.load() != State::Closed && stream_->isConnected();
}

std::uint32_t FramedConnection::peerAddress() const { return stream_->peerAddress(); }

std::uint16_t FramedConnection::peerPort() const { return stream_->peerPort(); }

}  // namespace common
