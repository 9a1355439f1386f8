// The lock of the libraries' own classes: a standard mutex that also records
// the kernel id of the thread holding it, plus the timed-wait rule every waiter
// follows (durations in 100-nanosecond ticks on the steady clock).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ratio>

namespace common {

// Every time-out and wait inside the libraries: signed 64-bit 100-ns ticks.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;

inline constexpr std::int64_t kTicksPerMillisecond = 10000;

class OwnerTrackingMutex {
public:
    OwnerTrackingMutex() = default;
    OwnerTrackingMutex(const OwnerTrackingMutex&) = delete;
    OwnerTrackingMutex& operator=(const OwnerTrackingMutex&) = delete;

    void lock();
    void unlock() noexcept;
    bool try_lock();
    bool isLockedByCurrentThread() const noexcept;

private:
    std::mutex mutex_;
    std::atomic<std::uint32_t> owner_{0};
};

using ConditionVariable = std::condition_variable_any;
using ScopedLock = std::unique_lock<OwnerTrackingMutex>;

// Blocks until notified (a wake may come without a notify: callers loop).
void wait(ConditionVariable& cv, ScopedLock& lock);

// Waits at most `duration`; returns true when it timed out. A duration of 0 or
// less releases and retakes the lock and reports a time-out without blocking.
bool waitFor(ConditionVariable& cv, ScopedLock& lock, Ticks duration);

}  // namespace common
