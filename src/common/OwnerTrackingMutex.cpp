#include "common/OwnerTrackingMutex.h"

#include "platform/Threads.h"

namespace common {

void OwnerTrackingMutex::lock() {
    mutex_.lock();
    owner_.exchange(platform::currentThreadId());
}

void OwnerTrackingMutex::unlock() noexcept {
    owner_.exchange(0);
    mutex_.unlock();
}

bool OwnerTrackingMutex::try_lock() {
    if (!mutex_.try_lock()) {
        return false;
    }
    owner_.exchange(platform::currentThreadId());
    return true;
}

bool OwnerTrackingMutex::isLockedByCurrentThread() const noexcept {
    return owner_.load() == platform::currentThreadId();
}

void wait(ConditionVariable& cv, ScopedLock& lock) { cv.wait(lock); }

// Lets go of the caller's lock and takes it again: held on entry and on return,
// which the analysis cannot see through a lock passed by reference.
bool waitFor(ConditionVariable& cv, ScopedLock& lock, Ticks duration) SV_NO_THREAD_SAFETY_ANALYSIS {
    if (duration.count() <= 0) {
        lock.unlock();
        lock.lock();
        return true;
    }
    // Beyond about 29 years the deadline would overflow the clock: wait that long.
    constexpr Ticks longest{std::int64_t{9} * 100000000 * 10000000};
    if (duration > longest) {
        duration = longest;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    cv.wait_until(lock, deadline);
    return std::chrono::steady_clock::now() >= deadline;
}

}  // namespace common
