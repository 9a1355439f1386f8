#include "transport/SharedMemoryChannel.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "common/Assert.h"
#include "common/Log.h"
#include "common/ScrambledText.h"
#include "transport/KernelObjectName.h"
#include "transport/NamedSemaphore.h"
#include "transport/SharedMemoryMapping.h"

namespace common {

struct SharedMemoryChannel::Impl {
    SharedMemoryMapping mapping;
    NamedSemaphore lock;
    std::uint8_t* length = nullptr;
    std::uint8_t* data = nullptr;
    bool creator = false;
    // Since when the reading side has found the lock taken at every attempt.
    std::optional<std::chrono::steady_clock::time_point> lockTakenSince;
    // A count was found beside the lock's one after the read had copied the
    // message: the slot may hold parts of two writers' messages until it is
    // cleared, at the next read that has the lock alone.
    bool slotSuspect = false;

    // The region holds the length field and the message bytes.
    bool hasView() const noexcept {
        // Both tests are needed: a mapping whose view failed can still report its size.
        return mapping.view() != nullptr && mapping.size() >= kSharedMemoryLengthFieldSize;
    }
    // A region of 1028 bytes gives 1024. hasView() has already ensured at least 4 bytes, so the
    // difference is never negative.
    std::int32_t capacity() const noexcept {
        return hasView() ? mapping.size() - kSharedMemoryLengthFieldSize : 0;
    }

    // A length of 0: the slot gives no message until it is written again.
    void clearSlot() noexcept {
        const std::uint8_t zero[kSharedMemoryLengthFieldSize] = {};
        mapping.write(0, zero, sizeof zero);
    }

    // The lock was not had: true when it has now been taken for so long that
    // its holder is taken for gone and the lock was given back. Until then
    // nothing is read and the lock is left as it is: a holder that was only
    // held up goes on with its write and gives the lock back itself, and no
    // one has touched the slot meanwhile. The holder taken for gone may have
    // left a message half written: the slot is cleared (its holder now being
    // this side) before the lock goes back.
    bool lockNotHad() {
        const auto now = std::chrono::steady_clock::now();
        if (!lockTakenSince) {
            lockTakenSince = now;
            return false;
        }
        if (now - *lockTakenSince < kAbandonedLockAfter) {
            return false;
        }
        lockTakenSince.reset();
        logLevel4(SV_TEXT("channel lock abandoned by its holder: given back").str());
        clearSlot();
        slotSuspect = false;
        lock.release();
        return true;
    }

    // Takes the lock for a read within the time; a lock found taken counts
    // toward finding it abandoned.
    bool takeLockToRead(std::int64_t lockTimeoutTicks) {
        if (!hasView()) {
            return false;
        }
        const NamedSemaphore::WaitOutcome outcome = lock.waitForOutcome(lockTimeoutTicks);
        if (outcome != NamedSemaphore::WaitOutcome::Taken) {
            if (outcome == NamedSemaphore::WaitOutcome::TimedOut) {
                lockNotHad();
            }
            return false;
        }
        lockTakenSince.reset();
        return true;
    }

