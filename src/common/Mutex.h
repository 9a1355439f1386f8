// A plain standard mutex that clang's thread-safety analysis knows as a lock,
// and its scoped lock: for the few locks that are not OwnerTrackingMutex, which
// record no owner and may serve a std::condition_variable. RecursiveMutex is
// the same for a standard recursive mutex (the analysis does not follow a
// thread that takes it again: only the outermost hold is checked).
#pragma once

#include <mutex>

#include "common/ThreadSafety.h"

namespace common {

// Native is std::mutex (Mutex) or std::recursive_mutex (RecursiveMutex).
template <typename Native>
class SV_CAPABILITY("mutex") BasicMutex {
public:
    BasicMutex() = default;
    BasicMutex(const BasicMutex&) = delete;
    BasicMutex& operator=(const BasicMutex&) = delete;

    void lock() SV_ACQUIRE() { mutex_.lock(); }
    void unlock() SV_RELEASE() { mutex_.unlock(); }

    // The standard mutex itself, for the scoped locks alone.
    Native& native() SV_RETURN_CAPABILITY(this) { return mutex_; }

private:
    Native mutex_;
};

using Mutex = BasicMutex<std::mutex>;
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

// Holds a Mutex from construction to destruction, and may let go of it and
// take it again in between; native() serves a std::condition_variable's waits,
// which hand the lock back held.
class SV_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) SV_ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~MutexLock() SV_RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() SV_ACQUIRE() { lock_.lock(); }
    void unlock() SV_RELEASE() { lock_.unlock(); }

    std::unique_lock<std::mutex>& native() noexcept { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

// Holds a RecursiveMutex from construction to destruction.
class SV_SCOPED_CAPABILITY RecursiveMutexLock {
public:
    explicit RecursiveMutexLock(RecursiveMutex& mutex) SV_ACQUIRE(mutex) : mutex_(mutex) {
        mutex_.lock();
    }
    ~RecursiveMutexLock() SV_RELEASE() { mutex_.unlock(); }
    RecursiveMutexLock(const RecursiveMutexLock&) = delete;
    RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

private:
    RecursiveMutex& mutex_;
};

}  // namespace common
