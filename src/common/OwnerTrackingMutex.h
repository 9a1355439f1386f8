// The lock of the libraries' own classes: a standard mutex that also records
// the kernel id of the thread holding it, plus the timed-wait rule every waiter
// follows (durations in 100-nanosecond ticks on the steady clock). Both the
// mutex and its scoped lock are annotated for clang's thread-safety analysis.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ratio>
#include <system_error>

#include "common/ThreadSafety.h"

namespace common {

// Every time-out and wait inside the libraries: signed 64-bit 100-ns ticks.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;

inline constexpr std::int64_t kTicksPerMillisecond = 10000;

class SV_CAPABILITY("mutex") OwnerTrackingMutex {
public:
    OwnerTrackingMutex() = default;
    OwnerTrackingMutex(const OwnerTrackingMutex&) = delete;
    OwnerTrackingMutex& operator=(const OwnerTrackingMutex&) = delete;

    void lock() SV_ACQUIRE();
    void unlock() noexcept SV_RELEASE();
    bool try_lock() SV_TRY_ACQUIRE(true);
    bool isLockedByCurrentThread() const noexcept;

private:
    std::mutex mutex_;
    std::atomic<std::uint32_t> owner_{0};
};

using ConditionVariable = std::condition_variable_any;

// Holds an OwnerTrackingMutex from construction to destruction, as
// std::unique_lock does, and may let go of it and take it again in between
// (a ConditionVariable's wait does both). Unlocking a lock it does not hold,
// or locking one it holds, raises the standard system errors that
// std::unique_lock raises.
class SV_SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(OwnerTrackingMutex& mutex) SV_ACQUIRE(mutex) : mutex_(mutex) {
        mutex_.lock();
        owns_ = true;
    }
    ~ScopedLock() SV_RELEASE() {
        if (owns_) {
            mutex_.unlock();
        }
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    void lock() SV_ACQUIRE() {
        if (owns_) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        mutex_.lock();
        owns_ = true;
    }
    void unlock() SV_RELEASE() {
        if (!owns_) {
            throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
        }
        owns_ = false;
        mutex_.unlock();
    }
    bool owns_lock() const noexcept { return owns_; }

private:
    OwnerTrackingMutex& mutex_;
    bool owns_ = false;
};

// Blocks until notified (a wake may come without a notify: callers loop).
void wait(ConditionVariable& cv, ScopedLock& lock);

// Waits at most `duration`; returns true when it timed out. A duration of 0 or
// less releases and retakes the lock and reports a time-out without blocking.
bool waitFor(ConditionVariable& cv, ScopedLock& lock, Ticks duration);

}  // namespace common
