// A named shared-memory slot holding one message, guarded by a named
// semaphore used as an inter-process lock.
//
// Layout of a channel of capacity C (a region of C + 4 bytes):
//   offset 0, 4 bytes: length, signed 32-bit little-endian, the number of
//                      message bytes that follow;
//   offset 4, C bytes: the message; only the first length bytes count.
// Every access to the slot is made holding the lock semaphore (maximum 1),
// whose name is the channel's name plus sharedLockSuffix().
//
// The client creates the channel (create) and the server opens it (open). A
// write replaces the message whole; a read copies it and leaves it in place.
// The length field comes from the other process: a read copies only when
// 0 <= length <= C and otherwise yields no message, reading nothing outside
// the region. The slot is read and written through the mapping's descriptor,
// never through a view, so a region that the other process has shrunk gives
// no message (a message that reaches past its end is none) and never a
// signal.
//
// A process that ends while it holds the lock leaves it taken for good, and
// the server then waits for it as long. The reading side finds such a lock
// taken at every attempt and reads nothing meanwhile, so that a holder that
// was only held up (stopped, or starved of the processor) finishes its
// message and gives the lock back itself with the slot whole. Once the lock
// has been taken for kAbandonedLockAfter (a copy under the lock takes
// microseconds), its holder is taken for gone: the slot it may have left
// half written is cleared (it gives no message until written again) and the
// lock is given back once, so that writes and reads go on.
//
// The lock has one count. A read that finds a second one beside the count it
// holds, or whose release finds the count back already, knows that another
// process gave back a lock it held at the same time (a holder taken for gone
// that went on after all, or a stray post): it drops what it read, takes the
// extra count back and clears the slot. What a holder held up past
// kAbandonedLockAfter writes before it gives the lock back cannot be told
// from a message: those reads may mix two messages.
//
// A creation the system refuses, or a name that exists already, gives a
// channel that is not valid (isValid() false): its reads yield nothing and its
// writes return false, and its owner reports the failed creation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace common {

inline constexpr int kSharedMemoryLengthFieldSize = 4;

class SharedMemoryChannel {
public:
    static constexpr std::chrono::milliseconds kAbandonedLockAfter{5000};

    SharedMemoryChannel();
    static SharedMemoryChannel create(const std::string& name, int capacity);
    SharedMemoryChannel(SharedMemoryChannel&& other);
    SharedMemoryChannel& operator=(SharedMemoryChannel&& other) noexcept;
    SharedMemoryChannel(const SharedMemoryChannel&) = delete;
    SharedMemoryChannel& operator=(const SharedMemoryChannel&) = delete;
    // Closes the lock semaphore, then unmaps and closes the mapping.
    virtual ~SharedMemoryChannel();

    // The opening side; only on a default-constructed channel.
    bool open(const std::string& name, int capacity);

    // The current message, or nothing when the lock was not had within
    // lockTimeoutTicks (above 0), the lock wait failed, the channel is not
    // valid, the length in the slot is out of range, or another process held
    // the lock at the same time. A length of 0 gives an empty message.
    std::optional<std::vector<std::uint8_t>> read(std::int64_t lockTimeoutTicks);
    // The same, waiting for the lock without limit.
    std::optional<std::vector<std::uint8_t>> read();
    // The current message copied into the start of destination, which has
    // room bytes: its length, or nothing as the timed read gives nothing (and
    // for a message longer than room). The bytes of destination after the
    // message may be overwritten too. Nothing is allocated.
    std::optional<std::size_t> readInto(std::int64_t lockTimeoutTicks, std::uint8_t* destination,
                                        std::size_t room);
    // The current message in two places, each byte read once straight into
    // its own: the first headRoom bytes (all of a shorter message) into head,
    // the rest into the start of body, which has room for bodyRoom bytes. Its
    // length, or nothing as the timed read gives nothing (and for a message
    // longer than headRoom + bodyRoom). The bytes of head after a shorter
    // message may be overwritten too, those of body after the message are
    // not. A message that fits in head costs one read of the region, a longer
    // one two. Nothing is allocated.
    std::optional<std::size_t> readInto(std::int64_t lockTimeoutTicks, std::uint8_t* head,
                                        std::size_t headRoom, std::uint8_t* body,
                                        std::size_t bodyRoom);

    // Tests the lock without waiting, on the reading side between messages.
    // True when it has been found taken by every test and read for at least
    // kAbandonedLockAfter: the slot was then cleared and the lock given back
    // once.
    bool recoverAbandonedLock();

    // Replaces the message (not empty), waiting for the lock without limit.
    // False without waiting when the message is longer than the capacity or
    // the channel is not valid; false when the lock wait failed.
    bool write(const std::vector<std::uint8_t>& message);
    // The same with a lock time-out; false on time-out, writing nothing.
    bool write(const std::vector<std::uint8_t>& message, std::int64_t lockTimeoutTicks);

    // True when the region is mapped and the lock semaphore is held.
    bool isValid() const noexcept;
    // C, or 0 when nothing is mapped.
    int capacity() const noexcept;

    struct Impl;

private:
    struct CreateTag {};
    SharedMemoryChannel(CreateTag, const std::string& name, int capacity);
    // Waits without limit when lockTimeoutTicks is 0.
    bool writeMessage(const std::vector<std::uint8_t>& message, std::int64_t lockTimeoutTicks);

    std::unique_ptr<Impl> impl_;
};

}  // namespace common
