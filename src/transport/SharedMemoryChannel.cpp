#include "transport/SharedMemoryChannel.h"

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

    // The region holds the length field and the message bytes.
    bool hasView() const noexcept {
        return mapping.view() != nullptr && mapping.size() >= kSharedMemoryLengthFieldSize;
    }
    std::int32_t capacity() const noexcept {
        return hasView() ? mapping.size() - kSharedMemoryLengthFieldSize : 0;
    }
};

namespace {

// The length field is read and written byte by byte through volatile access:
// the other process may change it at any time, so it is read exactly once
// before it is checked and used.
std::int32_t loadLength(const std::uint8_t* field) noexcept {
    const volatile std::uint8_t* bytes = field;
    const std::uint32_t value = static_cast<std::uint32_t>(bytes[0]) |
                                (static_cast<std::uint32_t>(bytes[1]) << 8) |
                                (static_cast<std::uint32_t>(bytes[2]) << 16) |
                                (static_cast<std::uint32_t>(bytes[3]) << 24);
    std::int32_t length;
    std::memcpy(&length, &value, sizeof length);
    return length;
}

void storeLength(std::uint8_t* field, std::int32_t length) noexcept {
    std::uint32_t value;
    std::memcpy(&value, &length, sizeof value);
    volatile std::uint8_t* bytes = field;
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
    bytes[2] = static_cast<std::uint8_t>(value >> 16);
    bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

// Gives the lock back on every path out of a read or a write.
class LockRelease {
public:
    explicit LockRelease(NamedSemaphore& lock) noexcept : lock_(lock) {}
    ~LockRelease() { lock_.release(); }
    LockRelease(const LockRelease&) = delete;
    LockRelease& operator=(const LockRelease&) = delete;

private:
    NamedSemaphore& lock_;
};

void checkCapacity(int capacity) {
    SV_CHECK(capacity >= 0 && capacity <= INT_MAX - kSharedMemoryLengthFieldSize,
             "channel capacity out of range");
}

std::optional<std::vector<std::uint8_t>> copyMessage(const SharedMemoryChannel::Impl& impl) {
    const std::int32_t length = loadLength(impl.length);
    if (length < 0 || length > impl.capacity()) {
        SV_LOG4F("channel length %d out of range", static_cast<int>(length));
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(impl.data, impl.data + length);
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
    impl_->lock = NamedSemaphore(name + sharedLockSuffix(), 1, 1);
    if (!isValid()) {
        // The name exists already, or the system refused the mapping, its view
        // or the lock: the owner sees it through isValid().
        logLevel4(SV_TEXT("channel not created").str());
    }
}

SharedMemoryChannel::SharedMemoryChannel(SharedMemoryChannel&& other)
    : impl_(std::make_unique<Impl>()) {
    std::swap(impl_, other.impl_);
}

SharedMemoryChannel& SharedMemoryChannel::operator=(SharedMemoryChannel&& other) noexcept {
    std::swap(impl_, other.impl_);
    return *this;
}

SharedMemoryChannel::~SharedMemoryChannel() = default;

bool SharedMemoryChannel::open(const std::string& name, int capacity) {
    SV_CHECK(!impl_->creator, "channel is creating");
    checkCapacity(capacity);
    impl_->length = nullptr;
    impl_->data = nullptr;
    if (!impl_->mapping.open(name, capacity + kSharedMemoryLengthFieldSize)) {
        return false;
    }
    impl_->length = impl_->mapping.view();
    impl_->data = impl_->mapping.view() + kSharedMemoryLengthFieldSize;
    return impl_->lock.open(name + sharedLockSuffix());
}

std::optional<std::vector<std::uint8_t>> SharedMemoryChannel::read(std::int64_t lockTimeoutTicks) {
    if (!impl_->hasView() || !impl_->lock.waitFor(lockTimeoutTicks)) {
        return std::nullopt;
    }
    LockRelease release(impl_->lock);
    return copyMessage(*impl_);
}

std::optional<std::vector<std::uint8_t>> SharedMemoryChannel::read() {
    if (!impl_->hasView() || !impl_->lock.wait()) {
        return std::nullopt;
    }
    LockRelease release(impl_->lock);
    return copyMessage(*impl_);
}

bool SharedMemoryChannel::write(const std::vector<std::uint8_t>& message) {
    return writeMessage(message, 0);
}

bool SharedMemoryChannel::write(const std::vector<std::uint8_t>& message,
                                std::int64_t lockTimeoutTicks) {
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
    std::memcpy(impl_->data, message.data(), message.size());
    storeLength(impl_->length, static_cast<std::int32_t>(message.size()));
    return true;
}

bool SharedMemoryChannel::isValid() const noexcept { return impl_->hasView() && impl_->lock.isValid(); }

int SharedMemoryChannel::capacity() const noexcept { return impl_->capacity(); }

}  // namespace common