    // Gives the lock back after a read under it: true when what was read
    // stands. The lock has one count; while this side holds it there is none
    // to take and no other release can succeed. Either of those found means
    // that another process gave back a lock it held beside this side (a
    // holder taken for gone that went on after all, or a stray post): what
    // was read may mix two writers' messages and is dropped. A count found
    // is taken back, so the lock is one lock again, and the slot is cleared
    // now; a count found at the release (which then fails, so the count is
    // one again) leaves the slot to be cleared at the next read.
    bool giveLockBack() noexcept {
        bool stands = true;
        if (lock.waitForOutcome(1) == NamedSemaphore::WaitOutcome::Taken || slotSuspect) {
            clearSlot();
            slotSuspect = false;
            stands = false;
        }
        if (!lock.release()) {
            slotSuspect = true;
            stands = false;
        }
        return stands;
    }
};

namespace {

// Built by shifts, so the result does not depend on the byte order of the host: 2C 01 00 00 gives
// 300, and FF FF FF FF gives -1.
std::int32_t decodeLength(const std::uint8_t* field) noexcept {
    const std::uint32_t value = static_cast<std::uint32_t>(field[0]) |
                                (static_cast<std::uint32_t>(field[1]) << 8) |
                                (static_cast<std::uint32_t>(field[2]) << 16) |
                                (static_cast<std::uint32_t>(field[3]) << 24);
    // Copying the bits keeps a value above INT32_MAX as the negative number it encodes, which
    // lengthInRange then refuses.
    std::int32_t length;
    std::memcpy(&length, &value, sizeof length);
    return length;
}

// The inverse of decodeLength: 300 is stored as 2C 01 00 00.
void encodeLength(std::uint8_t* field, std::int32_t length) noexcept {
    std::uint32_t value;
    std::memcpy(&value, &length, sizeof value);
    field[0] = static_cast<std::uint8_t>(value);
    field[1] = static_cast<std::uint8_t>(value >> 8);
    field[2] = static_cast<std::uint8_t>(value >> 16);
    field[3] = static_cast<std::uint8_t>(value >> 24);
}

// Gives the lock back on every path out of a write.
class LockRelease {
public:
    // The lock must already be taken: the destructor raises the count whether or not this side
    // lowered it.
    explicit LockRelease(NamedSemaphore& lock) noexcept : lock_(lock) {}
    ~LockRelease() { lock_.release(); }
    // A copy would release the same lock a second time.
    LockRelease(const LockRelease&) = delete;
    LockRelease& operator=(const LockRelease&) = delete;

private:
    NamedSemaphore& lock_;
};

// Gives the lock back on every path out of a read; what was read reaches the
// caller only when it stands (SharedMemoryChannel::Impl::giveLockBack).
class ReadLock {
public:
    explicit ReadLock(SharedMemoryChannel::Impl& impl) noexcept : impl_(impl) {}
    ~ReadLock() {
        if (held_) {
            impl_.giveLockBack();
        }
    }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

