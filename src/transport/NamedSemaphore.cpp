/*
 * Wraps a platform semaphore handle, obtained either by the creating constructor or by default
 * construction followed by open. The state sits in an Impl that the methods dereference without a
 * test, so moves swap it rather than leave a null pointer behind. Timed waits share one
 * implementation that keeps time-out and failure apart.
 */
#include "transport/NamedSemaphore.h"

#include <utility>

#include "common/Assert.h"
#include "common/Log.h"
#include "common/OwnerTrackingMutex.h"
#include "common/ScrambledText.h"
#include "platform/Semaphore.h"
#include "platform/SharedMemoryErrors.h"
#include "transport/KernelObjectName.h"

namespace common {

struct NamedSemaphore::Impl {
    bool creator = false;
    std::string name;
    platform::SemaphoreHandle handle = nullptr;
};

namespace {

// The longest finite wait; one more is the untimed wait.
constexpr std::int64_t kLongestWaitMilliseconds = platform::kInfinite - 1;

void logFailedWait() {
    SV_LOG4F("semaphore wait failed, error %u",
             static_cast<unsigned>(platform::kernelObjectLastError()));
}

}  // namespace

NamedSemaphore::NamedSemaphore() : impl_(std::make_unique<Impl>()) {}

NamedSemaphore::NamedSemaphore(const std::string& name, int initialCount, int maximumCount)
    : impl_(std::make_unique<Impl>()) {
    // Set before the attempt, so an object whose creation was refused still counts as the creator
    // and cannot be reused through open.
    impl_->creator = true;
    impl_->name = kernelObjectName(name);
    impl_->handle = platform::createSemaphore(impl_->name, initialCount, maximumCount);
    if (impl_->handle == nullptr) {
        SV_LOG4F("semaphore not created, error %u",
                 static_cast<unsigned>(platform::kernelObjectLastError()));
    }
}

// The fresh Impl goes to the source in the swap, which keeps the source usable and its destructor
// valid.
NamedSemaphore::NamedSemaphore(NamedSemaphore&& other) : impl_(std::make_unique<Impl>()) {
    std::swap(impl_, other.impl_);
}

// The target's former handle is not closed here; it moves into the source and lives until that
// object closes it.
NamedSemaphore& NamedSemaphore::operator=(NamedSemaphore&& other) noexcept {
    std::swap(impl_, other.impl_);
    return *this;
}

NamedSemaphore::~NamedSemaphore() { platform::closeSemaphore(impl_->handle); }

bool NamedSemaphore::open(const std::string& name) {
    SV_CHECK(!impl_->creator, "open on created sem");
    // Built before the old handle is closed, so an exception while building leaves the object as
    // it was.
    std::string fullName = kernelObjectName(name);
    platform::closeSemaphore(impl_->handle);
    impl_->name = std::move(fullName);
    // When this fails, the earlier handle is already gone and the name is that of the refused
    // semaphore.
    impl_->handle = platform::openSemaphore(impl_->name, kOpenedMaximumCount);
    return impl_->handle != nullptr;
}

bool NamedSemaphore::wait() {
    if (platform::waitForSemaphore(impl_->handle, platform::kInfinite) == platform::kWaitObject0) {
        return true;
    }
    logFailedWait();
    return false;
}

// Folds time-out and failure into false; a caller that must tell them apart needs waitForOutcome.
bool NamedSemaphore::waitFor(std::int64_t ticks) { return waitForOutcome(ticks) == WaitOutcome::Taken; }

NamedSemaphore::WaitOutcome NamedSemaphore::waitForOutcome(std::int64_t ticks) {
    SV_CHECK(ticks > 0, "wait time-out below one");
    std::int64_t milliseconds = ticks / kTicksPerMillisecond;
    // Clamped before the cast to 32 bits: 4,294,967,301 ms would otherwise wrap to 5 ms, and a
    // value equal to kInfinite would wait without limit.
    if (milliseconds > kLongestWaitMilliseconds) {
        milliseconds = kLongestWaitMilliseconds;
    }
    switch (platform::waitForSemaphore(impl_->handle, static_cast<std::uint32_t>(milliseconds))) {
        case platform::kWaitObject0:
            return WaitOutcome::Taken;
        case platform::kWaitTimeout:
            return WaitOutcome::TimedOut;
        default:
            logFailedWait();
            return WaitOutcome::Failed;
    }
}

long NamedSemaphore::takeAll() {
    const long taken = platform::takeAllCounts(impl_->handle);
    // A negative result becomes 0, so callers never see a negative count.
    return taken < 0 ? 0 : taken;
}

bool NamedSemaphore::release() { return platform::releaseSemaphore(impl_->handle); }

bool NamedSemaphore::isValid() const noexcept { return impl_->handle != nullptr; }

bool NamedSemaphore::isCreator() const noexcept { return impl_->creator; }

const std::string& NamedSemaphore::name() const noexcept { return impl_->name; }

}  // namespace common
