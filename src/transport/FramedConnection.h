// The command protocol's transport: one TCP connection on which both sides
// first exchange a three-packet handshake and then send whole messages as
// length-prefixed frames. A reader thread owned by the connection receives
// everything the peer sends into a byte buffer, runs the handshake steps and
// wakes whoever waits for frames.
//
// Handshake packet (not framed; little-endian):
//   0  1  magic0      first byte of handshakeMagic
//   1  1  magic1      second byte of handshakeMagic
//   2  4  version     signed; 12 in every packet we send, at most 26 accepted
//   6  4  valueBytes  signed; 2 in every packet we send
//  10  valueBytes     valueBytes / 2 unsigned 16-bit values; we send one, 0
// A packet is valid with the magic, an even valueBytes of 0 to
// kMaxHandshakeValueBytes, a version of at most 26 and exactly one value, 0.
//
// Frame: payload sizes 0 to 254 have the one-byte prefix n; larger ones the
// byte 0xFF and n as an unsigned 32-bit little-endian value. A length field of
// 0xFFFFFFFF, or one above kMaxFrameLength, breaks the format: the reader then
// ends the connection as if the peer had closed it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/OwnerTrackingMutex.h"
#include "common/ThreadSafety.h"
#include "transport/TcpStream.h"

namespace common {

inline constexpr std::int32_t kHelloVersion = 12;
inline constexpr std::size_t kHandshakeHeaderSize = 10;
// Only 2 can be valid; a larger announcement is refused at once instead of
// waiting for that many bytes.
inline constexpr std::int32_t kMaxHandshakeValueBytes = 64;
// The largest frame this side accepts; the server's largest is a few hundred bytes.
inline constexpr std::uint32_t kMaxFrameLength = 1u << 20;
// How long stop waits for the peer to close its side before it ends the
// reader by shutting the receiving direction.
inline constexpr std::int64_t kStopGraceTicks = 250 * kTicksPerMillisecond;

struct HandshakeResult {
    bool valid = false;
    std::vector<std::uint16_t> values;  // empty when invalid
};

std::vector<std::uint8_t> encodeHandshakePacket(std::uint8_t magic0, std::uint8_t magic1,
                                                std::int32_t version, std::int32_t valueBytes,
                                                std::uint16_t value);
std::vector<std::uint8_t> makeHello();
// Absent while the packet is incomplete. An invalid header (magic, valueBytes,
// version) consumes nothing; a packet read to its end stays consumed.
std::optional<HandshakeResult> parseHandshake(std::deque<std::uint8_t>& buffer);

// The 1- or 5-byte prefix of a payload of that size (below 0xFFFFFFFF).
std::vector<std::uint8_t> encodeFramePrefix(std::uint64_t payloadSize);

enum class FrameCheck { Complete, Incomplete, Broken };
// Looks at the frame that starts at offset; for a complete one, total is its
// size with the prefix.
FrameCheck checkFrameAt(const std::deque<std::uint8_t>& buffer, std::size_t offset,
                        std::uint64_t* total);
// Walks the frames from offset; true when one with a broken length is buffered.
// offset advances over the complete frames it passed.
bool bufferedFrameBroken(const std::deque<std::uint8_t>& buffer, std::size_t* offset);
// The payload of the first frame, consumed; absent while it is incomplete
// (or broken). A frame of size 0 gives an empty vector.
std::optional<std::vector<std::uint8_t>> extractFrame(std::deque<std::uint8_t>& buffer);

class FramedConnection {
public:
    enum class State : std::int32_t { Idle = 0, AwaitHello = 1, AwaitConfirm = 2, Established = 3, Closed = 4 };
    // The receive time-out that means no limit.
    static constexpr std::int64_t kNoLimit = -10;

    // Connecting side: a new stream (its socket is created at once), no thread.
    FramedConnection();
    // Accepting side: takes a connected stream, starts the reader and sends
    // its own hello; reaches Established on its own.
    explicit FramedConnection(std::unique_ptr<TcpStream>&& stream);
    virtual ~FramedConnection();
    FramedConnection(const FramedConnection&) = delete;
    FramedConnection& operator=(const FramedConnection&) = delete;

    // True when the handshake completed. Retries the TCP connect every 10 ms
    // until the time-out (100-ns ticks; 0 or less: one attempt, and then a
    // handshake wait without limit). Each TCP attempt waits at most the time
    // left, so a host that never answers costs the time-out, not the system's
    // retries. cancelConnect or stop from another thread ends it at once.
    bool connect(std::uint32_t address, std::uint16_t port, std::int64_t timeout);
    // Makes a connect in progress on another thread return false at once, and
    // every later one; joins nothing and never waits on the peer or on that
    // connect. The owner still stops or destroys the connection.
    void cancelConnect();
    // One whole frame, or nothing after at most one wait (kNoLimit: without limit).
    std::optional<std::vector<std::uint8_t>> receive(std::int64_t timeout);
    // One frame, prefix and payload in one stream send.
    bool send(const std::vector<std::uint8_t>& payload);
    // Shuts the sending direction, wakes the waiters and joins the reader;
    // never waits without limit on the peer. Also from another thread while
    // connect runs: that connect then ends at once and returns false.
    void stop();
    bool isAlive() const;
    std::uint32_t peerAddress() const;
    std::uint16_t peerPort() const;
    State state() const { return state_.load(); }

private:
    void readerLoop();
    void startReader();
    bool helloStep() SV_REQUIRES(lock_);    // false: the connection ended
    bool confirmStep() SV_REQUIRES(lock_);  // false: the connection ended
    void readerSideClose() SV_REQUIRES(lock_);
    // Under lock_, so that a waiter that has just tested the state cannot miss it.
    void notifyBoth() SV_REQUIRES(lock_);

    bool connectEnded() const { return stopped_.load() || cancelled_.load(); }
    // Waits up to 10 ms (never beyond the ticks left), less when cancelled.
    void pauseBeforeRetry(std::int64_t ticksLeft);

    std::unique_ptr<TcpStream> stream_;
    bool isClient_;
    std::thread reader_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> cancelled_{false};
    // Connecting side: set by cancelConnect and stop to end a TCP attempt in
    // progress (null when it could not be made; the attempts then end by
    // their time-out only).
    platform::WSAEVENT cancel_ = nullptr;
    // Held by connect throughout (its TCP stage runs without lock_); stop
    // takes it before it touches the stream or the reader.
    std::mutex connectLock_;
    mutable OwnerTrackingMutex lock_;
    std::deque<std::uint8_t> buffer_ SV_GUARDED_BY(lock_);
    ConditionVariable dataCv_;
    ConditionVariable stateCv_;
    std::atomic<State> state_;
    // The front bytes of buffer_ known to be whole frames, and whether the
    // reader has ended.
    std::size_t checkedBytes_ SV_GUARDED_BY(lock_) = 0;
    bool readerDone_ SV_GUARDED_BY(lock_) = false;
};

}  // namespace common