    template <typename T>
    std::optional<T> giveBack(std::optional<T> read) {
        held_ = false;
        if (!impl_.giveLockBack()) {
            logLevel4(SV_TEXT("channel lock given back beside this side: message dropped").str());
            return std::nullopt;
        }
        return read;
    }

private:
    SharedMemoryChannel::Impl& impl_;
    bool held_ = true;
};

// Runs before the length field is added to the capacity: the largest one accepted, INT_MAX - 4,
// makes a region of exactly INT_MAX bytes, so the sum cannot overflow.
void checkCapacity(int capacity) {
    SV_CHECK(capacity >= 0 && capacity <= INT_MAX - kSharedMemoryLengthFieldSize,
             "channel capacity out of range");
}

// The length a field gives, when it fits the region and the room of head and
// body: the other process may have written anything there.
std::optional<std::size_t> lengthInRange(const SharedMemoryChannel::Impl& impl,
                                         const std::uint8_t* field, std::size_t headRoom,
                                         std::size_t bodyRoom) {
    const std::int32_t length = decodeLength(field);
    if (length < 0 || length > impl.capacity() ||
        (static_cast<std::size_t>(length) > headRoom &&
         static_cast<std::size_t>(length) - headRoom > bodyRoom)) {
        SV_LOG4F("channel length %d out of range", static_cast<int>(length));
        return std::nullopt;
    }
    return static_cast<std::size_t>(length);
}

// What the first read of a message takes beside the length field: enough for
// a gaze sample, so that the most frequent message costs one call.
constexpr std::size_t kFirstReadBytes = 256;

// Copies the message under the lock, its first headRoom bytes into head and
// the rest into body, each byte read once: the length field and the head in
// one call, what follows (when the message is longer) in a second. A region
// cut short before the message's end gives no message.
std::optional<std::size_t> copyMessage(const SharedMemoryChannel::Impl& impl, std::uint8_t* head,
                                       std::size_t headRoom, std::uint8_t* body,
                                       std::size_t bodyRoom) {
    std::uint8_t field[kSharedMemoryLengthFieldSize];
    const std::size_t first = std::min(headRoom, static_cast<std::size_t>(impl.capacity()));
    const std::int64_t got = impl.mapping.read(0, field, sizeof field, head, first);
    if (got < static_cast<std::int64_t>(sizeof field)) {
        logLevel4(SV_TEXT("channel region cut short").str());
        return std::nullopt;
    }
    const std::optional<std::size_t> length = lengthInRange(impl, field, headRoom, bodyRoom);
    if (!length) {
        return std::nullopt;
    }
    const std::size_t size = *length;
    const std::size_t have = static_cast<std::size_t>(got) - sizeof field;
    if (size > first) {
        const std::size_t rest = size - first;
        if (have < first ||
            impl.mapping.read(kSharedMemoryLengthFieldSize + static_cast<std::int64_t>(first), body,
                              rest) != static_cast<std::int64_t>(rest)) {
            logLevel4(SV_TEXT("channel region cut short").str());
            return std::nullopt;
        }
    } else if (have < size) {
        logLevel4(SV_TEXT("channel region cut short").str());
        return std::nullopt;
    }
    return size;
}

// The same into one destination of room bytes.
std::optional<std::size_t> copyMessage(const SharedMemoryChannel::Impl& impl,
                                       std::uint8_t* destination, std::size_t room) {
    const std::size_t first = std::min(room, kFirstReadBytes);
    return copyMessage(impl, destination, first, destination + first, room - first);
}

// Makes room for the whole capacity first, since the length is known only under the lock, then
// cuts the vector to the message.
std::optional<std::vector<std::uint8_t>> copyMessage(const SharedMemoryChannel::Impl& impl) {
    std::vector<std::uint8_t> message(static_cast<std::size_t>(impl.capacity()));
    const std::optional<std::size_t> size = copyMessage(impl, message.data(), message.size());
    if (!size) {
        return std::nullopt;
    }
    message.resize(*size);
    return message;
}

}  // namespace

SharedMemoryChannel::SharedMemoryChannel() : impl_(std::make_unique<Impl>()) {}

SharedMemoryChannel SharedMemoryChannel::create(const std::string& name, int capacity) {
    return SharedMemoryChannel(CreateTag{}, name, capacity);
}

SharedMemoryChannel::SharedMemoryChannel(CreateTag, const std::string& name, int capacity)
    : impl_(std::make_unique<Impl>()) {
    checkCapacity(capacity);
    impl_->mapping = SharedMemoryMapping::create(name, capacity + kSharedMemoryLengthFieldSize);
    impl_->creator = true;
    if (impl_->hasView()) {
        impl_->length = impl_->mapping.view();
        impl_->data = impl_->mapping.view() + kSharedMemoryLengthFieldSize;
    }
    // The count starts at its maximum of 1, so the lock is free from the start.
    impl_->lock = NamedSemaphore(name + sharedLockSuffix(), 1, 1);
    if (!isValid()) {
        // The name exists already, or the system refused the mapping, its view
        // or the lock: the owner sees it through isValid().
        logLevel4(SV_TEXT("channel not created").str());
    }
}

// The swap leaves other with a fresh Impl, like a default-constructed channel, so its methods
// still have an object to work on.
SharedMemoryChannel::SharedMemoryChannel(SharedMemoryChannel&& other)
    : impl_(std::make_unique<Impl>()) {
    std::swap(impl_, other.impl_);
}

// What this channel held passes to other and is closed when other lets go of it, not here.
SharedMemoryChannel& SharedMemoryChannel::operator=(SharedMemoryChannel&& other) noexcept {
    std::swap(impl_, other.impl_);
    return *this;
}

SharedMemoryChannel::~SharedMemoryChannel() = default;

bool SharedMemoryChannel::open(const std::string& name, int capacity) {
    SV_CHECK(!impl_->creator, "channel is creating");
    checkCapacity(capacity);
    // Cleared first because mapping.open unmaps an earlier view, after which these would point at
    // nothing.
    impl_->length = nullptr;
    impl_->data = nullptr;
    if (!impl_->mapping.open(name, capacity + kSharedMemoryLengthFieldSize)) {
        return false;
    }
    impl_->length = impl_->mapping.view();
    impl_->data = impl_->mapping.view() + kSharedMemoryLengthFieldSize;
    // A lock that cannot be opened gives false while the region stays mapped, which is why
    // isValid() tests both.
    return impl_->lock.open(name + sharedLockSuffix());
}

std::optional<std::vector<std::uint8_t>> SharedMemoryChannel::read(std::int64_t lockTimeoutTicks) {
    if (!impl_->takeLockToRead(lockTimeoutTicks)) {
        return std::nullopt;
    }
    ReadLock held(*impl_);
    return held.giveBack(copyMessage(*impl_));
}

std::optional<std::vector<std::uint8_t>> SharedMemoryChannel::read() {
    if (!impl_->hasView() || !impl_->lock.wait()) {
        return std::nullopt;
    }
    impl_->lockTakenSince.reset();
    ReadLock held(*impl_);
    return held.giveBack(copyMessage(*impl_));
}

std::optional<std::size_t> SharedMemoryChannel::readInto(std::int64_t lockTimeoutTicks,
                                                         std::uint8_t* destination,
                                                         std::size_t room) {
    if (!impl_->takeLockToRead(lockTimeoutTicks)) {
        return std::nullopt;
    }
    ReadLock held(*impl_);
    return held.giveBack(copyMessage(*impl_, destination, room));
}

std::optional<std::size_t> SharedMemoryChannel::readInto(std::int64_t lockTimeoutTicks,
                                                         std::uint8_t* head, std::size_t headRoom,
                                                         std::uint8_t* body, std::size_t bodyRoom) {
    if (!impl_->takeLockToRead(lockTimeoutTicks)) {
        return std::nullopt;
    }
    ReadLock held(*impl_);
    return held.giveBack(copyMessage(*impl_, head, headRoom, body, bodyRoom));
}

bool SharedMemoryChannel::recoverAbandonedLock() {
    if (!impl_->hasView()) {
        return false;
    }
    // 1 tick: a test that does not block.
    switch (impl_->lock.waitForOutcome(1)) {
        case NamedSemaphore::WaitOutcome::Taken:
            impl_->lockTakenSince.reset();
            impl_->giveLockBack();
            return false;
        case NamedSemaphore::WaitOutcome::TimedOut:
            return impl_->lockNotHad();
        case NamedSemaphore::WaitOutcome::Failed:
            break;
    }
    return false;
}

bool SharedMemoryChannel::write(const std::vector<std::uint8_t>& message) {
    return writeMessage(message, 0);
}

bool SharedMemoryChannel::write(const std::vector<std::uint8_t>& message,
                                std::int64_t lockTimeoutTicks) {
    // Zero means no limit in writeMessage, so letting it through would turn a timed write into an
    // endless wait.
    SV_CHECK(lockTimeoutTicks > 0, "wait time-out below one");
    return writeMessage(message, lockTimeoutTicks);
}

bool SharedMemoryChannel::writeMessage(const std::vector<std::uint8_t>& message,
                                       std::int64_t lockTimeoutTicks) {
    SV_CHECK(!message.empty(), "empty message!");
    if (!impl_->hasView() || message.size() > static_cast<std::size_t>(impl_->capacity())) {
        return false;
    }
    const bool locked =
        lockTimeoutTicks == 0 ? impl_->lock.wait() : impl_->lock.waitFor(lockTimeoutTicks);
    if (!locked) {
        return false;
    }
    LockRelease release(impl_->lock);
    std::uint8_t field[kSharedMemoryLengthFieldSize];
    // The size is at most the capacity, which fits 32 bits signed, so the cast keeps its value.
    encodeLength(field, static_cast<std::int32_t>(message.size()));
    // The message first, then its length; a region cut short takes neither.
    return impl_->mapping.write(kSharedMemoryLengthFieldSize, message.data(), message.size()) &&
           impl_->mapping.write(0, field, sizeof field);
}

bool SharedMemoryChannel::isValid() const noexcept { return impl_->hasView() && impl_->lock.isValid(); }

int SharedMemoryChannel::capacity() const noexcept { return impl_->capacity(); }

}  // namespace common
